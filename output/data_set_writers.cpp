// The writers of the output data sets: the rows of OUTITER=, OUTEST= and OUTEM= from parameter
// estimates, and the imputed data of OUT= and the EM statement's OUT=, which stream the BY group's
// records back into input order (restore variable order; place each record by its observation
// number in memory when the step's memory account grants the group's records, else an external
// sort by observation number; merge with a second read of DATA=).

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "host/data.h"
#include "host/memory_account.h"
#include "host/message_names.h"
#include "host/services.h"
#include "host/sort.h"
#include "host/utility.h"
#include "host/values.h"
#include "normal/data_input.h"
#include "normal/member_blocks.h"
#include "normal/pattern_groups.h"
#include "normal/prefix_sweeps.h"
#include "normal/steps.h"
#include "numeric/blas_kernels.h"
#include "numeric/block_team.h"
#include "numeric/bulk_memory.h"
#include "numeric/packed.h"
#include "numeric/utilities.h"
#include "output/data_sets.h"
#include "output/rpx.h"
#include "record/bridge.h"
#include "record/host_bridge.h"
#include "sequential/held_records.h"

namespace output {

namespace {

using normal::MissPatternGroup;
using record::RunState;

constexpr double kMissing = numeric::kHostMissing;
// The _TYPE_ texts (messages 661/19 to 661/27) by their place in typeTexts.
enum TypeText {
  kTypeMean = 0,
  kTypeStd = 2,
  kTypeParm = 3,
  kTypeCov = 4,
  kTypeSeed = 5,
  kTypeLr = 6,
  kTypeLrPost = 7,
  kTypeWlf = 8
};

// Reports a utility-file status that is not a record (the service has logged a failure; a missing
// record is reported here) and fails.
int file_failed(RunState& rs, int status) {
  if (status >= 0) host::xprrlog(0, host::kUtilityShortRecord);
  return record::abandon_group(rs);
}

// Writes one observation of an output data set: the host's put of the row through the put
// descriptor, then the data set's own append routine. A failed append goes to the host's status
// report (which logs it and fails the step). Returns the append status (0 written).
int write_row(host::Handle hSet, host::Handle hPut) {
  const auto* pDescriptor = reinterpret_cast<const host::AccessDescriptor*>(hPut);
  if (pDescriptor->ownRoutine != nullptr) {
    pDescriptor->ownRoutine(const_cast<host::AccessDescriptor*>(pDescriptor), nullptr);
  } else {
    host::xyvput(hPut, nullptr);
  }
  host::DataRequest request{};
  request.dataSet = hSet;
  request.code = host::kRequestAppend;
  const auto* pSet = reinterpret_cast<const host::DataSetRecord*>(hSet);
  const int status = pSet->pWriter->routine(&request);
  if (status != 0) return host::xofprc(&request, status, 4) != 0 ? status : 0;
  return 0;
}

// The estimate rows of OUTITER=, OUTEST= and OUTEM=: values of the kept variables (a running
// index j over variables whose status is not negative) put back on the data scale; an excluded
// variable gets the missing value.
class EstimateRows {
 public:
  EstimateRows(RunState& rs, host::Handle hSet, host::Handle hPut)
      : rs_(rs), hSet_(hSet), hPut_(hPut) {}
  // The rows written end a pass: where a BY group's commit writes them (record::mark_rows).
  ~EstimateRows() { record::mark_rows(hSet_, hPut_); }
  EstimateRows(const EstimateRows&) = delete;
  EstimateRows& operator=(const EstimateRows&) = delete;

  bool excluded(int32_t i) const { return rs_.vars.nExcluded != 0 && rs_.stats.varStatus[i] < 0; }
  double scale(int32_t i) const { return rs_.stats.stdScale[i]; }
  double location(int32_t i) const { return rs_.stats.stdLocation[i]; }

  void start(int type, const char* pName = nullptr, int nName = 0) {
    std::memcpy(rs_.out.typeText, rs_.out.typeTexts[type], 8);
    std::memset(rs_.out.nameText.data(), ' ', rs_.out.nameText.size());
    if (pName != nullptr) std::memcpy(rs_.out.nameText.data(), pName, std::min(nName, 32));
  }
  // Every analysis value the same (LR, LR_POST, WLF, SEED rows use kept variables only when
  // bKeptOnly).
  void fill(double value, bool bKeptOnly) {
    for (int32_t i = 0; i < rs_.vars.nVarAll; ++i) {
      rs_.stats.rowValues[i] = bKeptOnly && excluded(i) ? kMissing : value;
    }
  }
  // The unstandardised means.
  void means(const double* aMean) {
    int32_t j = 0;
    for (int32_t i = 0; i < rs_.vars.nVarAll; ++i) {
      rs_.stats.rowValues[i] = excluded(i) ? kMissing : unstandardise(aMean[j++], i);
    }
  }
  // The standard deviations from the diagonal of the packed covariance.
  void stds(const double* aCov) {
    int32_t j = 0;
    for (int32_t i = 0; i < rs_.vars.nVarAll; ++i) {
      if (excluded(i)) {
        rs_.stats.rowValues[i] = kMissing;
        continue;
      }
      rs_.stats.rowValues[i] = std::sqrt(aCov[numeric::zisub(j, j)]) * scale(i);
      ++j;
    }
  }
  // One COV row per kept variable, named by it. Element (a, b) and element (b, a) are the same
  // double: both come from the one packed element, scaled in the same order (the larger index's
  // scale first), so that the rows are exactly symmetric.
  bool covariances(const double* aCov) {
    int32_t ja = 0;
    for (int32_t a = 0; a < rs_.vars.nVarAll; ++a) {
      if (excluded(a)) continue;
      const record::VarNameRef& name = rs_.vars.varNameRefs[a];
      start(kTypeCov, name.zName, name.nLen);
      int32_t jb = 0;
      for (int32_t b = 0; b < rs_.vars.nVarAll; ++b) {
        if (excluded(b)) {
          rs_.stats.rowValues[b] = kMissing;
          continue;
        }
        rs_.stats.rowValues[b] = covariance(aCov[numeric::zisub(ja, jb)], a, b);
        ++jb;
      }
      if (!write()) return false;
      ++ja;
    }
    return true;
  }
  bool write() { return write_row(hSet_, hPut_) == 0; }

