// The host sort's engine: a stable sort of fixed-length records by 8-byte double keys, ascending,
// missing values first in the order of their codes. Defines what runtime/utility/sort_engine.h
// declares.
#include "runtime/utility/sort_engine.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>

#include "host/sort.h"
#include "runtime/base/large_memory.h"
#include "runtime/base/memory_limit.h"
#include "runtime/base/status_messages.h"
#include "runtime/base/stop_signals.h"
#include "runtime/utility/utility_file.h"

namespace rt::utility {

namespace {

constexpr uint64_t kSignBit = 0x8000000000000000ULL;
// Keys kept inline in the sort entries up to this many; more go to a side array.
constexpr int kInlineKeys = 4;
// A merge stream's buffer is at least this big when the budget allows, which bounds the fan-in.
constexpr int64_t kMergeBuffer = int64_t{64} * 1024;
constexpr int kMaxFanIn = 128;

std::atomic<uint64_t> gNextRun{1};

// Where a failed sort records its status and reason; the steps return false after recording.
struct Failure {
  int status = 0;
  std::string zReason;
  bool set(int statusIn, std::string zReasonIn) {
    status = statusIn;
    zReason = std::move(zReasonIn);
    return false;
  }
};

uint64_t key_at(const char* pRecord, int64_t offset) {
  double value;
  std::memcpy(&value, pRecord + offset, sizeof value);
  return sort_key_image(value);
}

// A sorted run in a work file, removed when the run is dropped.
class RunFile {
 public:
  RunFile(std::string zPath, int64_t nRecord) : zPath_(std::move(zPath)), nRecord_(nRecord) {}
  ~RunFile() { remove_work_file(zPath_); }
  RunFile(const RunFile&) = delete;
  RunFile& operator=(const RunFile&) = delete;
  const std::string& path() const { return zPath_; }
  int64_t count() const { return nRecord_; }

 private:
  std::string zPath_;
  int64_t nRecord_;
};

using RunList = std::vector<std::unique_ptr<RunFile>>;
// The order of a buffer's records, and the sort's other arrays of a record each: on the runtime's
// store of large blocks, as the records are, so that they reuse the pages of blocks given back
// before them (utility members' chunks) rather than fresh ones.
using Order = std::vector<uint32_t, LargeAllocator<uint32_t>>;

// Stable order of the records of a buffer: the permutation that sorts them by (keys, position).
template <int N>
void order_inline(const char* aRecord, int64_t n, int64_t nLength,
                  const std::vector<int64_t>& aOffset, Order& aOrder) {
  struct Entry {
    uint64_t aKey[N];
    uint64_t iSeq;
  };
  std::vector<Entry, LargeAllocator<Entry>> aEntry(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const char* pRecord = aRecord + i * nLength;
    for (int k = 0; k < N; ++k) aEntry[i].aKey[k] = key_at(pRecord, aOffset[k]);
    aEntry[i].iSeq = static_cast<uint64_t>(i);
  }
  std::sort(aEntry.begin(), aEntry.end(), [](const Entry& a, const Entry& b) {
    for (int k = 0; k < N; ++k) {
      if (a.aKey[k] != b.aKey[k]) return a.aKey[k] < b.aKey[k];
    }
    return a.iSeq < b.iSeq;
  });
  for (int64_t i = 0; i < n; ++i) aOrder[i] = static_cast<uint32_t>(aEntry[i].iSeq);
}

void order_general(const char* aRecord, int64_t n, int64_t nLength,
                   const std::vector<int64_t>& aOffset, Order& aOrder) {
  const auto nKey = static_cast<int64_t>(aOffset.size());
  std::vector<uint64_t, LargeAllocator<uint64_t>> aKey(static_cast<size_t>(n * nKey));
  for (int64_t i = 0; i < n; ++i) {
    aOrder[i] = static_cast<uint32_t>(i);
    for (int64_t k = 0; k < nKey; ++k)
      aKey[i * nKey + k] = key_at(aRecord + i * nLength, aOffset[k]);
  }
  std::sort(aOrder.begin(), aOrder.begin() + n, [&](uint32_t a, uint32_t b) {
    const uint64_t* pA = &aKey[a * nKey];
    const uint64_t* pB = &aKey[b * nKey];
    for (int64_t k = 0; k < nKey; ++k) {
      if (pA[k] != pB[k]) return pA[k] < pB[k];
    }
    return a < b;
  });
}

void order_records(const char* aRecord, int64_t n, int64_t nLength,
                   const std::vector<int64_t>& aOffset, Order& aOrder) {
  switch (aOffset.size()) {
    case 1:
      return order_inline<1>(aRecord, n, nLength, aOffset, aOrder);
    case 2:
      return order_inline<2>(aRecord, n, nLength, aOffset, aOrder);
    case 3:
      return order_inline<3>(aRecord, n, nLength, aOffset, aOrder);
    case 4:
      return order_inline<4>(aRecord, n, nLength, aOffset, aOrder);
    default:
      return order_general(aRecord, n, nLength, aOffset, aOrder);
  }
}

// One sort: run formation, merge passes and output, recording the first failure.
class SortJob {
 public:
  explicit SortJob(const SortPlan& plan, const std::function<int(void*)>& get,
                   const std::function<int(const void*)>& put)
      : plan_(plan),
        get_(get),
        put_(put),
        nLength_(plan.nRecordLength),
        nKey_(static_cast<int64_t>(plan.aKeyOffset.size())),
        nBudget_(std::max<int64_t>(plan.nBudget, 1)) {}

