// Routines between the procedure and host facilities that need more than a plain service call.
// Defines what record/host_bridge.h declares.
#include "record/host_bridge.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/kernel_handle.h"
#include "host/message_names.h"
#include "host/services.h"
#include "record/bridge.h"

namespace record {

int wobmth(HostObject* pObject, HostClass* pClass, int method, int nArg, void* pArgs) {
  // With neither a class nor an object there is no class to start from, so this returns before
  // pObject->pClass could be read.
  if (pClass == nullptr && pObject == nullptr) return kNoSuchMethod;
  // An explicit pClass takes precedence over the object's own class, so a caller can start the
  // lookup at an ancestor. The walk goes from child to parent, so the nearest class that defines
  // the method wins.
  for (HostClass* pAt = pClass != nullptr ? pClass : pObject->pClass; pAt != nullptr;
       pAt = pAt->pParent) {
    // A class without a bucket table defines no methods of its own, but its parents are still
    // searched.
    if (pAt->aBucket == nullptr) continue;
    // The mask picks the bucket. With mask 3, method 7 lands in bucket 3 and method 9 in bucket 1.
    const uint32_t iBucket = static_cast<uint32_t>(method) & pAt->mask;
    for (HostMethodEntry* pEntry = pAt->aBucket[iBucket]; pEntry != nullptr;
         pEntry = pEntry->pNext) {
      // One chain can hold several methods that share a bucket; the first entry with this exact
      // number is the one called.
      if (pEntry->method != method) continue;
      // The routine gets the original object, not the class where the entry was found, along with
      // the entry's context, the implementation's iValue and the entry itself.
      return pEntry->pImpl->routine(pObject, pEntry->pContext, pEntry->pImpl->iValue, nArg, pArgs,
                                    pEntry);
    }
  }
  return kNoSuchMethod;
}

void zrpxexit(int status) {
  // The status is logged before it is tested, so the tolerated status is logged as well.
  host::xprrlog(0, status);
  const uint32_t bits = static_cast<uint32_t>(status);
  // Bits above the 0x3FF800 mask are not tested. For example, 0x8001F835 masks to 0x1F800 and 0x35
  // and returns, while 0x8001F836 has low bits 0x36 and ends the run.
  if ((bits & 0x3FF800u) == 0x1F800u && (bits & 0x7FFu) == 0x35u) return;
  exit_run(host::ExitCode::kOutputDelivery);
}

namespace {

// A host-callable handle of a module routine (the conversion's result is not tested: the host
// falls back on the routine itself when no handle was made).
template <typename Fn>
Fn callable(Fn pRoutine) {
  // If vir2g writes no handle, this null is what the caller gets back.
  void* pHandle = nullptr;
  host::vir2g(reinterpret_cast<void*>(pRoutine), &pHandle, v_global_gcb_anchor->pTask->pHostContext,
              v_global_pidb_anchor);
  return reinterpret_cast<Fn>(pHandle);
}

}  // namespace

int zsort(host::SortBlock* pBlock) {
  // The caller's init moves into handle slot 0 before zsortap runs, because init_wrapper reads it
  // from there during the sort.
  pBlock->aRoutineHandle[0] = reinterpret_cast<host::ServiceRoutine>(pBlock->init);
  // The host calls init_wrapper rather than the caller's init, so that handles of the record
  // routines are made only once init has run.
  pBlock->initHandle = callable<host::SortInitFn>(&init_wrapper);
  if (pBlock->term != nullptr) pBlock->termHandle = callable(pBlock->term);
  const int status = host::zsortap(pBlock);
  // Every handle word is cleared after the sort, including slot 0 if the host never called
  // init_wrapper.
  for (host::ServiceRoutine& pHandle : pBlock->aRoutineHandle) pHandle = nullptr;
  return status;
}

int init_wrapper(void* pIoWord, void* pArg) {
  // The host passes the address of the block's pIo member, so subtracting that member's offset
  // gives back the block. This holds only for a pointer that really is that member.
  auto* pBlock = reinterpret_cast<host::SortBlock*>(static_cast<char*>(pIoWord) -
                                                    offsetof(host::SortBlock, pIo));
  auto init = reinterpret_cast<host::SortInitFn>(pBlock->aRoutineHandle[0]);
  // Slot 0 is emptied before init runs. The loop below refills it only when aRoutine[0] is set.
  pBlock->aRoutineHandle[0] = nullptr;
  const int result = init(pIoWord, pArg);
  for (int k = 0; k < host::kSortRoutineCount; ++k) {
    // A null routine leaves its handle slot null.
    if (pBlock->aRoutine[k] != nullptr) pBlock->aRoutineHandle[k] = callable(pBlock->aRoutine[k]);
  }
  return result;
}

int sort_utility_member(host::Handle hInput, host::Handle hOutput, int64_t nRecordLength,
                        void* pRecordBuffer, int64_t nRecord, std::span<const host::SortKey> aKey) {
  host::SortIo io{};
  io.hInput = hInput;
  io.nRecordLength = nRecordLength;
  io.pRecordBuffer = pRecordBuffer;
  io.nRecord = nRecord;
  // The copy gets a value-initialized key appended as its terminator, while nKey below counts only
  // the caller's keys.
  std::vector<host::SortKey> aKeyEnded(aKey.begin(), aKey.end());
  aKeyEnded.push_back({});
  host::SortBlock block{};
  block.init = host::zsorxci;
  block.term = host::zsorxct;
  block.pIo = &io;
  block.hOutput = hOutput;
  block.nKey = static_cast<int32_t>(aKey.size());
  block.aKey = aKeyEnded.data();
  block.aRoutine[host::kSortGet] = reinterpret_cast<host::ServiceRoutine>(host::zxcget);
  block.aRoutine[host::kSortPut] = reinterpret_cast<host::ServiceRoutine>(host::zxcput);
  block.aRoutine[host::kSortReturn] = reinterpret_cast<host::ServiceRoutine>(host::zxcrtn);
  return zsort(&block);
}

namespace {

constexpr int64_t kLargestSeed = 2147483646;  // 2^31 - 2: the generator's largest state

void set_numeric_macro(const char* zName, int64_t value) {
  char zValue[32];
  // Thirty-two characters hold any 64-bit value in decimal. nValue is the length without the NUL,
  // and that length is what xjsympn is given.
  const int nValue = std::snprintf(zValue, sizeof zValue, "%lld", static_cast<long long>(value));
  host::xjsympn(zName, static_cast<int>(std::strlen(zName)), zValue, nValue);
}

}  // namespace

void zranms(int64_t* pSeed, int type) {
  // Type 2 publishes the end seed as it stands and returns before the range check.
  if (type == 2) {
    set_numeric_macro("SYSRANEND", *pSeed);
    return;
  }
  if (*pSeed <= 0 || *pSeed > kLargestSeed) {
    // For example, t = 1234567.25 gives x = 1234.56725 and a fraction of 0.56725, so the seed
    // becomes 567250000 + 1. The result is always in 1..1000000000, inside the accepted range.
    const double x = host::wzdttme() * 0.001;
    *pSeed = static_cast<int64_t>(std::floor((x - std::floor(x)) * 1e9)) + 1;
  }
  // Any type other than 1 and 2 checks the seed but publishes nothing, just like type 0.
  if (type == 1) set_numeric_macro("SYSRANDOM", *pSeed);
}

double zvardiv(const char* pVardef, double n, double p, double w) {
  double divisor = 0;
  // Only the second character is read: "DF" gives 'F', "WDF" gives 'D', "WEIGHT" gives 'E', "WGT"
  // gives 'G' and "N " gives a blank.
  switch (pVardef[1]) {
    case ' ':
    case '\0':
      divisor = n;
      break;
    case 'F':
      divisor = n - p;
      break;
    case 'D':
      // The test is true when w - p is too small to change p at a ten-thousandth of its size, and
      // in particular when w equals p. For example, w = p = 1 gives 0.
      divisor = (p + 0.0001 * (w - p) == p) ? 0 : w - p;
      break;
    case 'E':
    case 'G':
      divisor = w;
      break;
    default:
      zhjjbug(nullptr, u"ERROR: invalid VARDEF=%.8s.", {host::MsgArg::name(pVardef, 8)});
      divisor = n - p;
  }
  // Negative results and NaN both fail the test and give 0. For example, n = 0.5 and p = 1 give
  // -0.5, which becomes 0.
  return divisor > 0 ? divisor : 0;
}

namespace {

constexpr int kJournalLocal = 100;  // characters formatted on the stack
// This status goes to the journal when the temporary pool cannot be created.
constexpr int kNoJournalPool = static_cast<int>(0x82FFC80C);
// The high bit is set, so as an int this value is negative and routes the write into the nText < 0
// branch below.
constexpr int kJournalFailed = static_cast<int>(0x803FC002);

int wide_length(const char16_t* z) {
  int n = 0;
  while (z != nullptr && z[n] != u'\0') ++n;
  return n;
}

void* kernel_context(void* pContext) {
  return pContext != nullptr ? pContext : Exported_HJHandle;
}

// Formats and writes one journal message (steps of zhjjm).
int write_journal(void* pContext, const char16_t* zFormat, int nFormat,
                  std::initializer_list<host::MsgArg> args) {
  // An empty format writes nothing and returns 0 without touching the kernel.
  if (nFormat <= 0) return 0;
  pContext = kernel_context(pContext);
  int level = 0;
  if (nFormat >= 3 && zFormat[0] == u'%' && zFormat[2] == u'z' && zFormat[1] >= u'1' &&
      zFormat[1] <= u'3') {
    // "%1z" gives level 4, "%2z" level 3 and "%3z" level 2.
    level = 5 - (zFormat[1] - u'0');
    zFormat += 3;
    nFormat -= 3;
  }
  char16_t aLocal[kJournalLocal];
  const char16_t* pText = aLocal;
  const host::MsgArg* aArg = args.begin();
  const int nArg = static_cast<int>(args.size());
  const int nLocal = host::hjlFormat(pContext, aLocal, kJournalLocal, zFormat, nFormat, aArg, nArg);
  int nText = nLocal;
  host::MemoryPool* pPool = nullptr;
  // A result above 100 is taken as the full length the text needs, so only then is the text
  // formatted a second time.
  if (nText > kJournalLocal) {
    // The pool is created for this one message and deleted after the write.
    pPool = host::xmpoolc("journal text for zhjj", 1024, 0x1002);
    char16_t* pLong = nullptr;
    if (pPool == nullptr) {
      host::hjlStatusToJnl(pContext, 4, kNoJournalPool);
    } else {
      pLong = static_cast<char16_t*>(vmalcp_handler(pPool, 4 * (int64_t{nText} + 1), 0x2002));
    }
    if (pLong == nullptr) {
      nText = kJournalFailed;
    } else {
      // The second formatting is given room for nText characters plus the terminator.
      nText = host::hjlFormat(pContext, pLong, nText + 1, zFormat, nFormat, aArg, nArg);
      pText = pLong;
    }
  }
  // A failed formatting is reported and the text is written as far as the local buffer holds it.
  if (nText < 0) {
    host::hjlStatusToJnl(pContext, 3, nText);
    pText = aLocal;
    // The clamp keeps the length within the stack buffer: a 150-character text writes its first
    // 100 characters, and a negative length writes nothing.
    nText = std::clamp(nLocal, 0, kJournalLocal);
  }
  const int status = host::hjlMessageToJnl(pContext, level, pText, nText);
  // A failed write is reported at level 4, and its status is still returned to the caller.
  if (status != 0) host::hjlStatusToJnl(pContext, 4, status);
  // The pool is deleted only after the write, because pText may point into it.
  if (pPool != nullptr) host::xmpoold(pPool);
  return status;
}

}  // namespace

int zhjjm(void* pContext, const char16_t* zFormat, std::initializer_list<host::MsgArg> args) {
  return write_journal(pContext, zFormat, wide_length(zFormat), args);
}

int zhjjbug(void* pContext, const char16_t* zFormat, std::initializer_list<host::MsgArg> args) {
  // The banner carries a "%1z" prefix, so it goes out at level 4. Its status is dropped, and only
  // the caller's message decides the result.
  zhjjm(pContext,
        u"%1zA bug in QEL was encountered. Please include the following information if you "
        u"contact Technical Support.");
  return zhjjm(pContext, zFormat, args);
}

int zhjjs(void* pContext, int status) {
  char16_t aText[kJournalLocal];
  const int nText = host::hjlStatusText(kernel_context(pContext), status, aText, kJournalLocal);
  // The status text is formatted with no arguments. A negative length from hjlStatusText becomes
  // 0, so nothing is written and 0 is returned.
  return write_journal(pContext, aText, std::clamp(nText, 0, kJournalLocal), {});
}

void zquerythreads(uint8_t* pbThreads, int32_t* pnCpu) {
  double value = 0;
  if (host::xyrngef("THREADS", 7, &value) != 0) {
    host::xebug("problem with global threads option");
    exit_run(host::ExitCode::kHostResource);
    return;
  }
  *pbThreads = value != 0 ? 1 : 0;
  if (host::xyrngef("CPUCOUNT", 8, &value) != 0) {
    host::xebug("problem with global cpucount option");
    exit_run(host::ExitCode::kHostResource);
    return;
  }
  *pnCpu = static_cast<int32_t>(value);
}

namespace {

// -1 undefined or missing, 1 non-zero, 0 zero.
int read_switch(const char* pName, int nName) {
  double value = 0;
  // A value read as NaN counts as missing, as when the test's "." is read.
  if (host::xjsymgd(pName, nName, 78, &value) != 0 || std::isnan(value)) return -1;
  return value != 0 ? 1 : 0;
}

}  // namespace

int ztestthread(const char* pSuffix, int nSuffix) {
  const int first = read_switch("_testthread", 11);
  if (nSuffix <= 0) return first;
  // "_testthread", the suffix and the terminating NUL that xpsstr writes.
  const int nBuffer = nSuffix + 12;
  host::MemoryPool* pGeneral = v_global_gcb_anchor->pGeneralPool;
  auto* zName = static_cast<char*>(vmalcp_handler(pGeneral, nBuffer, 0x3006));
  // If the name cannot be allocated, only the base variable decides the result.
  if (zName == nullptr) return first;
  const host::MsgArg aArg[] = {host::MsgArg::integer(nSuffix),
                               host::MsgArg::name(pSuffix, nSuffix)};
  // The suffix is written with its explicit length, so it does not need a terminator of its own.
  // nName is the length of the formatted name.
  const int nName = host::xpsstr(zName, nBuffer, "_testthread%*s", aArg, 2);
  const int second = read_switch(zName, nName);
  vmfree_handler(pGeneral, zName, nBuffer, 0);
  if (second == -1) return first;
  // For example, a base of -1 and a suffix of 0 give 0, and 0 and 1 give 1.
  return first > second ? first : second;
}

void zperform(const host::StatementNode* pFirst, ThreadSettings* pSettings) {
  // Zeroing first means that without a PERFORM node, pNode stays null and all the switches stay 0.
  std::memset(pSettings, 0, sizeof *pSettings);
  int nPerform = 0;
  for (const host::StatementNode* pNode = pFirst; pNode != nullptr; pNode = pNode->pNext) {
    // Only the first 7 bytes are compared. Every match overwrites pNode, so the last one wins.
    if (std::memcmp(pNode->aKeyword, "PERFORM", 7) != 0) continue;
    pSettings->pNode = pNode;
    ++nPerform;
  }
  // More than one PERFORM only leads to the note; the last node is still the one used.
  if (nPerform > 1) log_message(msg::graph_notes::kSet, msg::graph_notes::kMoreThanOnePerform);

  int32_t nHostCpu = 0;
  const auto* pKernel = static_cast<const host::Kernel*>(Exported_HJHandle);
  constexpr char32_t kCpuCount[] = U"host.cpucount";
  if (pKernel == nullptr || pKernel->readOption(kCpuCount, 13, &nHostCpu, sizeof nHostCpu) != 0 ||
      nHostCpu <= 0) {
    nHostCpu = 1;
  }
  pSettings->nHostCpu = nHostCpu;
  // The system options set the defaults, which the node's flags below may then override.
  zquerythreads(&pSettings->bThreadsOn, &pSettings->nThreads);

  const host::StatementNode* pNode = pSettings->pNode;
  if (pNode == nullptr) return;
  if (host::node_flag(*pNode, 1)) pSettings->bThreadsOn = 1;
  // Flag 2 is tested after flag 1, so a node with both flags ends with threads off.
  if (host::node_flag(*pNode, 2)) pSettings->bThreadsOn = 0;
  for (int i = 0; i < 5; ++i) pSettings->aSwitch[i] = host::node_flag(*pNode, 6 + i) ? 1 : 0;
  // The tests run in order of precedence: flag 3 over 4, 4 over 5, and 5 over slot 0. A count
  // given in slot 0 is truncated toward zero.
  if (host::node_flag(*pNode, 3)) {
    pSettings->nThreads = 1;
  } else if (host::node_flag(*pNode, 4)) {
    pSettings->nThreads = 1024;
  } else if (host::node_flag(*pNode, 5)) {
    pSettings->nThreads = nHostCpu;
  } else if (pNode->nSlot > 0 && pNode->aSlot[0].bGiven) {
    pSettings->nThreads = static_cast<int32_t>(pNode->aSlot[0].value.dValue);
  }
}

}  // namespace record
