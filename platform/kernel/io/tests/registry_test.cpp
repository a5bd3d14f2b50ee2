// The registry store and the kernel's Zw registry routines.
#include <cstring>

#include "io_fixture.h"

namespace {

using tvq7sim::Registry;

// Exercises the registry store at two levels: directly through Registry::Current(), and through
// the Zw routines on handles that Open makes. Open keeps the status of its call in last_, so a
// test can ask why it got a null handle. QuerySizes runs one query against a table of buffer
// lengths to pin down the status at the edges, and ReadSetting repeats a driver's read with a
// buffer of calculated size. The store belongs to the current machine, which the last test
// replaces to show that keys do not carry over.
const char16_t kKey[] = u"\\Registry\\Machine\\SOFTWARE\\Test";

class RegistryTest : public IoTest {
 protected:
  Registry &R() { return Registry::Current(); }

  // With create set, a missing key is made; without it, the key must exist. Failure gives a null
  // handle and leaves the reason in last_.
  HANDLE Open(const std::u16string &path, ACCESS_MASK access = KEY_ALL_ACCESS, bool create = true) {
    UNICODE_STRING name;
    name.Buffer = const_cast<PWSTR>(path.c_str());
    // Length counts bytes, not characters: the 31 characters of kKey give 62. The string borrows
    // path's buffer, so it is good just for this call.
    name.Length = USHORT(path.size() * 2);
    name.MaximumLength = name.Length;
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE h = nullptr;
    ULONG disposition = 0;
    NTSTATUS status = create ? ZwCreateKey(&h, access, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition)
                             : ZwOpenKey(&h, access, &oa);
    last_ = status;
    return NT_SUCCESS(status) ? h : nullptr;
  }
  // The result points at s without copying it, so s must outlive the returned string.
  static UNICODE_STRING Name(const char16_t *s) {
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, s);
    return u;
  }
  NTSTATUS last_ = STATUS_SUCCESS;
};