  bool run(SortReport& report);
  const Failure& failure() const { return failure_; }
  // The memory the sort takes at most: its budget, or what the records announced (or read so
  // far, nRead) take in memory when that is less.
  int64_t memory_wanted(int64_t nRead) const;

 private:
  bool check_plan();
  void grow(int64_t nRoom);
  // Grows the buffer to room for nAsk records or, while the system refuses the memory, for half
  // as many again and again down to two; false when it took less than asked (then the room given
  // is all the sort holds). std::bad_alloc when room for two records is refused.
  bool grow_what_is_given(int64_t nAsk);
  // The room held is all the sort may hold (the system refused more): nCapacity becomes it (two
  // records at least) and the budget of the merge buffers shrinks to it (nPer bytes a record).
  void limit_to_held(int64_t& nCapacity, int64_t nPer);
  // Room for one more record: the buffer doubled toward nCapacity, else (full, or the system
  // refused: limit_to_held) the records held written out as a run; false on a failed write.
  bool make_room_within(int64_t& nCapacity, int64_t nPer);
  bool emit(const char* pRecord);
  // Orders the n held records from iFirst into aOrder_ (indexes from iFirst). std::bad_alloc when
  // refused.
  void order_held(int64_t iFirst, int64_t n);
  // Orders as many of the held records from iFirst as the system gives the order of (at most
  // nOrderMost_): half as many again and again while it refuses, down to one record, whose refusal
  // ends the sort (std::bad_alloc). A refusal limits the budget of the merge buffers to the memory
  // of the records ordered, as a smaller budget would. Returns how many were ordered.
  int64_t order_what_is_given(int64_t iFirst);
  std::unique_ptr<UtilityFile> create_run(int64_t nBuffer, int64_t nRecord);
  // Writes the n held records from iFirst, ordered in aOrder_, as a run; false on a failed write.
  bool write_ordered_run(int64_t iFirst, int64_t n);
  // Writes the held records from iFrom out as runs, one for each part that order_what_is_given
  // orders, and holds none; false on a failed write.
  bool write_held_run(int64_t iFrom = 0);
  // Every record is held: written to the output from memory (bWritten), unless the system refuses
  // the order of them all, when they go to the work folder in parts, the first one ordered
  // already; false on a failed write.
  bool write_all_held(bool& bWritten);
  bool write_failed(const UtilityFile& file);
  template <typename Sink>
  bool merge(const RunList& aSource, size_t iFirst, size_t iEnd, int64_t nBuffer, Sink&& sink);

