#pragma once
// Host objects: an object's first word is its class; a class has its parent, hashed method
// buckets and two direct entries (attribute query and release). Method calls by number go
// through the module's `wobmth`; the output manager of the runtime builds its classes in this
// layout. Offsets are the host's and pinned.

#include <cstddef>
#include <cstdint>

namespace host {

struct HostObject;
struct HostMethodEntry;

// The routine of a method entry: (object, entry context, implementation integer, attribute
// count, attribute array, the entry itself). Returns a status, negative on failure.
using HostMethodFn = int (*)(HostObject* pObject, void* pContext, int32_t iValue, int nArg,
                             void* pArgs, HostMethodEntry* pEntry);

struct HostMethodImpl {
  HostMethodFn routine;  // 0
  uint8_t reserved[8];
  int32_t iValue;  // 0x10: handed to the routine
};
static_assert(offsetof(HostMethodImpl, iValue) == 0x10);

// One method of a class, chained in its bucket.
struct HostMethodEntry {
  HostMethodEntry* pNext;  // 0: next entry of the bucket
  void* pContext;          // 8
  HostMethodImpl* pImpl;   // 0x10
  int32_t method;          // 0x18
};
static_assert(offsetof(HostMethodEntry, pContext) == 8);
static_assert(offsetof(HostMethodEntry, pImpl) == 0x10);
static_assert(offsetof(HostMethodEntry, method) == 0x18);

// A direct entry of a class: routine (object, context, code, count, attribute array) and its
// context word. The query entry is called with code 2 and count 1 and answers in the array; the
// release entry with code 4, count 0 and no array destroys the object. Both return a status,
// negative on failure.
using HostClassEntryFn = int (*)(HostObject* pObject, void* pContext, int code, int nArg,
                                 void* pArgs);
struct HostClassEntry {
  HostClassEntryFn routine;
  void* pContext;
};

// A host class: parent, method buckets (bucket = method AND mask), direct entries.
struct HostClass {
  uint8_t reserved0[8];
  HostClass* pParent;         // 8: null at the root
  HostMethodEntry** aBucket;  // 0x10
  HostClassEntry query;       // 0x18: attribute query
  HostClassEntry release;     // 0x28: release
  uint8_t reserved1[0x80 - 0x38];
  uint32_t mask;  // 0x80
};
static_assert(offsetof(HostClass, pParent) == 8);
static_assert(offsetof(HostClass, aBucket) == 0x10);
static_assert(offsetof(HostClass, query) == 0x18);
static_assert(offsetof(HostClass, release) == 0x28);
static_assert(offsetof(HostClass, mask) == 0x80);

// A host object: its first word points to its class.
struct HostObject {
  HostClass* pClass;
};

// The answer of a method call when no class of the chain defines the method.
inline constexpr int kNoSuchMethod = static_cast<int>(0x80008001);

}  // namespace host
