// The pattern sort of one BY group (`vupsort`): the host sort orders VUPDAT1 by the pattern words
// and the observation number into VUPOUT; one pass over the sorted file opens a pattern group at
// each new pattern and writes VUPSORT (and the FCS files). Only the previous key and the current
// group's sums are held. `for_each_sorted_record` walks the groups and their records for EM, the
// imputation steps and the writers.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "host/memory_account.h"
#include "host/message_names.h"
#include "host/services.h"
#include "host/sort.h"
#include "host/text.h"
#include "host/utility.h"
#include "host/values.h"
#include "normal/data_input.h"
#include "normal/member_blocks.h"
#include "normal/word_order.h"
#include "numeric/bulk_memory.h"
#include "numeric/utilities.h"
#include "record/bridge.h"
#include "record/host_bridge.h"
#include "record/observation_record.h"
#include "record/run_support.h"

namespace normal {

namespace {

using record::RunState;
constexpr double kMissing = numeric::kHostMissing;
constexpr int64_t kDefaultBudget = int64_t{256} << 20;

// A memory size: a positive whole number, optionally followed by K, M or G (powers of 1024,
// either case, an optional B after them); 0 for anything else.
int64_t memory_size(const char* z) {
  char* pEnd = nullptr;
  const long long n = std::strtoll(z, &pEnd, 10);
  if (pEnd == z || n <= 0) return 0;
  int shift = 0;
  switch (host::ascii_upper(*pEnd)) {
    case 'K':
      shift = 10;
      ++pEnd;
      break;
    case 'M':
      shift = 20;
      ++pEnd;
      break;
    case 'G':
      shift = 30;
      ++pEnd;
      break;
    default:
      break;
  }
  if (shift > 0 && host::ascii_upper(*pEnd) == 'B') ++pEnd;
  while (*pEnd == ' ') ++pEnd;
  if (*pEnd != '\0' || n > (int64_t{1} << (62 - shift))) return 0;
  return static_cast<int64_t>(n) << shift;
}

// Memory for records held in memory, not zero-filled: from 256 KiB on, on huge pages
// (numeric::try_allocate_bulk), so that filling it takes a few page faults rather than one per
// 4 KiB.
class RecordBlock {
 public:
  RecordBlock() = default;
  ~RecordBlock() { numeric::release_bulk(p_); }
  RecordBlock(const RecordBlock&) = delete;
  RecordBlock& operator=(const RecordBlock&) = delete;
  // false when the system refuses the memory.
  bool allocate(size_t nBytes) {
    p_ = static_cast<char*>(numeric::try_allocate_bulk(nBytes, numeric::kBulkBytes));
    return p_ != nullptr;
  }
  char* data() const { return p_; }

