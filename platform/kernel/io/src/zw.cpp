// Kernel registry routines over the machine's registry store.
#include <cstring>

#include "pnp_impl.h"

using tvq7sim::Registry;
using tvq7sim::ReportViolation;
using tvq7sim::VerifyIrqlAtMost;
using namespace tvq7sim::io;

namespace {

// Serves the kernel's registry calls by turning handles into keys of the in-memory store and store
// results into the caller's buffers. A handle refers to a KeyObject, which pairs a key with the
// access granted when it was opened. The Zw routines first check the IRQL, then have KeyFromHandle
// check the handle and its access, then call the store. Query and enumeration results are copied
// out of the store first and formatted afterwards by FillValueRecord or FillKeyRecord.
struct KeyObject {
  Registry::Key key;
  ACCESS_MASK access;
};

// Frees only the handle's view of the key. The node itself lives on while the tree or another
// holder refers to it.
void DestroyKey(PVOID object, PVOID) { delete static_cast<KeyObject *>(object); }

// Replaces generic rights by the specific key rights, then strips the generic bits. KeyFromHandle
// tests specific bits such as KEY_QUERY_VALUE, so a handle opened with GENERIC_READ would fail
// those tests without this step.
ACCESS_MASK MapAccess(ACCESS_MASK a) {
  if (a & (GENERIC_ALL | MAXIMUM_ALLOWED)) a |= KEY_ALL_ACCESS;
  if (a & GENERIC_READ) a |= KEY_READ;
  if (a & GENERIC_WRITE) a |= KEY_WRITE;
  if (a & GENERIC_EXECUTE) a |= KEY_EXECUTE;
  return a & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | MAXIMUM_ALLOWED);
}

// Requires all bits of needed, not just one of them; with needed 0 an open key handle of any
// access passes. *key is set only on success.
NTSTATUS KeyFromHandle(HANDLE handle, ACCESS_MASK needed, KeyObject **key) {
  auto *k = static_cast<KeyObject *>(tvq7sim::HandleLookup(handle, KeyObjectType));
  if (!k) return STATUS_INVALID_HANDLE;
  if ((k->access & needed) != needed) return STATUS_ACCESS_DENIED;
  *key = k;
  return STATUS_SUCCESS;
}

bool PassiveOnly(const char *routine, const void *caller) { return VerifyIrqlAtMost(PASSIVE_LEVEL, routine, caller); }

