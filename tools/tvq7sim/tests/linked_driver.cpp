// The audio driver linked into a test or fuzz target, in plain types.
#include "linked_driver.h"

#include "adapter.h"
#include "test_producer.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

namespace tvq7tool {

// Returned as void * so that callers need no driver headers; it has to be cast back to the entry
// point's type before it is called.
void *LinkedAudioDriverEntry() { return reinterpret_cast<void *>(&DriverEntry); }

void ResetLinkedAudioDriver() {
  // Driver-wide settings outlive one load of a linked driver.
  g_TransferSettings = USBAUDIO_TRANSFER_SETTINGS{FALSE, 0, 0, 0, 0, 0, 0, 0};
}

// A non-null adapter means attached: Start then refuses and Stop has work to do. The adapter is
// borrowed and must outlive the attachment.
struct WdmRenderProducer::Impl {
  CUSBAudioAdapter *adapter = nullptr;
  IUSBAudioMiniport *original = nullptr;
  std::unique_ptr<tvq7test::FakeMiniport> producer;
  bool started = false;
};

WdmRenderProducer::WdmRenderProducer() : impl_(std::make_unique<Impl>()) {}
WdmRenderProducer::~WdmRenderProducer() { Stop(); }

// A failure after the first check leaves the producer registered, and another Start is refused
// until Stop has put the original miniport back.
bool WdmRenderProducer::Start(void *adapter, uint32_t rate, uint32_t channels, int16_t value) {
  Impl &i = *impl_;
  if (!adapter || i.adapter) return false;
  i.adapter = static_cast<CUSBAudioAdapter *>(adapter);
  i.original = i.adapter->RegisteredMiniport();
  i.producer = std::make_unique<tvq7test::FakeMiniport>(i.adapter);
  i.adapter->SetMiniport(i.producer.get());
  tvq7test::ClientFormat f{1, channels, 16};
  i.producer->SetRender(f, value);
  if (!NT_SUCCESS(i.adapter->SetStreamFormat(FALSE, f.tag, f.channels, f.bits, rate))) return false;
  if (!NT_SUCCESS(i.adapter->StartStream(FALSE))) return false;
  i.started = true;
  i.producer->Run(FALSE, true);
  return true;
}

// The producer falls silent and the stream stops before the original miniport returns. The
// producer is destroyed last because the adapter was given a bare pointer to it. A second call
// does nothing.
void WdmRenderProducer::Stop() {
  Impl &i = *impl_;
  if (!i.adapter) return;
  if (i.producer) i.producer->Run(FALSE, false);
  if (i.started) i.adapter->StopStream(FALSE);
  i.started = false;
  i.adapter->SetMiniport(i.original);
  i.adapter = nullptr;
  i.producer.reset();
}

}  // namespace tvq7tool
