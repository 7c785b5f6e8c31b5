// Tests of runtime/kernel/kernel.h (The runtime's host kernel: the record behind
// `Exported_HJHandle` (host/kernel_handle.h), on the C++ standard library): Kernel.
#include "runtime/kernel/kernel.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/data.h"
#include "runtime/base/services.h"

namespace {

// Dereferences the process-wide kernel record without a null check, so every helper and test below
// relies on rt::kernel::record() answering a record.
const host::Kernel& k() {
  return *rt::kernel::record();
}

// Every test leaves no kernel object behind.
class Kernel : public ::testing::Test {
 protected:
  // Takes the live-object count before the test body, so TearDown can tell whether the test left
  // any event, thread, pool, tree, table or converter behind.
  void SetUp() override { nLiveBefore_ = rt::kernel::live_objects(); }
  void TearDown() override {
    // Both hooks are switched off before the count check, so a hook that a test armed but no
    // thread used up cannot reach a later test's threads.
    rt::kernel::inject_worker_fault(0, 0);
    rt::kernel::inject_worker_no_memory(0);
    EXPECT_EQ(rt::kernel::live_objects(), nLiveBefore_);
  }

 private:
  int64_t nLiveBefore_ = 0;
};

// The status starts at -1; after a post with kWorkerFault, testEvent answers 1 and gives back that
// status, and after resetEvent it answers 0 again.
TEST_F(Kernel, EventPostCarriesItsStatusAndResetClears) {
  host::KernelEvent* pEvent = k().createEvent();
  int32_t status = -1;
  EXPECT_EQ(k().testEvent(pEvent, &status), 0);
  k().postEvent(pEvent, host::kWorkerFault);
  EXPECT_EQ(k().testEvent(pEvent, &status), 1);
  EXPECT_EQ(status, host::kWorkerFault);
  k().resetEvent(pEvent);
  EXPECT_EQ(k().testEvent(pEvent, &status), 0);
  k().destroyEvent(pEvent);
}

TEST_F(Kernel, WaitAnswersTheIndexOfTheSetEvent) {
  struct Case {
    const char* zName;
    std::vector<int> aSet;  // events posted before the wait
    int32_t want;
  };
  // The third case posts event 2 and then event 1 and expects 1: the wait answers the lowest set
  // index, not the first one posted.
  const Case kCases[] = {{"first", {0}, 0}, {"last", {2}, 2}, {"several: the lowest", {2, 1}, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    // Fresh events for each case, so posts from one case never leave an event set in the next.
    std::array<host::KernelEvent*, 3> aEvent{};
    for (auto& pEvent : aEvent) pEvent = k().createEvent();
    for (int iSet : c.aSet) k().postEvent(aEvent[iSet], 0);
    int32_t index = -1;
    // Returns at once because an event is already set; posted events stay set until reset, so a
    // post made before the wait still counts.
    EXPECT_EQ(k().hjWait(k().currentThread(), 3, aEvent.data(), &index, nullptr, nullptr), 0);
    EXPECT_EQ(index, c.want);
    for (auto* pEvent : aEvent) k().destroyEvent(pEvent);
  }
  int32_t index = -1;
  // Zero events and a null array are refused with kKernelBadArgument, so the call never blocks.
  EXPECT_EQ(k().hjWait(nullptr, 0, nullptr, &index, nullptr, nullptr), host::kKernelBadArgument);
}

// The poster may run before or after the wait begins; either way the answer is 1, because a posted
// event stays set until someone resets it.
TEST_F(Kernel, WaitWakesWhenAnotherThreadPosts) {
  std::array<host::KernelEvent*, 2> aEvent{k().createEvent(), k().createEvent()};
  std::thread poster([&] { k().postEvent(aEvent[1], 7); });
  int32_t index = -1;
  // A null thread means a wait on behalf of no kernel thread, so no stop request can end it early.
  EXPECT_EQ(k().hjWait(nullptr, 2, aEvent.data(), &index, nullptr, nullptr), 0);
  poster.join();
  EXPECT_EQ(index, 1);
  for (auto* pEvent : aEvent) k().destroyEvent(pEvent);
}

// A thread that waits on its one event and answers the index its wait gave.
struct Waiter {
  // The only event this thread waits on; the test posts it to let the thread return.
  host::KernelEvent* pWork = nullptr;
  // Written by hjWait: 0 when the work event ended the wait, the event count (1) when a stop
  // request did.
  int32_t index = -1;
};
// The wait's own result is ignored; the return value 5 becomes the status the kernel posts on the
// thread's ended event.
int32_t wait_once(void* pArg) {
  auto* pWaiter = static_cast<Waiter*>(pArg);
  k().hjWait(k().currentThread(), 1, &pWaiter->pWork, &pWaiter->index, nullptr, nullptr);
  return 5;
}

TEST_F(Kernel, EndedEventIsSetWithTheEntryResultWhenTheThreadReturns) {
  Waiter waiter{k().createEvent()};
  host::KernelEvent* pEnded = k().createEvent();
  host::KernelThread* pThread =
      k().createThread(wait_once, &waiter, pEnded, host::kKernelThreadFlags);
  ASSERT_NE(pThread, nullptr);
  // A null status pointer asks only whether the event is set; the thread has not returned yet
  // because its work event is still clear.
  EXPECT_EQ(k().testEvent(pEnded, nullptr), 0);  // still waiting for work
  k().postEvent(waiter.pWork, 0);
  int32_t index = -1;
  // Blocks the test thread until the kernel posts the ended event after wait_once returns.
  k().hjWait(nullptr, 1, &pEnded, &index, nullptr, nullptr);
  int32_t status = 0;
  EXPECT_EQ(k().testEvent(pEnded, &status), 1);
  EXPECT_EQ(status, 5);
  // Reading waiter.index only after releaseThread ensures the thread has finished writing it.
  k().releaseThread(pThread);
  EXPECT_EQ(waiter.index, 0);
  k().destroyEvent(waiter.pWork);
  k().destroyEvent(pEnded);
}

TEST_F(Kernel, StopRequestEndsTheThreadsWaitWithTheCount) {
  Waiter waiter{k().createEvent()};
  host::KernelEvent* pEnded = k().createEvent();
  host::KernelThread* pThread =
      k().createThread(wait_once, &waiter, pEnded, host::kKernelThreadFlags);
  // The stop request arrives while the thread waits with its own handle, which makes the wait end
  // even though the work event is never posted.
  k().stopRequest(pThread, 0, 0);
  EXPECT_EQ(k().stopRequested(pThread), 1);
  k().releaseThread(pThread);  // joins: the wait ended without the work event
  // A stop-ended wait answers the number of events, here 1, one past any valid index.
  EXPECT_EQ(waiter.index, 1);
  // The ended event is still set, because the entry returned normally once its wait ended.
  EXPECT_EQ(k().testEvent(pEnded, nullptr), 1);
  k().destroyEvent(waiter.pWork);
  k().destroyEvent(pEnded);
}

TEST_F(Kernel, PoolsZeroFillOnRequestAndDeleteEveryBlock) {
  // A name is optional: the no-memory test passes nullptr.
  host::KernelPool* pPool = k().createPool("Levelize pool");
  // Dirty freed memory first, so that a zero-filled block shows it was cleared, not just fresh.
  for (int iRound = 0; iRound < 8; ++iRound) {
    // Flags 0 ask for no zero fill; the 0xAB pattern then dirties each freed block.
    auto* p = static_cast<unsigned char*>(k().allocate(pPool, 4096, 0));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xAB, 4096);
    k().freeBlock(pPool, p);
  }
  auto* pZero = static_cast<unsigned char*>(k().allocate(pPool, 4096, host::kKernelZeroFill));
  ASSERT_NE(pZero, nullptr);
  // Blocks are expected to be 16-byte aligned.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(pZero) % 16, 0u);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(pZero[i], 0) << "byte " << i;
  // These 100 blocks are never freed one by one; deletePool must release them together.
  for (int iBlock = 0; iBlock < 100; ++iBlock) ASSERT_NE(k().allocate(pPool, 24, 0), nullptr);
  // A negative size answers null rather than an allocation.
  EXPECT_EQ(k().allocate(pPool, -1, 0), nullptr);
  k().deletePool(pPool);  // the sanitizer build reports any block it missed
}

// The no-memory hook: the chosen thread's allocations answer null, another thread's (the calling
// thread's here) still succeed, and the hook is used up by the one thread.
struct Allocation {
  host::KernelPool* pPool;
  void* pBlock = nullptr;
};
int32_t allocate_once(void* pArg) {
  auto* pAllocation = static_cast<Allocation*>(pArg);
  // Stores whatever the allocation answers, null included, for the test to inspect after the join.
  pAllocation->pBlock = k().allocate(pAllocation->pPool, 64, host::kKernelZeroFill);
  return 0;
}

TEST_F(Kernel, NoMemoryHookFailsTheChosenThreadsAllocationsOnly) {
  host::KernelPool* pPool = k().createPool(nullptr);
  // Arms the hook for the second thread created from now on; since each thread is released before
  // the next one is made, that is the thread working on aAllocation[1].
  rt::kernel::inject_worker_no_memory(2);
  Allocation aAllocation[3] = {{pPool}, {pPool}, {pPool}};
  for (Allocation& allocation : aAllocation) {
    host::KernelThread* pThread =
        k().createThread(allocate_once, &allocation, nullptr, host::kKernelThreadFlags);
    ASSERT_NE(pThread, nullptr);
    // Releasing joins the thread before the next one is created, so creation order matches array
    // order.
    k().releaseThread(pThread);
  }
  EXPECT_NE(aAllocation[0].pBlock, nullptr);
  EXPECT_EQ(aAllocation[1].pBlock, nullptr);
  EXPECT_NE(aAllocation[2].pBlock, nullptr);
  // The hook belongs to the chosen thread only; the test thread's allocation still succeeds.
  EXPECT_NE(k().allocate(pPool, 64, 0), nullptr);
  // Frees the two successful worker blocks and this one together.
  k().deletePool(pPool);
}

// Nodes with a 16-byte caller header before the key.
struct NumberNode {
  // Sixteen caller bytes in front of the key; the trees are told where the key starts through
  // offsetof.
  char header[16];
  double key;
};
struct TupleNode {
  char header[16];
  // Two int32 elements form one 8-byte key, compared element by element.
  int32_t aKey[2];
};
struct TextNode {
  char header[16];
  // A 4-byte key compared byte by byte.
  char aKey[4];
};

// Loads the extension by its 4-byte-character name on every call and casts the result without
// checking for null.
const host::KernelAvlExtension& avl() {
  const std::u32string zName = U"hjeavl";
  return *static_cast<const host::KernelAvlExtension*>(
      k().loadExtension(zName.data(), static_cast<int32_t>(zName.size())));
}

template <class Node>
std::vector<Node*> walk(host::KernelTree* pTree) {
  // Collects the caller's own node pointers in the order first/next give them, which is key order.
  std::vector<Node*> aNode;
  for (void* p = avl().first(pTree); p != nullptr; p = avl().next(pTree, p)) {
    aNode.push_back(static_cast<Node*>(p));
  }
  return aNode;
}

TEST_F(Kernel, AvlDuplicateInsertAnswersTheNodeAlreadyThere) {
  host::KernelTree* pTree =
      avl().createTree(8, offsetof(NumberNode, key), host::KernelKeyKind::kDouble);
  NumberNode a{{}, 2.5};
  NumberNode b{{}, 2.5};
  // Inserting a new key answers the inserted node itself.
  EXPECT_EQ(avl().insert(pTree, &a), &a);
  // A second node with an equal key is not linked in; insert answers the node already stored, and
  // the count stays 1.
  EXPECT_EQ(avl().insert(pTree, &b), &a);
  EXPECT_EQ(avl().count(pTree), 1);
  const double key = 2.5;
  const double absent = 3;
  EXPECT_EQ(avl().find(pTree, &key), &a);
  EXPECT_EQ(avl().find(pTree, &absent), nullptr);
  // The nodes live on the stack and belong to the caller; destroyTree only ends the tree.
  avl().destroyTree(pTree);
}

TEST_F(Kernel, AvlWalksEachKeyKindInKeyOrder) {
  {
    SCOPED_TRACE("8-byte values: by numeric value, negatives and NaNs first");
    // Inserted unordered, with a NaN in the middle; the walk must give NaN first, then -3, 0.5, 2,
    // 10.
    std::vector<NumberNode> aNode{{{}, 10}, {{}, -3}, {{}, 0.5}, {{}, std::nan("")}, {{}, 2}};
    host::KernelTree* pTree =
        avl().createTree(8, offsetof(NumberNode, key), host::KernelKeyKind::kDouble);
    for (auto& node : aNode) avl().insert(pTree, &node);
    std::vector<double> aKey;
    for (NumberNode* p : walk<NumberNode>(pTree)) aKey.push_back(p->key);
    ASSERT_EQ(aKey.size(), 5u);
    EXPECT_TRUE(std::isnan(aKey[0]));
    EXPECT_EQ(std::vector<double>(aKey.begin() + 1, aKey.end()),
              (std::vector<double>{-3, 0.5, 2, 10}));
    avl().destroyTree(pTree);
  }
  {
    SCOPED_TRACE("int32 elements: signed, first element then second");
    // Compared as signed pairs: (-5,9) leads because -5 is the smallest first element, and (1,-1)
    // comes before (1,3) on the second element.
    std::vector<TupleNode> aNode{{{}, {2, 1}}, {{}, {1, 3}}, {{}, {1, -1}}, {{}, {-5, 9}}};
    host::KernelTree* pTree =
        avl().createTree(8, offsetof(TupleNode, aKey), host::KernelKeyKind::kInt32);
    for (auto& node : aNode) avl().insert(pTree, &node);
    std::vector<std::pair<int, int>> aKey;
    for (TupleNode* p : walk<TupleNode>(pTree)) aKey.emplace_back(p->aKey[0], p->aKey[1]);
    EXPECT_EQ(aKey, (std::vector<std::pair<int, int>>{{-5, 9}, {1, -1}, {1, 3}, {2, 1}}));
    avl().destroyTree(pTree);
  }
  {
    SCOPED_TRACE("bytes: unsigned byte order, so a byte above 0x7F sorts last");
    // 'B' (0x42) sorts before 'a' (0x61) and 'b', and 0xC3, being above 0x7F when read unsigned,
    // sorts last.
    std::vector<TextNode> aNode{{{}, {'b', 'a', ' ', ' '}},
                                {{}, {'\xC3', '\xA4', ' ', ' '}},
                                {{}, {'a', 'b', ' ', ' '}},
                                {{}, {'B', ' ', ' ', ' '}}};
    host::KernelTree* pTree =
        avl().createTree(4, offsetof(TextNode, aKey), host::KernelKeyKind::kBytes);
    for (auto& node : aNode) avl().insert(pTree, &node);
    std::vector<std::string> aKey;
    for (TextNode* p : walk<TextNode>(pTree)) aKey.emplace_back(p->aKey, 4);
    EXPECT_EQ(aKey, (std::vector<std::string>{"B   ", "ab  ", "ba  ", "\xC3\xA4  "}));
    avl().destroyTree(pTree);
  }
  // Key sizes the kind cannot use are refused: 6 bytes of int32, a 4-byte double, and a
  // zero-length byte key.
  EXPECT_EQ(avl().createTree(6, 0, host::KernelKeyKind::kInt32), nullptr);
  EXPECT_EQ(avl().createTree(4, 0, host::KernelKeyKind::kDouble), nullptr);
  EXPECT_EQ(avl().createTree(0, 0, host::KernelKeyKind::kBytes), nullptr);
}

TEST_F(Kernel, AssociativeArrayMapsFixedWidthTextToIntegers) {
  const std::u32string zName = U"hjeaa";
  const auto* pAa = static_cast<const host::KernelTableExtension*>(
      k().loadExtension(zName.data(), static_cast<int32_t>(zName.size())));
  ASSERT_NE(pAa, nullptr);
  // Keys are exactly 3 bytes wide.
  host::KernelTable* pTable = pAa->createTable(3);
  // Answers 1 for a new key; only the first 3 bytes, "abc", are stored.
  EXPECT_EQ(pAa->put(pTable, "abcIGNORED", 1), 1);  // only the first 3 bytes are the key
  EXPECT_EQ(pAa->put(pTable, "ab ", 2), 1);
  // Answers 0 because "abc" exists already; its value becomes 3.
  EXPECT_EQ(pAa->put(pTable, "abc", 3), 0);
  int64_t value = 0;
  EXPECT_EQ(pAa->get(pTable, "abc", &value), 1);
  EXPECT_EQ(value, 3);
  // "ab\0" differs from "ab " in its third byte, so a NUL is not treated like a space and the
  // lookup misses.
  EXPECT_EQ(pAa->get(pTable, "ab\0", &value), 0);
  EXPECT_EQ(pAa->count(pTable), 2);
  pAa->destroyTable(pTable);
  const std::u32string zOther = U"hjexyz";
  // Only hjeavl, hjeaa and hjefmt are known; any other name answers null.
  EXPECT_EQ(k().loadExtension(zOther.data(), 6), nullptr);  // not provided by this kernel
}

// A variable record as the host describes it: numeric or character of nLength bytes, with a
// format (name part, width, decimals) or without one.
host::HostVariableRecord variable(bool bNumeric, int nLength, const char* zFormat = nullptr,
                                  int width = 0, int decimals = 0) {
  host::HostVariableRecord record{};
  record.type = bNumeric ? host::kTypeNumeric : host::kTypeCharacter;
  // A numeric variable is always 8 bytes, whatever nLength says.
  record.length = bNumeric ? 8 : nLength;
  record.storageLength = record.length;
  if (zFormat != nullptr) {
    record.zFormatName = zFormat;
    // The name's length comes from strlen, so zFormat must be NUL-terminated.
    record.formatNameLength = static_cast<int16_t>(std::strlen(zFormat));
    record.formatWidth = static_cast<int16_t>(width);
    record.formatDecimals = static_cast<int16_t>(decimals);
  }
  return record;
}

// The format objects give the texts of the runtime's one formatter (runtime/data/format.h):
// numbers right-aligned as 4-byte text, which the output converter turns back into the same
// bytes; character values left-aligned as session text, cut at whole characters.
TEST_F(Kernel, FormatObjectsRoundTripNumbersAndCharacterValues) {
  const std::u32string zName = U"hjefmt";
  const auto* pFmt = static_cast<const host::KernelFormatExtension*>(
      k().loadExtension(zName.data(), static_cast<int32_t>(zName.size())));
  ASSERT_NE(pFmt, nullptr);
  // No owner record is passed for the context.
  host::KernelFormatContext* pContext = pFmt->createContext(nullptr);
  struct Case {
    const char* zName;
    host::HostVariableRecord var;
    int32_t width;
    std::string zIn;  // a character value's bytes
    double value;     // a number
    std::string want;
  };
  // The fourth case: "Zürich" is 7 bytes (ü takes two), and width 8 pads it with one space to 8
  // bytes; the fifth cuts "üü" (4 bytes) at width 2 to a single "ü", never half of one.
  const Case kCases[] = {
      {"number without format: BEST in the width", variable(true, 8), 8, "", 2.5, "     2.5"},
      {"missing number", variable(true, 8), 4, "", std::nan(""), "   ."},
      {"F8.2", variable(true, 8, "F", 8, 2), 8, "", 3.14159, "    3.14"},
      {"character without format", variable(false, 6), 8, "Z\xc3\xbcrich", 0, "Z\xc3\xbcrich "},
      {"character cut at a whole character", variable(false, 6), 2, "\xc3\xbc\xc3\xbc", 0,
       "\xc3\xbc"},
  };
  char aEncoding[8] = {};
  // 21 is the option name's length in characters.
  ASSERT_EQ(k().readOption(U"HJNLS.HBN_SESSION_CEI", 21, aEncoding, 8), 0);
  host::KernelConverter* pToSession = k().pText->makeOutputConverter(aEncoding, 1);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    host::KernelFormat* pFormat = pFmt->makeFormat(pContext, &c.var);
    ASSERT_NE(pFormat, nullptr);
    const bool bNumber = c.var.type == host::kTypeNumeric;
    // Numeric formats answer 1 because their text is 4-byte characters that still need converting;
    // character formats answer 0 because theirs is session text already.
    EXPECT_EQ(pFmt->convertsOutput(pFormat), bNumber ? 1 : 0);
    std::array<char, 256> aOut{};
    // Numbers go in as an 8-byte double together with the variable's decimals; character values go
    // in as their bytes with 0 decimals.
    const int64_t n =
        bNumber ? pFmt->format(pFormat, c.width, c.var.formatDecimals, &c.value, 8, aOut.data(),
                               aOut.size())
                : pFmt->format(pFormat, c.width, 0, c.zIn.data(),
                               static_cast<int64_t>(c.zIn.size()), aOut.data(), aOut.size());
    // A negative answer is clamped to an empty string, so the comparison then fails instead of the
    // construction.
    std::string got(aOut.data(), static_cast<size_t>(std::max<int64_t>(n, 0)));
    if (bNumber) {
      // For numbers the answer counts characters: a width of 8 gives 8 four-byte characters.
      EXPECT_EQ(n, c.width);
      std::array<char, 64> aText{};
      int64_t nText = 0;
      // The input length is in bytes: 4 times the character count.
      ASSERT_EQ(
          k().pText->convert(pToSession, aOut.data(), 4 * n, aText.data(), aText.size(), &nText),
          0);
      got.assign(aText.data(), static_cast<size_t>(nText));
    }
    EXPECT_EQ(got, c.want);
    pFmt->releaseFormat(pFormat);
  }
  // An unknown format, and an area too small for the text.
  host::HostVariableRecord unknown = variable(true, 8, "NOSUCH", 8);
  // A format name the formatter does not know answers no format object.
  EXPECT_EQ(pFmt->makeFormat(pContext, &unknown), nullptr);
  host::HostVariableRecord plain = variable(true, 8);
  host::KernelFormat* pFormat = pFmt->makeFormat(pContext, &plain);
  const double value = 1;
  std::array<char, 8> aSmall{};
  // Width 8 of 4-byte text needs 32 bytes; an 8-byte area is too small, and the answer is 0.
  EXPECT_EQ(pFmt->format(pFormat, 8, 0, &value, 8, aSmall.data(), aSmall.size()), 0);
  pFmt->releaseFormat(pFormat);
  k().pText->releaseConverter(pToSession);
  pFmt->releaseContext(pContext);
  k().unloadExtension(pFmt);
}

