// In-memory registry store.
#include "tvq7sim/registry.h"

#include <algorithm>
#include <cstring>

namespace tvq7sim {

// Keeps a registry as a tree of nodes in memory, addressed by backslash-separated paths whose
// names compare without regard to case. Opening and creating keys both go through Walk, and the
// path-based helpers at the end are built on the key-based calls. One mutex guards the tree, the
// watch list and the write counter; helpers that chain several public calls leave the locking to
// each of them. A change is made and its watchers are collected under the lock, and the watchers
// are called after it is released.
struct Registry::Node {
  std::u16string name;
  // Weak because the parent already owns this node through children; a strong link back would form
  // a cycle that is never freed.
  std::weak_ptr<Node> parent;
  std::vector<Key> children;  // kept in name order
  std::vector<Value> values;  // kept in creation order
  // Callers may still hold a node after DeleteKey took it out of the tree; this flag makes their
  // later calls return STATUS_KEY_DELETED.
  bool deleted = false;
  bool isVolatile = false;
  // A value of writeCounter_, not a clock time: a larger number means a later change.
  LONGLONG lastWrite = 0;
};

namespace {

// Gives the upper-case form used for comparing only; stored names keep their case. For example
// 0x61 becomes 0x41 and 0xE9 becomes 0xC9, while characters above Latin-1 compare by their plain
// code unit.
char16_t Fold(char16_t c) {
  if (c >= u'a' && c <= u'z') return char16_t(c - 32);
  // Latin-1 lower-case letters except the multiplication/division signs and y-diaeresis.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 32);
  return c;
}

// Splits "A\B\\C\" into components, ignoring empty ones.
std::vector<std::u16string> Split(const std::u16string &path) {
  std::vector<std::u16string> parts;
  std::u16string cur;
  for (char16_t c : path) {
    if (c == u'\\') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // The last component has no backslash after it, so it is added here. An empty path, or one of
  // backslashes only, gives no parts, and Walk then returns its starting key.
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

// Counted in UTF-16 units for each path component: 255 passes, 256 is refused.
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;

}  // namespace

// Built on NameCompare so that equality and sort order cannot disagree; Walk relies on both for
// the same search.
bool NameEquals(const std::u16string &a, const std::u16string &b) { return NameCompare(a, b) == 0; }

// Orders by folded code units, then by length: "abc" sorts before "ABD" because C is below D, and
// "ab" sorts before "ABC" as its prefix. The sorted child lists depend on this order staying
// consistent.
int NameCompare(const std::u16string &a, const std::u16string &b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t x = Fold(a[i]), y = Fold(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Needs a non-null, NUL-terminated string. The checks on p[1] to p[3] stop a sequence cut short by
// the terminator from being read past its end.
std::u16string ToU16(const char *text) {
  // UTF-8 to UTF-16.
  std::u16string out;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  while (*p) {
    uint32_t cp;
    if (*p < 0x80) {
      cp = *p++;
    } else if ((*p & 0xE0) == 0xC0 && p[1]) {
      cp = ((p[0] & 0x1F) << 6) | (p[1] & 0x3F);
      p += 2;
    } else if ((*p & 0xF0) == 0xE0 && p[1] && p[2]) {
      // The lead byte gives 4 bits and each following byte 6: E2 82 AC becomes 0x20AC.
      cp = ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      p += 3;
    } else if ((*p & 0xF8) == 0xF0 && p[1] && p[2] && p[3]) {
      cp = ((p[0] & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      p += 4;
    } else {
      // A byte that starts no complete sequence becomes one replacement character, and decoding
      // resumes at the very next byte.
      cp = 0xFFFD;
      ++p;
    }
    if (cp >= 0x10000) {
      // Above 0xFFFF a surrogate pair is needed: 0x1F600 less 0x10000 is 0xF600, whose upper bits
      // 0x3D give 0xD83D and lower ten bits 0x200 give 0xDE00.
      cp -= 0x10000;
      out.push_back(char16_t(0xD800 + (cp >> 10)));
      out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(char16_t(cp));
    }
  }
  return out;
}

std::string ToUtf8(const std::u16string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    // Joins a high surrogate with the low one after it, the reverse of ToU16: 0xD83D 0xDE00 gives
    // 0x1F600. The extra ++i keeps the low half from being encoded again.
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// The root is a nameless node above "Registry". Shared prefixes are built once: the second path
// finds Machine, SYSTEM and CurrentControlSet already there and adds only Enum.
Registry::Registry() : root_(std::make_shared<Node>()) {
  // The hives every machine has.
  for (const char *path : {"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services",
                           "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum",
                           "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class",
                           "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\DeviceClasses",
                           "\\Registry\\Machine\\SOFTWARE", "\\Registry\\User"}) {
    Key k;
    CreateKey(ToU16(path), &k);
  }
}

Registry::~Registry() = default;

// Follows the path one component at a time, adding missing nodes when create is set. Expects
// mutex_ to be held by the caller, and writes *key only on success.
NTSTATUS Registry::Walk(const Key &from, const std::u16string &relative, bool create, bool isVolatile, Key *key,
                        bool *created) {
  if (created) *created = false;
  if (!from || from->deleted) return STATUS_KEY_DELETED;
  Key cur = from;
  for (const std::u16string &part : Split(relative)) {
    if (part.size() > kMaxKeyNameChars) return STATUS_OBJECT_NAME_INVALID;
    // Binary search, valid only while children stays sorted by NameCompare. The result is either
    // the match or the place where the new name belongs.
    auto it = std::lower_bound(cur->children.begin(), cur->children.end(), part,
                               [](const Key &n, const std::u16string &name) { return NameCompare(n->name, name) < 0; });
    if (it != cur->children.end() && NameEquals((*it)->name, part)) {
      cur = *it;
      continue;
    }
    if (!create) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Anything below a volatile key must be volatile too. The immediate parent is enough to test,
    // since the rule was applied when that parent was made.
    if (cur->isVolatile && !isVolatile) return STATUS_CHILD_MUST_BE_VOLATILE;
    auto node = std::make_shared<Node>();
    node->name = part;
    node->parent = cur;
    node->isVolatile = isVolatile;
    node->lastWrite = ++writeCounter_;
    // Inserting at the search position keeps the list sorted. The iterator is invalid afterwards,
    // so it is not used again in this round.
    cur->children.insert(it, node);
    cur->lastWrite = writeCounter_;
    cur = node;
    if (created) *created = true;
  }
  *key = cur;
  return STATUS_SUCCESS;
}

NTSTATUS Registry::OpenKey(const std::u16string &path, Key *key) { return OpenKey(root_, path, key); }

NTSTATUS Registry::CreateKey(const std::u16string &path, Key *key, bool *created, bool isVolatile) {
  return CreateKey(root_, path, key, created, isVolatile);
}

NTSTATUS Registry::OpenKey(const Key &parent, const std::u16string &relative, Key *key) {
  std::lock_guard<std::mutex> lock(mutex_);
  return Walk(parent, relative, false, false, key, nullptr);
}

// Opens the key when it exists and otherwise creates it together with its missing ancestors;
// *created tells the two apart.
NTSTATUS Registry::CreateKey(const Key &parent, const std::u16string &relative, Key *key, bool *created,
                             bool isVolatile) {
  std::vector<std::shared_ptr<Watcher>> watchers;
  bool made = false;
  NTSTATUS status;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    status = Walk(parent, relative, true, isVolatile, key, &made);
    // Merely opening an existing key is no change, so it wakes no watcher. Collection starts at
    // the parent, since it is the parent's list of children that grew.
    if (NT_SUCCESS(status) && made) {
      Key p = (*key)->parent.lock();
      if (p) CollectWatchersLocked(p, true, &watchers);
    }
  }
  if (created) *created = made;
  Notify(watchers);
  return status;
}

NTSTATUS Registry::DeleteKey(const Key &key) {
  std::vector<std::shared_ptr<Watcher>> watchers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!key || key->deleted) return STATUS_KEY_DELETED;
    if (key == root_) return STATUS_CANNOT_DELETE;
    // Only leaf keys can go; DeleteTree empties a key first for this reason.
    if (!key->children.empty()) return STATUS_CANNOT_DELETE;
    Key p = key->parent.lock();
    // Starts at the key itself, so a watcher on the deleted key hears of it as well as subtree
    // watchers above.
    CollectWatchersLocked(key, true, &watchers);
    if (p) {
      auto &c = p->children;
      c.erase(std::remove(c.begin(), c.end(), key), c.end());
      p->lastWrite = ++writeCounter_;
    }
    key->deleted = true;
  }
  Notify(watchers);
  return STATUS_SUCCESS;
}

// Removes the children depth first, then the key. The lock is taken anew in each step, so the
// whole is not atomic, and a failure part way leaves the earlier deletions done.
NTSTATUS Registry::DeleteTree(const std::u16string &path) {
  Key key;
  NTSTATUS status = OpenKey(path, &key);
  if (!NT_SUCCESS(status)) return status;
  for (;;) {
    std::u16string child;
    // Index 0 each time, because the deletion moves the next child into that place; the loop ends
    // when none is left.
    if (!NT_SUCCESS(EnumerateKey(key, 0, &child))) break;
    status = DeleteTree(PathOf(key) + u"\\" + child);
    if (!NT_SUCCESS(status)) return status;
  }
  return DeleteKey(key);
}

NTSTATUS Registry::SetValue(const Key &key, const std::u16string &name, ULONG type, const void *data, size_t size) {
  if (name.size() > kMaxValueNameChars) return STATUS_INVALID_PARAMETER;
  // Null data is accepted with size 0 and stores an empty value.
  if (size > 0 && !data) return STATUS_INVALID_PARAMETER;
  std::vector<std::shared_ptr<Watcher>> watchers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!key || key->deleted) return STATUS_KEY_DELETED;
    Value *slot = nullptr;
    // Names are unique within a key, so at most one entry matches. An existing value is
    // overwritten in place and keeps its creation position and the spelling of its name.
    for (Value &v : key->values)
      if (NameEquals(v.name, name)) slot = &v;
    if (!slot) {
      key->values.push_back(Value{name, REG_NONE, {}});
      slot = &key->values.back();
    }
    slot->type = type;
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    slot->data.assign(bytes, bytes + size);
    key->lastWrite = ++writeCounter_;
    CollectWatchersLocked(key, false, &watchers);
  }
  Notify(watchers);
  return STATUS_SUCCESS;
}

// Hands out a copy made under the lock, so later changes to the key do not reach the caller's
// Value.
NTSTATUS Registry::QueryValue(const Key &key, const std::u16string &name, Value *value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!key || key->deleted) return STATUS_KEY_DELETED;
  for (const Value &v : key->values) {
    if (NameEquals(v.name, name)) {
      *value = v;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS Registry::DeleteValue(const Key &key, const std::u16string &name) {
  std::vector<std::shared_ptr<Watcher>> watchers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!key || key->deleted) return STATUS_KEY_DELETED;
    auto &vals = key->values;
    auto it = std::find_if(vals.begin(), vals.end(), [&](const Value &v) { return NameEquals(v.name, name); });
    if (it == vals.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    vals.erase(it);
    key->lastWrite = ++writeCounter_;
    CollectWatchersLocked(key, false, &watchers);
  }
  Notify(watchers);
  return STATUS_SUCCESS;
}

// Indexes follow creation order. Deleting a value moves the later ones down by one, which matters
// to a caller that deletes while enumerating.
NTSTATUS Registry::EnumerateValue(const Key &key, ULONG index, Value *value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!key || key->deleted) return STATUS_KEY_DELETED;
  if (index >= key->values.size()) return STATUS_NO_MORE_ENTRIES;
  *value = key->values[index];
  return STATUS_SUCCESS;
}

NTSTATUS Registry::EnumerateKey(const Key &key, ULONG index, std::u16string *name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!key || key->deleted) return STATUS_KEY_DELETED;
  if (index >= key->children.size()) return STATUS_NO_MORE_ENTRIES;
  *name = key->children[index]->name;
  return STATUS_SUCCESS;
}

NTSTATUS Registry::QueryKey(const Key &key, KeyInfo *info) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!key || key->deleted) return STATUS_KEY_DELETED;
  KeyInfo r;
  r.subKeys = ULONG(key->children.size());
  r.values = ULONG(key->values.size());
  // Lengths are in bytes at two per UTF-16 unit, without a terminator: a longest name of 5
  // characters reports 10.
  for (const Key &c : key->children) r.maxSubKeyNameBytes = std::max<ULONG>(r.maxSubKeyNameBytes, ULONG(c->name.size() * 2));
  for (const Value &v : key->values) {
    r.maxValueNameBytes = std::max<ULONG>(r.maxValueNameBytes, ULONG(v.name.size() * 2));
    r.maxValueDataBytes = std::max<ULONG>(r.maxValueDataBytes, ULONG(v.data.size()));
  }
  r.lastWriteTime = key->lastWrite;
  *info = r;
  return STATUS_SUCCESS;
}

