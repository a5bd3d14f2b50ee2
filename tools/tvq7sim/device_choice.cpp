/*
 * Fills in a device's descriptors from a descriptor file or, when none is given, from a built-in
 * model, and reports failure on stderr under the calling command's name.
 */
#include <cstdio>

#include "cli_options.h"
#include "tvq7hw/descriptors.h"
#include "tvq7hw/models.h"

namespace tvq7tool {

bool LoadDeviceChoice(const char *command, const std::string &modelName, const std::string &deviceFile,
                      tvq7hw::DeviceDescriptors *descriptors, tvq7hw::DeviceProfile *profile) {
  if (!deviceFile.empty()) {
    tvq7hw::LoadResult loaded = tvq7hw::LoadDescriptorFile(deviceFile);
    if (!loaded) {
      fprintf(stderr, "tvq7sim %s: %s\n", command, loaded.error.ToString().c_str());
      return false;
    }
    *descriptors = loaded.descriptors;
    // A descriptor file carries no profile here, so *profile keeps what the caller put in it.
    return true;
  }
  const tvq7hw::DeviceModel *model = tvq7hw::FindModel(modelName.empty() ? "0A12" : modelName);
  if (!model) {
    fprintf(stderr, "tvq7sim %s: no model named '%s'\n", command, modelName.c_str());
    return false;
  }
  *descriptors = model->descriptors;
  *profile = model->profile;
  return true;
}

}  // namespace tvq7tool
