// What tests and tools see of the WaveCyclic port's pins: per pin what its
// service routine moved and what it had to make up for.
#pragma once

#include <wdm.h>

#include <vector>

namespace tvq7sim {
namespace portcls {

struct PinStats {
  ULONG pin = 0;              // pin id on its filter
  bool capture = false;
  ULONG state = 0;            // KSSTATE the stream was last set to
  ULONG bufferBytes = 0;      // the cyclic buffer in use
  ULONGLONG clientBytes = 0;  // bytes moved between client requests and the buffer
  ULONGLONG silenceBytes = 0;  // render: bytes the device played with no client data there
  ULONG underruns = 0;        // render: times the position passed the client's data
  ULONG overruns = 0;         // capture: times the position ran a buffer ahead of the client
  ULONGLONG lostBytes = 0;    // capture: bytes overwritten before a client took them
  ULONG backwards = 0;        // position reported behind its previous value
  ULONGLONG services = 0;     // service routine runs
};

// Pins open on every WaveCyclic port of the current machine.
std::vector<PinStats> WavePinStats();

}  // namespace portcls
}  // namespace tvq7sim