 private:
  char* p_ = nullptr;
};

// VUPDAT1's records in the order of the sort by the pattern words, then the observation number,
// ordered in memory: the reading pass writes them in observation order, so the records are sorted
// by their pattern words (copied side by side) and then by their place. The records are read in
// place where VUPDAT1 is held in memory (a record that spans two pieces of it is copied), else
// copied into a block. Empty when the step's memory account (host/memory_account.h) refuses the
// bytes of the index (and of the copies), the memory is refused, a pattern word is not finite or
// has its sign bit set (negative or -0: finite words without it order as their bits do, and equal
// words are then equal bytes) or the observation numbers do not ascend.
class PatternOrder {
 public:
  bool load(RunState& rs) {
    const int64_t n = rs.stats.keptCount;
    const int64_t nLength = rs.rec.recordLength;
    if (n <= 0 || nLength <= 0 || nLength % 8 != 0) return false;
    nLength_ = nLength;
    const host::Handle member = rs.files.fileData1;
    char* pFirst = nullptr;
    int64_t nFirst = 0;
    const int status = host::xcview(member, 0, &pFirst, &nFirst);
    if (status != host::kUtilityOk && status != host::kUtilityOnFile) return false;
    const bool bInPlace = status == host::kUtilityOk;
    // Per record where it is, its place in the order and its pattern words, and the records
    // themselves when they cannot be read in place.
    const int32_t nWord = rs.rec.nPatternWords;
    if (n > (int64_t{1} << 60) / (nLength + (4 + int64_t{nWord}) * 8)) return false;
    const int64_t nIndex = (3 + int64_t{nWord}) * n * 8;
    const int64_t nBlock = nIndex + (bInPlace ? 0 : n * nLength);
    // The block, and the flags of permute(): from the step's memory account.
    if (!held_.reserve(nBlock + n)) return false;
    if (!block_.allocate(static_cast<size_t>(nBlock))) return false;
    auto* aIndex = reinterpret_cast<int64_t*>(block_.data());
    aRecord_ = {reinterpret_cast<const char**>(aIndex), static_cast<size_t>(n)};
    aPlaced_ = {aIndex + n, static_cast<size_t>(n)};
    aScratch_ = {aIndex + 2 * n, static_cast<size_t>(n)};
    aWord_ = {reinterpret_cast<uint64_t*>(aIndex + 3 * n), static_cast<size_t>(n * nWord)};
    if (bInPlace ? !locate(member, n) : !copy_in(member, n, block_.data() + nIndex)) return false;
    bLocated_ = bInPlace;
    return order(n, nWord);
  }
  const char* record(int64_t i) const { return bytes(aPlaced_[static_cast<size_t>(i)]); }
  int64_t pattern_count() const { return nPatterns_; }
  // Record i where it lies in the member (as MemberRecords::at), from the places that load() found
  // there; null for one that spans two pieces (its place holds a copy) and when the records were
  // copied in.
  char* where(int64_t i) const {
    const char* p = bytes(i);
    if (!bLocated_) return nullptr;
    if (!aSpanning_.empty() && p >= aSpanning_.data() &&
        p < aSpanning_.data() + aSpanning_.size()) {
      return nullptr;
    }
    return const_cast<char*>(p);
  }
  // Puts the records of the member in sort order where they lie, cycle by cycle of the order (a
  // record's bytes move once). record() is void after.
  void permute(MemberRecords& records) const {
    const auto n = static_cast<int64_t>(aPlaced_.size());
    std::vector<char> aDone(aPlaced_.size(), 0);
    std::vector<char> aFirst(static_cast<size_t>(nLength_)), aMoved(aFirst.size());
    for (int64_t iStart = 0; iStart < n; ++iStart) {
      if (aDone[static_cast<size_t>(iStart)] || aPlaced_[static_cast<size_t>(iStart)] == iStart) {
        continue;
      }
      records.get(iStart, aFirst.data());
      for (int64_t k = iStart;;) {
        aDone[static_cast<size_t>(k)] = 1;
        const int64_t iFrom = aPlaced_[static_cast<size_t>(k)];
        if (iFrom == iStart) {
          records.put(k, aFirst.data());
          break;
        }
        char* pTo = where(k);
        const char* pFrom = where(iFrom);
        if (pTo != nullptr && pFrom != nullptr) {
          std::memcpy(pTo, pFrom, static_cast<size_t>(nLength_));
        } else {
          records.get(iFrom, aMoved.data());
          records.put(k, aMoved.data());
        }
        k = iFrom;
      }
    }
  }