  const SortPlan& plan_;
  const std::function<int(void*)>& get_;
  const std::function<int(const void*)>& put_;
  int64_t nLength_;
  int64_t nKey_;
  int64_t nBudget_;
  LargeBytes aRecord_;  // the records held in memory (room for nRoom_)
  int64_t nRoom_ = 0;
  Order aOrder_;
  int64_t nHeld_ = 0;
  int64_t nOrderMost_ = std::numeric_limits<int64_t>::max();
  RunList aRun_;  // sorted runs, in input order
  Failure failure_;
};

bool SortJob::check_plan() {
  if (nLength_ < 1 || nLength_ > (1LL << 30)) {
    return failure_.set(host::kSortBadBlock,
                        "record length " + std::to_string(nLength_) + " is not valid");
  }
  if (nKey_ == 0) return failure_.set(host::kSortBadBlock, "no sort key");
  for (int64_t k = 0; k < nKey_; ++k) {
    const int64_t offset = plan_.aKeyOffset[k];
    if (offset < 0 || offset > nLength_ - 8) {
      return failure_.set(host::kSortBadBlock, "key " + std::to_string(k + 1) + " at byte " +
                                                   std::to_string(offset) +
                                                   " does not lie in a record of " +
                                                   std::to_string(nLength_) + " bytes");
    }
  }
  return true;
}

int64_t SortJob::memory_wanted(int64_t nRead) const {
  const int64_t nRecord = std::max(plan_.nExpected, nRead);
  const int64_t nPer = sort_bytes_per_record(nLength_, static_cast<int>(nKey_));
  if (nRecord <= 0 || nRecord > nBudget_ / nPer) return nBudget_;
  return nRecord * nPer;
}

// Room for nRoom records, keeping those held (not zero-filled: every byte used is read first).
// Throws std::bad_alloc when refused, without asking the system for more than its ceiling.
void SortJob::grow(int64_t nRoom) {
  if (nRoom > memory_ceiling() / nLength_) throw std::bad_alloc();
  aRecord_.resize(static_cast<size_t>(nRoom * nLength_), static_cast<size_t>(nHeld_ * nLength_));
  nRoom_ = nRoom;
}

bool SortJob::emit(const char* pRecord) {
  const int status = put_(pRecord);
  if (status == 0) return true;
  return failure_.set(host::kSortOutputFailed,
                      "its output routine reported: " + status_text(status));
}

void SortJob::order_held(int64_t iFirst, int64_t n) {
  aOrder_.resize(static_cast<size_t>(n));
  order_records(aRecord_.data() + iFirst * nLength_, n, nLength_, plan_.aKeyOffset, aOrder_);
}

int64_t SortJob::order_what_is_given(int64_t iFirst) {
  const int64_t nPer = sort_bytes_per_record(nLength_, static_cast<int>(nKey_));
  for (int64_t n = std::min(nHeld_ - iFirst, nOrderMost_);; n = std::max<int64_t>(n / 2, 1)) {
    try {
      order_held(iFirst, n);
      return n;
    } catch (const std::bad_alloc&) {
      Order().swap(aOrder_);
      if (n <= 1) throw;
      nOrderMost_ = std::max<int64_t>(n / 2, 1);
      nBudget_ = std::min(nBudget_, std::max(nOrderMost_, int64_t{2}) * nPer);
    }
  }
}

// A new, empty run file of the work folder (a name no utility member can have), listed in aRun_
// so that it is removed whatever happens; null after recording the failure.
std::unique_ptr<UtilityFile> SortJob::create_run(int64_t nBuffer, int64_t nRecord) {
  std::string zError;
  for (int nTry = 0; nTry < 1000; ++nTry) {
    const std::string zPath =
        (std::filesystem::path(plan_.zWorkFolder) / ("sort-" + std::to_string(gNextRun++) + ".run"))
            .string();
    auto pFile =
        UtilityFile::open(zPath, UtilityFile::Life::kTemporary, true, true, &zError, nBuffer);
    if (pFile) {
      aRun_.push_back(std::make_unique<RunFile>(zPath, nRecord));
      return pFile;
    }
    if (errno != EEXIST) break;
  }
  failure_.set(host::kSortWorkFailed,
               "cannot create a run file in the work folder " + plan_.zWorkFolder + ": " + zError);
  return nullptr;
}

bool SortJob::write_failed(const UtilityFile& file) {
  return failure_.set(host::kSortWorkFailed,
                      "cannot write the run file " + file.path() + ": " + file.error());
}

bool SortJob::write_ordered_run(int64_t iFirst, int64_t n) {
  auto pFile = create_run(UtilityFile::kDefaultBuffer, n);
  if (!pFile) return false;
  const char* aFirst = aRecord_.data() + iFirst * nLength_;
  for (int64_t i = 0; i < n; ++i) {
    if (!pFile->write(aFirst + aOrder_[i] * nLength_, nLength_)) return write_failed(*pFile);
  }
  return pFile->flush() || write_failed(*pFile);
}

bool SortJob::write_all_held(bool& bWritten) {
  const int64_t nOrdered = order_what_is_given(0);
  if (nOrdered < nHeld_) return write_ordered_run(0, nOrdered) && write_held_run(nOrdered);
  for (int64_t i = 0; i < nHeld_; ++i) {
    if (!emit(aRecord_.data() + aOrder_[i] * nLength_)) return false;
  }
  bWritten = true;
  return true;
}

bool SortJob::write_held_run(int64_t iFrom) {
  for (int64_t iFirst = iFrom; iFirst < nHeld_;) {
    const int64_t n = order_what_is_given(iFirst);
    if (!write_ordered_run(iFirst, n)) return false;
    iFirst += n;
  }
  nHeld_ = 0;
  return true;
}

// K-way merge of the runs iFirst to iEnd - 1 of aSource (a heap of streams ordered by keys, then
// stream number, so equal keys leave in input order); each record goes to sink, which returns false
// to stop. Each stream reads through a buffer of nBuffer bytes.
template <typename Sink>
bool SortJob::merge(const RunList& aSource, size_t iFirst, size_t iEnd, int64_t nBuffer,
                    Sink&& sink) {
  const size_t nStream = iEnd - iFirst;
  std::vector<std::unique_ptr<UtilityFile>> aFile(nStream);
  std::vector<int64_t> aLeft(nStream);
  std::vector<char> aRecord(nStream * static_cast<size_t>(nLength_));
  std::vector<uint64_t> aKey(nStream * static_cast<size_t>(nKey_));
  std::vector<uint32_t> aHeap;
  bool bReadFailed = false;

  auto less = [&](uint32_t a, uint32_t b) {
    const uint64_t* pA = &aKey[a * nKey_];
    const uint64_t* pB = &aKey[b * nKey_];
    for (int64_t k = 0; k < nKey_; ++k) {
      if (pA[k] != pB[k]) return pA[k] < pB[k];
    }
    return a < b;
  };
  // Reads stream s's next record; false when its run is used up or cannot be read.
  auto advance = [&](uint32_t s) {
    if (aLeft[s] == 0) return false;
    char* pRecord = &aRecord[s * nLength_];
    if (aFile[s]->read(pRecord, nLength_) != ReadResult::kRecord) {
      bReadFailed = true;
      const std::string& zError = aFile[s]->error();
      return failure_.set(host::kSortWorkFailed,
                          "cannot read the run file " + aFile[s]->path() + ": " +
                              (zError.empty() ? std::string("it ended early") : zError));
    }
    --aLeft[s];
    for (int64_t k = 0; k < nKey_; ++k) aKey[s * nKey_ + k] = key_at(pRecord, plan_.aKeyOffset[k]);
    return true;
  };
  auto sift_down = [&](size_t i) {
    const size_t n = aHeap.size();
    while (true) {
      size_t iLeast = i;
      const size_t iLeft = 2 * i + 1;
      if (iLeft < n && less(aHeap[iLeft], aHeap[iLeast])) iLeast = iLeft;
      if (iLeft + 1 < n && less(aHeap[iLeft + 1], aHeap[iLeast])) iLeast = iLeft + 1;
      if (iLeast == i) return;
      std::swap(aHeap[i], aHeap[iLeast]);
      i = iLeast;
    }
  };

  for (size_t s = 0; s < nStream; ++s) {
    const RunFile& run = *aSource[iFirst + s];
    std::string zError;
    // Noted as a temporary when it was made.
    aFile[s] =
        UtilityFile::open(run.path(), UtilityFile::Life::kKept, false, false, &zError, nBuffer);
    if (!aFile[s]) {
      return failure_.set(host::kSortWorkFailed,
                          "cannot open the run file " + run.path() + ": " + zError);
    }
    aLeft[s] = run.count();
    if (advance(static_cast<uint32_t>(s))) aHeap.push_back(static_cast<uint32_t>(s));
    if (bReadFailed) return false;
  }
  for (size_t i = aHeap.size() / 2; i-- > 0;) sift_down(i);
  while (!aHeap.empty()) {
    const uint32_t s = aHeap.front();
    if (!sink(&aRecord[s * nLength_])) return false;
    if (!advance(s)) {
      if (bReadFailed) return false;
      aHeap.front() = aHeap.back();
      aHeap.pop_back();
    }
    if (!aHeap.empty()) sift_down(0);
  }
  return true;
}

bool SortJob::grow_what_is_given(int64_t nAsk) {
  for (bool bAll = true;; nAsk = std::max<int64_t>(nAsk / 2, 2), bAll = false) {
    try {
      grow(nAsk);
      return bAll;
    } catch (const std::bad_alloc&) {
      if (nAsk <= 2) throw;
    }
  }
}

void SortJob::limit_to_held(int64_t& nCapacity, int64_t nPer) {
  nCapacity = std::max<int64_t>(nRoom_, 2);
  nBudget_ = std::min(nBudget_, nCapacity * nPer);
}

bool SortJob::make_room_within(int64_t& nCapacity, int64_t nPer) {
  if (nRoom_ < nCapacity) {
    try {
      grow(std::min(nCapacity, 2 * nRoom_));
      return true;
    } catch (const std::bad_alloc&) {
      limit_to_held(nCapacity, nPer);
    }
  }
  return write_held_run();
}

bool SortJob::run(SortReport& report) {
  if (!check_plan()) return false;
  const int64_t nPer = sort_bytes_per_record(nLength_, static_cast<int>(nKey_));
  int64_t nCapacity = std::clamp<int64_t>(nBudget_ / nPer, 2, std::numeric_limits<uint32_t>::max());
  // The budget granted memory that the system then refuses: the sort keeps what it holds and
  // goes on in runs through the work folder, its merge buffers within that memory too, as a
  // smaller budget would have it; refused its first room, it asks for half as much, down to two
  // records, whose refusal ends it.
  const int64_t nFirstRoom = std::clamp<int64_t>((1 << 20) / nLength_, 1, nCapacity);

  // Run formation: fill the buffer and, when more records follow, sort it out to a run file.
  // The buffer has room for the records announced, or grows from 1 MB when none are.
  if (!grow_what_is_given(plan_.nExpected >= 0 ? std::clamp<int64_t>(plan_.nExpected, 1, nCapacity)
                                               : nFirstRoom)) {
    limit_to_held(nCapacity, nPer);
  }
  // Once the records announced fill the buffer, the next read goes to a spare record: at the end
  // of the input (the usual case) the buffer is neither doubled nor copied.
  auto make_room = [&] { return make_room_within(nCapacity, nPer); };
  std::unique_ptr<char[]> aSpare;
  while (true) {
    char* pSlot = nullptr;
    if (nHeld_ < nRoom_) {
      pSlot = aRecord_.data() + nHeld_ * nLength_;
    } else if (nHeld_ == plan_.nExpected && !aSpare) {
      aSpare = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(nLength_));
      pSlot = aSpare.get();
    } else {
      if (!make_room()) return false;
      pSlot = aRecord_.data() + nHeld_ * nLength_;
    }
    const int status = get_(pSlot);
    if (status == 1) break;
    if (status != 0) {
      return failure_.set(host::kSortInputFailed,
                          "its input routine reported: " + status_text(status));
    }
    if (pSlot == aSpare.get()) {
      if (!make_room()) return false;
      std::memcpy(aRecord_.data() + nHeld_ * nLength_, pSlot, static_cast<size_t>(nLength_));
    }
    ++nHeld_;
    ++report.nRecord;
  }