 private:
  double unstandardise(double z, int32_t i) const {
    return host::is_missing(z) ? z : z * scale(i) + location(i);
  }
  double covariance(double c, int32_t a, int32_t b) const {
    return shown_covariance(c, rs_.stats.stdScale, a, b);
  }

  RunState& rs_;
  host::Handle hSet_;
  host::Handle hPut_;
};

// ----- OUT= and EM OUT=: the records back in input order --------------------------------------

// The record's values in variable order (step 1 of both writers): with bReorder an incomplete
// group's kept values go from their group positions (observed first) to their kept ranks; with
// excluded variables (MCMC only) the kept values and the excluded ones (stored after them) are
// interleaved in variable order.
// aPositionOf: the group's positions (PatternGroups::positions), read with bReorder when the group
// is incomplete.
void restore_variable_order(RunState& rs, const MissPatternGroup& group,
                            std::span<const int32_t> aPositionOf, bool bReorder, double* aValue,
                            std::vector<double>& aTemp) {
  const int32_t nVar = rs.vars.nVar;
  const int32_t nVarAll = rs.vars.nVarAll;
  const int32_t nExcluded = rs.vars.nExcluded;
  const bool bIncomplete = group.keySum > 0;
  if (bReorder && bIncomplete) {
    for (int32_t i = 0; i < nVar; ++i) aTemp[i] = aValue[aPositionOf[i]];
    for (int32_t i = nVar; i < nVarAll; ++i) aTemp[i] = aValue[i];
    if (nExcluded == 0) {
      std::copy(aTemp.begin(), aTemp.begin() + rs.vars.nContinuous, aValue);
      return;
    }
  } else if (nExcluded != 0) {
    std::copy(aValue, aValue + nVarAll, aTemp.begin());
  } else {
    return;
  }
  int32_t iKept = 0, iExcluded = nVar;
  for (int32_t p = 0; p < nVarAll; ++p) {
    aValue[p] = rs.stats.varStatus[p] < 0 ? aTemp[iExcluded++] : aTemp[iKept++];
  }
}

// The BY group's records in observation order, held in memory when the step's memory account
// (SORTSIZE, host/memory_account.h) grants their bytes: the writers then place each record by its
// observation number instead of sorting VUPOUT into VUPTEMP and reading that back.
class ObservationStore {
 public:
  // Empty: the writers go through the files.
  ObservationStore() = default;
  // Empty (the writers go through the files) when the account refuses the records' bytes or the
  // memory is refused.
  explicit ObservationStore(const RunState& rs)
      : nRecord_(rs.stats.keptCount), nLength_(rs.rec.recordLength) {
    if (nRecord_ <= 0 || nLength_ <= 0 || nLength_ % 8 != 0) return;
    if (nRecord_ > (int64_t{1} << 62) / (nLength_ + 1)) return;
    if (!held_.reserve(nRecord_ * nLength_ + nRecord_ / 8 + 1)) return;
    try {
      // Not zero-filled (every record is placed before it is read), on huge pages when large.
      aStore_.resize(static_cast<size_t>(nRecord_ * nLength_ / 8));
      aPlaced_.resize(static_cast<size_t>(nRecord_));
    } catch (const std::bad_alloc&) {
      decltype(aStore_)().swap(aStore_);
      std::vector<bool>().swap(aPlaced_);
      held_.release();
    }
  }
  bool held() const { return !aStore_.empty(); }
  // Copies a record to the place of its observation number; false when the number is not one of
  // the group's or its place is taken.
  bool place(const char* pRecord) {
    const double number = record::RecordLayout::head(const_cast<char*>(pRecord))->observationNumber;
    if (!(number >= 0 && number < static_cast<double>(nRecord_))) return false;
    const auto i = static_cast<int64_t>(number);
    if (static_cast<double>(i) != number || aPlaced_[static_cast<size_t>(i)]) return false;
    aPlaced_[static_cast<size_t>(i)] = true;
    std::memcpy(record(i), pRecord, static_cast<size_t>(nLength_));
    ++nPlaced_;
    return true;
  }
  // Whether every observation has its record.
  bool complete() const { return nPlaced_ == nRecord_; }
  int64_t count() const { return nRecord_; }
  // Record i (observation i of the group).
  char* record(int64_t i) { return reinterpret_cast<char*>(aStore_.data()) + i * nLength_; }