 private:
  // Points each record at its bytes in VUPDAT1's memory, piece by piece; the few that span two
  // pieces are copied whole into aSpanning_. false when the member ends short.
  bool locate(host::Handle member, int64_t n) {
    const auto nLength = static_cast<size_t>(nLength_);
    std::vector<int64_t> aSpan;  // records that span pieces, in order
    int64_t iAt = 0;             // member position of the next record
    int64_t i = 0;
    while (i < n) {
      char* pPiece = nullptr;
      int64_t nPiece = 0;
      if (host::xcview(member, iAt, &pPiece, &nPiece) != host::kUtilityOk) return false;
      const int64_t nWhole = nPiece / nLength_;
      for (int64_t k = 0; k < nWhole && i < n; ++k, ++i) {
        aRecord_[static_cast<size_t>(i)] = pPiece + k * nLength_;
      }
      if (i == n) break;
      iAt += nWhole * nLength_;
      if (nPiece % nLength_ == 0) continue;
      // Record i begins in this piece and ends in a later one.
      const size_t iSide = aSpanning_.size();
      aSpanning_.resize(iSide + nLength);
      for (size_t nDone = 0; nDone < nLength;) {
        if (host::xcview(member, iAt + static_cast<int64_t>(nDone), &pPiece, &nPiece) !=
            host::kUtilityOk) {
          return false;
        }
        const size_t nTake = std::min(nLength - nDone, static_cast<size_t>(nPiece));
        std::memcpy(aSpanning_.data() + iSide + nDone, pPiece, nTake);
        nDone += nTake;
      }
      aSpan.push_back(i);
      iAt += nLength_;
      ++i;
    }
    for (size_t k = 0; k < aSpan.size(); ++k) {
      aRecord_[static_cast<size_t>(aSpan[k])] = aSpanning_.data() + k * nLength;
    }
    return true;
  }
  // Copies the records from the member's start into pTo (in reads of at most 1 GiB, the most one
  // read gives) and points each record at its copy.
  bool copy_in(host::Handle member, int64_t n, char* pTo) {
    host::xcpoint(member, host::kUtilityRewind);
    const int64_t nPerRead = (int64_t{1} << 30) / nLength_;
    for (int64_t i = 0; i < n; i += nPerRead) {
      const auto nBytes = static_cast<int>(std::min(nPerRead, n - i) * nLength_);
      if (host::xcread(member, pTo + i * nLength_, nBytes) != 0) return false;
    }
    for (int64_t i = 0; i < n; ++i) aRecord_[static_cast<size_t>(i)] = pTo + i * nLength_;
    return true;
  }
  const char* bytes(int64_t i) const { return aRecord_[static_cast<size_t>(i)]; }
  // Copies each record's pattern words into aWord_ (a finite number without its sign bit orders
  // as its bits do), then sorts the records by their words and, within a pattern, by their place
  // (their observation number's order); counts the patterns.
  bool order(int64_t n, int32_t nWord) {
    double previous = -1;
    for (int64_t i = 0; i < n; ++i) {
      const double number =
          record::RecordLayout::head(const_cast<char*>(bytes(i)))->observationNumber;
      if (!(number > previous)) return false;
      previous = number;
      const double* aWord = record::RecordLayout::pattern_words(bytes(i));
      for (int32_t k = 0; k < nWord; ++k) {
        if (!std::isfinite(aWord[k]) || std::signbit(aWord[k])) return false;
      }
      std::memcpy(&aWord_[static_cast<size_t>(i * nWord)], aWord, static_cast<size_t>(nWord) * 8);
    }
    order_by_words(aWord_, nWord, aPlaced_, aScratch_);
    const auto words = [&](int64_t i) {
      return aWord_.subspan(static_cast<size_t>(i * nWord), static_cast<size_t>(nWord));
    };
    nPatterns_ = n > 0 ? 1 : 0;
    for (int64_t i = 1; i < n; ++i) {
      const std::span<const uint64_t> aThis = words(aPlaced_[static_cast<size_t>(i)]);
      const std::span<const uint64_t> aBefore = words(aPlaced_[static_cast<size_t>(i - 1)]);
      // Word by word: mostly one word, which a call of memcmp would cost more than.
      for (int32_t k = 0; k < nWord; ++k) {
        if (aThis[static_cast<size_t>(k)] != aBefore[static_cast<size_t>(k)]) {
          ++nPatterns_;
          break;
        }
      }
    }
    return true;
  }