std::u16string Registry::PathOf(const Key &key) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::u16string path;
  // Climbs to the root, putting each name in front of what was gathered: "\SOFTWARE", then
  // "\Machine\SOFTWARE", then "\Registry\Machine\SOFTWARE". The root itself gives an empty string.
  for (Key k = key; k && k != root_; k = k->parent.lock()) path = u"\\" + k->name + path;
  return path;
}

int Registry::Watch(const Key &key, bool subtree, Watcher watcher) {
  std::lock_guard<std::mutex> lock(mutex_);
  int id = nextWatchId_++;
  // The callback sits in a shared_ptr so that a Notify already holding it can finish even if
  // Unwatch removes the entry meanwhile.
  watches_.push_back(WatchEntry{id, key, subtree, std::make_shared<Watcher>(std::move(watcher))});
  return id;
}

void Registry::Unwatch(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  watches_.erase(std::remove_if(watches_.begin(), watches_.end(), [id](const WatchEntry &w) { return w.id == id; }),
                 watches_.end());
}

// Expects mutex_ to be held, and only gathers callbacks for the caller to run later.
void Registry::CollectWatchersLocked(const Key &changed, bool structural,
                                     std::vector<std::shared_ptr<Watcher>> *out) {
  (void)structural;
  for (const WatchEntry &w : watches_) {
    Key watched = w.node.lock();
    // The watch does not keep its key alive; once the node is gone the entry is passed over.
    if (!watched) continue;
    bool hit = false;
    int depth = 0;
    // Climbs from the changed key towards the root. With a change at Machine\SOFTWARE, a watch on
    // SOFTWARE matches at depth 0, while one on Machine matches at depth 1 and so needs subtree.
    for (Key k = changed; k; k = k->parent.lock(), ++depth) {
      if (k == watched) {
        hit = depth == 0 || w.subtree;
        break;
      }
    }
    if (hit) out->push_back(w.watcher);
  }
}

