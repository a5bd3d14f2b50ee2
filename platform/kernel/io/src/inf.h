// Installation files: what the PnP manager reads of a driver package's INF
// to choose a driver for a device by its hardware ids and to set up the
// registry when it installs that driver on a device.
#pragma once

#include <wdm.h>

#include <map>
#include <string>
#include <vector>

namespace tvq7sim {
namespace io {

struct InfAddReg {
  std::u16string root;    // "HKR", "HKLM"
  std::u16string subkey;  // may be empty
  std::u16string name;    // value name; empty for the default value
  ULONG flags = 0;        // FLG_ADDREG_*
  std::vector<std::u16string> data;
  bool hasData = false;
};

struct InfInterface {
  GUID category = {};
  std::u16string reference;
  std::vector<InfAddReg> addReg;
};

struct InfInstall {
  std::u16string section;  // decorated name, e.g. "Q7.Install.NTamd64"
  std::vector<InfAddReg> addReg;    // HKR = the driver key
  std::vector<InfAddReg> hwAddReg;  // HKR = the device's hardware key
  std::vector<InfInterface> interfaces;
  std::u16string service;
  ULONG serviceType = 1, startType = 3, errorControl = 1;
  std::u16string serviceBinary;  // "\SystemRoot\System32\drivers\x.sys"
};

struct InfModel {
  std::u16string description;
  std::u16string hardwareId;
  std::u16string install;  // decorated install section
};

struct InfFile {
  std::string path;
  GUID classGuid = {};
  std::u16string className;
  std::u16string provider;
  std::vector<InfModel> models;
  std::map<std::u16string, InfInstall> installs;  // by decorated section name (lower case)
};

// Parses an INF's text. On failure *error names the line and the problem.
bool ParseInf(const std::string &text, InfFile *inf, std::string *error);

// Applies AddReg lines with HKR meaning root (a registry path).
NTSTATUS ApplyAddReg(const std::vector<InfAddReg> &lines, const std::u16string &root);

bool ParseGuid(const std::u16string &text, GUID *guid);

}  // namespace io
}  // namespace tvq7sim