  host::MemoryReservation held_;  // the bytes of block_ and of permute()'s flags
  RecordBlock block_;
  std::span<const char*> aRecord_;  // per record: its bytes
  std::span<int64_t> aPlaced_;      // record index in sort order
  std::span<int64_t> aScratch_;     // work space of the sort
  std::span<uint64_t> aWord_;       // per record: the bits of its pattern words
  std::vector<char> aSpanning_;     // copies of the records that span two pieces of the member
  int64_t nLength_ = 0;
  int64_t nPatterns_ = 0;
  bool bLocated_ = false;  // aRecord_ holds the places of the records in the member (locate)
};

// Sorts VUPDAT1 into VUPOUT by the pattern words, then the observation number.
int sort_records(RunState& rs) {
  record::UtilityFileSet& files = rs.files;
  record::RunRecords& rec = rs.rec;
  host::xcpoint(files.fileData1, host::kUtilityRewind);
  host::xcpoint(files.fileOut, host::kUtilityTruncate);
  host::xcpoint(files.fileSort, host::kUtilityTruncate);
  std::vector<host::SortKey> aKey(static_cast<size_t>(rec.nPatternWords) + 1);
  for (int32_t k = 0; k < rec.nPatternWords; ++k) {
    aKey[k] = {record::kRecordPatternWordsAt + 8 * int64_t{k}, 8, host::kSortKeyDouble,
               host::kSortAscending, 0};
  }
  aKey[rec.nPatternWords] = {0, 8, host::kSortKeyDouble, host::kSortAscending, 0};
  const int status = record::sort_utility_member(files.fileData1, files.fileOut, rec.recordLength,
                                                 rec.recordBuffer.data(), rs.stats.keptCount, aKey);
  if (status != 0) {
    host::xprrlog(0, status);
    return record::abandon_group(rs);
  }
  return 0;
}

// The flags and counts of group iGroup, new, from its first record.
void set_group_flags(RunState& rs, PatternGroups& groups, int32_t iGroup, const char* pRecord,
                     bool bRearranged) {
  const record::RunVariables& vars = rs.vars;
  const record::RunStatistics& st = rs.stats;
  const bool bKeepAll = rs.sets.useInest != 0;
  const double* aValue = rs.rec.layout.values(pRecord);
  MissPatternGroup& group = groups[iGroup];
  int32_t iKept = 0, lastObserved = 0;
  group.nObserved = 0;
  for (int32_t p = 0; p < vars.nVarAll; ++p) {
    if (!bKeepAll && st.varStatus[p] < 0) continue;
    const bool bMiss = vars.mnarLeadIndex[p] < 0 && (bRearranged ? host::is_missing(aValue[iKept])
                                                                 : record_missing(rs, pRecord, p));
    if (bMiss) {
      groups.set_missing(iGroup, iKept);
    } else {
      ++group.nObserved;
      lastObserved = iKept + 1;
    }
    ++iKept;
  }
  const int32_t nVar = vars.nVar;
  group.nMissing = nVar - group.nObserved;
  if (rs.methods.useMcmc && rs.opt.imputeMonotone) {
    group.imputeEnd = lastObserved;
    group.nToImpute = group.imputeEnd - group.nObserved;
  } else {
    group.imputeEnd = nVar;
    group.nToImpute = group.nMissing;
  }
}

// Whether the record's pattern is monotone (once a variable is missing, all later ones are).
bool is_monotone(const RunState& rs, const char* pRecord) {
  bool bSeenMissing = false;
  for (int32_t p = 0; p < rs.vars.nVarAll; ++p) {
    if (rs.vars.mnarLeadIndex[p] >= 0) continue;
    const bool bMiss = record_missing(rs, pRecord, p);
    if (bSeenMissing && !bMiss) return false;
    bSeenMissing = bSeenMissing || bMiss;
  }
  return true;
}

// Moves the observed values of the first n to the front, in order.
void pack_observed(double* aValue, int64_t n) {
  int64_t iTo = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (!host::is_missing(aValue[i])) aValue[iTo++] = aValue[i];
  }
}

// The group means the pattern sort keeps: one per value of the record's value area, up to the
// kept variables (MONOTONE: the continuous ones).
int64_t group_mean_count(const RunState& rs) {
  return std::min<int64_t>(rs.methods.useMonotone != 0 ? rs.vars.nContinuous : rs.vars.nVar,
                           rs.rec.layout.nValue);
}

// Adds a record's first nMean values (those not missing) with their FREQ to a group's sums.
void add_to_means(const double* aValue, double freq, int64_t nMean, std::vector<double>& aWeighted,
                  std::vector<double>& aFreq) {
  for (int64_t j = 0; j < nMean; ++j) {
    if (host::is_missing(aValue[j])) continue;
    aWeighted[j] += freq * aValue[j];
    aFreq[j] += freq;
  }
}

// A group's means from its sums into aMean (when not empty), missing where nothing was observed;
// the sums are cleared for the next group.
void take_means(std::span<double> aMean, int64_t nMean, std::vector<double>& aWeighted,
                std::vector<double>& aFreq) {
  for (int64_t j = 0; j < nMean; ++j) {
    if (!aMean.empty()) aMean[j] = aFreq[j] > 0 ? aWeighted[j] / aFreq[j] : kMissing;
    aWeighted[j] = aFreq[j] = 0;
  }
}

// Puts the kept variables' values first and the excluded ones after them, each in order.
void rearrange_values(const RunState& rs, double* aValue, std::vector<double>& aRearranged) {
  int32_t iTo = 0;
  for (int32_t pass = 0; pass < 2; ++pass) {
    for (int32_t k = 0; k < rs.vars.nVarAll; ++k) {
      if ((rs.stats.varStatus[k] >= 0) == (pass == 0)) aRearranged[iTo++] = aValue[k];
    }
  }
  std::copy(aRearranged.begin(), aRearranged.end(), aValue);
}

// The members the sorted pass writes, a block at a time; with pInPlace, the sorted records are
// rewritten where they lie instead of being written to VUPSORT.
struct SortedWriters {
  SortedWriters(const record::UtilityFileSet& files, MemberRecords* pInPlaceIn)
      : sort(files.fileSort), fcs(files.fileFcs), efcs(files.fileEfcs), pInPlace(pInPlaceIn) {}
  MemberWriter sort, fcs, efcs;
  MemberRecords* pInPlace;
  int64_t iNext = 0;  // the next record rewritten in place
};

// Writes the sorted record at pRec to VUPSORT (MCMC: its observed values packed first) and, for
// FCS, its flags to VUPFCS and the record with the observed continuous values packed to VUPEFCS.
// bAtPlace: pRec is the record where it lies in the member rewritten in place (not with FCS).
// 0, or file_failed's result after a failed write.
int write_sorted_record(RunState& rs, SortedWriters& out, char* pRec, bool bAtPlace) {
  record::RunRecords& rec = rs.rec;
  const auto nLength = static_cast<size_t>(rec.recordLength);
  double* aValue = rec.layout.values(pRec);
  // Only the kept values are packed: the values of variables left out of the analysis stay in
  // their places after them, so that the writers put each back in its own variable.
  if (rs.methods.useMcmc != 0) pack_observed(aValue, rs.vars.nVar);
  if (out.pInPlace != nullptr) {
    if (!bAtPlace) out.pInPlace->put(out.iNext, pRec);
    ++out.iNext;
  } else if (!out.sort.add(pRec, nLength)) {
    return record::abandon_group(rs);
  }
  if (rs.methods.useFcs == 0) return 0;
  std::fill(rec.fcsFlagRecord.begin(), rec.fcsFlagRecord.end(), 0);
  for (int32_t p = 0; p < rs.vars.nVarAll; ++p) {
    record::FcsFlagRecord::set_flag(rec.fcsFlagRecord.data(), p, record_missing(rs, pRec, p));
  }
  if (!out.fcs.add(rec.fcsFlagRecord.data(), static_cast<size_t>(rec.fcsFlagLength))) {
    return record::abandon_group(rs);
  }
  pack_observed(aValue, rs.vars.nContinuous);
  if (!out.efcs.add(pRec, nLength)) return record::abandon_group(rs);
  return 0;
}

// After the sorted pass: the monotone span, the leading variables MONOTONE leaves alone (from
// the last group), the per-variable observed counts of the sequential methods and the FCS
// variables with nothing to impute. 0, or 1 after message 318 when there is no group.
int finish_sort(RunState& rs, const std::vector<int64_t>& aObserved) {
  record::RunVariables& vars = rs.vars;
  record::RunStatistics& st = rs.stats;
  const bool bFcs = rs.methods.useFcs != 0;
  const bool bMonotone = rs.methods.useMonotone != 0;
  const PatternGroups& groups = *st.patternGroups;
  if (rs.opt.imputeMonotone && rs.methods.useMcmc != 0) {
    st.monotoneSpan = 0;
    for (const MissPatternGroup& group : groups.groups()) {
      st.monotoneSpan = std::max(st.monotoneSpan, group.imputeEnd);
    }
  } else {
    st.monotoneSpan = vars.nVar;
  }
  if (bMonotone && st.keptCount > 0) {
    // The last sorted record has the most variables missing: its observed leading variables are
    // observed everywhere and have nothing to impute.
    st.nLeadNotImputed = 0;
    for (int32_t p = 0; p < vars.nVarAll; ++p) {
      if (vars.mnarLeadIndex[p] < 0 && groups.missing(groups.size() - 1, p)) break;
      ++st.nLeadNotImputed;
      rs.methods.methodInEffect[p] = 0;
    }
  }
  if (st.nPatternGroups == 0)
    return record::abandon_group(rs, msg::impute::kNoObservationMissingValues);
  if (bMonotone || bFcs) {
    record::RunMethods& methods = rs.methods;
    const size_t nCount = std::min(aObserved.size(), methods.observedCount.size());
    std::copy_n(aObserved.begin(), nCount, methods.observedCount.begin());
    std::copy_n(aObserved.begin(), std::min(nCount, methods.observedCountSaved.size()),
                methods.observedCountSaved.begin());
  }
  if (bFcs) {
    for (int32_t p = 0; p < vars.nVarAll; ++p) {
      if (aObserved[p] == st.keptCount) rs.methods.methodInEffect[p] = 0;
    }
  }
  return 0;
}

}  // namespace