 private:
  int64_t nRecord_ = 0;
  int64_t nLength_ = 0;
  int64_t nPlaced_ = 0;
  host::MemoryReservation held_;                                // the bytes of aStore_ and aPlaced_
  std::vector<double, numeric::BulkAllocator<double>> aStore_;  // doubles: records 8-byte aligned
  std::vector<bool> aPlaced_;
};

// Copies the BY group's records from `hFrom` (pattern group by pattern group in list order), each
// in variable order, to their places in `store` when it is held, else to VUPOUT. 0, or 1 after a
// failure.
int restore_to_out(RunState& rs, host::Handle hFrom, bool bReorder, ObservationStore& store) {
  record::UtilityFileSet& files = rs.files;
  char* pRecord = rs.rec.recordBuffer.data();
  const auto nLength = static_cast<int>(rs.rec.recordLength);
  double* aValue = rs.rec.layout.values(pRecord);
  std::vector<double> aTemp(static_cast<size_t>(std::max(rs.vars.nVarAll, 1)));
  std::vector<int32_t> aPositionOf(aTemp.size()), aVariableAt(aTemp.size());
  host::xcpoint(hFrom, host::kUtilityRewind);
  if (!store.held()) host::xcpoint(files.fileOut, host::kUtilityTruncate);
  const normal::PatternGroups& groups = *rs.stats.patternGroups;
  for (int32_t iGroup = 0; iGroup < groups.size(); ++iGroup) {
    const MissPatternGroup& group = groups[iGroup];
    if (bReorder) groups.positions(iGroup, rs.vars.nVar, aPositionOf, aVariableAt);
    for (int64_t r = 0; r < group.nRecords; ++r) {
      const int status = host::xcread(hFrom, pRecord, nLength);
      if (status != host::kUtilityOk) return file_failed(rs, status);
      restore_variable_order(rs, group, aPositionOf, bReorder, aValue, aTemp);
      if (store.held()) {
        if (!store.place(pRecord)) return file_failed(rs, 0);
        continue;
      }
      const int written = host::xcwrite(files.fileOut, pRecord, nLength);
      if (written < 0) return file_failed(rs, written);
    }
  }
  if (store.held() && !store.complete()) return file_failed(rs, 0);
  return 0;
}

// Sorts VUPOUT into VUPTEMP by observation number (input order). 0, or 1 after the sort's status
// text went to the log.
int sort_by_observation(RunState& rs) {
  record::UtilityFileSet& files = rs.files;
  host::xcpoint(files.fileOut, host::kUtilityRewind);
  host::xcpoint(files.fileTemp, host::kUtilityTruncate);
  const host::SortKey aKey[1] = {{0, 8, host::kSortKeyDouble, host::kSortAscending, 0}};
  const int status =
      record::sort_utility_member(files.fileOut, files.fileTemp, rs.rec.recordLength,
                                  rs.rec.recordBuffer.data(), rs.stats.keptCount, aKey);
  if (status != 0) {
    host::xprrlog(0, status);
    return record::abandon_group(rs);
  }
  return 0;
}

// Reads the next observation of the current BY group of DATA=: 1 read, 0 at the end of the
// group, -1 after a failed read (reported to the host).
int next_observation(RunState& rs, host::DataRequest& request) {
  const host::Handle hData = rs.sets.dataSet;
  const auto* pSet = reinterpret_cast<const host::DataSetRecord*>(hData);
  request.dataSet = hData;
  request.code = host::kRequestNext;
  if (pSet->flags & host::kDataSetByGroups) {
    const int result = host::xybyget(&request);
    if (result < 0) {
      host::xofprc(&request, result, 1);
      return -1;
    }
    return result > 0 ? 1 : 0;
  }
  const int status = pSet->pReader->routine(&request);
  if (status != 0) {
    host::xofprc(&request, status, 1);
    return -1;
  }
  return request.pRecord != nullptr ? 1 : 0;
}

// Moves the current DATA= observation's analysis values into valueBuffer and charClassIn.
void get_values(RunState& rs) {
  const auto* pDescriptor = reinterpret_cast<const host::AccessDescriptor*>(rs.sets.dataGet);
  if (pDescriptor->ownRoutine != nullptr) {
    pDescriptor->ownRoutine(const_cast<host::AccessDescriptor*>(pDescriptor), nullptr);
  } else {
    host::xyvget(rs.sets.dataGet, nullptr);
  }
}

// kRows images, one row after another, of the analysis values and the CLASS texts a host
// descriptor is bound to (aValue, aText), with the BoundBlocks that name them for xyvputn and
// xyvgetn. Not zero-filled: a row's image is written before the host reads it.
struct RowImages {
  RowImages(std::span<double> aValue, std::span<char> aText, int64_t kRows) {
    aValueRows.resize(aValue.size() * static_cast<size_t>(kRows));
    aTextRows.resize(aText.size() * static_cast<size_t>(kRows));
    aBound[0] = {aValue.data(), static_cast<int64_t>(aValue.size_bytes()), aValueRows.data(),
                 static_cast<int64_t>(aValue.size_bytes())};
    aBound[1] = {aText.data(), static_cast<int64_t>(aText.size()), aTextRows.data(),
                 static_cast<int64_t>(aText.size())};
  }
  std::vector<double, numeric::BulkAllocator<double>> aValueRows;
  std::vector<char, numeric::BulkAllocator<char>> aTextRows;
  host::BoundBlock aBound[2]{};
};

// One observation or output row as the merge sees it: its analysis values laid out as
// valueBuffer (DATA=) or rowValues (output) lays them, and its CLASS texts as charClassIn or
// charClassOut: a row image of a block, or that storage itself when rows go one by one.
template <typename T, typename C>
struct RowView {
  T* aValue;
  C* aText;
};
using DataRow = RowView<const double, const char>;
using OutRow = RowView<double, char>;

// The DATA= observations of the current BY group as the merge takes them, each with its analysis
// values and CLASS texts as valueBuffer and charClassIn lay them: read a block at a time
// (xyvgetn) into images of that storage when the host gives blocks, else one by one into it
// (next_observation, get_values). Blocks only when nothing else reads the current observation: the
// rows written after it copy no variable from it (the output takes blocks of rows).
class DataRows {
 public:
  DataRows(RunState& rs, bool bBlocks)
      : rs_(rs), images_(rs.rec.valueBuffer, rs.rec.charClassIn, bBlocks ? kRows : 0) {
    const auto* pDescriptor = reinterpret_cast<const host::AccessDescriptor*>(rs.sets.dataGet);
    if (!bBlocks || pDescriptor->ownRoutine != nullptr) return;
    int64_t nRead = 0;
    bBlocks_ = host::xyvgetn(rs.sets.dataGet, 0, images_.aBound, 2, &nRead) == 0;
  }
  // 1 when an observation was read (row names its values), 0 at the end of the group, -1 after
  // a failed read (reported to the host; the observations before it are given first).
  int next(host::DataRequest& request, DataRow& row) {
    if (!bBlocks_) {
      const int read = next_observation(rs_, request);
      if (read == 1) get_values(rs_);
      row = {rs_.rec.valueBuffer.data(), rs_.rec.charClassIn.data()};
      return read;
    }
    if (iRow_ == nRows_ && !read_block(request)) return -1;
    if (iRow_ == nRows_) return 0;
    const auto iRow = static_cast<size_t>(iRow_++);
    row = {images_.aValueRows.data() + iRow * rs_.rec.valueBuffer.size(),
           images_.aTextRows.data() + iRow * rs_.rec.charClassIn.size()};
    return 1;
  }

 private:
  // Reads the next block (none after a short one); false after a failed read once the rows read
  // before it were taken.
  bool read_block(host::DataRequest& request) {
    iRow_ = nRows_ = 0;
    if (status_ != 0) {
      request.dataSet = rs_.sets.dataSet;
      request.code = host::kRequestNext;
      host::xofprc(&request, -1, 1);
      return false;
    }
    if (bEnded_) return true;
    status_ = host::xyvgetn(rs_.sets.dataGet, kRows, images_.aBound, 2, &nRows_);
    bEnded_ = nRows_ < kRows;
    return nRows_ > 0 || read_block(request);
  }