TEST_F(RegistryTest, KeysAreCaseInsensitiveAndKeepTheirCase) {
  Registry::Key k;
  bool created = false;
  ASSERT_EQ(R().CreateKey(u"\\Registry\\Machine\\SOFTWARE\\TARVO\\Q7 Driver", &k, &created), STATUS_SUCCESS);
  EXPECT_TRUE(created);
  Registry::Key again;
  // The path differs from the first one in case alone, so the existing key is opened and created
  // goes from true back to false.
  EXPECT_EQ(R().CreateKey(u"\\registry\\machine\\software\\tarvo\\q7 DRIVER", &again, &created), STATUS_SUCCESS);
  EXPECT_FALSE(created);
  EXPECT_EQ(k, again);
  // The path comes back in the spelling used at creation, although again was opened with another
  // one.
  EXPECT_EQ(R().PathOf(again), u"\\Registry\\Machine\\SOFTWARE\\TARVO\\Q7 Driver");
  Registry::Key missing;
  EXPECT_EQ(R().OpenKey(u"\\Registry\\Machine\\SOFTWARE\\Nope", &missing), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RegistryTest, EnumerationOrderAndDeletion) {
  Registry::Key k;
  R().CreateKey(kKey, &k);
  for (const char16_t *child : {u"b", u"A", u"c"}) {
    Registry::Key c;
    R().CreateKey(k, child, &c);
  }
  std::u16string name;
  std::vector<std::u16string> names;
  // Indexes run from 0 without gaps, so the first failing index ends the list.
  for (ULONG i = 0; NT_SUCCESS(R().EnumerateKey(k, i, &name)); ++i) names.push_back(name);
  // Subkeys come back sorted, not in the creation order b, A, c; values, checked below, keep their
  // creation order.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"A", u"b", u"c"}));
  ULONG one = 1;
  R().SetValue(k, u"z", REG_DWORD, &one, 4);
  R().SetValue(k, u"y", REG_DWORD, &one, 4);
  Registry::Value v;
  ASSERT_EQ(R().EnumerateValue(k, 0, &v), STATUS_SUCCESS);
  EXPECT_EQ(v.name, u"z");  // creation order
  EXPECT_EQ(R().EnumerateValue(k, 2, &v), STATUS_NO_MORE_ENTRIES);
  // The key still has three children, so a plain delete is refused; DeleteTree takes the children
  // along.
  EXPECT_EQ(R().DeleteKey(k), STATUS_CANNOT_DELETE);
  EXPECT_EQ(R().DeleteTree(kKey), STATUS_SUCCESS);
  // k still names the deleted key. Writing through it must fail and must not bring the key back.
  EXPECT_EQ(R().SetValue(k, u"x", REG_DWORD, &one, 4), STATUS_KEY_DELETED);
  EXPECT_FALSE(R().KeyExists(kKey));
}

TEST_F(RegistryTest, WatchersSeeChangesOfTheirKeyOrSubtree) {
  Registry::Key k, child;
  R().CreateKey(kKey, &k);
  R().CreateKey(k, u"child", &child);
  int direct = 0, tree = 0;
  // The second argument chooses the scope: false watches the key alone, true its subtree as well.
  int a = R().Watch(k, false, [&direct] { ++direct; });
  int b = R().Watch(k, true, [&tree] { ++tree; });
  ULONG one = 1;
  R().SetValue(child, u"v", REG_DWORD, &one, 4);
  EXPECT_EQ(direct, 0);
  EXPECT_EQ(tree, 1);
  // Setting and deleting count as one change each, so direct goes from 0 to 2 and tree from 1 to
  // 3.
  R().SetValue(k, u"v", REG_DWORD, &one, 4);
  R().DeleteValue(k, u"v");
  EXPECT_EQ(direct, 2);
  EXPECT_EQ(tree, 3);
  // The callbacks refer to local counters, so they have to be removed before the test returns.
  R().Unwatch(a);
  R().Unwatch(b);
  R().SetValue(k, u"v", REG_DWORD, &one, 4);
  EXPECT_EQ(direct, 2);
}

TEST_F(RegistryTest, ZwValuesRoundTripWithTheirTypes) {
  HANDLE h = Open(kKey);
  ASSERT_NE(h, nullptr);
  UNICODE_STRING dword = Name(u"SampleRate"), text = Name(u"Name"), bin = Name(u"Blob");
  ULONG rate = 44100;
  EXPECT_EQ(ZwSetValueKey(h, &dword, 0, REG_DWORD, &rate, sizeof(rate)), STATUS_SUCCESS);
  const char16_t str[] = u"wave";
  // sizeof counts the terminator too: 5 characters of 2 bytes make 10 bytes of data.
  EXPECT_EQ(ZwSetValueKey(h, &text, 0, REG_SZ, const_cast<char16_t *>(str), sizeof(str)), STATUS_SUCCESS);
  UCHAR blob[3] = {1, 2, 3};
  EXPECT_EQ(ZwSetValueKey(h, &bin, 0, REG_BINARY, blob, sizeof(blob)), STATUS_SUCCESS);

  // Aligned because the bytes are read through structure pointers with ULONG members.
  alignas(8) UCHAR buf[64];
  ULONG got = 0;
  ASSERT_EQ(ZwQueryValueKey(h, &dword, KeyValuePartialInformation, buf, sizeof(buf), &got), STATUS_SUCCESS);
  auto *partial = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buf);
  // 12 fixed bytes plus 4 bytes of data.
  EXPECT_EQ(got, 16u);
  EXPECT_EQ(partial->Type, ULONG(REG_DWORD));
  EXPECT_EQ(partial->DataLength, 4u);
  EXPECT_EQ(*reinterpret_cast<ULONG *>(partial->Data), 44100u);

  ASSERT_EQ(ZwQueryValueKey(h, &text, KeyValueFullInformation, buf, sizeof(buf), &got), STATUS_SUCCESS);
  auto *full = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buf);
  EXPECT_EQ(full->Type, ULONG(REG_SZ));
  EXPECT_EQ(full->NameLength, 8u);
  EXPECT_EQ(full->DataOffset, 28u);  // 20 + 8, 4-byte aligned
  EXPECT_EQ(full->DataLength, sizeof(str));
  EXPECT_EQ(std::memcmp(buf + full->DataOffset, str, sizeof(str)), 0);
  EXPECT_EQ(got, full->DataOffset + sizeof(str));

  ASSERT_EQ(ZwQueryValueKey(h, &bin, KeyValueBasicInformation, buf, sizeof(buf), &got), STATUS_SUCCESS);
  auto *basic = reinterpret_cast<PKEY_VALUE_BASIC_INFORMATION>(buf);
  EXPECT_EQ(basic->Type, ULONG(REG_BINARY));
  // The name in the structure is counted, not terminated, so its length has to be passed;
  // NameLength is in bytes.
  EXPECT_EQ(std::u16string(basic->Name, basic->NameLength / 2), u"Blob");
  EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
}

// One row: the information class, the buffer length told to the query, and the status it must
// return.
struct SizeCase {
  KEY_VALUE_INFORMATION_CLASS cls;
  ULONG length;
  NTSTATUS expected;
};

