// Device values read and written through the hardware key of a physical
// device object on the simulated machine.
#include "device_values.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tvq7sim/gtest_machine.h"
#include "tvq7sim/pnp.h"
#include "tvq7sim/registry.h"
#include "tvq7_trace.h"

namespace {

using tvq7sim::Registry;

// A pool tag is stored low byte first, so the literal is spelled backwards to read correctly in
// memory.
const ULONG kUsbaTag = 'ABSU';  // shows as "USBA"

// Tests reach the same registry key by two routes: pdo_ goes through the functions under test,
// key_ goes straight to the simulated registry. Values can thus be seeded or inspected without
// relying on the code being checked.
class DeviceValuesTest : public tvq7sim::MachineTest {
 protected:
  void SetUp() override {
    tvq7sim::DeviceDescription d;
    d.hardwareIds = {u"USB\\VID_3E0B&PID_0A12&MI_00"};
    d.instanceId = u"7&2f1c0a&0&0000";
    pdo_ = tvq7sim::Pnp::Current().CreatePdo(d, tvq7sim::Pnp::DefaultPdoDispatch);
    ASSERT_NE(pdo_, nullptr);
    key_ = tvq7sim::Pnp::Current().DeviceParametersKey(pdo_);
  }
  // Runs after every test, so the failure paths are held to the same rule as the successful ones:
  // each query buffer must have been freed.
  void TearDown() override {
    tvq7sim::Pnp::Current().Shutdown();
    EXPECT_EQ(machine().PoolCountByTag()[kUsbaTag], 0u) << "query buffer left in pool";
  }

  void Seed(const char16_t *name, ULONG type, const std::vector<uint8_t> &data) {
    ASSERT_EQ(Registry::Current().SetBinary(key_, name, data, type), STATUS_SUCCESS);
  }
  // The level is compared for equality, so a warning does not satisfy a search for an error. Only
  // flag and level are matched, not the message text.
  bool Traced(ULONG level) {
    for (const tvq7sim::TraceRecord &r : machine().Trace())
      if (r.kind == tvq7sim::TraceKind::Event && r.flags == TRACE_FLAG_DEVICE_VALUES && r.level == level)
        return true;
    return false;
  }