  static constexpr int64_t kRows = 4096;
  RunState& rs_;
  RowImages images_;
  bool bBlocks_ = false;
  bool bEnded_ = false;
  int status_ = 0;
  int64_t iRow_ = 0;
  int64_t nRows_ = 0;
};

// The rounding unit of each continuous position: roundWork holds the units of the kept
// continuous variables in variable order, so position k takes the unit of its kept rank; an
// excluded variable (never imputed) has none.
std::vector<double> rounding_units(const RunState& rs) {
  std::vector<double> aUnit(static_cast<size_t>(rs.vars.nContinuous), kMissing);
  int32_t iKept = 0;
  for (int32_t k = 0; k < rs.vars.nContinuous; ++k) {
    const bool bExcluded = rs.vars.nExcluded != 0 && rs.stats.varStatus[rs.vars.contVar[k]] < 0;
    if (!bExcluded) aUnit[k] = rs.opt.roundWork[iKept++];
  }
  return aUnit;
}

// The BY group's completed records in observation order, as the merge with DATA= takes them:
// from the held records of the sequential passes through their order by observation number,
// from an ObservationStore, or else from VUPTEMP sorted by observation number.
class CompletedRecords {
 public:
  CompletedRecords(RunState& rs, ObservationStore& store, const sequential::HeldRecords* pHeld)
      : rs_(rs), store_(store), pHeld_(pHeld) {
    if (pHeld_ == nullptr && !store_.held())
      host::xcpoint(rs_.files.fileTemp, host::kUtilityRewind);
  }
  // The next record, read where it lies (held records, the store), else from VUPTEMP into
  // pBuffer. Null after a failure (reported, the group abandoned).
  const char* next(char* pBuffer) {
    if (pHeld_ != nullptr || store_.held()) {
      const int64_t nRecord = pHeld_ != nullptr ? pHeld_->nRecord : store_.count();
      if (iNext_ == nRecord) {
        file_failed(rs_, 0);
        return nullptr;
      }
      const int64_t i = iNext_++;
      if (pHeld_ == nullptr) return store_.record(i);
      // The held records lie in the passes' order, not by observation: the record kPrefetch
      // observations on is asked for now, so that its lines come while these rows are written.
      if (i + kPrefetch < nRecord) prefetch_record(held_record(i + kPrefetch));
      return held_record(i);
    }
    const int status =
        host::xcread(rs_.files.fileTemp, pBuffer, static_cast<int>(rs_.rec.recordLength));
    if (status == host::kUtilityOk) return pBuffer;
    file_failed(rs_, status);
    return nullptr;
  }
  // Whether the records lie in memory (held or in the store), so that a pass over them costs no
  // file read.
  bool in_memory() const { return pHeld_ != nullptr || store_.held(); }

 private:
  static constexpr int64_t kPrefetch = 16;
  // The held record of observation i.
  const char* held_record(int64_t i) const {
    return reinterpret_cast<const char*>(pHeld_->aStore.data()) +
           pHeld_->aByObservation[static_cast<size_t>(i)] * pHeld_->nLength;
  }
  // Asks for the cache lines of a held record.
  void prefetch_record(const char* pRecord) const {
    for (int64_t at = 0; at < pHeld_->nLength; at += 64) __builtin_prefetch(pRecord + at);
  }

  RunState& rs_;
  ObservationStore& store_;
  const sequential::HeldRecords* pHeld_;
  int64_t iNext_ = 0;
};

// How the merge writes each continuous position of a completed record.
struct OutColumns {
  std::vector<double> aUnit;  // rounding units; empty without rounding
  // Per continuous position, its slot among the records' donor values when an imputed value is
  // written as the donor's value was read (REGPMM, PROPENSITY in OUT=), else -1; empty when
  // none is.
  std::vector<int32_t> aDonorSlot;
};

OutColumns out_columns(const RunState& rs, bool bRound, bool bDonors) {
  OutColumns columns;
  if (bRound) columns.aUnit = rounding_units(rs);
  const std::span<const int32_t> aSlot = rs.rec.donorSlot;
  if (bDonors && std::any_of(aSlot.begin(), aSlot.end(), [](int32_t i) { return i >= 0; })) {
    columns.aDonorSlot.assign(aSlot.begin(), aSlot.end());
  }
  return columns;
}

// The DATA= observations of the current BY group, each with its skip flag (VUPMIS1) and, when
// kept, its completed record. bBlocks: read DATA= a block at a time where the host can.
class GroupObservations {
 public:
  // bAsRead: the group had nothing to impute, so every observation is taken as skipped (no flag
  // and no completed record is read).
  GroupObservations(RunState& rs, CompletedRecords& completed, bool bBlocks, bool bAsRead)
      : rs_(rs),
        completed_(completed),
        flags_(rewound(rs.files.fileMiss1), sizeof(int32_t), bAsRead ? 0 : rs.stats.obsRead),
        bAsRead_(bAsRead),
        bRewound_(host::xbyrwnd(rs.sets.dataSet, 66) == 0),
        data_(rs, bRewound_ && bBlocks) {}
  // Whether DATA= was rewound to the group's start; else the group is abandoned.
  bool started() {
    if (!bRewound_) record::abandon_group(rs_);
    return bRewound_;
  }
  // 1 with the next observation in row and its completed record in pRecord (null when it was
  // skipped), 0 at the end of the group, -1 after a failure (reported, the group abandoned).
  int next(DataRow& row, const char*& pRecord) {
    const int read = data_.next(request_, row);
    if (read < 0) {
      record::abandon_group(rs_);
      return -1;
    }
    if (read == 0) return 0;
    pRecord = nullptr;
    if (bAsRead_) return 1;
    const char* pFlag = flags_.next();
    if (pFlag == nullptr) {
      file_failed(rs_, flags_.status());
      return -1;
    }
    int32_t skipped = 0;
    std::memcpy(&skipped, pFlag, sizeof skipped);
    if (skipped != 0) return 1;
    pRecord = completed_.next(rs_.rec.recordBuffer.data());
    return pRecord == nullptr ? -1 : 1;
  }