class QuerySizes : public RegistryTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(QuerySizes, ShortBuffersGiveTheRealStatusesAndTheNeededLength) {
  const SizeCase c = GetParam();
  HANDLE h = Open(kKey);
  UNICODE_STRING name = Name(u"Value");  // 10 bytes of name
  UCHAR data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(ZwSetValueKey(h, &name, 0, REG_BINARY, data, sizeof(data)), STATUS_SUCCESS);
  alignas(8) UCHAR buf[64];
  // The fill pattern makes it visible whether a refused query wrote into the buffer.
  std::memset(buf, 0xCC, sizeof(buf));
  ULONG got = 0;
  EXPECT_EQ(ZwQueryValueKey(h, &name, c.cls, buf, c.length, &got), c.expected);
  // The needed length is reported whatever the status. For full information the data starts at 20
  // + 10 = 30, rounded up to 32, so 8 bytes of data end at 40.
  ULONG need = c.cls == KeyValuePartialInformation ? 12 + 8 : c.cls == KeyValueBasicInformation ? 12 + 10 : 32 + 8;
  EXPECT_EQ(got, need);
  // The second ULONG is Type in all three structures, so one check serves every class that
  // overflows.
  if (c.expected == STATUS_BUFFER_TOO_SMALL) {
    EXPECT_EQ(buf[0], 0xCC);  // nothing written
  } else if (c.expected == STATUS_BUFFER_OVERFLOW) {
    // The fixed part is filled; the data is not.
    EXPECT_EQ(reinterpret_cast<ULONG *>(buf)[1], ULONG(REG_BINARY));
  }
  ZwClose(h);
}

// The rows sit on both sides of each limit. For partial information 11 misses the 12 fixed bytes,
// 12 and 19 hold these but not the 8 data bytes, and 20 is an exact fit.
INSTANTIATE_TEST_SUITE_P(
    Table, QuerySizes,
    ::testing::Values(SizeCase{KeyValuePartialInformation, 11, STATUS_BUFFER_TOO_SMALL},
                      SizeCase{KeyValuePartialInformation, 12, STATUS_BUFFER_OVERFLOW},
                      SizeCase{KeyValuePartialInformation, 19, STATUS_BUFFER_OVERFLOW},
                      SizeCase{KeyValuePartialInformation, 20, STATUS_SUCCESS},
                      SizeCase{KeyValueBasicInformation, 0, STATUS_BUFFER_TOO_SMALL},
                      SizeCase{KeyValueBasicInformation, 16, STATUS_BUFFER_OVERFLOW},
                      SizeCase{KeyValueBasicInformation, 22, STATUS_SUCCESS},
                      SizeCase{KeyValueFullInformation, 19, STATUS_BUFFER_TOO_SMALL},
                      SizeCase{KeyValueFullInformation, 39, STATUS_BUFFER_OVERFLOW},
                      SizeCase{KeyValueFullInformation, 40, STATUS_SUCCESS}));

// The device-setting read the audio driver does: full information into a
// buffer of the name's length + 28 bytes, first four data bytes.
NTSTATUS ReadSetting(HANDLE h, const char16_t *valueName, ULONG *out) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, valueName);
  // The 28 spare bytes cover 20 fixed bytes, up to 2 of padding and 4 of data. For "A" the data
  // starts at 22 rounded up to 24 and ends at 28, within a size of 30.
  ULONG size = name.Length + 28;
  std::vector<UCHAR> buf(size);
  ULONG got;
  NTSTATUS status = ZwQueryValueKey(h, &name, KeyValueFullInformation, buf.data(), size, &got);
  // STATUS_BUFFER_OVERFLOW also fails this test, so *out stays untouched when the data did not
  // fit.
  if (!NT_SUCCESS(status)) return status;
  auto *full = reinterpret_cast<PKEY_VALUE_FULL_INFORMATION>(buf.data());
  std::memcpy(out, buf.data() + full->DataOffset, 4);
  return STATUS_SUCCESS;
}