  PDEVICE_OBJECT pdo_ = nullptr;
  std::u16string key_;
};

// The vector is one character longer than the string and starts zeroed, which supplies the
// terminator. For "ab" the result is 61 00 62 00 00 00.
std::vector<uint8_t> Utf16z(const std::u16string &s) {
  std::vector<uint8_t> b((s.size() + 1) * 2, 0);
  std::memcpy(b.data(), s.data(), s.size() * 2);
  return b;
}

TEST_F(DeviceValuesTest, ReadTakesTheFirstFourDataBytesOfAnyType) {
  // The bytes are read low byte first: 44 AC 00 00 is 0xAC44, or 44100. The qword's eight bytes
  // just fit the data room, "ab" with its terminator takes six, and the 15-character string needs
  // 32 and overflows.
  const struct {
    const char *what;
    ULONG type;
    std::vector<uint8_t> data;
    NTSTATUS status;
    ULONG value;
  } cases[] = {
      {"dword", REG_DWORD, {0x44, 0xAC, 0x00, 0x00}, STATUS_SUCCESS, 44100},
      {"four-byte binary reads as the dword of those bytes", REG_BINARY, {0x44, 0xAC, 0x00, 0x00}, STATUS_SUCCESS,
       44100},
      {"qword: its low half", REG_QWORD, {0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, STATUS_SUCCESS, 1},
      {"short string: its first two characters", REG_SZ, Utf16z(u"ab"), STATUS_SUCCESS, 0x00620061},
      {"string too long for the buffer", REG_SZ, Utf16z(u"48000 Hz please"), STATUS_BUFFER_OVERFLOW, 7},
      {"two-byte binary has no four bytes", REG_BINARY, {0x01, 0x02}, STATUS_INVALID_PARAMETER, 7},
      {"empty binary", REG_BINARY, {}, STATUS_INVALID_PARAMETER, 7},
  };
  // A name of an even character count leaves exactly eight data bytes.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Seed(u"USB Margin", c.type, c.data);
    // Set afresh for each case; a 7 that survives a failing read proves that the output was left
    // alone.
    ULONG value = 7;
    EXPECT_EQ(ReadDeviceSetting(pdo_, WIDE("USB Margin"), &value), c.status);
    EXPECT_EQ(value, c.value) << "the output is written only on success";
  }
}

TEST_F(DeviceValuesTest, MissingValueFailsWithTheRegistryStatusAndKeepsTheDefault) {
  // A caller can preset its default and ignore the status, because a failed read leaves the
  // variable as it was.
  ULONG rate = 48000;
  EXPECT_EQ(ReadDeviceSetting(pdo_, WIDE("SampleRate"), &rate), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(rate, 48000u);
  EXPECT_TRUE(Traced(TRACE_LEVEL_WARNING));
}

TEST_F(DeviceValuesTest, LongNamesGetRoomForTheirData) {
  // The buffer grows with the name; odd and even name lengths align the data
  // differently.
  for (const char16_t *name : {u"ForceOldFashionedTransfer", u"DSDNativeModeSupported", u"X", u"gDumpCapture"}) {
    SCOPED_TRACE(tvq7sim::ToUtf8(name));
    // Four different bytes, so data picked up at a wrong offset would not give 0x12345678. The
    // names have 25, 22, 1 and 12 characters.
    Seed(name, REG_DWORD, {0x78, 0x56, 0x34, 0x12});
    ULONG value = 0;
    EXPECT_EQ(ReadDeviceSetting(pdo_, reinterpret_cast<PCWSTR>(name), &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0x12345678u);
  }
}

TEST_F(DeviceValuesTest, WriteStoresADwordInTheHardwareKey) {
  // The value first exists as a string, so the write has to replace its type as well as its data.
  Seed(u"SampleRate", REG_SZ, Utf16z(u"fast"));
  ASSERT_EQ(WriteDeviceSetting(pdo_, WIDE("SampleRate"), 96000), STATUS_SUCCESS);
  const auto stored = Registry::Current().GetValue(key_, u"SampleRate");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->type, ULONG(REG_DWORD));
  // 96000 is 0x17700, stored low byte first.
  EXPECT_EQ(stored->data, (std::vector<uint8_t>{0x00, 0x77, 0x01, 0x00}));
  ULONG back = 0;
  EXPECT_EQ(ReadDeviceSetting(pdo_, WIDE("SampleRate"), &back), STATUS_SUCCESS);
  EXPECT_EQ(back, 96000u);
}

TEST_F(DeviceValuesTest, NoPoolForTheQueryBuffer) {
  Seed(u"USB Margin", REG_DWORD, {40, 0, 0, 0});
  // Only allocations with this tag fail, which pins the error on the query buffer and leaves the
  // rest of the machine working.
  machine().SetPoolFailureInjector([](const tvq7sim::PoolRequest &r) { return r.tag == kUsbaTag; });
  ULONG margin = 3;
  EXPECT_EQ(ReadDeviceSetting(pdo_, WIDE("USB Margin"), &margin), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(margin, 3u);
  machine().SetPoolFailureInjector(nullptr);
  // The same read succeeds once memory is available, so the earlier status came from the
  // allocation and not from the stored value.
  EXPECT_EQ(ReadDeviceSetting(pdo_, WIDE("USB Margin"), &margin), STATUS_SUCCESS);
  EXPECT_EQ(margin, 40u);
}

TEST_F(DeviceValuesTest, KeyThatCannotBeOpenedReturnsItsStatus) {
  // A device object that is not a physical device object has no hardware key.
  DRIVER_OBJECT driver = {};
  PDEVICE_OBJECT fdo = nullptr;
  ASSERT_EQ(IoCreateDevice(&driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo), STATUS_SUCCESS);
  ULONG value = 5;
  // The simulated machine reports a violation for such a device object. The macro expects that
  // report, and the calls inside must still return an ordinary failure status.
  EXPECT_VIOLATION("not a physical device object", {
    EXPECT_EQ(ReadDeviceSetting(fdo, WIDE("SampleRate"), &value), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(WriteDeviceSetting(fdo, WIDE("SampleRate"), 1), STATUS_INVALID_DEVICE_REQUEST);
  });
  EXPECT_EQ(value, 5u);
  EXPECT_TRUE(Traced(TRACE_LEVEL_ERROR));
  // The device object refers to the driver object on this stack frame, so it has to go before the
  // test returns.
  IoDeleteDevice(fdo);
}

}  // namespace