 private:
  static host::Handle rewound(host::Handle hFile) {
    host::xcpoint(hFile, host::kUtilityRewind);
    return hFile;
  }
  RunState& rs_;
  CompletedRecords& completed_;
  normal::MemberReader flags_;
  bool bAsRead_;
  bool bRewound_;
  DataRows data_;
  host::DataRequest request_{};
};

// The OUT= values (out) of a completed record of an observation whose DATA= values are data:
// unstandardised, back-transformed, observed values as read, a donor's value as the donor's
// record carries it (as read), imputed ones rounded when rounding. 0, or 1 after a failed
// back-transformation (logged, the output abandoned).
int completed_values(RunState& rs, host::Handle hSet, const char* pRecord,
                     const OutColumns& columns, const DataRow& data, const OutRow& out) {
  const record::RunStatistics& st = rs.stats;
  const record::RunRecords& rec = rs.rec;
  const int32_t nCont = rs.vars.nContinuous;
  const int32_t nNumClass = rs.vars.nNumClass;
  const double* aStored = rec.layout.values(pRecord);
  const double* aNumClass = rec.layout.num_class(pRecord);
  const double* aDonor = rec.layout.donor_values(pRecord);
  double* aValue = out.aValue;
  for (int32_t k = 0; k < nCont; ++k) {
    const double z = aStored[k];
    aValue[k] = host::is_missing(z) ? z : z * st.stdScale[k] + st.stdLocation[k];
  }
  if (rs.opt.transformCount != 0 && normal::vuprtrn(rs, nCont, aValue) != 0) {
    record::log_message(msg::impute::kSet, msg::impute::kInverseTransformationImputedValue);
    host::xoabndn(hSet);
    return 1;
  }
  for (int32_t k = 0; k < nCont; ++k) {
    const double observed = data.aValue[k];
    if (!host::is_missing(observed)) {
      aValue[k] = observed;
      continue;
    }
    const int32_t iSlot = columns.aDonorSlot.empty() ? -1 : columns.aDonorSlot[k];
    if (iSlot >= 0 && !host::is_missing(aValue[k]) && !host::is_missing(aDonor[iSlot])) {
      aValue[k] = aDonor[iSlot];
    }
    if (!columns.aUnit.empty()) aValue[k] = round_to_unit(aValue[k], columns.aUnit[k]);
  }
  for (int32_t m = 0; m < nNumClass; ++m) {
    const double observed = data.aValue[nCont + m];
    aValue[nCont + m] = host::is_missing(observed) ? aNumClass[m] : observed;
  }
  if (!rec.charClassOut.empty()) {
    std::memcpy(out.aText, rec.layout.char_class(pRecord), rec.charClassOut.size());
  }
  return 0;
}

// The rows of an output data set on their way to the host a block at a time (xyvputn): each
// row's image of the storage the put descriptor binds (rowValues, charClassOut), written in
// place. Without the host's block service for the descriptor, each row is written on its own
// from that storage (write_row).
class RowBlock {
 public:
  RowBlock(RunState& rs, host::Handle hSet, host::Handle hPut)
      : rs_(rs),
        hSet_(hSet),
        hPut_(hPut),
        images_(rs.stats.rowValues, rs.rec.charClassOut, blocks(hPut) ? kRows : 0) {
    bBlocks_ = blocks(hPut) && host::xyvputn(hPut, 0, images_.aBound, 2) == 0;
  }
  // Starts the rows of an imputation that later imputations write again (host kTextsKeep), or
  // the last of them (kTextsReuse): the host keeps the texts of their numbers by row and writes
  // an unchanged value with the text kept for it.
  void keep_texts(int mode) {
    if (bBlocks_) host::xyvkeep(hPut_, mode);
  }
  // Whether the rows go to the host a block at a time.
  bool blocks() const { return bBlocks_; }
  // Where the next row goes; its values past the first nSet are those of rowValues.
  OutRow row(int32_t nSet) {
    if (!bBlocks_) return {rs_.stats.rowValues.data(), rs_.rec.charClassOut.data()};
    const std::span<const double> aValue = rs_.stats.rowValues;
    const auto iRow = static_cast<size_t>(nRow_);
    const OutRow out{images_.aValueRows.data() + iRow * aValue.size(),
                     images_.aTextRows.data() + iRow * rs_.rec.charClassOut.size()};
    std::copy(aValue.begin() + nSet, aValue.end(), out.aValue + nSet);
    return out;
  }
  // Takes the row made at row(); non-zero after a failed write (reported).
  int add() {
    if (!bBlocks_) return write_row(hSet_, hPut_);
    return ++nRow_ == kRows ? flush() : 0;
  }
  // Writes the rows taken; non-zero after a failed write (reported).
  int flush() {
    if (nRow_ == 0) return 0;
    const int status = host::xyvputn(hPut_, nRow_, images_.aBound, 2);
    nRow_ = 0;
    return reported(status);
  }
  // Writes the rows taken and waits until the host has written every row given to it (it may
  // write them behind the calls); non-zero after a failed write (reported).
  int finish() {
    const int status = flush();
    // The rows given end a pass: where a BY group's commit writes them (record::mark_rows).
    record::mark_rows(hSet_, hPut_);
    if (status != 0 || !bBlocks_) return status;
    return reported(host::xyvputn(hPut_, 0, images_.aBound, 2));
  }

 private:
  // An xyvputn status, a failure reported to the host.
  int reported(int status) {
    if (status == 0) return 0;
    host::DataRequest request{};
    request.dataSet = hSet_;
    request.code = host::kRequestAppend;
    return host::xofprc(&request, status, 4) != 0 ? status : 0;
  }