// Shared body of ZwOpenKey and ZwCreateKey. The name is either relative to RootDirectory or a full
// path starting at \Registry, and the handle is cleared first so that a failure leaves it null.
NTSTATUS OpenOrCreate(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes, bool create,
                      ULONG CreateOptions, PULONG Disposition) {
  if (!KeyHandle || !ObjectAttributes) return STATUS_INVALID_PARAMETER;
  *KeyHandle = nullptr;
  std::u16string name = FromUnicodeString(ObjectAttributes->ObjectName);
  Registry &r = State().registry;
  Registry::Key parent;
  if (ObjectAttributes->RootDirectory) {
    KeyObject *root;
    // Access 0: the root handle only has to be a valid key handle, whatever rights it was opened
    // with.
    NTSTATUS status = KeyFromHandle(ObjectAttributes->RootDirectory, 0, &root);
    if (!NT_SUCCESS(status)) return status;
    // A name under a root directory is relative, so a leading backslash contradicts it. An empty
    // name is let through and refers to the root key itself.
    if (!name.empty() && name[0] == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    parent = root->key;
  } else {
    static const std::u16string kRoot = u"\\Registry";
    // The prefix must end at a component boundary: in "\RegistryX" the first nine characters
    // match, but the next is X, not a backslash. Such a name is well formed yet not found, as is
    // "\Device\A", while "Machine" without a leading backslash is a syntax error.
    if (name.size() < kRoot.size() || !tvq7sim::NameEquals(name.substr(0, kRoot.size()), kRoot) ||
        (name.size() > kRoot.size() && name[kRoot.size()] != u'\\'))
      return name.empty() || name[0] != u'\\' ? STATUS_OBJECT_PATH_SYNTAX_BAD : STATUS_OBJECT_NAME_NOT_FOUND;
  }
  Registry::Key key;
  NTSTATUS status;
  bool created = false;
  if (create) {
    // Volatility is the one create option passed on to the store.
    bool isVolatile = (CreateOptions & REG_OPTION_VOLATILE) != 0;
    // Without a root directory parent is empty, and the overload that starts at the store's root
    // is used.
    status = parent ? r.CreateKey(parent, name, &key, &created, isVolatile) : r.CreateKey(name, &key, &created, isVolatile);
  } else {
    status = parent ? r.OpenKey(parent, name, &key) : r.OpenKey(name, &key);
  }
  if (!NT_SUCCESS(status)) return status;
  if (Disposition) *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return OpenKeyHandle(key, DesiredAccess, KeyHandle);
}

// Fills one KEY_VALUE_*_INFORMATION record: STATUS_BUFFER_TOO_SMALL when not
// even the fixed part fits, STATUS_BUFFER_OVERFLOW when the fixed part (and
// what fits of the name) does but the rest does not.
NTSTATUS FillValueRecord(const Registry::Value &v, KEY_VALUE_INFORMATION_CLASS cls, PVOID buffer, ULONG length,
                         PULONG resultLength) {
  // Checked before anything else because every supported class reports its full size through it,
  // even when the buffer is too small.
  if (!resultLength) return STATUS_INVALID_PARAMETER;
  const ULONG nameBytes = ULONG(v.name.size() * sizeof(WCHAR));
  const ULONG dataBytes = ULONG(v.data.size());
  auto *out = static_cast<unsigned char *>(buffer);
  ULONG fixed, required;
  switch (cls) {
    case KeyValueBasicInformation: {
      fixed = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);
      required = fixed + nameBytes;
      *resultLength = required;
      // Comes before the null check, so a caller may probe with no buffer and length 0: it gets
      // STATUS_BUFFER_TOO_SMALL and the size it needs in *resultLength.
      if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
      if (!buffer) return STATUS_INVALID_PARAMETER;
      auto *rec = static_cast<PKEY_VALUE_BASIC_INFORMATION>(buffer);
      rec->TitleIndex = 0;
      rec->Type = v.type;
      rec->NameLength = nameBytes;
      // Copies as much of the name as fits. With 12 fixed bytes, a 10-byte name and a length of
      // 16, 4 bytes are copied and the result is STATUS_BUFFER_OVERFLOW; NameLength still says 10.
      // The subtraction cannot wrap, as length is at least fixed here.
      ULONG n = length - fixed < nameBytes ? length - fixed : nameBytes;
      std::memcpy(out + fixed, v.name.data(), n);
      return length < required ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
    }
    case KeyValueFullInformation:
    case KeyValueFullInformationAlign64: {
      fixed = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
      ULONG align = cls == KeyValueFullInformation ? 4 : 8;
      // Rounds the end of the name up so that the data starts aligned. With 20 fixed bytes and an
      // 8-byte name the sum is 28: it stays 28 for an alignment of 4 and becomes 32 for 8.
      ULONG dataOffset = (fixed + nameBytes + align - 1) / align * align;
      required = dataOffset + dataBytes;
      *resultLength = required;
      if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
      if (!buffer) return STATUS_INVALID_PARAMETER;
      auto *rec = static_cast<PKEY_VALUE_FULL_INFORMATION>(buffer);
      rec->TitleIndex = 0;
      rec->Type = v.type;
      rec->DataOffset = dataOffset;
      rec->DataLength = dataBytes;
      rec->NameLength = nameBytes;
      ULONG n = length - fixed < nameBytes ? length - fixed : nameBytes;
      std::memcpy(out + fixed, v.name.data(), n);
      // Data is copied whole or not at all. The header is already filled in by now, so even on
      // overflow the caller can read the type and lengths.
      if (length < required) return STATUS_BUFFER_OVERFLOW;
      if (dataBytes) std::memcpy(out + dataOffset, v.data.data(), dataBytes);
      return STATUS_SUCCESS;
    }
    case KeyValuePartialInformation: {
      // This class carries no name, so the data follows the fixed part directly: 12 fixed bytes
      // and a 4-byte value need 16.
      fixed = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
      required = fixed + dataBytes;
      *resultLength = required;
      if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
      if (!buffer) return STATUS_INVALID_PARAMETER;
      auto *rec = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
      rec->TitleIndex = 0;
      rec->Type = v.type;
      rec->DataLength = dataBytes;
      if (length < required) return STATUS_BUFFER_OVERFLOW;
      if (dataBytes) std::memcpy(out + fixed, v.data.data(), dataBytes);
      return STATUS_SUCCESS;
    }
    case KeyValuePartialInformationAlign64: {
      // This layout has no TitleIndex, so its data begins at offset 8 rather than 12, which suits
      // 8-byte values in an aligned buffer.
      fixed = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION_ALIGN64, Data);
      required = fixed + dataBytes;
      *resultLength = required;
      if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
      if (!buffer) return STATUS_INVALID_PARAMETER;
      auto *rec = static_cast<PKEY_VALUE_PARTIAL_INFORMATION_ALIGN64>(buffer);
      rec->Type = v.type;
      rec->DataLength = dataBytes;
      if (length < required) return STATUS_BUFFER_OVERFLOW;
      if (dataBytes) std::memcpy(out + fixed, v.data.data(), dataBytes);
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

// Formats a subkey's or key's description. The name is passed in because the two callers get it
// differently: ZwEnumerateKey from the parent's list, ZwQueryKey from the end of the path.
NTSTATUS FillKeyRecord(Registry &r, const Registry::Key &key, const std::u16string &name,
                       KEY_INFORMATION_CLASS cls, PVOID buffer, ULONG length, PULONG resultLength) {
  if (!resultLength) return STATUS_INVALID_PARAMETER;
  const ULONG nameBytes = ULONG(name.size() * sizeof(WCHAR));
  switch (cls) {
    case KeyBasicInformation: {
      ULONG fixed = FIELD_OFFSET(KEY_BASIC_INFORMATION, Name);
      ULONG required = fixed + nameBytes;
      *resultLength = required;
      if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
      auto *rec = static_cast<PKEY_BASIC_INFORMATION>(buffer);
      Registry::KeyInfo info;
      // The key may be empty when ZwEnumerateKey could not reopen the child. The record then still
      // gives the name, with the time a fresh KeyInfo starts with.
      if (key) r.QueryKey(key, &info);
      rec->LastWriteTime.QuadPart = info.lastWriteTime;
      rec->TitleIndex = 0;
      rec->NameLength = nameBytes;
      ULONG n = length - fixed < nameBytes ? length - fixed : nameBytes;
      std::memcpy(static_cast<unsigned char *>(buffer) + fixed, name.data(), n);
      return length < required ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
    }
    case KeyFullInformation: {
      // Class is the variable tail of this record and the store keeps no class strings, so the
      // fixed part is the whole size.
      ULONG fixed = FIELD_OFFSET(KEY_FULL_INFORMATION, Class);
      *resultLength = fixed;
      if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
      Registry::KeyInfo info;
      NTSTATUS status = r.QueryKey(key, &info);
      if (!NT_SUCCESS(status)) return status;
      auto *rec = static_cast<PKEY_FULL_INFORMATION>(buffer);
      // Clears the fields that are not set below, among them the class lengths.
      std::memset(rec, 0, fixed);
      rec->LastWriteTime.QuadPart = info.lastWriteTime;
      // MAXULONG marks that there is no class string, whereas 0 could be read as an offset.
      rec->ClassOffset = MAXULONG;
      rec->SubKeys = info.subKeys;
      rec->MaxNameLen = info.maxSubKeyNameBytes;
      rec->Values = info.values;
      rec->MaxValueNameLen = info.maxValueNameBytes;
      rec->MaxValueDataLen = info.maxValueDataBytes;
      return STATUS_SUCCESS;
    }
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

}  // namespace

namespace tvq7sim {
namespace io {

// Wraps a key in a new object and gives out a handle to it. The object and the handle both get the
// mapped access, so later checks see specific rights only.
NTSTATUS OpenKeyHandle(const Registry::Key &key, ACCESS_MASK access, PHANDLE handle) {
  auto *obj = new KeyObject{key, MapAccess(access)};
  ObjectCreate(obj, KeyObjectType, DestroyKey, nullptr);
  *handle = HandleCreate(obj, obj->access);
  ObDereferenceObject(obj);  // the handle holds the object now
  // Tests the handle and not obj, because after the release above the object may no longer exist.
  return *handle ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

}  // namespace io

// Returns the same store that the Zw routines use, so keys written through the C++ interface are
// visible to drivers at once.
Registry &Registry::Current() { return State().registry; }

}  // namespace tvq7sim

extern "C" {

NTSTATUS NTAPI ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
  // The return address is taken here and not in PassiveOnly, where it would point into this
  // routine instead of at its caller.
  if (!PassiveOnly("ZwOpenKey", __builtin_return_address(0))) return STATUS_INVALID_DEVICE_STATE;
  return OpenOrCreate(KeyHandle, DesiredAccess, ObjectAttributes, false, 0, nullptr);
}

NTSTATUS NTAPI ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                           ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
  if (!PassiveOnly("ZwCreateKey", __builtin_return_address(0))) return STATUS_INVALID_DEVICE_STATE;
  return OpenOrCreate(KeyHandle, DesiredAccess, ObjectAttributes, true, CreateOptions, Disposition);
}

NTSTATUS NTAPI ZwDeleteKey(HANDLE KeyHandle) {
  if (!PassiveOnly("ZwDeleteKey", __builtin_return_address(0))) return STATUS_INVALID_DEVICE_STATE;
  KeyObject *k;
  // Needs DELETE on this very handle. The store still refuses a key that has subkeys.
  NTSTATUS status = KeyFromHandle(KeyHandle, DELETE, &k);
  if (!NT_SUCCESS(status)) return status;
  // The handle stays open after a successful delete, but store calls made through it then return
  // STATUS_KEY_DELETED.
  return State().registry.DeleteKey(k->key);
}

// The store lives in memory, so there is nothing to write out; only the IRQL and the handle are
// checked.
NTSTATUS NTAPI ZwFlushKey(HANDLE KeyHandle) {
  if (!PassiveOnly("ZwFlushKey", __builtin_return_address(0))) return STATUS_INVALID_DEVICE_STATE;
  KeyObject *k;
  return KeyFromHandle(KeyHandle, 0, &k);
}

NTSTATUS NTAPI ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                               KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                               ULONG Length, PULONG ResultLength) {
  if (!PassiveOnly("ZwQueryValueKey", __builtin_return_address(0))) return STATUS_INVALID_DEVICE_STATE;
  KeyObject *k;
  NTSTATUS status = KeyFromHandle(KeyHandle, KEY_QUERY_VALUE, &k);
  if (!NT_SUCCESS(status)) return status;
  Registry::Value v;
  status = State().registry.QueryValue(k->key, FromUnicodeString(ValueName), &v);
  // Returns before FillValueRecord, so *ResultLength is left alone when the value does not exist.
  if (!NT_SUCCESS(status)) return status;
  return FillValueRecord(v, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTSTATUS NTAPI ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                             ULONG DataSize) {
  if (!PassiveOnly("ZwSetValueKey", __builtin_return_address(0))) return STATUS_INVALID_DEVICE_STATE;
  KeyObject *k;
  NTSTATUS status = KeyFromHandle(KeyHandle, KEY_SET_VALUE, &k);
  if (!NT_SUCCESS(status)) return status;
  if (DataSize && !Data) return STATUS_INVALID_PARAMETER;
  // The type is stored as given and is not checked against the data or its size.
  return State().registry.SetValue(k->key, FromUnicodeString(ValueName), Type, Data, DataSize);
}

NTSTATUS NTAPI ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
  if (!PassiveOnly("ZwDeleteValueKey", __builtin_return_address(0))) return STATUS_INVALID_DEVICE_STATE;
  KeyObject *k;
  // Removing a value counts as changing the key, hence KEY_SET_VALUE; the DELETE right is for
  // removing the key itself.
  NTSTATUS status = KeyFromHandle(KeyHandle, KEY_SET_VALUE, &k);
  if (!NT_SUCCESS(status)) return status;
  return State().registry.DeleteValue(k->key, FromUnicodeString(ValueName));
}

NTSTATUS NTAPI ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                   PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
  if (!PassiveOnly("ZwEnumerateValueKey", __builtin_return_address(0))) return STATUS_INVALID_DEVICE_STATE;
  KeyObject *k;
  NTSTATUS status = KeyFromHandle(KeyHandle, KEY_QUERY_VALUE, &k);
  if (!NT_SUCCESS(status)) return status;
  Registry::Value v;
  // Callers count Index up from 0 until the store answers STATUS_NO_MORE_ENTRIES.
  status = State().registry.EnumerateValue(k->key, Index, &v);
  if (!NT_SUCCESS(status)) return status;
  return FillValueRecord(v, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

NTSTATUS NTAPI ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                              PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
  if (!PassiveOnly("ZwEnumerateKey", __builtin_return_address(0))) return STATUS_INVALID_DEVICE_STATE;
  KeyObject *k;
  NTSTATUS status = KeyFromHandle(KeyHandle, KEY_ENUMERATE_SUB_KEYS, &k);
  if (!NT_SUCCESS(status)) return status;
  Registry &r = State().registry;
  std::u16string name;
  status = r.EnumerateKey(k->key, Index, &name);
  if (!NT_SUCCESS(status)) return status;
  // Tested after the index, so an index past the end gives STATUS_NO_MORE_ENTRIES whatever class
  // was asked for.
  if (KeyInformationClass != KeyBasicInformation) return STATUS_INVALID_PARAMETER;
  Registry::Key child;
  // The enumeration yields only a name, so the child is opened to get its last write time. The
  // lock is free between the two calls and the child may vanish; the status is ignored because
  // FillKeyRecord copes with an empty key.
  r.OpenKey(k->key, name, &child);
  return FillKeyRecord(r, child, name, KeyInformationClass, KeyInformation, Length, ResultLength);
}

NTSTATUS NTAPI ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                          ULONG Length, PULONG ResultLength) {
  if (!PassiveOnly("ZwQueryKey", __builtin_return_address(0))) return STATUS_INVALID_DEVICE_STATE;
  KeyObject *k;
  NTSTATUS status = KeyFromHandle(KeyHandle, KEY_QUERY_VALUE, &k);
  if (!NT_SUCCESS(status)) return status;
  Registry &r = State().registry;
  std::u16string path = r.PathOf(k->key);
  // Keeps the last component: "\Registry\Machine\SOFTWARE" gives "SOFTWARE". With an empty path
  // rfind returns npos, adding 1 wraps to 0, and the name is simply empty.
  std::u16string name = path.substr(path.rfind(u'\\') + 1);
  return FillKeyRecord(r, k->key, name, KeyInformationClass, KeyInformation, Length, ResultLength);
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DeviceRegKey) {
  const void *caller = __builtin_return_address(0);
  if (!PassiveOnly("IoOpenDeviceRegistryKey", caller)) return STATUS_INVALID_DEVICE_STATE;
  if (!DeviceObject || !DeviceRegKey) return STATUS_INVALID_PARAMETER;
  tvq7sim::Pnp &pnp = tvq7sim::Pnp::Current();
  // Only a device object with a device node has these keys; other objects of a device stack are
  // reported as a driver error.
  if (!Ext(DeviceObject)->DevNode) {
    ReportViolation("not a physical device object", "IoOpenDeviceRegistryKey needs the device's PDO", caller);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  std::u16string path;
  switch (DevInstKeyType) {
    case PLUGPLAY_REGKEY_DEVICE: path = pnp.DeviceParametersKey(DeviceObject); break;
    case PLUGPLAY_REGKEY_DRIVER:
      path = pnp.DriverKey(DeviceObject);
      if (path.empty()) return STATUS_INVALID_DEVICE_REQUEST;  // no driver installed
      break;
    default: return STATUS_INVALID_PARAMETER;
  }
  Registry::Key key;
  // Creates the key if it is not there yet, so the first open for a device succeeds as well.
  NTSTATUS status = State().registry.CreateKey(path, &key);
  if (!NT_SUCCESS(status)) return status;
  return OpenKeyHandle(key, DesiredAccess, DeviceRegKey);
}

}  // extern "C"
