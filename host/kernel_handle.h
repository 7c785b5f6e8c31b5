#pragma once
// The host kernel handle (`Exported_HJHandle`, the anchor's pKernel): events, waits, threads,
// named pools, option reads, the AVL, associative-array and formatting extensions and the
// character-set converters the levelization's worker threads use. A record of entry points, filled
// by the runtime.
//
// Faults: a worker never long-jumps. The kernel calls a thread's installed handler when it
// delivers a fault (at `faultPoint`, or when an exception escapes the thread's entry) and the
// worker's loop turns the failure into its status (`kWorkerFault`) at the loop's boundary.

#include <cstdint>

namespace host {

struct KernelEvent;
struct KernelThread;
struct KernelPool;
struct KernelTree;
struct KernelTable;
struct KernelConverter;
struct KernelFormatContext;
struct KernelFormat;
struct HostVariableRecord;

// A thread's entry: its argument; the value returned is posted on the thread's ended event.
using KernelThreadEntry = int32_t (*)(void* pArg);
// A fault handler: called on the faulting thread with the handler's argument and the fault code.
using KernelFaultHandler = void (*)(KernelThread* pThread, void* pArg, int32_t code);

inline constexpr uint32_t kKernelZeroFill = 0x80000000u;     // pool allocation flag
inline constexpr uint32_t kKernelThreadFlags = 0x80000000u;  // the flags the levelization passes
inline constexpr int32_t kWorkerNoMemory = static_cast<int32_t>(0x803FC002);
inline constexpr int32_t kWorkerFault = static_cast<int32_t>(0x803FC009);
// Converter answers: the output area was full (whole characters up to the capacity were written);
// the input is not valid text of its encoding.
inline constexpr int32_t kConvertTruncated = static_cast<int32_t>(0x803FE807);
inline constexpr int32_t kConvertInvalid = static_cast<int32_t>(0x803FE808);
// Kernel answers: an argument is out of range; an option is unknown; the area is too small.
inline constexpr int32_t kKernelBadArgument = static_cast<int32_t>(0x803FC010);
inline constexpr int32_t kKernelNoOption = static_cast<int32_t>(0x803FC011);
inline constexpr int32_t kKernelAreaTooSmall = static_cast<int32_t>(0x803FC012);
// The code a handler receives when an exception escapes a thread's entry.
inline constexpr int32_t kFaultUnhandledException = 13;

// Key kinds of the AVL extension's trees: key length bytes compared as unsigned bytes; one 8-byte
// double compared by value (NaNs first, by bit pattern); key length / 4 signed int32 compared in
// order.
enum class KernelKeyKind : int32_t { kBytes = 0, kDouble = 1, kInt32 = 2 };

// "hjeavl": ordered trees of caller nodes; the key lies at keyOffset in each node. Nodes stay the
// caller's memory; the tree only links them.
struct KernelAvlExtension {
  // Null for a key length below 1 (or not a multiple of 4 for int32 keys, not 8 for doubles).
  KernelTree* (*createTree)(int32_t keyLength, int32_t keyOffset, KernelKeyKind kind);
  // The node already holding an equal key, else pNode (now in the tree).
  void* (*insert)(KernelTree* pTree, void* pNode);
  // The node whose key equals the key at pKey (the key alone, not a node); null when none.
  void* (*find)(KernelTree* pTree, const void* pKey);
  // The node with the smallest key, and the node after pNode in key order; null at the end.
  void* (*first)(KernelTree* pTree);
  void* (*next)(KernelTree* pTree, const void* pNode);
  int64_t (*count)(KernelTree* pTree);
  void (*destroyTree)(KernelTree* pTree);
};

// "hjeaa": a table from fixed-width text (keyWidth bytes) to an integer.
struct KernelTableExtension {
  KernelTable* (*createTable)(int32_t keyWidth);  // null for a width below 1
  // Sets the key's value; 1 when the key was new, 0 when its value was replaced.
  int32_t (*put)(KernelTable* pTable, const char* pKey, int64_t value);
  // 1 and the value when the key is present, else 0.
  int32_t (*get)(KernelTable* pTable, const char* pKey, int64_t* pValue);
  int64_t (*count)(KernelTable* pTable);
  void (*destroyTable)(KernelTable* pTable);
};

// "hjefmt": format objects that format a variable's raw values on any thread, with the same
// formatter (and so the same texts) as the host's own formatted reads.
struct KernelFormatExtension {
  // A format-context object; the host's text handle may be null.
  KernelFormatContext* (*createContext)(void* pTextHandle);
  void (*releaseContext)(KernelFormatContext* pContext);
  // The format object of a variable from its host description: its format (name, width,
  // decimals), or without one BESTw. for a number and $w. for characters. Null for a format the
  // kernel does not know.
  KernelFormat* (*makeFormat)(KernelFormatContext* pContext, const HostVariableRecord* pVar);
  // 1 when the format's output is 4-byte text that must be converted to the session encoding
  // (numbers), 0 when it is session text already (characters: raw text in, text out).
  int32_t (*convertsOutput)(const KernelFormat* pFormat);
  // Formats the raw value at pIn (a double for a number, nIn bytes of text for characters) in
  // `width` characters with `decimals` into pOut (nCapacity bytes): the characters produced,
  // 0 when nothing was (an area too small, a bad argument). Numbers come right-aligned, texts
  // left-aligned, both blank-padded to the width.
  int64_t (*format)(KernelFormat* pFormat, int32_t width, int32_t decimals, const void* pIn,
                    int64_t nIn, void* pOut, int64_t nCapacity);
  void (*releaseFormat)(KernelFormat* pFormat);
};

// The character-set converters between the session encoding (the 8 bytes of the option
// "HJNLS.HBN_SESSION_CEI"; "UTF-8" is the one this kernel knows) and 4-byte text (UTF-32).
struct KernelTextServices {
  // Session encoding to 4-byte text, and back. Null for an encoding the kernel does not know.
  // variableType (1 numeric, 2 character) does not change a UTF-8 converter.
  KernelConverter* (*makeInputConverter)(const char* aEncoding, int32_t variableType);
  KernelConverter* (*makeOutputConverter)(const char* aEncoding, int32_t variableType);
  // Converts nIn bytes at pIn into pOut, writing at most nCapacity bytes and only whole
  // characters; *pnOut := bytes written. 0 done, kConvertTruncated when the area was full,
  // kConvertInvalid for malformed input (nothing after the bad character is converted).
  int32_t (*convert)(KernelConverter* pConverter, const void* pIn, int64_t nIn, void* pOut,
                     int64_t nCapacity, int64_t* pnOut);
  void (*releaseConverter)(KernelConverter* pConverter);
};

struct Kernel {
  // Events: created clear; post sets with a status; test answers 1 set (with its status) or 0.
  KernelEvent* (*createEvent)();
  void (*resetEvent)(KernelEvent* pEvent);
  void (*postEvent)(KernelEvent* pEvent, int32_t status);
  int32_t (*testEvent)(KernelEvent* pEvent, int32_t* pStatus);
  void (*destroyEvent)(KernelEvent* pEvent);
  // Blocks until one of the nEvent events is set: *pIndex := its index (the lowest when several
  // are). A stop request on pThread ends the wait with *pIndex := nEvent. 0, or kKernelBadArgument.
  int32_t (*hjWait)(KernelThread* pThread, int32_t nEvent, KernelEvent* const* aEvent,
                    int32_t* pIndex, void* pReserved1, void* pReserved2);