  if (aRun_.empty()) {
    bool bWritten = false;
    if (!write_all_held(bWritten)) return false;
    if (bWritten) return true;
  }
  if (nHeld_ > 0 && !write_held_run()) return false;
  aRecord_ = LargeBytes();
  Order().swap(aOrder_);
  report.nRun = static_cast<int64_t>(aRun_.size());

  // Merge passes: groups of fanIn consecutive runs become one run, until one pass can write the
  // output. Each stream and a pass's output get a buffer of nBuffer bytes.
  const int64_t fanIn = std::clamp<int64_t>(nBudget_ / kMergeBuffer - 1, 2, kMaxFanIn);
  const int64_t nBuffer = std::max(nLength_, nBudget_ / (fanIn + 1));
  while (aRun_.size() > static_cast<size_t>(fanIn)) {
    RunList aInput = std::move(aRun_);
    aRun_.clear();
    for (size_t iFirst = 0; iFirst < aInput.size(); iFirst += fanIn) {
      const size_t iEnd = std::min(aInput.size(), iFirst + static_cast<size_t>(fanIn));
      int64_t nMerged = 0;
      for (size_t i = iFirst; i < iEnd; ++i) nMerged += aInput[i]->count();
      auto pFile = create_run(nBuffer, nMerged);
      if (!pFile) return false;
      const bool bMerged = merge(aInput, iFirst, iEnd, nBuffer, [&](const char* pRecord) {
        return pFile->write(pRecord, nLength_) || write_failed(*pFile);
      });
      if (!bMerged) return false;
      if (!pFile->flush()) return write_failed(*pFile);
      for (size_t i = iFirst; i < iEnd; ++i) aInput[i].reset();
    }
    ++report.nMergePass;
  }
  if (!merge(aRun_, 0, aRun_.size(), nBuffer, [&](const char* pRecord) { return emit(pRecord); })) {
    return false;
  }
  ++report.nMergePass;
  return true;
}

}  // namespace