  // Rows of a block: their images stay in the processor's caches as the host formats them.
  static constexpr int64_t kRows = 2048;
  static bool blocks(host::Handle hPut) {
    return reinterpret_cast<const host::AccessDescriptor*>(hPut)->ownRoutine == nullptr;
  }
  RunState& rs_;
  host::Handle hSet_;
  host::Handle hPut_;
  RowImages images_;
  bool bBlocks_ = false;
  int64_t nRow_ = 0;
};

// Step 3 of both writers: rewinds VUPMIS1 and the BY group of DATA= and writes one observation
// per DATA= observation through `hPut`, a block of rows at a time: skipped observations with
// their DATA= values, the others from the next completed record (completed_values; bOut: OUT=,
// rounded, donors' values as read; else the EM statement's OUT=). textMode (xyvkeep) tells the
// host whether later calls write the same observations again. bAsRead: every observation is
// written with its DATA= values (a group with nothing to impute). 0, or 1 after a failure.
int merge_with_data(RunState& rs, host::Handle hSet, host::Handle hPut, bool bOut,
                    ObservationStore& store, sequential::HeldRecords* pHeld,
                    int textMode = host::kTextsOff, bool bAsRead = false) {
  const record::RunRecords& rec = rs.rec;
  const int32_t nFromData = rs.vars.nContinuous + rs.vars.nNumClass;
  const OutColumns columns = bAsRead ? OutColumns{} : out_columns(rs, bOut, bOut);
  CompletedRecords completed(rs, store, pHeld);
  RowBlock rows(rs, hSet, hPut);
  if (textMode != host::kTextsOff) rows.keep_texts(textMode);
  GroupObservations observations(rs, completed, rows.blocks(), bAsRead);
  if (!observations.started()) return 1;
  DataRow data{};
  const char* pCompleted = nullptr;
  for (;;) {
    const int read = observations.next(data, pCompleted);
    // A failure keeps the rows before it, as writing row by row would.
    if (read < 0) {
      rows.finish();
      return 1;
    }
    if (read == 0) return rows.finish() != 0 ? record::abandon_group(rs) : 0;
    const OutRow out = rows.row(nFromData);
    if (pCompleted == nullptr) {
      std::copy(data.aValue, data.aValue + nFromData, out.aValue);
      std::copy(data.aText, data.aText + rec.charClassIn.size(), out.aText);
    } else if (completed_values(rs, hSet, pCompleted, columns, data, out) != 0) {
      rows.finish();
      return record::abandon_group(rs);
    }
    if (rows.add() != 0) return record::abandon_group(rs);
  }
}

// What the host does with the number texts of this imputation's OUT= rows (xyvkeep): every
// imputation but the last keeps them for the next, which writes the same observations, mostly
// with the same values; the last only reuses them.
int imputation_texts(const RunState& rs) {
  if (rs.opt.nImpute <= 1) return host::kTextsOff;
  return rs.out.impNumber < rs.opt.nImpute ? host::kTextsKeep : host::kTextsReuse;
}

// ----- EM OUT=: conditional expectations --------------------------------------------------------

// The coefficients of the missing positions of a pattern group on its observed ones under the EM
// estimates, in group order (observed first): row p - o holds the o coefficients of missing
// position p; an observed pivot that could not be swept contributes nothing.
struct GroupRegression {
  std::vector<int32_t> aPositionOf, aVariableAt;  // the group's positions
  std::vector<double> aMean;                      // the EM means permuted into group order
  std::vector<double> aCoef;                      // q x o
  std::vector<double> aCentred, aPredicted;

