// The host sort of vector 481: `zsortap` runs a sort block (host/sort.h) on the sort engine with
// memory of the step's account (the SORTSIZE system option), and the utility-member record routines
// `zsorxci`, `zxcget`, `zxcput`, `zxcrtn`, `zsorxct` move the records between the members.

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstddef>
#include <string>

#include "host/message_names.h"
#include "host/sort.h"
#include "host/text.h"
#include "host/utility.h"
#include "runtime/base/memory_limit.h"
#include "runtime/base/run_exit.h"
#include "runtime/base/services.h"
#include "runtime/base/status_messages.h"
#include "runtime/memory_account.h"
#include "runtime/session.h"
#include "runtime/step.h"
#include "runtime/utility/members.h"
#include "runtime/utility/sort_engine.h"
#include "runtime/utility/sort_services.h"

namespace rt::utility {

namespace {

// The most keys a block may give (the pattern sort gives one per 51 analysis variables, plus 1).
constexpr int kMaxKeys = 4096;

}  // namespace

namespace {

// Reads the SORTSIZE option. An unset or all-blank value gives kDefaultSortBudget without a
// message. A value parse_memory_size accepts gives its bytes. Any other value logs the warning
// with the text and the default and then uses the default, so "lots" sorts with 268435456 bytes.
int64_t option_budget(Session& session) {
  const auto zOption = session.option("SORTSIZE");
  if (!zOption || zOption->find_first_not_of(' ') == std::string::npos) return kDefaultSortBudget;
  if (const auto nBytes = parse_memory_size(*zOption)) return *nBytes;
  session.log_message(
      msg::sort::kSet, msg::sort::kSortsizeOptionValueNotMemory,
      {host::MsgArg::text(zOption->c_str()), host::MsgArg::integer(kDefaultSortBudget)});
  return kDefaultSortBudget;
}

}  // namespace

// The option's budget is capped by the running step's memory account total. When there is no step
// account (null), the option alone decides.
int64_t sort_budget(Session& session) {
  const int64_t nBudget = option_budget(session);
  // Under a memory limit the step's account opened with less (runtime/base/memory_limit.h).
  const MemoryAccount* pAccount = step_memory();
  return pAccount != nullptr ? std::min(nBudget, pAccount->total()) : nBudget;
}

}  // namespace rt::utility