namespace {

// The pass over the sorted records: a pattern group opens at each new pattern, and each record
// adds to its group's counts (and its means while the list holds them) and goes on to VUPSORT.
class SortedPass {
 public:
  // nPatterns: the count of distinct patterns when known, else 0. pInPlace: the sorted records,
  // rewritten where they lie (they go to VUPSORT at finish), or null to write them to VUPSORT.
  SortedPass(RunState& rs, int64_t nPatterns, MemberRecords* pInPlace)
      : rs_(rs),
        out_(rs.files, pInPlace),
        nWord_(rs.rec.nPatternWords),
        nMean_(group_mean_count(rs)),
        bRearrange_(rs.methods.useMcmc != 0 && rs.vars.nExcluded > 0),
        bCountObserved_(rs.methods.useMonotone != 0 || rs.methods.useFcs != 0),
        aPrevious_(static_cast<size_t>(nWord_), -1.0),
        aWeighted_(static_cast<size_t>(rs.vars.nVarAll)),
        aFreq_(aWeighted_.size()),
        aRearranged_(aWeighted_.size()),
        aObserved_(aWeighted_.size()) {
    record::RunStatistics& st = rs_.stats;
    st.totalFreq = 0;
    st.nPatternGroups = 0;
    if (!st.patternGroups) st.patternGroups = std::make_shared<PatternGroups>();
    // Only a patterns table that shows the means reads them.
    const bool bHoldMeans = rs.opt.displayPattern > 1 && rs.opt.noPrint == 0;
    st.patternGroups->start(rs.vars.nVarAll, nMean_, bHoldMeans);
    st.patternGroups->expect(nPatterns);
  }