// The host's threaded-format services: wztxgrlh hands out one text handle; xfrfilet makes a
// variable's threaded-format file on its first call and a new format object on each, both left in
// the variable's record; the objects give the formatter's texts; xfrdel releases the file.
TEST_F(Kernel, ThreadedFormatFilesLeaveFormatObjectsInTheRecord) {
  // Every call answers the same text handle.
  void* pTextHandle = rt::svc::wztxgrlh(0);
  ASSERT_NE(pTextHandle, nullptr);
  EXPECT_EQ(rt::svc::wztxgrlh(0), pTextHandle);
  const auto* pFmt =
      static_cast<const host::KernelFormatExtension*>(k().loadExtension(U"hjefmt", 6));
  // The baseline count lets the test check only its own file.
  const int64_t nFiles = rt::kernel::threaded_format_files();
  host::HostVariableRecord record = variable(true, 8, "F", 8, 2);
  // Request 70 for one variable: the first call makes the file and a format object, and stores
  // both in the record.
  ASSERT_EQ(rt::svc::xfrfilet(nullptr, pTextHandle, 0, 70, &record, 1, 0, pFmt), 0);
  void* pFile = record.pThreadedFormatFile;
  host::KernelFormat* pFirst = record.pThreadedFormat;
  ASSERT_NE(pFile, nullptr);
  ASSERT_NE(pFirst, nullptr);
  EXPECT_EQ(rt::kernel::threaded_format_files(), nFiles + 1);
  // A second call reuses the record's file but makes a new format object; the file count stays one
  // higher.
  ASSERT_EQ(rt::svc::xfrfilet(nullptr, pTextHandle, 0, 70, &record, 1, 0, pFmt), 0);
  EXPECT_EQ(record.pThreadedFormatFile, pFile);
  EXPECT_NE(record.pThreadedFormat, pFirst);
  EXPECT_EQ(rt::kernel::threaded_format_files(), nFiles + 1);
  // Each format object gives the formatted text independently and must be released by the caller;
  // xfrdel releases only the file.
  for (host::KernelFormat* pFormat : {pFirst, record.pThreadedFormat}) {
    const double value = 3.14159;
    std::array<char32_t, 16> aOut{};
    // The capacity is in bytes (4 × 16 = 64), and the answer is 8 characters.
    ASSERT_EQ(pFmt->format(pFormat, 8, 2, &value, 8, aOut.data(), 4 * aOut.size()), 8);
    EXPECT_EQ(std::u32string(aOut.data(), 8), U"    3.14");
    pFmt->releaseFormat(pFormat);
  }
  // Releasing the file answers 0 and brings the count back to the baseline.
  EXPECT_EQ(rt::svc::xfrdel(nullptr, pFile, 0), 0);
  EXPECT_EQ(rt::kernel::threaded_format_files(), nFiles);
  // Once released, the same file answers 1.
  EXPECT_EQ(rt::svc::xfrdel(nullptr, pFile, 0), 1);  // released already
  // A null file answers 0.
  EXPECT_EQ(rt::svc::xfrdel(nullptr, nullptr, 0), 0);
}