namespace rt::svc {

namespace {

// Valid only for a word made as &block->pIo, the form zsortap passes. Subtracting the field's
// offset steps back from that word to the enclosing block.
host::SortBlock* block_of(void* pIoWord) {
  return reinterpret_cast<host::SortBlock*>(static_cast<char*>(pIoWord) -
                                            offsetof(host::SortBlock, pIo));
}

// A null word gives a null I/O record, which valid_io then refuses.
host::SortIo* io_of(void* pIoWord) {
  return pIoWord == nullptr ? nullptr : block_of(pIoWord)->pIo;
}

// Logs the failure message with the reason and returns the status unchanged, so callers can write
// return sort_failed(...).
int sort_failed(int status, const std::string& zReason) {
  current_session().log_message(msg::sort::kSet, msg::sort::kSortFailed,
                                {host::MsgArg::text(zReason.c_str())});
  return status;
}

// The upper bound matters because xcread and xcwrite take the record length as an int.
bool valid_io(const host::SortIo* pIo) {
  return pIo != nullptr && pIo->nRecordLength >= 1 && pIo->nRecordLength <= INT_MAX;
}

// Prefers the handle an init wrapper installed over the block's plain routine, then casts it to
// the call type Fn.
template <typename Fn>
Fn routine(host::ServiceRoutine handle, host::ServiceRoutine fallback) {
  return reinterpret_cast<Fn>(handle != nullptr ? handle : fallback);
}

}  // namespace

// The block is checked before init runs. Every exit after init goes through finish, so the term
// routine sees the final status. Key offsets are not checked here: sort_records refuses a key
// outside the record with kSortBadBlock.
int zsortap(host::SortBlock* pBlock) {
  if (pBlock == nullptr) return sort_failed(host::kSortBadBlock, "no sort block");
  if (pBlock->pIo == nullptr)
    return sort_failed(host::kSortBadBlock, "the block has no I/O record");
  if (pBlock->nKey < 1 || pBlock->nKey > utility::kMaxKeys || pBlock->aKey == nullptr) {
    return sort_failed(host::kSortBadBlock,
                       "the block gives " + std::to_string(pBlock->nKey) + " keys");
  }
  std::vector<int64_t> aOffset;
  for (int k = 0; k < pBlock->nKey; ++k) {
    const host::SortKey& key = pBlock->aKey[k];
    // Only ascending 8-byte double keys are accepted. A 4-byte key yields the reason "key 1
    // (length 4, codes 1 and 1) is not an ascending 8-byte double".
    if (key.length != 8 || key.typeCode != host::kSortKeyDouble ||
        key.orderCode != host::kSortAscending) {
      return sort_failed(host::kSortBadBlock,
                         "key " + std::to_string(k + 1) + " (length " + std::to_string(key.length) +
                             ", codes " + std::to_string(key.typeCode) + " and " +
                             std::to_string(key.orderCode) + ") is not an ascending 8-byte double");
    }
    aOffset.push_back(key.offset);
  }
  if (pBlock->aRoutine[host::kSortGet] == nullptr || pBlock->aRoutine[host::kSortPut] == nullptr) {
    return sort_failed(host::kSortBadBlock, "the block has no get or no put routine");
  }

  void* pIoWord = &pBlock->pIo;
  const auto term = pBlock->termHandle != nullptr ? pBlock->termHandle : pBlock->term;
  // Term gets the sort's status. A failure of the sort wins, and term's own status is returned
  // only when the sort succeeded.
  auto finish = [&](int status) {
    const int termStatus = term != nullptr ? term(pIoWord, status) : 0;
    return status != 0 ? status : termStatus;
  };

  // The init routine; through zsort it also turns the record routines into handles.
  const auto init = pBlock->initHandle != nullptr ? pBlock->initHandle : pBlock->init;
  // Init may rewrite aRoutineHandle, so get, put and end must be resolved after it runs, never
  // before.
  if (init != nullptr) {
    const int status = init(pIoWord, pBlock);
    if (status != 0) {
      return finish(sort_failed(status, "its init routine reported: " + status_text(status)));
    }
  }
  const auto get = routine<host::SortGetFn>(pBlock->aRoutineHandle[host::kSortGet],
                                            pBlock->aRoutine[host::kSortGet]);
  const auto put = routine<host::SortPutFn>(pBlock->aRoutineHandle[host::kSortPut],
                                            pBlock->aRoutine[host::kSortPut]);
  const auto end = routine<host::SortReturnFn>(pBlock->aRoutineHandle[host::kSortReturn],
                                               pBlock->aRoutine[host::kSortReturn]);

  Session& session = current_session();
  utility::SortPlan plan;
  plan.nRecordLength = pBlock->pIo->nRecordLength;
  plan.aKeyOffset = std::move(aOffset);
  plan.nExpected = pBlock->pIo->nRecord;
  // The sort's memory comes from the step's memory account, as much as it can use (the records
  // announced, else the whole budget) of what is left; below the least it sorts in runs through
  // the work folder with the least (SORTSIZE when that is smaller).
  const int64_t nBudget = utility::sort_budget(session);
  // With no count announced (-1) the sort wants the whole budget. Otherwise it wants room for the
  // announced records plus one, the spare the end-of-input read lands in, capped at the budget.
  const int64_t nWant =
      plan.nExpected < 0
          ? nBudget
          : std::min(nBudget, (plan.nExpected + 1) * utility::sort_bytes_per_record(
                                                         plan.nRecordLength,
                                                         static_cast<int>(plan.aKeyOffset.size())));
  // The least is kSortLeastBudget (4 MiB), or the budget when that is smaller.
  const int64_t nLeast = std::min(nBudget, utility::kSortLeastBudget);
  MemoryReservation held(step_memory());
  // The plan never gets less than the least, even when the account gives less: with 1 MiB left the
  // sort still runs with 4 MiB, in runs through the work folder. held gives its reservation back
  // when zsortap returns.
  plan.nBudget = std::max(held.grow_up_to(std::max(nWant, nLeast), nLeast), nLeast);
  // A work folder that cannot be had is logged and term is called; then the step ends with the
  // host resource exit instead of returning a status.
  try {
    plan.zWorkFolder = session.work_folder();
  } catch (const std::exception& e) {
    finish(sort_failed(host::kSortWorkFailed, e.what()));
    throw RunExit{kHostResourceExit};
  }

  // Each record routine is called with the I/O word first, the form block_of expects.
  const utility::SortReport report = utility::sort_records(
      plan, [&](void* pRecord) { return get(pIoWord, pRecord); },
      [&](const void* pRecord) { return put(pIoWord, pRecord); });
  int status = report.status;
  // Term runs before the step is ended. The message names the larger of the announced and the read
  // counts, since the announced count may be -1.
  if (status == host::kSortNoMemory) {
    // Memory the system cannot give ends the step as every refusal of memory does.
    const int64_t nRecord = std::max(plan.nExpected, report.nRecord);
    finish(status);
    end_step_for_memory("the sort of " + std::to_string(nRecord) + " records of " +
                            std::to_string(plan.nRecordLength) + " bytes",
                        report.nMemory);
  }
  if (status != 0) sort_failed(status, report.zReason);
  // The return routine is called even after a failure and is told the status; its own failure
  // replaces only a success.
  if (end != nullptr) {
    const int endStatus = end(pIoWord, status);
    if (status == 0 && endStatus != 0) {
      status = sort_failed(endStatus, "its return routine reported: " + status_text(endStatus));
    }
  }
  const int result = finish(status);
  // Run files the work folder refuses (full, gone) are a host resource failure, not a fault of
  // the records: the step ends as the exit service ends it.
  if (status == host::kSortWorkFailed) throw RunExit{kHostResourceExit};
  return result;
}

// The checks run in a fixed order that decides the status: a bad I/O record first, then the input
// member not open, then the output member not open, then the two members being the same.
int zsorxci(void* pIoWord, void*) {
  host::SortIo* pIo = io_of(pIoWord);
  if (!valid_io(pIo)) {
    return sort_failed(host::kSortBadBlock,
                       "the I/O record is missing or its record length "
                       "is not valid");
  }
  utility::MemberRegistry* pRegistry = utility::step_members();
  if (pRegistry == nullptr || pRegistry->find(pIo->hInput) == nullptr) {
    return sort_failed(host::kSortInputFailed, "the input member is not open");
  }
  const host::Handle output = block_of(pIoWord)->hOutput;
  if (pRegistry->find(output) == nullptr) {
    return sort_failed(host::kSortOutputFailed, "the output member is not open");
  }
  if (output == pIo->hInput) {
    return sort_failed(host::kSortBadBlock, "the input member is also the output member");
  }
  // Zeroes the counters, so zxcget's limit and the written count start from this sort.
  pIo->nDelivered = 0;
  pIo->nWritten = 0;
  return 0;
}

int zsorxct(void*, int) {
  return 0;
}

// With a count announced, this reads exactly that many records and then reports the end without
// reading. A member that ends early is a failure: 10 announced and 5 written gives "ended after 5
// of the 10 records announced". With no count announced, the member's end is the input's end.
// Other xcread statuses are returned as they are.
int zxcget(void* pIoWord, void* pRecord) {
  host::SortIo* pIo = io_of(pIoWord);
  if (!valid_io(pIo)) return host::kSortBadBlock;
  if (pIo->nRecord >= 0 && pIo->nDelivered >= pIo->nRecord) return 1;
  const int status = xcread(pIo->hInput, pRecord, static_cast<int>(pIo->nRecordLength));
  if (status == host::kUtilityEnd) {
    if (pIo->nRecord < 0) return 1;
    return sort_failed(host::kSortInputFailed,
                       "the input member ended after " + std::to_string(pIo->nDelivered) +
                           " of the " + std::to_string(pIo->nRecord) + " records announced");
  }
  if (status != 0) return status;
  ++pIo->nDelivered;
  return 0;
}

// nWritten counts only the writes that succeeded.
int zxcput(void* pIoWord, const void* pRecord) {
  host::SortIo* pIo = io_of(pIoWord);
  if (!valid_io(pIo)) return host::kSortBadBlock;
  const int status =
      xcwrite(block_of(pIoWord)->hOutput, pRecord, static_cast<int>(pIo->nRecordLength));
  if (status == 0) ++pIo->nWritten;
  return status;
}

// Flushes the output member after the last record. A failed flush is logged with the member's name
// and the file's error, turns a success into kUtilityIoFailed and keeps an earlier failure. A
// missing word or output member keeps a failure, or else reports kSortBadBlock or
// kSortOutputFailed.
int zxcrtn(void* pIoWord, int status) {
  if (pIoWord == nullptr) return status != 0 ? status : host::kSortBadBlock;
  utility::MemberRegistry* pRegistry = utility::step_members();
  utility::OpenMember* pOutput =
      pRegistry == nullptr ? nullptr : pRegistry->find(block_of(pIoWord)->hOutput);
  if (pOutput == nullptr) return status != 0 ? status : host::kSortOutputFailed;
  if (!pOutput->pFile->flush()) {
    current_session().log_message(msg::utility::kSet,
                                  msg::utility::kWritingPositioningUtilityMember,
                                  {host::MsgArg::text(pOutput->zName.c_str()),
                                   host::MsgArg::text(pOutput->pFile->error().c_str())});
    if (status == 0) return host::kUtilityIoFailed;
  }
  return status;
}

}  // namespace rt::svc