  // Takes the record at pRec: the run's record buffer, or with bAtPlace the record where it lies
  // in the member rewritten in place. 0, or 1 after a message.
  int add(char* pRec, bool bAtPlace) {
    const record::RecordLayout& layout = rs_.rec.layout;
    double* aValue = layout.values(pRec);
    if (bRearrange_) rearrange_values(rs_, aValue, aRearranged_);
    const double* aWord = record::RecordLayout::pattern_words(pRec);
    if (!std::equal(aPrevious_.begin(), aPrevious_.end(), aWord)) {
      if (int result = open_group(pRec); result != 0) return result;
    }
    const double freq = layout.freq(pRec);
    MissPatternGroup& group = groups()[iGroup_];
    ++group.nRecords;
    group.freqSum += freq;
    if (groups().means_held()) add_to_means(aValue, freq, nMean_, aWeighted_, aFreq_);
    return write_sorted_record(rs_, out_, pRec, bAtPlace);
  }

  // After the last record. 0, or 1 after a message.
  int finish() {
    if (out_.pInPlace != nullptr && !move_to_sort()) return record::abandon_group(rs_);
    if (!out_.sort.flush() || !out_.fcs.flush() || !out_.efcs.flush()) {
      return record::abandon_group(rs_);
    }
    finish_group();
    rs_.stats.totalFreq += rs_.stats.excludedFreq;
    return finish_sort(rs_, aObserved_);
  }

 private:
  PatternGroups& groups() { return *rs_.stats.patternGroups; }

  // The records rewritten in place (VUPDAT1's) become VUPSORT's: their bytes change members, or,
  // when VUPSORT's are in its file, they are copied. false when a write fails.
  bool move_to_sort() {
    const record::UtilityFileSet& files = rs_.files;
    if (host::xcswap(files.fileData1, files.fileSort) == host::kUtilityOk) return true;
    std::vector<char> aRecord(static_cast<size_t>(rs_.rec.recordLength));
    for (int64_t i = 0; i < out_.iNext; ++i) {
      out_.pInPlace->get(i, aRecord.data());
      if (!out_.sort.add(aRecord.data(), aRecord.size())) return false;
    }
    return true;
  }

