// Kernel C++ allocation for both builds. Driver objects come from pool with a
// tag and go back to pool; driver code never uses the global new/delete.
//
//   CFoo *p = new (NonPagedPoolNx, 'ABSU') CFoo(...);   // nullptr when out of pool
//
// Tags are written reversed, as in Windows code: pool tools show the bytes in
// memory order, so 'ABSU' appears as "USBA".
//   delete p;                                            // CFoo derives from CPoolObject
#pragma once

#include <wdm.h>

// Placement forms on pool. noexcept, so a failed allocation yields nullptr and
// runs no constructor.
inline void *operator new(size_t size, POOL_TYPE pool, ULONG tag) noexcept {
  return ExAllocatePoolWithTag(pool, size, tag);
}
inline void *operator new[](size_t size, POOL_TYPE pool, ULONG tag) noexcept {
  return ExAllocatePoolWithTag(pool, size, tag);
}
// Only called when a constructor fails by exception, which kernel code never
// does; present so the placement forms are well formed.
inline void operator delete(void *p, POOL_TYPE, ULONG) noexcept {
  if (p) ExFreePool(p);
}
inline void operator delete[](void *p, POOL_TYPE, ULONG) noexcept {
  if (p) ExFreePool(p);
}

// Base of every pool-allocated driver class: its deleting destructor frees to
// pool on both builds (the global delete of the Linux C++ runtime would not).
class CPoolObject {
 public:
  static void *operator new(size_t size, POOL_TYPE pool, ULONG tag) noexcept {
    return ExAllocatePoolWithTag(pool, size, tag);
  }
  static void operator delete(void *p, POOL_TYPE, ULONG) noexcept {
    if (p) ExFreePool(p);
  }
  static void operator delete(void *p) noexcept {
    if (p) ExFreePool(p);
  }
};