  // Replaces the q missing values of a record in group order (aValue[o, o + q)) by their
  // conditional means given its o observed ones.
  void expect(int32_t o, int32_t q, double* aValue) {
    if (q == 0) return;
    for (int32_t j = 0; j < o; ++j) aCentred[j] = aValue[j] - aMean[j];
    if (o > 0) {
      numeric::hzmmult(aPredicted.data(), aCoef.data(), aCentred.data(), q, o, 1);
    } else {
      std::fill(aPredicted.begin(), aPredicted.end(), 0.0);
    }
    for (int32_t t = 0; t < q; ++t) aValue[o + t] = aPredicted[t] + aMean[o + t];
  }
};

// The groups' sweeps share the pivots of their common leading observed variables (sweeps holds
// the EM estimate's covariance).
void fit_group(const RunState& rs, int32_t iGroup, normal::PrefixSweeps& sweeps,
               GroupRegression& fit) {
  const normal::PatternGroups& groups = *rs.stats.patternGroups;
  const MissPatternGroup& group = groups[iGroup];
  const int32_t n = rs.vars.nVar;
  const int32_t o = group.nObserved;
  const int32_t q = group.nMissing;
  const std::span<const double> aMean = rs.stats.emModeMean;
  fit.aPositionOf.resize(static_cast<size_t>(n));
  fit.aVariableAt.resize(static_cast<size_t>(n));
  groups.positions(iGroup, n, fit.aPositionOf, fit.aVariableAt);
  fit.aMean.assign(static_cast<size_t>(n), 0);
  for (int32_t i = 0; i < n; ++i) fit.aMean[fit.aPositionOf[i]] = aMean[i];
  fit.aCoef.assign(static_cast<size_t>(q) * o, 0);
  sweeps.sweep(fit.aVariableAt.data(), o);
  sweeps.coefficients(fit.aVariableAt.data(), o, q, fit.aCoef.data());
  fit.aCentred.assign(static_cast<size_t>(o), 0);
  fit.aPredicted.assign(static_cast<size_t>(q), 0);
}

// Where a run of sorted records starts: its group in the list, its place in that group and in the
// sorted records.
struct RecordPlace {
  int32_t iGroup = 0;
  int64_t iInGroup = 0;
  int64_t iRecord = 0;
};

// The conditional means of nRecord sorted records of `records` from `at` on, completed and in
// variable order (restore_variable_order with bReorder) into pOut, one record after another. Each
// record's means depend on its group alone (the sweeps of a group give the same bits whichever
// group came before), so that a run may start and end anywhere in a group.
void expect_records(RunState& rs, const normal::MemberRecords& records, bool bReorder,
                    RecordPlace at, int64_t nRecord, char* pOut) {
  const int64_t nLength = rs.rec.recordLength;
  std::vector<double> aTemp(static_cast<size_t>(std::max(rs.vars.nVarAll, 1)));
  GroupRegression fit;
  normal::PrefixSweeps sweeps(rs.vars.nVar, {});
  sweeps.set_covariance(rs.stats.emModeCov.data());
  const normal::PatternGroups& groups = *rs.stats.patternGroups;
  int32_t iGroup = at.iGroup;
  int64_t iInGroup = at.iInGroup;
  int64_t iRecord = at.iRecord;
  bool bFitted = false;
  for (int64_t r = 0; r < nRecord; ++r, pOut += nLength) {
    while (iInGroup == groups[iGroup].nRecords) {
      ++iGroup;
      iInGroup = 0;
      bFitted = false;
    }
    const MissPatternGroup& group = groups[iGroup];
    const bool bIncomplete = group.keySum > 0;
    if (bIncomplete && !bFitted) fit_group(rs, iGroup, sweeps, fit);
    bFitted = true;
    records.get(iRecord++, pOut);
    ++iInGroup;
    double* aValue = rs.rec.layout.values(pOut);
    if (bIncomplete) fit.expect(group.nObserved, group.nMissing, aValue);
    restore_variable_order(rs, group, fit.aPositionOf, bReorder, aValue, aTemp);
  }
}

// Step 1 of the EM statement's OUT= when `store` is held and the sorted records are in memory
// (`records`): runs of kBlockRecords sorted records, a round of kRoundBlocks runs at a time
// completed on the step's team into storage that later rounds reuse (so that it does not grow
// with the records), then placed in order by the calling thread. 0, or 1 after a failure.
int conditional_expectations_in_blocks(RunState& rs, ObservationStore& store, bool bReorder,
                                       const normal::MemberRecords& records) {
  constexpr int64_t kBlockRecords = 2048;
  constexpr int64_t kRoundBlocks = 16;
  const int64_t nLength = rs.rec.recordLength;
  const int64_t nRecord = rs.stats.keptCount;
  const normal::PatternGroups& groups = *rs.stats.patternGroups;
  int64_t nInGroups = 0;
  for (const MissPatternGroup& group : groups.groups()) nInGroups += group.nRecords;
  if (nInGroups != nRecord) return file_failed(rs, 0);
  std::vector<double, numeric::BulkAllocator<double>> aRound;  // doubles: records 8-byte aligned
  std::vector<RecordPlace> aStart;                             // the runs of a round
  RecordPlace at{0, 0, 0};
  while (at.iRecord < nRecord) {
    const int64_t iRoundRecord = at.iRecord;
    aStart.clear();
    for (int64_t i = 0; i < kRoundBlocks && at.iRecord < nRecord; ++i) {
      aStart.push_back(at);
      // The place kBlockRecords records on.
      for (int64_t nSkip = std::min(kBlockRecords, nRecord - at.iRecord); nSkip > 0;) {
        const int64_t nStep = std::min(nSkip, groups[at.iGroup].nRecords - at.iInGroup);
        at.iInGroup += nStep;
        at.iRecord += nStep;
        nSkip -= nStep;
        if (at.iInGroup == groups[at.iGroup].nRecords && at.iGroup + 1 < groups.size()) {
          ++at.iGroup;
          at.iInGroup = 0;
        }
      }
    }
    const int64_t nRound = at.iRecord - iRoundRecord;
    if (static_cast<int64_t>(aRound.size()) < nRound * nLength / 8) {
      aRound.resize(static_cast<size_t>(nRound * nLength / 8));
    }
    char* pRound = reinterpret_cast<char*>(aRound.data());
    numeric::for_each_block(static_cast<int64_t>(aStart.size()), [&](int64_t i) {
      const RecordPlace& start = aStart[static_cast<size_t>(i)];
      const int64_t iEnd = i + 1 < static_cast<int64_t>(aStart.size())
                               ? aStart[static_cast<size_t>(i + 1)].iRecord
                               : at.iRecord;
      expect_records(rs, records, bReorder, start, iEnd - start.iRecord,
                     pRound + (start.iRecord - iRoundRecord) * nLength);
    });
    for (int64_t r = 0; r < nRound; ++r) {
      if (!store.place(pRound + r * nLength)) return file_failed(rs, 0);
    }
  }
  if (!store.complete()) return file_failed(rs, 0);
  return 0;
}

// Step 1 of the EM statement's OUT=: the BY group's records with their missing values replaced
// by the conditional means, to VUPTEMP (group order kept), or, when `store` is held, in variable
// order (restore_variable_order with bReorder) to their places in it, which then stand for
// restore_to_out. 0, or 1 after a failure.
int conditional_expectations(RunState& rs, ObservationStore& store, bool bReorder) {
  record::UtilityFileSet& files = rs.files;
  const host::Handle hFrom = rs.methods.useFcs ? files.fileEfcs : files.fileSort;
  if (store.held()) {
    normal::MemberRecords records;
    if (rs.stats.keptCount > 0 && records.open(hFrom, rs.rec.recordLength, rs.stats.keptCount)) {
      return conditional_expectations_in_blocks(rs, store, bReorder, records);
    }
  }
  char* pRecord = rs.rec.recordBuffer.data();
  const auto nLength = static_cast<int>(rs.rec.recordLength);
  double* aValue = rs.rec.layout.values(pRecord);
  host::xcpoint(hFrom, host::kUtilityRewind);
  if (!store.held()) host::xcpoint(files.fileTemp, host::kUtilityTruncate);
  std::vector<double> aTemp(static_cast<size_t>(std::max(rs.vars.nVarAll, 1)));
  GroupRegression fit;
  normal::PrefixSweeps sweeps(rs.vars.nVar, {});
  sweeps.set_covariance(rs.stats.emModeCov.data());
  const normal::PatternGroups& groups = *rs.stats.patternGroups;
  for (int32_t iGroup = 0; iGroup < groups.size(); ++iGroup) {
    const MissPatternGroup& group = groups[iGroup];
    const bool bIncomplete = group.keySum > 0;
    const int32_t o = group.nObserved;
    const int32_t q = group.nMissing;
    if (bIncomplete) fit_group(rs, iGroup, sweeps, fit);
    for (int64_t r = 0; r < group.nRecords; ++r) {
      const int status = host::xcread(hFrom, pRecord, nLength);
      if (status != host::kUtilityOk) return file_failed(rs, status);
      if (bIncomplete) fit.expect(o, q, aValue);
      if (store.held()) {
        restore_variable_order(rs, group, fit.aPositionOf, bReorder, aValue, aTemp);
        if (!store.place(pRecord)) return file_failed(rs, 0);
        continue;
      }
      const int written = host::xcwrite(files.fileTemp, pRecord, nLength);
      if (written < 0) return file_failed(rs, written);
    }
  }
  if (store.held() && !store.complete()) return file_failed(rs, 0);
  return 0;
}

// The OUTITER= rows of one FCS cycle (or of the filled-in start): the MEAN row and the STD row,
// each when requested, with the values of the continuous variables its list marks (aMean and
// aVar hold one standardised value per continuous index) and every other variable missing.
int fcs_iteration_rows(RunState& rs, const double* aMean, const double* aVar) {
  EstimateRows rows(rs, rs.sets.outiterSet, rs.sets.outiterPut);
  const record::RunOptions& opt = rs.opt;
  struct Kind {
    int32_t bWanted;
    int type;
    std::span<const int32_t> aMarked;
  };
  const Kind kKinds[] = {{opt.outiterMean, kTypeMean, opt.iterMeanVars},
                         {opt.outiterStd, kTypeStd, opt.iterStdVars}};
  for (const Kind& kind : kKinds) {
    if (!kind.bWanted) continue;
    rows.start(kind.type);
    rows.fill(kMissing, false);
    for (int32_t i = 0; i < rs.vars.nVarAll; ++i) {
      const int32_t k = rs.vars.contIndex[i];
      if (kind.aMarked[i] == 0 || k < 0) continue;
      rs.stats.rowValues[i] = kind.type == kTypeMean
                                  ? aMean[k] * rs.stats.stdScale[k] + rs.stats.stdLocation[k]
                                  : std::sqrt(aVar[k]) * rs.stats.stdScale[k];
    }
    if (!rows.write()) return record::abandon_group(rs);
  }
  return 0;
}

}  // namespace

double round_to_unit(double x, double u) {
  if (host::is_missing(x) || host::is_missing(u)) return x;
  const double y = std::fabs(x) / u;
  if (y <= 0.5) return 0;
  const double f = std::fmod(y, 2);
  static const double kLowHalf = std::bit_cast<double>(uint64_t{0x3FE00000000186A0});
  static const double kHighHalf = std::bit_cast<double>(uint64_t{0x3FF7FFFFFFFF3CB0});
  double z = 0;
  if (f <= kLowHalf) {
    z = std::floor(y + 0.499);
  } else if (f < kHighHalf) {
    z = std::floor(y + 0.5);
  } else {
    z = std::floor(y + 0.501);
  }
  return x > 0 ? z * u : (0 - z) * u;
}

int vupoutd(RunState& rs) {
  // The sequential passes' held records are the completed ones: no VUPSOUT was written.
  sequential::HeldRecords* pHeld =
      sequential::out_from_held(rs) ? sequential::held_records(rs) : nullptr;
  if (pHeld != nullptr) {
    if (!sequential::order_by_observation(rs, *pHeld)) {
      host::xoabndn(rs.sets.outSet);
      return file_failed(rs, 0);
    }
    ObservationStore none;
    return merge_with_data(rs, rs.sets.outSet, rs.sets.outPut, true, none, pHeld,
                           imputation_texts(rs));
  }
  ObservationStore store(rs);
  if (restore_to_out(rs, rs.files.fileSortOut, rs.methods.useMcmc != 0, store) != 0) {
    host::xoabndn(rs.sets.outSet);
    return 1;
  }
  if (!store.held() && sort_by_observation(rs) != 0) {
    host::xoabndn(rs.sets.outSet);
    return 1;
  }
  return merge_with_data(rs, rs.sets.outSet, rs.sets.outPut, true, store, nullptr,
                         imputation_texts(rs));
}

int write_as_read(RunState& rs, bool bEmOut) {
  ObservationStore none;
  if (bEmOut) {
    return merge_with_data(rs, rs.sets.emOutSet, rs.sets.emOutPut, false, none, nullptr,
                           host::kTextsOff, true);
  }
  return merge_with_data(rs, rs.sets.outSet, rs.sets.outPut, true, none, nullptr,
                         imputation_texts(rs), true);
}

int vupouto(RunState& rs) {
  ObservationStore store(rs);
  const bool bReorder = rs.methods.useMonotone == 0;
  if (conditional_expectations(rs, store, bReorder) != 0) {
    host::xoabndn(rs.sets.emOutSet);
    return 1;
  }
  const bool bDone = store.held() || (restore_to_out(rs, rs.files.fileTemp, bReorder, store) == 0 &&
                                      sort_by_observation(rs) == 0);
  if (!bDone) {
    host::xoabndn(rs.sets.emOutSet);
    return 1;
  }
  return merge_with_data(rs, rs.sets.emOutSet, rs.sets.emOutPut, false, store, nullptr);
}

int vupouti(RunState& rs, double* aMean, double* aCov) {
  if (rs.methods.useMcmc == 0) return fcs_iteration_rows(rs, aMean, aCov);
  EstimateRows rows(rs, rs.sets.outiterSet, rs.sets.outiterPut);
  const record::RunOptions& opt = rs.opt;
  if (opt.outiterMean) {
    rows.start(kTypeMean);
    rows.means(aMean);
    if (!rows.write()) return record::abandon_group(rs);
  }
  if (opt.outiterStd) {
    rows.start(kTypeStd);
    rows.stds(aCov);
    if (!rows.write()) return record::abandon_group(rs);
  }
  if (opt.outiterCov && !rows.covariances(aCov)) return record::abandon_group(rs);
  if (opt.outiterLr || opt.outiterLrPost) {
    normal::vuplglk(rs, aMean, aCov, true, &rs.stats.iterLogLik, &rs.stats.iterLogPost);
    rs.stats.iterLogLik -= rs.stats.emLogL;
    rs.stats.iterLogPost -= rs.stats.emLogPost;
    const std::pair<int32_t, std::pair<int, double>> kRows[] = {
        {opt.outiterLr, {kTypeLr, rs.stats.iterLogLik}},
        {opt.outiterLrPost, {kTypeLrPost, rs.stats.iterLogPost}}};
    for (const auto& [bWanted, row] : kRows) {
      if (bWanted == 0) continue;
      rows.start(row.first);
      rows.fill(row.second, false);
      if (!rows.write()) return record::abandon_group(rs);
    }
  }
  if (opt.outiterWlf) {
    rows.start(kTypeWlf);
    rows.fill(rs.stats.wlfValue, false);
    if (!rows.write()) return record::abandon_group(rs);
  }
  return 0;
}

int vupoute(RunState& rs, double* aMean, double* aCov) {
  EstimateRows rows(rs, rs.sets.outestSet, rs.sets.outestPut);
  rows.start(kTypeSeed);
  rows.fill(static_cast<double>(rs.opt.seedState), true);
  if (!rows.write()) return record::abandon_group(rs);
  rows.start(kTypeParm);
  rows.means(aMean);
  if (!rows.write() || !rows.covariances(aCov)) return record::abandon_group(rs);
  return 0;
}

int vupoeit(RunState& rs, const double* aMean, const double* aCov) {
  EstimateRows rows(rs, rs.sets.emOutiterSet, rs.sets.emOutiterPut);
  if (rs.opt.emOutiterMean) {
    rows.start(kTypeMean);
    rows.means(aMean);
    if (!rows.write()) return record::abandon_group(rs);
  }
  if (rs.opt.emOutiterCov && !rows.covariances(aCov)) return record::abandon_group(rs);
  return 0;
}

int vupoutm(RunState& rs) {
  EstimateRows rows(rs, rs.sets.emOutemSet, rs.sets.emOutemPut);
  rows.start(kTypeMean);
  rows.means(rs.stats.emModeMean.data());
  if (!rows.write() || !rows.covariances(rs.stats.emModeCov.data()))
    return record::abandon_group(rs);
  return 0;
}

}  // namespace output