  // Closes the current group (its means) and opens one for the record at pRec.
  int open_group(const char* pRec) {
    record::RunVariables& vars = rs_.vars;
    record::RunStatistics& st = rs_.stats;
    const double* aWord = record::RecordLayout::pattern_words(pRec);
    std::copy(aWord, aWord + nWord_, aPrevious_.begin());
    finish_group();
    if (rs_.methods.useMonotone != 0 && !is_monotone(rs_, pRec)) {
      return record::abandon_group(rs_, msg::impute::kMissingDataPatternNotMonotone);
    }
    MissPatternGroup& group = groups().add();
    iGroup_ = groups().size() - 1;
    set_group_flags(rs_, groups(), iGroup_, pRec, bRearrange_);
    for (int32_t k = 0; k < nWord_; ++k) group.keySum += aWord[k];
    ++st.nPatternGroups;
    if (st.trackFirstMissing) {
      const int32_t iGroup = st.nPatternGroups;
      vars.groupObserved[iGroup - 1] = group.nObserved;
      const int32_t nBefore = iGroup == 1 ? vars.nVar : vars.groupObserved[iGroup - 2];
      if (group.nObserved <= nBefore - 2) st.nonMonotoneStep = 1;
      for (int32_t pos = group.nObserved; pos < vars.nVar; ++pos) {
        if (vars.firstMissingGroup[pos] == 0) vars.firstMissingGroup[pos] = iGroup;
      }
    }
    return 0;
  }

  void finish_group() {
    if (iGroup_ < 0) return;
    const MissPatternGroup& group = groups()[iGroup_];
    rs_.stats.totalFreq += group.freqSum;
    // Every record of the group is observed where the group's pattern is.
    if (bCountObserved_) {
      const bool bKeepAll = rs_.sets.useInest != 0;
      int32_t iKept = 0;
      for (int32_t p = 0; p < rs_.vars.nVarAll; ++p) {
        if (!bKeepAll && rs_.stats.varStatus[p] < 0) continue;
        if (!groups().missing(iGroup_, iKept)) aObserved_[iKept] += group.nRecords;
        ++iKept;
      }
    }
    take_means(groups().means(iGroup_), nMean_, aWeighted_, aFreq_);
  }

  RunState& rs_;
  SortedWriters out_;
  const int32_t nWord_;
  const int64_t nMean_;
  const bool bRearrange_;
  const bool bCountObserved_;              // the sequential methods' observed counts (aObserved_)
  std::vector<double> aPrevious_;          // the pattern words of the current group
  std::vector<double> aWeighted_, aFreq_;  // the current group's FREQ-weighted sums per value
  std::vector<double> aRearranged_;
  std::vector<int64_t> aObserved_;  // per kept variable: records where it is observed
  int32_t iGroup_ = -1;             // the current group, -1 before the first
};

}  // namespace

int vupsort(RunState& rs) {
  record::RunRecords& rec = rs.rec;
  record::UtilityFileSet& files = rs.files;
  PatternOrder inMemory;
  const bool bInMemory = inMemory.load(rs);
  if (!bInMemory) {
    if (int result = sort_records(rs); result != 0) return result;
    host::xcpoint(files.fileOut, host::kUtilityRewind);
  }
  // Held in memory, VUPDAT1's records are put in order where they lie, and become VUPSORT's.
  MemberRecords records;
  const bool bInPlace =
      bInMemory && records.open(files.fileData1, rec.recordLength, rs.stats.keptCount);
  if (bInPlace) inMemory.permute(records);
  SortedPass pass(rs, bInMemory ? inMemory.pattern_count() : 0, bInPlace ? &records : nullptr);
  host::xcpoint(files.fileSort, host::kUtilityTruncate);
  if (rs.methods.useFcs != 0) {
    host::xcpoint(files.fileFcs, host::kUtilityTruncate);
    host::xcpoint(files.fileEfcs, host::kUtilityTruncate);
  }
  char* pRec = rec.recordBuffer.data();
  // Without FCS (whose files take the record changed after VUPSORT's copy), a record ordered in
  // place is taken where it lies unless it spans two pieces of the member.
  const bool bAtPlace = bInPlace && rs.methods.useFcs == 0;
  for (int64_t iRecord = 0; iRecord < rs.stats.keptCount; ++iRecord) {
    char* pAt = bAtPlace ? inMemory.where(iRecord) : nullptr;
    if (pAt != nullptr) {
      if (int result = pass.add(pAt, true); result != 0) return result;
      continue;
    }
    if (bInPlace) {
      records.get(iRecord, pRec);
    } else if (bInMemory) {
      std::memcpy(pRec, inMemory.record(iRecord), static_cast<size_t>(rec.recordLength));
    } else if (host::xcread(files.fileOut, pRec, static_cast<int>(rec.recordLength)) != 0) {
      return record::abandon_group(rs);
    }
    if (int result = pass.add(pRec, false); result != 0) return result;
  }
  const int result = pass.finish();
  // VUPDAT1 has served (VUPOUT too, when the host sort made it): emptied, their memory goes to
  // the members written next.
  host::xcpoint(files.fileData1, host::kUtilityTruncate);
  if (!bInMemory) host::xcpoint(files.fileOut, host::kUtilityTruncate);
  return result;
}