// Must run without mutex_, since a callback that uses the registry would otherwise block on the
// lock its own thread holds.
void Registry::Notify(const std::vector<std::shared_ptr<Watcher>> &watchers) {
  for (const auto &w : watchers) (*w)();
}

// Creates the key when it is missing, as do the two setters below.
NTSTATUS Registry::SetDword(const std::u16string &path, const std::u16string &name, ULONG value) {
  Key key;
  NTSTATUS status = CreateKey(path, &key);
  if (!NT_SUCCESS(status)) return status;
  return SetValue(key, name, REG_DWORD, &value, sizeof(value));
}

NTSTATUS Registry::SetString(const std::u16string &path, const std::u16string &name, const std::u16string &value,
                             ULONG type) {
  Key key;
  NTSTATUS status = CreateKey(path, &key);
  if (!NT_SUCCESS(status)) return status;
  // Stored with its terminator, as the Win32 and kernel writers do.
  return SetValue(key, name, type, value.c_str(), (value.size() + 1) * sizeof(char16_t));
}

NTSTATUS Registry::SetBinary(const std::u16string &path, const std::u16string &name, const std::vector<uint8_t> &data,
                             ULONG type) {
  Key key;
  NTSTATUS status = CreateKey(path, &key);
  if (!NT_SUCCESS(status)) return status;
  return SetValue(key, name, type, data.data(), data.size());
}

// Opens without creating, so asking for a missing value leaves the tree unchanged. A missing key
// and a missing value both give nullopt.
std::optional<Registry::Value> Registry::GetValue(const std::u16string &path, const std::u16string &name) {
  Key key;
  if (!NT_SUCCESS(OpenKey(path, &key))) return std::nullopt;
  Value v;
  if (!NT_SUCCESS(QueryValue(key, name, &v))) return std::nullopt;
  return v;
}

std::optional<ULONG> Registry::GetDword(const std::u16string &path, const std::u16string &name) {
  auto v = GetValue(path, name);
  // Goes by size, not type: anything of at least four bytes yields its first four.
  if (!v || v->data.size() < sizeof(ULONG)) return std::nullopt;
  ULONG r;
  // memcpy because the byte vector makes no promise of ULONG alignment.
  std::memcpy(&r, v->data.data(), sizeof(r));
  return r;
}

bool Registry::KeyExists(const std::u16string &path) {
  Key key;
  return NT_SUCCESS(OpenKey(path, &key));
}

}  // namespace tvq7sim
