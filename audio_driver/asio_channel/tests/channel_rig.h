// The machine behind the channel's user-mode tests, in plain C++ types so
// that the tests themselves see only windows.h: a virtual-time machine with
// the audio driver's package installed, a built-in model plugged on request
// and started by Plug and Play, and a view of the driver's state the tests
// check against (streaming counts, the channel's rings, pool, registry,
// verifier findings).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class ChannelRig {
 public:
  ChannelRig();
  ~ChannelRig();  // unplugs, shuts Plug and Play down
  ChannelRig(const ChannelRig &) = delete;
  ChannelRig &operator=(const ChannelRig &) = delete;

  // Plugs a model ("0A12", "0A14", a fixture such as "uac2_render_only")
  // with these DWORD values in its hardware key; returns the start status.
  int32_t Plug(const std::string &model, const std::vector<std::pair<std::u16string, uint32_t>> &settings = {});
  // The wave filter's KSCATEGORY_AUDIO interface path as SetupAPI gives it
  // ("\\?\...\wave_48000"), and the channel path made from it ("\asio" in
  // place of "\wave" and what follows).
  std::u16string WavePath();
  std::u16string ChannelPath();
  // Removal as the PnP manager starts it: a query-remove (later channel
  // opens and every channel request meet a closed device) and its cancel.
  int32_t QueryRemoveThenCancel();
  // The surprise removal the PnP manager sends when the device vanishes; the
  // removal proper waits until the test unplugs (after its handles closed).
  int32_t SurpriseRemoval();
  void Unplug();
  // A device power change from the power manager (1 = D0 .. 4 = D3).
  int32_t SetDevicePower(int state);

  // Driver state.
  int UsbStreamingUsers(bool capture);
  uint64_t Completions(bool capture);
  struct Ring {
    uint32_t size = 0, fill = 0, frameBytes = 0;
    int32_t debt = 0;
    uint8_t fillByte = 0;
    bool started = false;
  };
  Ring RingState(bool capture);
  // The render ring's stored bytes, taken out (the ring is started for it).
  std::vector<uint8_t> TakeRenderRing();
  uint16_t PreparedDsd();
  uint16_t PreparedTag();
  uint32_t BufferPercent();
  bool AsioRunning();
  // The channel's state as the device shows it: 1 nobody claimed, 2 claimed,
  // 3 prepared (rings), 4 running.
  int ChannelState();
  uint32_t UsbMarginInForce();
  uint32_t SampleRate();
  // Pool blocks with the driver's streaming tag "USBA".
  size_t StreamingPoolBlocks();

  // The device's hardware key.
  bool SetDeviceValue(const std::u16string &name, uint32_t value);
  bool DeviceValue(const std::u16string &name, uint32_t *value);
  void DeleteDeviceValue(const std::u16string &name);

  // Request routing seen from the kernel: a second create on a file object
  // that already carries a channel context. Returns its status; *kept tells
  // whether the first context is still in place and the handle still works.
  int32_t SecondCreateOnOneFile(bool *kept);

  // Verifier findings so far (check names).
  std::vector<std::string> Violations();
  std::string ViolationDetails();
  int64_t NowMs();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