// xfrfilet refuses a request other than 70, no record, no variables or no extension (1), and a
// format the extension does not know (2); the record is left as it was, no file is made.
TEST_F(Kernel, ThreadedFormatFileRefusalsLeaveNothing) {
  const auto* pFmt =
      static_cast<const host::KernelFormatExtension*>(k().loadExtension(U"hjefmt", 6));
  void* pTextHandle = rt::svc::wztxgrlh(0);
  struct Case {
    const char* zName;
    int code;
    bool bRecord;
    int n;
    bool bExtension;
    const char* zFormat;
    int want;
  };
  const Case kCases[] = {
      {"request other than 70", 69, true, 1, true, "F", 1},
      {"no record", 70, false, 1, true, "F", 1},
      {"no variables", 70, true, 0, true, "F", 1},
      {"no extension", 70, true, 1, false, "F", 1},
      {"unknown format", 70, true, 1, true, "NOSUCH", 2},
  };
  const int64_t nFiles = rt::kernel::threaded_format_files();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    // A fresh record for each case, so its pointers start null and any write by a refused call
    // would show.
    host::HostVariableRecord record = variable(true, 8, c.zFormat, 8, 0);
    EXPECT_EQ(rt::svc::xfrfilet(nullptr, pTextHandle, 0, c.code, c.bRecord ? &record : nullptr, c.n,
                                0, c.bExtension ? pFmt : nullptr),
              c.want);
    EXPECT_EQ(record.pThreadedFormatFile, nullptr);
    EXPECT_EQ(record.pThreadedFormat, nullptr);
    // No refusal may leave a file behind.
    EXPECT_EQ(rt::kernel::threaded_format_files(), nFiles);
  }
}

