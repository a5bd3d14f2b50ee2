// The MIDI port of the simulated port-class framework and a client that uses
// it the way Windows' MIDI clients reach a MIDI filter: open a streaming pin
// by number, walk it through the stream states, write timed byte streams to
// render pins, read what capture pins received with the time it arrived.
//
//   tvq7sim::portcls::RegisterMidiPort();
//   std::unique_ptr<tvq7sim::portcls::MidiPin> out, in;
//   MidiPin::Open(fdo, u"Midi", 0, &out);         // render pin of cable 0
//   MidiPin::Open(fdo, u"Midi", 3, &in);          // a capture pin
//   out->SetState(KSSTATE_RUN); in->SetState(KSSTATE_RUN);
//   out->Write({0x90, 0x40, 0x7F}, machine.Now() + 10 * kMillisecond);
//   machine.RunFor(...); in->Received();
//
// The port writes render bytes from a DPC at DISPATCH_LEVEL once their time
// has come, offering what the stream did not take again a millisecond later;
// it reads every running capture stream from a DPC after the miniport's
// Notify. States change at PASSIVE_LEVEL one step at a time, as the port
// does for a client that asks for a state further away.
#pragma once

#include <portcls_midi.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tvq7sim {
namespace portcls {

// Plugs the MIDI port into PcNewPort's registry (CLSID_PortMidi); once per
// process is enough, again does no harm.
NTSTATUS RegisterMidiPort();

struct MidiBytes {
  LONGLONG time = 0;  // machine time the bytes were read (capture) or written (render)
  std::vector<uint8_t> bytes;
};

class MidiPin {
 public:
  // Opens streaming pin `pin` of the MIDI subdevice `name` of fdo.
  // STATUS_OBJECT_NAME_NOT_FOUND: no such subdevice; STATUS_INVALID_PARAMETER:
  // not a streaming pin; otherwise the miniport's NewStream status.
  static NTSTATUS Open(PDEVICE_OBJECT fdo, const std::u16string &name, ULONG pin, std::unique_ptr<MidiPin> *out);
  ~MidiPin();  // back to STOP and closed
  MidiPin(const MidiPin &) = delete;
  MidiPin &operator=(const MidiPin &) = delete;

  bool IsCapture() const { return capture_; }
  ULONG PinId() const { return pin_; }
  // Steps through the states in between; the first failure is returned.
  NTSTATUS SetState(KSSTATE state);
  KSSTATE State() const { return state_; }

  // Render: bytes written once the machine clock reaches `when` (0: now).
  NTSTATUS Write(const std::vector<uint8_t> &bytes, LONGLONG when = 0);
  // Bytes still waiting to go to the stream.
  size_t PendingBytes() const;
  // Render: what the stream took, with the time it took it.
  std::vector<MidiBytes> Written() const;
  // Capture: what the port read from the stream so far.
  std::vector<MidiBytes> Received() const;
  std::vector<uint8_t> ReceivedBytes() const;
  // How many bytes Received() holds, without copying them.
  size_t ReceivedByteCount() const;

  struct Impl;

 private:
  explicit MidiPin(Impl *impl, bool capture, ULONG pin) : impl_(impl), capture_(capture), pin_(pin) {}
  Impl *impl_;
  bool capture_;
  ULONG pin_;
  KSSTATE state_ = KSSTATE_STOP;
};

}  // namespace portcls
}  // namespace tvq7sim