int64_t memory_budget() {
  char zValue[64] = {};
  if (host::xyrcgef("SORTSIZE", 8, zValue, static_cast<int>(sizeof zValue) - 1) != 0) {
    return kDefaultBudget;
  }
  const int64_t n = memory_size(zValue);
  return n > 0 ? n : kDefaultBudget;
}

int for_each_sorted_record(RunState& rs,
                           const std::function<int(const MissPatternGroup&, const char*)>& visit) {
  const record::RunRecords& rec = rs.rec;
  std::vector<char> aRecord(static_cast<size_t>(rec.recordLength));
  if (int status = host::xcpoint(rs.files.fileSort, host::kUtilityRewind); status < 0) {
    return status;
  }
  if (!rs.stats.patternGroups) return 0;
  for (const MissPatternGroup& group : rs.stats.patternGroups->groups()) {
    for (int64_t i = 0; i < group.nRecords; ++i) {
      const int status =
          host::xcread(rs.files.fileSort, aRecord.data(), static_cast<int>(rec.recordLength));
      if (status != 0) return status < 0 ? status : host::kUtilityShortRecord;
      if (int result = visit(group, aRecord.data()); result != 0) return result;
    }
  }
  return 0;
}

int for_each_group_means(
    RunState& rs, const std::function<int(int32_t iGroup, std::span<const double> aMean)>& visit) {
  if (!rs.stats.patternGroups) return 0;
  PatternGroups& groups = *rs.stats.patternGroups;
  if (groups.means_held()) {
    for (int32_t iGroup = 0; iGroup < groups.size(); ++iGroup) {
      if (int result = visit(iGroup, groups.means(iGroup)); result != 0) return result;
    }
    return 0;
  }
  // From VUPSORT: under MCMC a record's observed values are packed first (in variable order), so
  // they go back to their variables before they are summed as the sorted pass summed them.
  const int64_t nMean = group_mean_count(rs);
  const bool bPacked = rs.methods.useMcmc != 0;
  const int32_t nVar = rs.vars.nVar;
  const auto nAll = static_cast<size_t>(std::max(rs.vars.nVarAll, 1));
  std::vector<double> aWeighted(nAll), aFreq(nAll), aMean(nAll), aUnpacked(nAll);
  std::vector<int32_t> aPositionOf(nAll), aVariableAt(nAll);
  int32_t iGroup = 0;
  int64_t iInGroup = 0;
  const auto take = [&]() {
    take_means(aMean, nMean, aWeighted, aFreq);
    return visit(iGroup, std::span<const double>(aMean.data(), static_cast<size_t>(nMean)));
  };
  int result = for_each_sorted_record(rs, [&](const MissPatternGroup& group, const char* pRecord) {
    if (iInGroup == 0 && bPacked) groups.positions(iGroup, nVar, aPositionOf, aVariableAt);
    const record::RecordLayout& layout = rs.rec.layout;
    const double* aValue = layout.values(pRecord);
    if (bPacked) {
      for (int32_t j = 0; j < nVar; ++j) {
        const int32_t pos = aPositionOf[static_cast<size_t>(j)];
        aUnpacked[static_cast<size_t>(j)] = pos < group.nObserved ? aValue[pos] : kMissing;
      }
      aValue = aUnpacked.data();
    }
    add_to_means(aValue, layout.freq(pRecord), nMean, aWeighted, aFreq);
    if (++iInGroup < group.nRecords) return 0;
    const int resultOfGroup = take();
    iInGroup = 0;
    ++iGroup;
    return resultOfGroup;
  });
  // A group of no records (none is made so) still gets its row.
  for (; result == 0 && iGroup < groups.size(); ++iGroup) result = take();
  return result;
}

}  // namespace normal
