// The audio driver linked into a test or fuzz target, in plain types.
#pragma once

namespace tvq7tool {

// Its DriverEntry, for AsioRig::Options::driverEntry.
void *LinkedAudioDriverEntry();
// Before each start: what one load left in the driver's globals goes.
void ResetLinkedAudioDriver();

}  // namespace tvq7tool