  // Named pools ("Levelize pool", "Format pool"; null name allowed). Allocation flag
  // kKernelZeroFill zero-fills; null when the memory cannot be had. Delete frees every block.
  KernelPool* (*createPool)(const char* zName);
  void* (*allocate)(KernelPool* pPool, int64_t nBytes, uint32_t flags);
  void (*freeBlock)(KernelPool* pPool, void* pBlock);
  void (*deletePool)(KernelPool* pPool);

  // Extensions by 4-byte-character name: "hjeavl" -> KernelAvlExtension, "hjeaa" ->
  // KernelTableExtension, "hjefmt" -> KernelFormatExtension; null for any other name.
  const void* (*loadExtension)(const char32_t* zName, int32_t nName);
  void (*unloadExtension)(const void* pExtension);

  // Threads: started at once; when the entry returns (or an exception escapes it) the kernel
  // posts the entry's result (kWorkerFault after an exception) on pEnded. releaseThread waits
  // for the thread to finish and frees the handle.
  KernelThread* (*createThread)(KernelThreadEntry pEntry, void* pArg, KernelEvent* pEnded,
                                uint32_t flags);
  KernelThread* (*currentThread)();
  // Cooperative stop: sets the thread's stop flag and ends its current or next hjWait.
  void (*stopRequest)(KernelThread* pThread, int32_t reserved1, int32_t reserved2);
  int32_t (*stopRequested)(KernelThread* pThread);
  void (*releaseThread)(KernelThread* pThread);
  // One handler per thread: installing replaces the previous one; the answer is the token to
  // remove it with.
  void* (*installHandler)(KernelThread* pThread, KernelFaultHandler pHandler, void* pArg);
  void (*removeHandler)(KernelThread* pThread, void* pToken);
  // A worker calls this between units of work: when a fault is due on the thread, the kernel
  // calls its handler with the code and answers the code; else 0.
  int32_t (*faultPoint)(KernelThread* pThread);

  // Reads an option by 4-byte-character name into pArea (nArea bytes): 0, kKernelNoOption or
  // kKernelAreaTooSmall. "HJNLS.HBN_SESSION_CEI" answers 8 bytes, "UTF-8" NUL-padded;
  // "host.cpucount" the processors the process may use, a 32-bit count.
  int32_t (*readOption)(const char32_t* zName, int32_t nName, void* pArea, int32_t nArea);
  const KernelTextServices* pText;
};

// The worker loop's boundary: runs one unit of work, turning an escaping exception into
// kWorkerFault. The unit answers 0 or its own status.
template <class Unit>
int32_t run_worker_unit(Unit&& unit) noexcept {
  try {
    return unit();
  } catch (...) {
    return kWorkerFault;
  }
}

}  // namespace host