TEST_F(RegistryTest, DeviceSettingReadWorksForEveryNameLengthAndFailsCleanly) {
  HANDLE h = Open(kKey);
  // Little-endian 0x0000AC44, which is 44100.
  UCHAR four[4] = {0x44, 0xAC, 0, 0};
  // Lengths of 2, 4 and 6 bytes cover names with and without padding before the data.
  for (const char16_t *n : {u"A", u"AB", u"ABC", u"IN URB Size", u"DSDNativeModeSupported"}) {
    UNICODE_STRING name = Name(n);
    ZwSetValueKey(h, &name, 0, REG_BINARY, four, 4);
    ULONG v = 0;
    EXPECT_EQ(ReadSetting(h, n, &v), STATUS_SUCCESS);
    EXPECT_EQ(v, 44100u);  // a four-byte REG_BINARY reads like the REG_DWORD
  }
  ULONG v = 7;
  EXPECT_EQ(ReadSetting(h, u"Missing", &v), STATUS_OBJECT_NAME_NOT_FOUND);
  // 22 characters with the terminator take 44 bytes. ReadSetting offers 20 + 28 = 48 bytes, but 40
  // + 44 = 84 are needed.
  const char16_t longText[] = u"fourty-eight thousand";
  UNICODE_STRING name = Name(u"SampleRate");
  ZwSetValueKey(h, &name, 0, REG_SZ, const_cast<char16_t *>(longText), sizeof(longText));
  EXPECT_EQ(ReadSetting(h, u"SampleRate", &v), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(v, 7u);
  ZwClose(h);
}

TEST_F(RegistryTest, AccessRightsOfTheHandleAreEnforced) {
  HANDLE rw = Open(kKey);
  UNICODE_STRING name = Name(u"v");
  ULONG one = 1;
  ZwSetValueKey(rw, &name, 0, REG_DWORD, &one, 4);
  ZwClose(rw);
  // Opened with create off: the key exists by now, and the handle gets read access alone.
  HANDLE ro = Open(kKey, KEY_READ, false);
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(ZwSetValueKey(ro, &name, 0, REG_DWORD, &one, 4), STATUS_ACCESS_DENIED);
  EXPECT_EQ(ZwDeleteValueKey(ro, &name), STATUS_ACCESS_DENIED);
  alignas(8) UCHAR buf[32];
  ULONG got;
  EXPECT_EQ(ZwQueryValueKey(ro, &name, KeyValuePartialInformation, buf, sizeof(buf), &got), STATUS_SUCCESS);
  ZwClose(ro);
  EXPECT_EQ(ZwQueryValueKey(ro, &name, KeyValuePartialInformation, buf, sizeof(buf), &got), STATUS_INVALID_HANDLE);
}

TEST_F(RegistryTest, OpenMissingKeyRelativeOpenAndEnumeration) {
  EXPECT_EQ(Open(u"\\Registry\\Machine\\SOFTWARE\\Absent", KEY_READ, false), nullptr);
  EXPECT_EQ(last_, STATUS_OBJECT_NAME_NOT_FOUND);
  // Without a root handle the path has to start at the root, so this is a syntax error and not a
  // missing key.
  EXPECT_EQ(Open(u"Relative\\Without\\Root", KEY_READ, false), nullptr);
  EXPECT_EQ(last_, STATUS_OBJECT_PATH_SYNTAX_BAD);
  HANDLE parent = Open(kKey);
  UNICODE_STRING sub = Name(u"Sub");
  OBJECT_ATTRIBUTES oa;
  // With parent as the root directory, the name "Sub" is resolved beneath it.
  InitializeObjectAttributes(&oa, &sub, OBJ_KERNEL_HANDLE, parent, nullptr);
  HANDLE child;
  ULONG disposition;
  ASSERT_EQ(ZwCreateKey(&child, KEY_ALL_ACCESS, &oa, 0, nullptr, 0, &disposition), STATUS_SUCCESS);
  EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
  EXPECT_TRUE(R().KeyExists(std::u16string(kKey) + u"\\Sub"));
  alignas(8) UCHAR buf[64];
  ULONG got;
  ASSERT_EQ(ZwEnumerateKey(parent, 0, KeyBasicInformation, buf, sizeof(buf), &got), STATUS_SUCCESS);
  auto *info = reinterpret_cast<PKEY_BASIC_INFORMATION>(buf);
  EXPECT_EQ(std::u16string(info->Name, info->NameLength / 2), u"Sub");
  EXPECT_EQ(ZwEnumerateKey(parent, 1, KeyBasicInformation, buf, sizeof(buf), &got), STATUS_NO_MORE_ENTRIES);
  UNICODE_STRING v = Name(u"x");
  ULONG one = 1;
  ZwSetValueKey(child, &v, 0, REG_DWORD, &one, 4);
  ASSERT_EQ(ZwEnumerateValueKey(child, 0, KeyValueBasicInformation, buf, sizeof(buf), &got), STATUS_SUCCESS);
  EXPECT_EQ(ZwEnumerateValueKey(child, 1, KeyValueBasicInformation, buf, sizeof(buf), &got), STATUS_NO_MORE_ENTRIES);
  ZwClose(child);
  ZwClose(parent);
}

TEST_F(RegistryTest, RegistryAbovePassiveLevelIsReportedAndRefused) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  HANDLE h = Open(kKey);
  // The IRQL is lowered before the checks, so that they run at the old level again.
  KeLowerIrql(old);
  EXPECT_EQ(h, nullptr);
  EXPECT_TRUE(TakeViolation("IRQL too high"));
}

TEST_F(RegistryTest, EachMachineStartsWithItsOwnRegistry) {
  ASSERT_EQ(R().SetDword(kKey, u"v", 1), STATUS_SUCCESS);
  tvq7sim::Registry *first = &R();
  // The old machine is destroyed before the new one is built. Assigning directly would construct
  // the second while the first still existed.
  machine_.reset();
  machine_ = std::make_unique<tvq7sim::Machine>();
  EXPECT_FALSE(R().KeyExists(kKey));
  EXPECT_TRUE(R().KeyExists(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services"));
  (void)first;
}

}  // namespace