TEST_F(Kernel, SessionEncodingOptionIsUtf8) {
  const std::u32string zName = U"HJNLS.HBN_SESSION_CEI";
  const auto nName = static_cast<int32_t>(zName.size());
  char aArea[8];
  std::memset(aArea, 'x', 8);
  ASSERT_EQ(k().readOption(zName.data(), nName, aArea, 8), 0);
  // "UTF-8" is padded with NULs to the full 8 bytes, overwriting every 'x'.
  EXPECT_EQ(std::string(aArea, 8), std::string("UTF-8\0\0\0", 8));
  // An area one byte short is refused rather than cut.
  EXPECT_EQ(k().readOption(zName.data(), nName, aArea, 7), host::kKernelAreaTooSmall);
  // A name one character shorter does not match, so names must match their full length.
  EXPECT_EQ(k().readOption(zName.data(), nName - 1, aArea, 8), host::kKernelNoOption);
}

TEST_F(Kernel, ConvertersRoundTripNonAsciiTextAndStopAtWholeCharacters) {
  char aEncoding[8];
  const std::u32string zOption = U"HJNLS.HBN_SESSION_CEI";
  ASSERT_EQ(k().readOption(zOption.data(), 21, aEncoding, 8), 0);
  const host::KernelTextServices& text = *k().pText;
  // The input converter turns session text (UTF-8) into 4-byte characters; the output converter
  // does the reverse.
  host::KernelConverter* pIn = text.makeInputConverter(aEncoding, 2);
  host::KernelConverter* pOut = text.makeOutputConverter(aEncoding, 2);
  ASSERT_NE(pIn, nullptr);
  ASSERT_NE(pOut, nullptr);
  // 1-, 2-, 3- and 4-byte characters: Z, u-umlaut, euro sign, G clef.
  const std::string zUtf8 = "Z\xC3\xBC\xE2\x82\xAC\xF0\x9D\x84\x9E";
  const std::u32string zWant = U"Z\u00FC\u20AC\U0001D11E";
  char32_t aWide[8];
  int64_t nOut = -1;
  ASSERT_EQ(text.convert(pIn, zUtf8.data(), static_cast<int64_t>(zUtf8.size()), aWide, sizeof aWide,
                         &nOut),
            0);
  // nOut is in bytes, so dividing by 4 gives the character count.
  EXPECT_EQ(std::u32string(aWide, static_cast<size_t>(nOut / 4)), zWant);
  char aBack[16];
  // nOut (16 bytes, four characters) is the input length, and the call then overwrites it with the
  // output byte count.
  ASSERT_EQ(text.convert(pOut, aWide, nOut, aBack, sizeof aBack, &nOut), 0);
  EXPECT_EQ(std::string(aBack, static_cast<size_t>(nOut)), zUtf8);

  struct Case {
    const char* zName;
    int64_t nCapacity;
    int32_t wantStatus;
    int64_t wantBytes;
  };
  // The output area's room caps what is written: never part of a character.
  const Case kCases[] = {{"room for all", 10, 0, 10},
                         {"euro sign split: stops after u-umlaut", 5, host::kConvertTruncated, 3},
                         {"clef split", 9, host::kConvertTruncated, 6},
                         {"no room", 0, host::kConvertTruncated, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    std::array<char, 12> aArea;
    aArea.fill('#');
    // 16 bytes of input: all four characters every time, so only the capacity decides where the
    // text stops.
    EXPECT_EQ(text.convert(pOut, zWant.data(), 16, aArea.data(), c.nCapacity, &nOut), c.wantStatus);
    EXPECT_EQ(nOut, c.wantBytes);
    EXPECT_EQ(std::string(aArea.data(), static_cast<size_t>(nOut)),
              zUtf8.substr(0, static_cast<size_t>(c.wantBytes)));
    // The area has 12 bytes and the largest capacity is 10, so the byte at the capacity always
    // exists and must still be '#'.
    EXPECT_EQ(aArea[static_cast<size_t>(c.nCapacity)], '#');  // nothing past the capacity
  }
  {
    SCOPED_TRACE("malformed input: a lone continuation byte, an overlong form, a surrogate");
    for (const std::string& zBad :
         {std::string("a\x80"), std::string("\xC0\xAF"), std::string("\xED\xA0\x80")}) {
      EXPECT_EQ(text.convert(pIn, zBad.data(), static_cast<int64_t>(zBad.size()), aWide,
                             sizeof aWide, &nOut),
                host::kConvertInvalid);
    }
    // The output direction also rejects a lone surrogate code point.
    const char32_t surrogate = 0xD800;
    EXPECT_EQ(text.convert(pOut, &surrogate, 4, aBack, sizeof aBack, &nOut), host::kConvertInvalid);
  }
  // An encoding other than the session's answers no converter.
  EXPECT_EQ(text.makeInputConverter("LATIN1\0\0", 2), nullptr);
  text.releaseConverter(pIn);
  text.releaseConverter(pOut);
}

// ----- workers in the shape of the levelization's: a buffer, work/status/ended/quit events -----

struct Worker {
  std::vector<int64_t> aBuffer;  // the calling thread's while idle, the worker's while busy
  int64_t sum = 0;               // read by the calling thread once every worker is idle
  int64_t nProcessed = 0;
  // Posted by the caller to hand over the buffer and reset by the worker when done, so a clear
  // work event means the worker is idle.
  host::KernelEvent* pWork = nullptr;
  // Posted only on failure, with kWorkerFault; once set, the worker no longer takes work.
  host::KernelEvent* pStatus = nullptr;
  // Posted by the kernel when worker_main returns.
  host::KernelEvent* pEnded = nullptr;
  // Makes the worker leave its loop.
  host::KernelEvent* pQuit = nullptr;
  host::KernelThread* pThread = nullptr;
  int32_t statusCode = 0;  // written by the fault handler
  bool bThrow = false;     // the next buffer throws
};

void record_fault(host::KernelThread*, void* pArg, int32_t code) {
  // Stores code + 1 so that a call with code 0 still differs from no call; the tests expect 0 when
  // the worker throws inside run_worker_unit, so that path does not reach this handler.
  static_cast<Worker*>(pArg)->statusCode = code + 1;
}

int32_t process_buffer(Worker& w) {
  // Throws before any summing, so a failing worker's sum stays 0.
  if (w.bThrow) throw std::runtime_error("worker failure");
  for (int64_t value : w.aBuffer) w.sum += value;
  ++w.nProcessed;
  return 0;
}

// The worker loop: a fault or a failure leaves with kWorkerFault on the status event. The buffer
// is emptied before the work event says the worker is idle again.
int32_t worker_main(void* pArg) {
  auto& w = *static_cast<Worker*>(pArg);
  host::KernelThread* pSelf = k().currentThread();
  // The token installHandler gives back is what removeHandler needs when the loop ends.
  void* pToken = k().installHandler(pSelf, record_fault, &w);
  for (;;) {
    std::array<host::KernelEvent*, 2> aEvent{w.pWork, w.pQuit};
    int32_t index = -1;
    // An error from the wait counts as a failure, just like a fault.
    if (k().hjWait(pSelf, 2, aEvent.data(), &index, nullptr, nullptr) != 0) {
      k().postEvent(w.pStatus, host::kWorkerFault);
      break;
    }
    // With two events, index 1 is the quit event and index 2, the event count, is a stop request.
    if (index != 0) break;  // quit or stop request
    // The injected-fault hook makes faultPoint answer the injected code, so the buffer is skipped
    // and the worker reports a failure.
    int32_t status = k().faultPoint(pSelf);
    if (status == 0) status = host::run_worker_unit([&] { return process_buffer(w); });
    if (status != 0) {
      k().postEvent(w.pStatus, host::kWorkerFault);
      break;
    }
    // The buffer must be cleared before the work event is reset: once it is clear, the caller may
    // refill the buffer, and clearing it afterwards would throw away the new values.
    w.aBuffer.clear();
    k().resetEvent(w.pWork);
  }
  k().removeHandler(pSelf, pToken);
  // Always 0, so the ended event's status is 0 even after a failure.
  return 0;
}

class Workers {
 public:
  explicit Workers(int nWorker) : aWorker_(static_cast<size_t>(nWorker)) {
    for (Worker& w : aWorker_) {
      // All four events exist before the thread starts, because it may begin waiting on them at
      // once.
      w.pWork = k().createEvent();
      w.pStatus = k().createEvent();
      w.pEnded = k().createEvent();
      w.pQuit = k().createEvent();
      w.pThread = k().createThread(worker_main, &w, w.pEnded, host::kKernelThreadFlags);
    }
  }
  // Ends every worker (stop request, quit, wait for its ended event) before releasing anything.
  ~Workers() {
    for (Worker& w : aWorker_) {
      // The stop request and the quit both end the wait; a worker that has already returned keeps
      // its ended event set, so the wait below returns at once.
      k().stopRequest(w.pThread, 0, 0);
      k().postEvent(w.pQuit, 0);
      int32_t index = -1;
      // Events are destroyed only after the worker has ended, since it uses them until it returns.
      k().hjWait(nullptr, 1, &w.pEnded, &index, nullptr, nullptr);
      // Releases the thread while its events still exist.
      k().releaseThread(w.pThread);
      for (auto* pEvent : {w.pWork, w.pStatus, w.pEnded, w.pQuit}) k().destroyEvent(pEvent);
    }
  }
  std::vector<Worker>& workers() { return aWorker_; }
  // Polls for an idle worker (work event clear) that has not failed; -1 when all failed.
  int idle_worker() {
    for (;;) {
      bool bAnyAlive = false;
      for (size_t iWorker = 0; iWorker < aWorker_.size(); ++iWorker) {
        Worker& w = aWorker_[iWorker];
        if (k().testEvent(w.pStatus, nullptr) != 0) continue;
        bAnyAlive = true;
        if (k().testEvent(w.pWork, nullptr) == 0) return static_cast<int>(iWorker);
      }
      if (!bAnyAlive) return -1;
      std::this_thread::yield();
    }
  }
  void wait_all_idle_or_failed() {
    for (Worker& w : aWorker_) {
      std::array<host::KernelEvent*, 1> aEvent{w.pStatus};
      // The status check is needed because a failed worker never resets its work event, and
      // without it this loop would spin forever.
      while (k().testEvent(w.pWork, nullptr) != 0 && k().testEvent(aEvent[0], nullptr) == 0) {
        std::this_thread::yield();
      }
    }
  }

 private:
  std::vector<Worker> aWorker_;
};

TEST_F(Kernel, TwoTimesFourWorkersPingPongBuffersThroughEvents) {
  constexpr int kCpuCount = 4;
  constexpr int kBuffers = 400;
  constexpr int kPerBuffer = 50;
  int64_t want = 0;
  {
    // Eight workers share 400 buffers of 50 consecutive values, 1 through 20000.
    Workers pool(2 * kCpuCount);
    int64_t next = 1;
    for (int iBuffer = 0; iBuffer < kBuffers; ++iBuffer) {
      const int iWorker = pool.idle_worker();
      ASSERT_GE(iWorker, 0);
      Worker& w = pool.workers()[static_cast<size_t>(iWorker)];
      // Holds only because the worker clears its buffer before resetting the work event.
      ASSERT_TRUE(w.aBuffer.empty()) << "an idle worker's buffer is empty";
      for (int iValue = 0; iValue < kPerBuffer; ++iValue) {
        w.aBuffer.push_back(next);
        want += next++;
      }
      // Posting hands the buffer to the worker until it resets the work event.
      k().postEvent(w.pWork, 0);
    }
    pool.wait_all_idle_or_failed();
    int64_t got = 0;
    int64_t nProcessed = 0;
    for (Worker& w : pool.workers()) {
      EXPECT_EQ(k().testEvent(w.pStatus, nullptr), 0);
      got += w.sum;
      nProcessed += w.nProcessed;
    }
    // 1 + 2 + ... + n with n = kBuffers * kPerBuffer: every value counted exactly once.
    constexpr int64_t n = int64_t{kBuffers} * kPerBuffer;
    // n = 400 × 50 = 20000, so want = 20000 × 20001 / 2 = 200010000.
    EXPECT_EQ(want, n * (n + 1) / 2);
    EXPECT_EQ(got, want);
    EXPECT_EQ(nProcessed, kBuffers);
  }
}

TEST_F(Kernel, InjectedWorkerFaultIsCaughtAndTheThreadEndsCleanly) {
  struct Case {
    const char* zName;
    bool bInject;  // a fault with code 3 on the second thread; otherwise the worker throws
    int32_t wantStatusCode;
  };
  const Case kCases[] = {{"injected fault code 3", true, 4},
                         {"exception at the loop boundary", false, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    // Armed before Workers(2) creates its threads, so the second one, workers()[1], meets code 3
    // at its first faultPoint, and the handler stores 4.
    if (c.bInject) rt::kernel::inject_worker_fault(2, 3);
    Workers pool(2);
    Worker& failing = pool.workers()[1];
    // Set before the work event is posted, which is when the worker reads it.
    failing.bThrow = !c.bInject;
    for (Worker& w : pool.workers()) {
      w.aBuffer = {1, 2, 3};
      k().postEvent(w.pWork, 0);
    }
    pool.wait_all_idle_or_failed();
    int32_t status = 0;
    EXPECT_EQ(k().testEvent(failing.pStatus, &status), 1);
    EXPECT_EQ(status, host::kWorkerFault);
    EXPECT_EQ(failing.statusCode, c.wantStatusCode);
    // In both cases the failing worker leaves before adding anything.
    EXPECT_EQ(failing.sum, 0);
    // The failed worker returned from its loop: its ended event is set without a quit.
    int32_t index = -1;
    // The failing worker returned after posting its status, so its ended event gets set without
    // any quit.
    k().hjWait(nullptr, 1, &failing.pEnded, &index, nullptr, nullptr);
    EXPECT_EQ(k().testEvent(failing.pEnded, &status), 1);
    EXPECT_EQ(status, 0);
    Worker& healthy = pool.workers()[0];
    EXPECT_EQ(k().testEvent(healthy.pStatus, nullptr), 0);
    // The healthy worker summed 1 + 2 + 3 = 6.
    EXPECT_EQ(healthy.sum, 6);
  }
}

// An exception escaping a thread's entry reaches its handler and still ends the thread.
int32_t throw_out(void* pArg) {
  // The handler is never removed; the escaping exception reaches it with kFaultUnhandledException.
  k().installHandler(k().currentThread(), record_fault, pArg);
  throw std::runtime_error("escaped");
}

TEST_F(Kernel, ExceptionEscapingTheEntryEndsTheThreadWithTheWorkerStatus) {
  Worker w;
  host::KernelEvent* pEnded = k().createEvent();
  // The Worker is the argument record_fault writes its statusCode into.
  host::KernelThread* pThread = k().createThread(throw_out, &w, pEnded, host::kKernelThreadFlags);
  // Joins the thread before anything is read; the kernel has set the ended event with
  // kWorkerFault.
  k().releaseThread(pThread);
  int32_t status = 0;
  EXPECT_EQ(k().testEvent(pEnded, &status), 1);
  EXPECT_EQ(status, host::kWorkerFault);
  EXPECT_EQ(w.statusCode, host::kFaultUnhandledException + 1);
  k().destroyEvent(pEnded);
}

}  // namespace
