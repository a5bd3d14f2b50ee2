// The simulated machine's registry: keys and values held in memory under
// their NT path names ("\Registry\Machine\...", "\Registry\User\..."). The
// kernel's Zw* routines and the user-mode stand-in both work on this store.
// Thread-safe; change watchers are called after the store's lock is dropped.
#pragma once

#include <wdm.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tvq7sim {

class Registry {
 public:
  struct Node;
  // A reference to a key; stays valid (and reports STATUS_KEY_DELETED) after
  // the key is deleted.
  using Key = std::shared_ptr<Node>;

  struct Value {
    std::u16string name;
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
  };

  struct KeyInfo {
    ULONG subKeys = 0;
    ULONG values = 0;
    ULONG maxSubKeyNameBytes = 0;
    ULONG maxValueNameBytes = 0;
    ULONG maxValueDataBytes = 0;
    LONGLONG lastWriteTime = 0;
  };

  Registry();
  ~Registry();
  Registry(const Registry &) = delete;
  Registry &operator=(const Registry &) = delete;

  // The registry of the current machine (created with it).
  static Registry &Current();

  // Paths are absolute ("\Registry\Machine\SOFTWARE\x"); components are
  // compared case-insensitively and keep the case they were created with.
  NTSTATUS OpenKey(const std::u16string &path, Key *key);
  NTSTATUS CreateKey(const std::u16string &path, Key *key, bool *created = nullptr, bool isVolatile = false);
  // Relative forms: an empty relative path names the parent itself.
  NTSTATUS OpenKey(const Key &parent, const std::u16string &relative, Key *key);
  NTSTATUS CreateKey(const Key &parent, const std::u16string &relative, Key *key, bool *created = nullptr,
                     bool isVolatile = false);
  // Fails with STATUS_CANNOT_DELETE while the key has subkeys.
  NTSTATUS DeleteKey(const Key &key);
  // Deletes the key and everything below it (tests and uninstall).
  NTSTATUS DeleteTree(const std::u16string &path);

  NTSTATUS SetValue(const Key &key, const std::u16string &name, ULONG type, const void *data, size_t size);
  NTSTATUS QueryValue(const Key &key, const std::u16string &name, Value *value);
  NTSTATUS DeleteValue(const Key &key, const std::u16string &name);
  // Values in creation order; subkeys in case-insensitive name order.
  // Past the end: STATUS_NO_MORE_ENTRIES.
  NTSTATUS EnumerateValue(const Key &key, ULONG index, Value *value);
  NTSTATUS EnumerateKey(const Key &key, ULONG index, std::u16string *name);
  NTSTATUS QueryKey(const Key &key, KeyInfo *info);
  std::u16string PathOf(const Key &key);

  // Change notification: called after a value of the key (or, with subtree,
  // of any key below it) is set or deleted, or a subkey is created or deleted.
  using Watcher = std::function<void()>;
  int Watch(const Key &key, bool subtree, Watcher watcher);
  void Unwatch(int id);

  // Conveniences for tests and tools.
  NTSTATUS SetDword(const std::u16string &path, const std::u16string &name, ULONG value);
  NTSTATUS SetString(const std::u16string &path, const std::u16string &name, const std::u16string &value,
                     ULONG type = REG_SZ);
  NTSTATUS SetBinary(const std::u16string &path, const std::u16string &name, const std::vector<uint8_t> &data,
                     ULONG type = REG_BINARY);
  std::optional<ULONG> GetDword(const std::u16string &path, const std::u16string &name);
  std::optional<Value> GetValue(const std::u16string &path, const std::u16string &name);
  bool KeyExists(const std::u16string &path);

 private:
  struct WatchEntry {
    int id;
    std::weak_ptr<Node> node;
    bool subtree;
    std::shared_ptr<Watcher> watcher;
  };
  NTSTATUS Walk(const Key &from, const std::u16string &relative, bool create, bool isVolatile, Key *key,
                bool *created);
  void CollectWatchersLocked(const Key &changed, bool structural, std::vector<std::shared_ptr<Watcher>> *out);
  void Notify(const std::vector<std::shared_ptr<Watcher>> &watchers);

  std::mutex mutex_;
  Key root_;
  std::vector<WatchEntry> watches_;
  int nextWatchId_ = 1;
  LONGLONG writeCounter_ = 0;
};

// Case-insensitive comparison of registry and object names (ASCII and Latin
// letters fold; the rest compare as code units).
bool NameEquals(const std::u16string &a, const std::u16string &b);
int NameCompare(const std::u16string &a, const std::u16string &b);
std::u16string ToU16(const char *text);
std::string ToUtf8(const std::u16string &text);

}  // namespace tvq7sim