uint64_t sort_key_image(double value) {
  uint64_t bits = std::bit_cast<uint64_t>(value);
  if (std::isnan(value)) {
    const int64_t code = -static_cast<int64_t>(static_cast<int8_t>((bits >> 40) & 0xFF));
    return static_cast<uint64_t>(code + 128);  // 1 to 256: below the image of every number
  }
  if (value == 0) bits = 0;
  return (bits & kSignBit) != 0 ? ~bits : bits | kSignBit;
}

int64_t sort_bytes_per_record(int64_t nRecordLength, int nKey) {
  const int64_t nEntry = nKey <= kInlineKeys ? 8 * (nKey + 1) : 8 * nKey;
  return nRecordLength + nEntry + static_cast<int64_t>(sizeof(uint32_t));
}

SortReport sort_records(const SortPlan& plan, const std::function<int(void*)>& get,
                        const std::function<int(const void*)>& put) {
  SortReport report;
  SortJob job(plan, get, put);
  bool bDone = false;
  try {
    bDone = job.run(report);
  } catch (const std::bad_alloc&) {
    report.status = host::kSortNoMemory;
    report.zReason = "no memory for the sort's buffers";
    report.nMemory = job.memory_wanted(report.nRecord);
    return report;
  }
  if (!bDone) {
    report.status = job.failure().status;
    report.zReason = job.failure().zReason;
  }
  return report;
}

}  // namespace rt::utility
