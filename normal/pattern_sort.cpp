// The pattern sort of one BY group (`vupsort`): the host sort orders VUPDAT1 by the pattern words
// and the observation number into VUPOUT; one pass over the sorted file opens a pattern group at
// each new pattern and writes VUPSORT (and the FCS files). Only the previous key and the current
// group's sums are held. `for_each_sorted_record` walks the groups and their records for EM, the
// imputation steps and the writers.
#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "host/services.h"
#include "host/sort.h"
#include "host/utility.h"
#include "host/values.h"
#include "normal/data_input.h"
#include "numeric/utilities.h"
#include "record/bridge.h"
#include "record/host_bridge.h"
#include "record/observation_record.h"
#include "record/run_support.h"

namespace normal {

namespace {

using frame::RunState;
constexpr double kMissing = numeric::kHostMissing;
// Pattern groups are allocated in batches of at most this many groups and about this many bytes.
constexpr int64_t kGroupBatch = 256;
constexpr int64_t kGroupBatchBytes = int64_t{256} << 10;

// A pattern group from the run's store (reused across BY groups), cleared. *ppNextFree walks the
// store; *pppStoreEnd is the link at its end, where a new group goes.
MissPatternGroup* take_group(RunState& rs, MissPatternGroup** ppNextFree,
                             MissPatternGroup*** pppStoreEnd) {
  MissPatternGroup* p = *ppNextFree;
  if (p != nullptr) {
    *ppNextFree = p->nextStored;
  } else {
    // A batch of groups at a time (a data set may have as many patterns as records): the groups
    // in one block, their three integer lists (4 bytes an entry) in another and their means (8)
    // in a third. The lists are
    // cleared below, so they are not zero-filled.
    using frame::setup::run_array;
    const int64_t n = rs.vars.nVarAll;
    const int64_t nGroupBytes = static_cast<int64_t>(sizeof(MissPatternGroup)) + n * int64_t{20};
    const int64_t nBatch = std::clamp<int64_t>(kGroupBatchBytes / nGroupBytes, 1, kGroupBatch);
    const std::span<MissPatternGroup> aGroup = run_array<MissPatternGroup>(rs, nBatch);
    const std::span<int32_t> aInt = run_array<int32_t>(rs, 3 * n * nBatch, false);
    const std::span<double> aMean = run_array<double>(rs, n * nBatch, false);
    const auto nSize = static_cast<size_t>(n);
    for (size_t i = 0; i < aGroup.size(); ++i) {
      MissPatternGroup& group = aGroup[i];
      const std::span<int32_t> aOwn = aInt.subspan(3 * nSize * i, 3 * nSize);
      group.missingFlags = aOwn.subspan(0, nSize);
      group.positionOf = aOwn.subspan(nSize, nSize);
      group.variableAt = aOwn.subspan(2 * nSize, nSize);
      group.groupMeans = aMean.subspan(nSize * i, nSize);
      **pppStoreEnd = &group;
      *pppStoreEnd = &group.nextStored;
    }
    p = &aGroup[0];
    *ppNextFree = p->nextStored;
  }
  std::fill(p->missingFlags.begin(), p->missingFlags.end(), 0);
  std::fill(p->positionOf.begin(), p->positionOf.end(), 0);
  std::fill(p->variableAt.begin(), p->variableAt.end(), 0);
  std::fill(p->groupMeans.begin(), p->groupMeans.end(), 0.0);
  p->nObserved = p->nMissing = p->imputeEnd = p->nToImpute = 0;
  p->nRecords = 0;
  p->keySum = p->freqSum = 0;
  p->next = nullptr;
  return p;
}

// Sorts VUPDAT1 into VUPOUT by the pattern words, then the observation number.
int sort_records(RunState& rs) {
  frame::UtilityFileSet& files = rs.files;
  frame::RunRecords& rec = rs.rec;
  host::xcpoint(files.fileData1, host::kUtilityRewind);
  host::xcpoint(files.fileOut, host::kUtilityTruncate);
  host::xcpoint(files.fileSort, host::kUtilityTruncate);
  std::vector<host::SortKey> aKey(static_cast<size_t>(rec.nPatternWords) + 1);
  for (int32_t k = 0; k < rec.nPatternWords; ++k) {
    aKey[k] = {frame::kRecordPatternWordsAt + 8 * int64_t{k}, 8, host::kSortKeyDouble,
               host::kSortAscending, 0};
  }
  aKey[rec.nPatternWords] = {0, 8, host::kSortKeyDouble, host::kSortAscending, 0};
  const int status = frame::sort_utility_member(files.fileData1, files.fileOut, rec.recordLength,
                                                rec.recordBuffer.data(), rs.stats.keptCount, aKey);
  if (status != 0) {
    host::xprrlog(0, status);
    return frame::abandon_group(rs);
  }
  return 0;
}

// The flags, counts and positions of a new group from its first record.
void set_group_flags(RunState& rs, MissPatternGroup& group, const char* pRecord, bool bRearranged) {
  const frame::RunVariables& vars = rs.vars;
  const frame::RunStatistics& st = rs.stats;
  const bool bKeepAll = rs.sets.useInest != 0;
  const double* aValue = rs.rec.layout.values(pRecord);
  int32_t iKept = 0, lastObserved = 0;
  group.nObserved = 0;
  for (int32_t p = 0; p < vars.nVarAll; ++p) {
    if (!bKeepAll && st.varStatus[p] < 0) continue;
    const bool bMiss = vars.mnarLeadIndex[p] < 0 && (bRearranged ? host::is_missing(aValue[iKept])
                                                                 : record_missing(rs, pRecord, p));
    if (bMiss) {
      group.missingFlags[iKept] = 1;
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
  int32_t iNextObserved = 0, iNextMissing = group.nObserved;
  for (int32_t j = 0; j < nVar; ++j) {
    const int32_t pos = group.missingFlags[j] ? iNextMissing++ : iNextObserved++;
    group.positionOf[j] = pos;
    group.variableAt[pos] = j;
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

// Writes the sorted record at pRec to VUPSORT (MCMC: its observed values packed first) and, for
// FCS, its flags to VUPFCS and the record with the observed continuous values packed to VUPEFCS.
// 0, or file_failed's result after a failed write.
int write_sorted_record(RunState& rs, char* pRec) {
  frame::RunRecords& rec = rs.rec;
  frame::UtilityFileSet& files = rs.files;
  double* aValue = rec.layout.values(pRec);
  // Only the kept values are packed: the values of variables left out of the analysis stay in
  // their places after them, so that the writers put each back in its own variable.
  if (rs.methods.useMcmc != 0) pack_observed(aValue, rs.vars.nVar);
  if (host::xcwrite(files.fileSort, pRec, static_cast<int>(rec.recordLength)) < 0) {
    return frame::abandon_group(rs);
  }
  if (rs.methods.useFcs == 0) return 0;
  std::fill(rec.fcsFlagRecord.begin(), rec.fcsFlagRecord.end(), 0);
  for (int32_t p = 0; p < rs.vars.nVarAll; ++p) {
    frame::FcsFlagRecord::set_flag(rec.fcsFlagRecord.data(), p, record_missing(rs, pRec, p));
  }
  if (host::xcwrite(files.fileFcs, rec.fcsFlagRecord.data(), static_cast<int>(rec.fcsFlagLength)) <
      0) {
    return frame::abandon_group(rs);
  }
  pack_observed(aValue, rs.vars.nContinuous);
  if (host::xcwrite(files.fileEfcs, pRec, static_cast<int>(rec.recordLength)) < 0) {
    return frame::abandon_group(rs);
  }
  return 0;
}

// After the sorted pass: the monotone span, the leading variables MONOTONE leaves alone (from
// pLast, the last group), the per-variable observed counts of the sequential methods and the
// FCS variables with nothing to impute. 0, or 1 after message 318 when there is no group.
int finish_sort(RunState& rs, const MissPatternGroup* pLast,
                const std::vector<int64_t>& aObserved) {
  frame::RunVariables& vars = rs.vars;
  frame::RunStatistics& st = rs.stats;
  const bool bFcs = rs.methods.useFcs != 0;
  const bool bMonotone = rs.methods.useMonotone != 0;
  if (rs.opt.imputeMonotone && rs.methods.useMcmc != 0) {
    st.monotoneSpan = 0;
    for (const MissPatternGroup* p = st.patternGroups; p != nullptr; p = p->next) {
      st.monotoneSpan = std::max(st.monotoneSpan, p->imputeEnd);
    }
  } else {
    st.monotoneSpan = vars.nVar;
  }
  if (bMonotone && st.keptCount > 0) {
    // The last sorted record has the most variables missing: its observed leading variables are
    // observed everywhere and have nothing to impute.
    st.nLeadNotImputed = 0;
    for (int32_t p = 0; p < vars.nVarAll; ++p) {
      if (vars.mnarLeadIndex[p] < 0 && pLast->missingFlags[p]) break;
      ++st.nLeadNotImputed;
      rs.methods.methodInEffect[p] = 0;
    }
  }
  if (st.nPatternGroups == 0) return frame::abandon_group(rs, 318);
  if (bMonotone || bFcs) {
    frame::RunMethods& methods = rs.methods;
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

int vupsort(RunState& rs) {
  frame::RunVariables& vars = rs.vars;
  frame::RunRecords& rec = rs.rec;
  frame::RunStatistics& st = rs.stats;
  frame::UtilityFileSet& files = rs.files;
  const frame::RecordLayout& layout = rec.layout;
  const bool bMcmc = rs.methods.useMcmc != 0;
  const bool bFcs = rs.methods.useFcs != 0;
  const bool bMonotone = rs.methods.useMonotone != 0;
  const bool bRearrange = bMcmc && vars.nExcluded > 0;

  if (int result = sort_records(rs); result != 0) return result;

  const int32_t npw = rec.nPatternWords;
  std::vector<double> aPrevious(static_cast<size_t>(npw), -1.0);
  std::vector<double> aWeighted(static_cast<size_t>(vars.nVarAll));
  std::vector<double> aFreq(static_cast<size_t>(vars.nVarAll));
  std::vector<double> aRearranged(static_cast<size_t>(vars.nVarAll));
  std::vector<int64_t> aObserved(static_cast<size_t>(vars.nVarAll));
  const int64_t nMean = std::min<int64_t>(bMonotone ? vars.nContinuous : vars.nVar, layout.nValue);
  st.totalFreq = 0;
  st.nPatternGroups = 0;
  st.patternGroups = nullptr;
  MissPatternGroup* pFree = st.patternGroupStore;
  MissPatternGroup** ppStoreEnd = &st.patternGroupStore;
  while (*ppStoreEnd != nullptr) ppStoreEnd = &(*ppStoreEnd)->nextStored;
  MissPatternGroup* pGroup = nullptr;
  MissPatternGroup** ppNext = &st.patternGroups;
  host::xcpoint(files.fileOut, host::kUtilityRewind);
  host::xcpoint(files.fileSort, host::kUtilityTruncate);
  if (bFcs) {
    host::xcpoint(files.fileFcs, host::kUtilityTruncate);
    host::xcpoint(files.fileEfcs, host::kUtilityTruncate);
  }

  auto finish_group = [&] {
    if (pGroup == nullptr) return;
    st.totalFreq += pGroup->freqSum;
    for (int64_t j = 0; j < nMean; ++j) {
      pGroup->groupMeans[j] = aFreq[j] > 0 ? aWeighted[j] / aFreq[j] : kMissing;
      aWeighted[j] = aFreq[j] = 0;
    }
  };

  char* pRec = rec.recordBuffer.data();
  double* aValue = layout.values(pRec);
  const double* aWord = frame::RecordLayout::pattern_words(pRec);
  const bool bKeepAll = rs.sets.useInest != 0;
  for (int64_t iRecord = 0; iRecord < st.keptCount; ++iRecord) {
    if (host::xcread(files.fileOut, pRec, static_cast<int>(rec.recordLength)) != 0) {
      return frame::abandon_group(rs);
    }
    if (bRearrange) rearrange_values(rs, aValue, aRearranged);
    if (!std::equal(aPrevious.begin(), aPrevious.end(), aWord)) {
      std::copy(aWord, aWord + npw, aPrevious.begin());
      finish_group();
      if (bMonotone && !is_monotone(rs, pRec)) return frame::abandon_group(rs, 384);
      pGroup = take_group(rs, &pFree, &ppStoreEnd);
      set_group_flags(rs, *pGroup, pRec, bRearrange);
      for (int32_t k = 0; k < npw; ++k) pGroup->keySum += aWord[k];
      *ppNext = pGroup;
      ppNext = &pGroup->next;
      ++st.nPatternGroups;
      if (st.trackFirstMissing) {
        const int32_t iGroup = st.nPatternGroups;
        vars.groupObserved[iGroup - 1] = pGroup->nObserved;
        const int32_t nBefore = iGroup == 1 ? vars.nVar : vars.groupObserved[iGroup - 2];
        if (pGroup->nObserved <= nBefore - 2) st.nonMonotoneStep = 1;
        for (int32_t pos = pGroup->nObserved; pos < vars.nVar; ++pos) {
          if (vars.firstMissingGroup[pos] == 0) vars.firstMissingGroup[pos] = iGroup;
        }
      }
    }
    const double freq = layout.freq(pRec);
    ++pGroup->nRecords;
    pGroup->freqSum += freq;
    for (int64_t j = 0; j < nMean; ++j) {
      if (host::is_missing(aValue[j])) continue;
      aWeighted[j] += freq * aValue[j];
      aFreq[j] += freq;
    }
    int32_t iKept = 0;
    for (int32_t p = 0; p < vars.nVarAll; ++p) {
      if (!bKeepAll && st.varStatus[p] < 0) continue;
      if (!pGroup->missingFlags[iKept]) ++aObserved[iKept];
      ++iKept;
    }
    if (int result = write_sorted_record(rs, pRec); result != 0) return result;
  }
  finish_group();
  st.totalFreq += st.excludedFreq;
  return finish_sort(rs, pGroup, aObserved);
}

int for_each_sorted_record(RunState& rs,
                           const std::function<int(const MissPatternGroup&, const char*)>& visit) {
  const frame::RunRecords& rec = rs.rec;
  std::vector<char> aRecord(static_cast<size_t>(rec.recordLength));
  if (int status = host::xcpoint(rs.files.fileSort, host::kUtilityRewind); status < 0) {
    return status;
  }
  for (const MissPatternGroup* p = rs.stats.patternGroups; p != nullptr; p = p->next) {
    for (int64_t i = 0; i < p->nRecords; ++i) {
      const int status =
          host::xcread(rs.files.fileSort, aRecord.data(), static_cast<int>(rec.recordLength));
      if (status != 0) return status < 0 ? status : host::kUtilityShortRecord;
      if (int result = visit(*p, aRecord.data()); result != 0) return result;
    }
  }
  return 0;
}

}  // namespace normal
