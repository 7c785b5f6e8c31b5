// The reading pass of one BY group (`vupin`): pass 1 streams the DATA= observations into VUPDATA
// (centred values) and VUPMISS (skip flags) while summing the complete-case, available-case and
// pairwise statistics; between the passes the summary and the standardisation are made; pass 2
// streams VUPDATA into VUPDAT1 (standardised) and VUPMIS1. Only per-variable sums stay in memory.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "host/data.h"
#include "host/message_names.h"
#include "host/services.h"
#include "host/utility.h"
#include "host/values.h"
#include "normal/data_input.h"
#include "normal/member_blocks.h"
#include "numeric/block_team.h"
#include "numeric/packed.h"
#include "numeric/utilities.h"
#include "record/bridge.h"
#include "record/host_bridge.h"
#include "record/run_support.h"

namespace normal {

// Work areas of the reading pass: per continuous variable or packed over the continuous
// variables, from the run pool at the first BY group and reused by the later ones.
struct ReadingWork {
  // Pairwise sums over pairs (l, m), m <= l, of continuous variables (packed): off the
  // diagonal the one-sided sums, on it the sums over the observations where l is observed.
  std::span<double> aW;            // weight over (l obs, m miss); diagonal: l observed
  std::span<double> aSl;           // sum w x_l over (l obs, m miss); diagonal: over l observed
  std::span<double> aQl;           // sum w x_l^2 over (l obs, m miss)
  std::span<double> aSm;           // sum w x_m over (m obs, l miss)
  std::span<double> aQm;           // sum w x_m^2 over (m obs, l miss)
  std::span<double> aC;            // sum w x_l x_m over both observed; diagonal: sum w x_l^2
  std::span<double> aCorr;         // pairwise correlations of all continuous variables
  std::span<double> aSum, aSumSq;  // available-case weighted sums per continuous variable
  std::span<double> aCentredMean;  // available-case mean minus centre
  std::span<double> aTemp;         // nVarAll doubles for re-indexing
  std::span<int32_t> aKeptCont;    // continuous index of each kept continuous variable
  std::span<uint8_t> aMissing;     // per position: missing in the current observation
  // The incomplete observations whose terms are not yet in the pairwise sums, in record order:
  // per observation its row of aBatchOne (1 where observed, else 0) and of aBatchX (the centred
  // value where observed, else +0), nCont each, and its weight.
  std::span<double> aBatchOne, aBatchX, aBatchWeight;
  int64_t nBatch;     // observations held
  int64_t nBatchMax;  // the most held, after which their terms are added
  // The blocks of rows l of the pairwise sums that the batch's terms are added in, each block's
  // rows the ones after the block before, up to aRowBlockEnd[b] (fixed by the variables' count).
  std::span<int32_t> aRowBlockEnd;
  int64_t nAllMissing;  // observations of the group left out with every variable missing
  // Observations left out in pass 2: every variable kept for the group is missing (what they
  // hold is of variables left out of the analysis).
  int64_t nOnlyLeftOut;
  int64_t nFreqSkipped;  // observations left out for a FREQ value missing or below 1
};

namespace {

using host::MsgArg;
using record::RunState;
constexpr double kMissing = numeric::kHostMissing;
constexpr double kTiny = 1.4916681469999999e-151;
constexpr double kEps12 = 1.110223024625157e-12;
constexpr double kEps13 = 1.110223024625157e-13;

// The "DF" divisor of a count with one parameter; 0 when it vanishes.
double df_divisor(const RunState& rs, double n) {
  const double d = record::zvardiv(rs.opt.divisorKey, n, 1, n);
  return d <= kTiny ? 0 : d;
}

void warn(RunState& rs, int number, std::initializer_list<MsgArg> args) {
  record::log_message(msg::impute::kSet, number, args);
  record::raise_return_code(rs, host::ReturnCode::kWarning);
}

bool all_blank(const char* p, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    if (p[i] != ' ') return false;
  }
  return true;
}

// The batch of incomplete observations whose pairwise terms are added together takes about this
// many values of each kind (aBatchOne, aBatchX); the terms of a batch go to the step's worker
// team, a block of rows of the sums each, from this many terms (observations times pairs) on;
// a block holds rows of about this many pairs, at least (or a sixteenth of them all).
constexpr int64_t kBatchValues = int64_t{1} << 18;
constexpr int64_t kTeamPairTerms = int64_t{1} << 17;
constexpr int64_t kBlockPairs = 32;
// The observations a batch holds when its terms are added on the calling thread alone.
constexpr int64_t kBatchOneBlock = 16;

// The ends of the blocks of rows of the pairwise sums (rows 0 to nCont - 1, row l holding l + 1
// pairs): each block the rows that take it to at least max(kBlockPairs, pairs / 16) pairs.
std::span<int32_t> row_blocks(RunState& rs, int32_t nCont) {
  const int64_t nPair = int64_t{nCont} * (nCont + 1) / 2;
  const int64_t nPerBlock = std::max(kBlockPairs, (nPair + 15) / 16);
  std::vector<int32_t> aEnd;
  int64_t nIn = 0;
  for (int32_t l = 0; l < nCont; ++l) {
    nIn += l + 1;
    if (nIn >= nPerBlock || l == nCont - 1) {
      aEnd.push_back(l + 1);
      nIn = 0;
    }
  }
  std::span<int32_t> a = record::setup::run_array<int32_t>(rs, static_cast<int64_t>(aEnd.size()));
  std::copy(aEnd.begin(), aEnd.end(), a.begin());
  return a;
}

ReadingWork& work_of(RunState& rs) {
  using record::setup::run_array;
  const int64_t nCont = rs.vars.nContinuous;
  const int64_t P = nCont * (nCont + 1) / 2;
  if (rs.stats.readingWork == nullptr) {
    ReadingWork& w = run_array<ReadingWork>(rs, 1)[0];
    for (std::span<double>* p : {&w.aW, &w.aSl, &w.aQl, &w.aSm, &w.aQm, &w.aC, &w.aCorr}) {
      *p = run_array<double>(rs, P, true, "the pairwise statistics");
    }
    for (std::span<double>* p : {&w.aSum, &w.aSumSq, &w.aCentredMean}) {
      *p = run_array<double>(rs, nCont);
    }
    w.aTemp = run_array<double>(rs, rs.vars.nVarAll);
    w.aKeptCont = run_array<int32_t>(rs, nCont);
    w.aMissing = run_array<uint8_t>(rs, rs.vars.nVarAll);
    w.aRowBlockEnd = row_blocks(rs, static_cast<int32_t>(nCont));
    // With one block of rows the team never takes a batch, and a batch of a few observations
    // adds the same terms in the same order: no storage is taken for a large one.
    w.nBatchMax = w.aRowBlockEnd.size() < 2
                      ? kBatchOneBlock
                      : std::clamp<int64_t>(kBatchValues / std::max<int64_t>(nCont, 1), 16, 16384);
    w.aBatchOne = run_array<double>(rs, w.nBatchMax * nCont, false, "the pairwise statistics");
    w.aBatchX = run_array<double>(rs, w.nBatchMax * nCont, false, "the pairwise statistics");
    w.aBatchWeight = run_array<double>(rs, w.nBatchMax, false);
    rs.stats.readingWork = &w;
  }
  ReadingWork& w = *rs.stats.readingWork;
  w.nBatch = 0;
  for (std::span<double> a : {w.aW, w.aSl, w.aQl, w.aSm, w.aQm, w.aC, w.aSum, w.aSumSq}) {
    std::fill(a.begin(), a.end(), 0.0);
  }
  return w;
}

// Whether analysis position p is missing in the current observation (DATA= read targets).
bool input_missing(const RunState& rs, int32_t p) {
  const record::RunVariables& vars = rs.vars;
  const record::RunRecords& rec = rs.rec;
  if (vars.contIndex[p] >= 0) return host::is_missing(rec.valueBuffer[vars.contIndex[p]]);
  if (vars.charClassIndex[p] >= 0) {
    const int32_t c = vars.charClassIndex[p];
    return all_blank(rec.charClassIn.data() + rec.charClassOffsets[c], rec.charClassLengths[c]);
  }
  if (vars.numClassIndex[p] >= 0) {
    return host::is_missing(rec.valueBuffer[vars.nContinuous + vars.numClassIndex[p]]);
  }
  return false;
}

// Centres value x of continuous variable k: the first observed value is the centre.
double centre_value(RunState& rs, int32_t k, double x) {
  record::RunStatistics& st = rs.stats;
  if (!st.centreSet[k]) {
    st.centreSet[k] = 1;
    st.centre[k] = x;
    return 0;
  }
  return x - st.centre[k];
}

// Missing counts of one observation over the analysis positions.
struct MissingCounts {
  int32_t nMissing = 0;       // positions missing
  int32_t nContMissing = 0;   // continuous positions missing
  int32_t nClassMissing = 0;  // classification positions missing
};

// The frequency of the current observation from the FREQ variable (1 without one). Sets bSkip
// when it is missing or below 1 (freq stays 1). Returns 0, or 1 after message 313 when it is
// above the largest count.
int read_freq(RunState& rs, double& freq, bool& bSkip) {
  freq = 1;
  if (!rs.vars.freqGiven) return 0;
  const double f = rs.rec.freqValue;
  if (host::is_missing(f) || f < 1) {
    bSkip = true;
  } else if (f > 2147483647.0) {
    return record::abandon_group(rs, msg::impute::kFreqValueLargerThan);
  } else {
    freq = std::floor(f);
  }
  return 0;
}

// Marks the missing positions of the current observation in w.aMissing, sets its pattern words
// aWord (cleared first) and returns the counts.
MissingCounts mark_missing(RunState& rs, ReadingWork& w, double* aWord) {
  const record::RunVariables& vars = rs.vars;
  const record::RunRecords& rec = rs.rec;
  std::fill(aWord, aWord + rec.nPatternWords, 0.0);
  MissingCounts counts;
  for (int32_t p = 0; p < vars.nVarAll; ++p) {
    const bool bMiss = vars.mnarLeadIndex[p] < 0 && input_missing(rs, p);
    w.aMissing[p] = bMiss;
    if (!bMiss) continue;
    aWord[p / 51] += rec.patternBitValues[p % 51];
    ++counts.nMissing;
    if (vars.contIndex[p] >= 0) {
      ++counts.nContMissing;
    } else {
      ++counts.nClassMissing;
    }
  }
  return counts;
}

// Row l of the pairwise sums where variable l is observed (aC, aW, aSl, aQl point at the row).
struct ObservedRow {
  double* aC;
  double* aW;
  double* aSl;
  double* aQl;
};

// Adds the terms of the pairs (l, m), m < l, of an observation where l is observed: the sums are
// distinct arrays, so that the compiler may take several m at once (each sum still adds its terms
// in record order).
void add_observed_row(const ObservedRow& row, const double* __restrict aOne,
                      const double* __restrict aX, int32_t l, double weight, double wxl,
                      double wxlxl) {
  double* __restrict aC = row.aC;
  double* __restrict aW = row.aW;
  double* __restrict aSl = row.aSl;
  double* __restrict aQl = row.aQl;
  for (int32_t m = 0; m < l; ++m) {
    const double miss = 1.0 - aOne[m];
    aC[m] += wxl * aX[m];
    aW[m] += weight * miss;
    aSl[m] += wxl * miss;
    aQl[m] += wxlxl * miss;
  }
}

// The same where l is missing: the sums over (m observed, l missing).
void add_missing_row(double* __restrict aSm, double* __restrict aQm, const double* __restrict aX,
                     int32_t l, double weight) {
  for (int32_t m = 0; m < l; ++m) {
    const double wxm = weight * aX[m];
    aSm[m] += wxm;
    aQm[m] += wxm * aX[m];
  }
}

// Adds the terms of the batch's observations to rows [l0, l1) of the pairwise sums, in record
// order. The pairs of a variable with the ones before it are summed without a branch per pair:
// each sum takes its term where the pair is of its kind and an exact zero elsewhere (the sums
// start at +0 and never become -0, so adding a zero leaves them as they are). Each sum takes its
// terms in record order whatever the rows' blocks, so the sums are the bits of one observation
// at a time.
void add_batch_rows(ReadingWork& w, int32_t nCont, int32_t l0, int32_t l1) {
  // The rows' sums are worked on in a copy of the block's own, so that no cache line of them is
  // written by two blocks at once: one line per observation going from processor to processor
  // made the blocks slower than one thread.
  const int64_t i0 = numeric::zisub(l0, 0);
  const int64_t n = numeric::zisub(l1, 0) - i0;
  std::vector<double> aSums(static_cast<size_t>(6 * n));
  std::span<double> aFrom[] = {w.aC, w.aW, w.aSl, w.aQl, w.aSm, w.aQm};
  for (size_t k = 0; k < 6; ++k) {
    std::copy_n(aFrom[k].begin() + i0, n, aSums.begin() + static_cast<std::ptrdiff_t>(k) * n);
  }
  double* aC = aSums.data();
  double* aW = aC + n;
  double* aSl = aW + n;
  double* aQl = aSl + n;
  double* aSm = aQl + n;
  double* aQm = aSm + n;
  for (int64_t r = 0; r < w.nBatch; ++r) {
    const double* aOne = w.aBatchOne.data() + r * nCont;
    const double* aX = w.aBatchX.data() + r * nCont;
    const double weight = w.aBatchWeight[static_cast<size_t>(r)];
    for (int32_t l = l0; l < l1; ++l) {
      const int64_t iRow = numeric::zisub(l, 0) - i0;
      if (aOne[l] != 0) {
        const double xl = aX[l];
        const double wxl = weight * xl;
        const double wxlxl = wxl * xl;
        add_observed_row({aC + iRow, aW + iRow, aSl + iRow, aQl + iRow}, aOne, aX, l, weight, wxl,
                         wxlxl);
        const int64_t i = iRow + l;
        aW[i] += weight;
        aSl[i] += wxl;
        aC[i] += wxlxl;
      } else {
        add_missing_row(aSm + iRow, aQm + iRow, aX, l, weight);
      }
    }
  }
  for (size_t k = 0; k < 6; ++k) {
    const auto iFrom = static_cast<std::ptrdiff_t>(k) * n;
    std::copy(aSums.begin() + iFrom, aSums.begin() + iFrom + n, aFrom[k].begin() + i0);
  }
}

// Adds the terms of the batch's observations to the pairwise sums and empties it: a large batch
// on the step's worker team, a block of rows each (every sum is in one block alone).
void add_batch(ReadingWork& w, int32_t nCont) {
  if (w.nBatch == 0) return;
  const int64_t nPair = int64_t{nCont} * (nCont + 1) / 2;
  if (w.nBatch * nPair < kTeamPairTerms || w.aRowBlockEnd.size() < 2) {
    add_batch_rows(w, nCont, 0, nCont);
  } else {
    numeric::for_each_block(static_cast<int64_t>(w.aRowBlockEnd.size()), [&](int64_t iBlock) {
      const auto i = static_cast<size_t>(iBlock);
      add_batch_rows(w, nCont, i == 0 ? 0 : w.aRowBlockEnd[i - 1], w.aRowBlockEnd[i]);
    });
  }
  w.nBatch = 0;
}

// Takes one incomplete observation into the batch whose terms go to the pairwise sums over the
// pairs of continuous variables (aValue centred; w.aMissing marks its missing positions).
void add_pairwise_sums(const RunState& rs, ReadingWork& w, const double* aValue, double weight) {
  const record::RunVariables& vars = rs.vars;
  const int32_t nCont = vars.nContinuous;
  double* aOne = w.aBatchOne.data() + w.nBatch * nCont;  // 1 where observed, else 0
  double* aX = w.aBatchX.data() + w.nBatch * nCont;      // the value where observed, else 0
  // Without a branch per variable: the value's bits kept where it is observed, else cleared (+0).
  for (int32_t k = 0; k < nCont; ++k) {
    const uint64_t observed = 1U - w.aMissing[vars.contVar[k]];
    aOne[k] = static_cast<double>(observed);
    aX[k] = std::bit_cast<double>(std::bit_cast<uint64_t>(aValue[k]) & (0 - observed));
  }
  w.aBatchWeight[static_cast<size_t>(w.nBatch)] = weight;
  if (++w.nBatch == w.nBatchMax) add_batch(w, nCont);
}

// Adds one incomplete observation to the available-case counts, ranges and sums and to the
// pairwise sums; centres its observed continuous values in aValue.
void add_incomplete(RunState& rs, ReadingWork& w, const MissingCounts& counts, double* aValue,
                    double freq, double weight) {
  const record::RunVariables& vars = rs.vars;
  record::RunStatistics& st = rs.stats;
  const int32_t nCont = vars.nContinuous;
  st.anyIncomplete = 1;
  st.usedFreq += freq;
  st.usedWeight += weight;
  if (counts.nClassMissing < vars.nClass) {
    for (int32_t c = 0; c < vars.nClass; ++c) {
      if (w.aMissing[vars.classVar[c]]) continue;
      st.acFreq[nCont + c] += freq;
      st.acWeight[nCont + c] += weight;
    }
  }
  if (counts.nContMissing == nCont) return;
  for (int32_t k = 0; k < nCont; ++k) {
    if (w.aMissing[vars.contVar[k]]) continue;
    const double x = centre_value(rs, k, aValue[k]);
    aValue[k] = x;
    st.acMin[k] = std::min(st.acMin[k], x);
    st.acMax[k] = std::max(st.acMax[k], x);
    st.acFreq[k] += freq;
    st.acWeight[k] += weight;
    w.aSum[k] += weight * x;
    w.aSumSq[k] += weight * x * x;
  }
  add_pairwise_sums(rs, w, aValue, weight);
}

// Adds one complete observation to the complete-case counts, ranges, sums and SSCP; centres its
// continuous values in aValue.
void add_complete(RunState& rs, double* aValue, double freq, double weight) {
  record::RunStatistics& st = rs.stats;
  const int32_t nCont = rs.vars.nContinuous;
  st.completeFreq += freq;
  st.completeWeight += weight;
  for (int32_t k = 0; k < nCont; ++k) {
    const double x = centre_value(rs, k, aValue[k]);
    aValue[k] = x;
    st.ccMin[k] = std::min(st.ccMin[k], x);
    st.ccMax[k] = std::max(st.ccMax[k], x);
    st.ccSum[k] += weight * x;
  }
  numeric::zscp(aValue, nCont, st.ccSscp.data(), weight);
}

// Sums the current observation into the statistics of its kind (every variable missing,
// incomplete or complete) and sets its pattern words aWord. Returns true when it is left out
// because every variable is missing.
bool tally_observation(RunState& rs, ReadingWork& w, double* aWord, double* aValue, double freq,
                       double weight) {
  record::RunStatistics& st = rs.stats;
  const MissingCounts counts = mark_missing(rs, w, aWord);
  if (counts.nMissing == rs.vars.nVar) {
    ++w.nAllMissing;
    st.allMissingFreq += freq;
    st.excludedFreq += freq;
    st.allMissingWeight += weight;
    return true;
  }
  if (counts.nMissing > 0) {
    add_incomplete(rs, w, counts, aValue, freq, weight);
  } else {
    add_complete(rs, aValue, freq, weight);
  }
  return false;
}

// The donor values of the current observation as read (rs.rec.valueBuffer before any
// transformation) into the record buffer: per donor slot, its position's value read.
void keep_donor_values(RunState& rs) {
  const record::RunRecords& rec = rs.rec;
  if (rec.layout.nDonor == 0) return;
  double* aDonor = rec.layout.donor_values(rs.rec.recordBuffer.data());
  for (int32_t k = 0; k < rs.vars.nContinuous; ++k) {
    const int32_t iSlot = rec.donorSlot[k];
    if (iSlot >= 0) aDonor[iSlot] = rec.valueBuffer[k];
  }
}

// Fills the record buffer (its pattern words and donor values already set) from the current
// observation and writes it to VUPDATA. Returns 0, or 1 after the host's message when the write
// fails.
int write_data_record(RunState& rs, MemberWriter& data, const double* aValue,
                      double observationNumber, double freq, double weight) {
  const record::RunRecords& rec = rs.rec;
  const record::RecordLayout& layout = rec.layout;
  const int32_t nCont = rs.vars.nContinuous;
  char* pRec = rs.rec.recordBuffer.data();
  record::RecordLayout::head(pRec)->observationNumber = observationNumber;
  layout.freq(pRec) = freq;
  layout.weight(pRec) = weight;
  double* aRecValue = layout.values(pRec);
  std::copy(aValue, aValue + nCont, aRecValue);
  std::fill(aRecValue + nCont, aRecValue + layout.nValue, kMissing);
  std::copy(aValue + nCont, aValue + nCont + rs.vars.nNumClass, layout.num_class(pRec));
  if (!rec.classFmtIn.empty()) {
    std::memcpy(layout.class_formatted(pRec), rec.classFmtIn.data(), rec.classFmtIn.size());
  }
  if (!rec.charClassIn.empty()) {
    std::memcpy(layout.char_class(pRec), rec.charClassIn.data(), rec.charClassIn.size());
  }
  if (!data.add(pRec, static_cast<size_t>(rec.recordLength))) return record::abandon_group(rs);
  return 0;
}

// The observations of the BY group as pass 1 takes them, each in the storage that the read
// descriptor of DATA= is bound to (valueBuffer, charClassIn, classFmtIn, freqValue), as after
// xybyget and xyvget: read a block at a time (xyvgetn) into row images and copied from there one
// by one, so that a row costs one copy rather than two host calls; one by one (xybyget, xyvget)
// where the host gives no blocks.
class GroupObservations {
 public:
  explicit GroupObservations(RunState& rs) : rs_(rs) {
    request_.dataSet = rs.sets.dataSet;
    request_.code = host::kRequestNext;
    const auto* pDescriptor = reinterpret_cast<const host::AccessDescriptor*>(rs.sets.dataGet);
    if (pDescriptor->ownRoutine != nullptr) return;
    record::RunRecords& rec = rs.rec;
    const std::span<char> aStorage[] = {
        {reinterpret_cast<char*>(rec.valueBuffer.data()), rec.valueBuffer.size_bytes()},
        rec.charClassIn,
        rec.classFmtIn,
        {reinterpret_cast<char*>(&rec.freqValue), rs.vars.freqGiven ? sizeof(double) : 0}};
    int64_t nRowBytes = 0;
    for (const std::span<char> a : aStorage) nRowBytes += static_cast<int64_t>(a.size());
    if (nRowBytes == 0) return;
    nRows_ = std::clamp<int64_t>(kImageBytes / nRowBytes, 1, kMostRows);
    aImage_.resize(static_cast<size_t>(nRowBytes * nRows_));
    int64_t iAt = 0;
    for (const std::span<char> a : aStorage) {
      if (a.empty()) continue;
      aBound_[nBound_++] = {a.data(), static_cast<int64_t>(a.size()), aImage_.data() + iAt,
                            nRowBytes};
      iAt += static_cast<int64_t>(a.size());
    }
    int64_t nRead = 0;
    bBlocks_ = host::xyvgetn(rs.sets.dataGet, 0, aBound_, nBound_, &nRead) == 0;
  }
  // 1 when the next observation is in the bound storage, 0 at the end of the group, -1 when a
  // read failed (after the observations read before it).
  int next() {
    if (!bBlocks_) {
      const int got = host::xybyget(&request_);
      if (got <= 0) return got < 0 ? -1 : 0;
      host::xyvget(rs_.sets.dataGet, nullptr);
      return 1;
    }
    if (iRow_ == nHeld_) {
      if (bFailed_) return -1;
      if (bEnded_) return 0;
      iRow_ = 0;
      bFailed_ = host::xyvgetn(rs_.sets.dataGet, nRows_, aBound_, nBound_, &nHeld_) != 0;
      bEnded_ = nHeld_ < nRows_;
      if (nHeld_ == 0) return bFailed_ ? -1 : 0;
    }
    for (int b = 0; b < nBound_; ++b) {
      const host::BoundBlock& block = aBound_[b];
      std::memcpy(const_cast<void*>(block.pBound),
                  static_cast<const char*>(block.pRows) + iRow_ * block.stride,
                  static_cast<size_t>(block.nBytes));
    }
    ++iRow_;
    return 1;
  }

 private:
  // A block's row images take about this many bytes, at most kMostRows rows.
  static constexpr int64_t kImageBytes = int64_t{64} << 10;
  static constexpr int64_t kMostRows = 1024;
  RunState& rs_;
  host::DataRequest request_{};
  std::vector<char> aImage_;  // nRows_ row images, each the bound storages one after another
  host::BoundBlock aBound_[4]{};
  int nBound_ = 0;
  bool bBlocks_ = false;
  bool bEnded_ = false;   // the last block read was short: the group has no more rows
  bool bFailed_ = false;  // the last block read failed
  int64_t nRows_ = 0;     // rows a block holds
  int64_t nHeld_ = 0;     // rows of the last block read
  int64_t iRow_ = 0;      // the next of them
};

// Pass 1 over the observations of the BY group: each observation read is transformed, tallied
// and, unless skipped, written to VUPDATA; its skip flag goes to VUPMISS. Returns 0, or 1 after
// a message.
int first_pass(RunState& rs, ReadingWork& w) {
  record::RunRecords& rec = rs.rec;
  record::RunStatistics& st = rs.stats;
  const int32_t nCont = rs.vars.nContinuous;
  double* aWord = record::RecordLayout::pattern_words(rec.recordBuffer.data());

  host::xcpoint(rs.files.fileData, host::kUtilityRewind);
  host::xcpoint(rs.files.fileMiss, host::kUtilityRewind);
  MemberWriter data(rs.files.fileData);
  MemberWriter miss(rs.files.fileMiss);
  GroupObservations observations(rs);
  double observationNumber = 0;
  int64_t nRead = 0;
  for (;;) {
    const int got = observations.next();
    if (got < 0) return record::abandon_group(rs);
    if (got == 0) break;
    ++nRead;
    double* aValue = rec.valueBuffer.data();
    keep_donor_values(rs);
    if (rs.opt.transformCount && vuptran(rs, nCont, aValue) != 0)
      return record::abandon_group(rs, msg::impute::kValueCannotTransformedLies);

    bool bSkip = false;
    double freq = 1;
    if (int result = read_freq(rs, freq, bSkip); result != 0) return result;
    if (bSkip) ++w.nFreqSkipped;
    const double weight = freq;
    if (!bSkip) bSkip = tally_observation(rs, w, aWord, aValue, freq, weight);
    if (!bSkip) {
      if (int result = write_data_record(rs, data, aValue, observationNumber, freq, weight);
          result != 0) {
        return result;
      }
      observationNumber += 1;
    }
    const int32_t skip = bSkip ? 1 : 0;
    if (!miss.add(&skip, 4)) return record::abandon_group(rs);
  }
  add_batch(w, nCont);
  if (!data.flush() || !miss.flush()) return record::abandon_group(rs);
  st.keptCount = static_cast<int64_t>(observationNumber);
  st.obsRead = nRead;
  return 0;
}

// Complete-case statistics (on the centred values, then the centre added back).
void complete_case_statistics(RunState& rs) {
  record::RunStatistics& st = rs.stats;
  const int32_t nCont = rs.vars.nContinuous;
  st.ccDivisor = df_divisor(rs, st.completeFreq);
  for (std::span<double> a : {st.ccMean, st.ccStd, st.ccMeanStd, st.ccCov, st.ccCorr}) {
    std::fill(a.begin(), a.end(), kMissing);
  }
  if (st.completeWeight <= 0) {
    std::fill(st.ccMin.begin(), st.ccMin.begin() + nCont, kMissing);
    std::fill(st.ccMax.begin(), st.ccMax.begin() + nCont, kMissing);
    return;
  }
  for (int32_t k = 0; k < nCont; ++k) st.ccMean[k] = st.ccSum[k] / st.completeWeight;
  if (st.ccDivisor > 0) {
    for (int32_t i = 0; i < nCont; ++i) {
      for (int32_t j = 0; j <= i; ++j) {
        const int64_t ij = numeric::zisub(i, j);
        st.ccCov[ij] =
            (st.ccSscp[ij] - st.ccMean[j] * st.ccMean[i] * st.completeWeight) / st.ccDivisor;
      }
      double& diag = st.ccCov[numeric::zisub(i, i)];
      if (diag <= kEps12 * std::fabs(st.ccMean[i] * st.completeWeight)) diag = 0;
      st.ccStd[i] = std::sqrt(diag);
    }
    for (int32_t i = 0; i < nCont; ++i) {
      for (int32_t j = 0; j < i; ++j) {
        if (st.ccStd[i] > 0 && st.ccStd[j] > 0) {
          st.ccCorr[numeric::zisub(i, j)] =
              st.ccCov[numeric::zisub(i, j)] / (st.ccStd[i] * st.ccStd[j]);
        }
      }
      if (st.ccStd[i] > 0) st.ccCorr[numeric::zisub(i, i)] = 1;
    }
  }
  for (int32_t k = 0; k < nCont; ++k) {
    st.ccMean[k] += st.centre[k];
    st.ccMin[k] += st.centre[k];
    st.ccMax[k] += st.centre[k];
    st.ccMeanStd[k] = st.ccMean[k];
  }
}

// Pairwise correlations of every pair of continuous variables from the both-observed sums.
void pairwise_correlations(RunState& rs, ReadingWork& w) {
  const record::RunStatistics& st = rs.stats;
  const int32_t nCont = rs.vars.nContinuous;
  for (int32_t l = 0; l < nCont; ++l) {
    const int64_t ll = numeric::zisub(l, l);
    w.aW[ll] += st.completeWeight;
    w.aSl[ll] += st.ccSum[l];
    for (int32_t m = 0; m <= l; ++m) w.aC[numeric::zisub(l, m)] += st.ccSscp[numeric::zisub(l, m)];
  }
  for (int32_t l = 0; l < nCont; ++l) {
    const int64_t ll = numeric::zisub(l, l);
    for (int32_t m = 0; m <= l; ++m) {
      const int64_t lm = numeric::zisub(l, m);
      const int64_t mm = numeric::zisub(m, m);
      double W, Sl, Ql, Sm, Qm;
      if (m == l) {
        W = w.aW[ll];
        Sl = Sm = w.aSl[ll];
        Ql = Qm = w.aC[ll];
      } else {
        W = w.aW[ll] - w.aW[lm];
        Sl = w.aSl[ll] - w.aSl[lm];
        Ql = w.aC[ll] - w.aQl[lm];
        Sm = w.aSl[mm] - w.aSm[lm];
        Qm = w.aC[mm] - w.aQm[lm];
      }
      double corr = kMissing;
      if (W > kTiny) {
        const double cross = Sl * Sm / W;
        double P = w.aC[lm] - cross;
        if (std::fabs(cross) * kEps12 >= std::fabs(P)) P = 0;
        if (m == l && P < 0) P = 0;
        const double subL = Sl * Sl / W, subM = Sm * Sm / W;
        Ql -= subL;
        Qm -= subM;
        if (Ql <= kEps12 * subL) Ql = 0;
        if (Qm <= kEps12 * subM) Qm = 0;
        if (m == l) {
          corr = 1;
        } else if (Ql > kTiny && Qm > kTiny) {
          corr = P / std::sqrt(Ql * Qm);
          if (std::fabs(corr) <= kTiny) corr = 0;
        }
      }
      w.aCorr[lm] = corr;
    }
  }
}

// The group's totals: the complete cases join the used counts. Returns 0, 1 after an error
// (no frequency, no observations), -1 when no observation has a missing value (no message: the
// driver writes the group's observations as they were read and says so).
int check_totals(RunState& rs) {
  record::RunStatistics& st = rs.stats;
  st.usedFreq += st.completeFreq;
  st.usedWeight += st.completeWeight;
  const double totalFreq = st.usedFreq + st.allMissingFreq;
  if (rs.vars.freqGiven && totalFreq <= 0.1)
    return record::abandon_group(rs, msg::impute::kNoObservationHasFreq);
  if (totalFreq <= kEps13)
    return record::abandon_group(rs, msg::impute::kTotalFrequencyObservations);
  if (totalFreq < 2) warn(rs, msg::impute::kTotalFrequencyObservationsBelow, {});
  if (!st.anyIncomplete) return -1;
  return 0;
}

// The complete cases join the available-case counts and sums of every variable.
void add_complete_cases(RunState& rs, ReadingWork& w) {
  const record::RunVariables& vars = rs.vars;
  record::RunStatistics& st = rs.stats;
  const int32_t nCont = vars.nContinuous;
  for (int32_t k = 0; k < nCont; ++k) {
    st.acFreq[k] += st.completeFreq;
    st.acWeight[k] += st.completeWeight;
    w.aSum[k] += st.ccSum[k];
    w.aSumSq[k] += st.ccSscp[numeric::zisub(k, k)];
  }
  for (int32_t c = 0; c < vars.nClass; ++c) {
    st.acFreq[nCont + c] += st.completeFreq;
    st.acWeight[nCont + c] += st.completeWeight;
  }
}

// Each variable's status: -2 when it is never observed (an error for MONOTONE and FCS, else a
// warning), 1 when it has missing values. Returns 0, or 1 after an error.
int variable_status(RunState& rs) {
  const record::RunVariables& vars = rs.vars;
  record::RunStatistics& st = rs.stats;
  const record::RunMethods& methods = rs.methods;
  const int32_t nCont = vars.nContinuous;
  for (int32_t p = 0; p < vars.nVarAll; ++p) {
    const int32_t iAc = vars.contIndex[p] >= 0 ? vars.contIndex[p] : nCont + vars.classIndex[p];
    const double N = st.acFreq[iAc];
    if (N <= 0.1) {
      if (methods.useMonotone)
        return record::abandon_group(rs, msg::impute::kVariableHasNoObservedValueMonotone,
                                     {record::setup::var_name(rs, p)});
      if (methods.useFcs)
        return record::abandon_group(rs, msg::impute::kVariableHasNoObservedValueFcs,
                                     {record::setup::var_name(rs, p)});
      warn(rs, msg::impute::kVariableHasNoObservedValueLeftOut, {record::setup::var_name(rs, p)});
      st.varStatus[p] = -2;
    } else if (N < st.usedFreq) {
      st.varStatus[p] = 1;
    }
  }
  return 0;
}

// A continuous variable whose observed values are constant: MONOTONE drops its method (or
// warns), FCS cannot impute it, and the other methods leave it out (status -1).
// Returns 0, or 1 after an error.
int constant_variable(RunState& rs, int32_t p) {
  record::RunMethods& methods = rs.methods;
  if (methods.useMonotone) {
    if (methods.methodInEffect[p] != 0) {
      methods.methodInEffect[p] = 0;
      warn(rs, msg::impute::kVariableConstantNotImputed, {record::setup::var_name(rs, p)});
    } else {
      warn(rs, msg::impute::kVariableConstant, {record::setup::var_name(rs, p)});
    }
  } else if (methods.useFcs) {
    return record::abandon_group(rs, msg::impute::kVariableConstantFcsMethod,
                                 {record::setup::var_name(rs, p)});
  } else {
    warn(rs, msg::impute::kVariableConstantLeftOut, {record::setup::var_name(rs, p)});
    rs.stats.varStatus[p] = -1;
  }
  return 0;
}

// Available-case mean, sum of squares, standard deviation and range of each continuous variable
// still in (the centre added back; values within rounding of zero against the deviation set to
// zero). Returns 0, or 1 after an error.
int available_case_statistics(RunState& rs, ReadingWork& w) {
  const record::RunVariables& vars = rs.vars;
  record::RunStatistics& st = rs.stats;
  for (int32_t k = 0; k < vars.nContinuous; ++k) {
    const int32_t p = vars.contVar[k];
    if (st.varStatus[p] < 0) continue;
    const double S = w.aSum[k];
    const double W = st.acWeight[k];
    double mean = S / W;
    st.acSs[k] = w.aSumSq[k] - S * S / W;
    if (vars.mnarLeadIndex[p] < 0 && st.acSs[k] <= kEps12 * S * S / W) {
      st.acSs[k] = 0;
      if (constant_variable(rs, p) != 0) return 1;
    }
    const double d = df_divisor(rs, st.acFreq[k]);
    if (d > kTiny) {
      st.acStd[k] = std::sqrt(st.acSs[k] / d);
      if (st.acStd[k] * kEps13 >= std::fabs(mean)) mean = 0;
    } else {
      st.acStd[k] = kMissing;
    }
    st.acMean[k] = mean + st.centre[k];
    st.acMin[k] += st.centre[k];
    st.acMax[k] += st.centre[k];
    if (!host::is_missing(st.acStd[k])) {
      for (double* pValue : {&st.acMean[k], &st.acMin[k], &st.acMax[k]}) {
        if (st.acStd[k] * kEps13 >= std::fabs(*pValue)) *pValue = 0;
      }
    }
    st.acMeanStd[k] = st.acMean[k];
    if (!host::is_missing(st.ccMin[k])) st.acMin[k] = std::min(st.acMin[k], st.ccMin[k]);
    if (!host::is_missing(st.ccMax[k])) st.acMax[k] = std::max(st.acMax[k], st.ccMax[k]);
  }
  return 0;
}

// Standardisation: the location and scale of each continuous variable (a never-observed one's
// summaries missing first), and the standardised means and complete-case covariances.
void standardise_summaries(RunState& rs, ReadingWork& w) {
  const record::RunVariables& vars = rs.vars;
  record::RunStatistics& st = rs.stats;
  const int32_t nCont = vars.nContinuous;
  for (int32_t k = 0; k < nCont; ++k) {
    if (st.varStatus[vars.contVar[k]] >= -1) continue;
    for (std::span<double> a : {st.acStd, st.acMeanStd, st.acMax, st.acMin, st.acSs, st.acMean}) {
      a[k] = kMissing;
    }
  }
  for (int32_t k = 0; k < nCont; ++k) {
    const bool bMean = !host::is_missing(st.acMean[k]);
    st.stdLocation[k] = bMean ? st.acMean[k] : 0;
    w.aCentredMean[k] = bMean ? st.acMean[k] - st.centre[k] : 0;
    st.stdScale[k] = !host::is_missing(st.acStd[k]) && st.acStd[k] > 0 ? st.acStd[k] : 1;
  }
  for (int32_t k = 0; k < nCont; ++k) {
    for (std::span<double> a : {st.acMeanStd, st.ccMeanStd}) {
      if (!host::is_missing(a[k])) a[k] = (a[k] - st.stdLocation[k]) / st.stdScale[k];
    }
    for (int32_t j = 0; j <= k; ++j) {
      double& c = st.ccCov[numeric::zisub(k, j)];
      if (!host::is_missing(c)) c /= st.stdScale[k] * st.stdScale[j];
    }
  }
}

// The kept variables: those with a status of 0 or more (every analysis variable with INEST=,
// whose parameter sets are over all of them), the rest of the list -100. Returns 0, or 1 after
// an error (fewer than two kept, or none with a missing value).
int keep_variables(RunState& rs) {
  record::RunVariables& vars = rs.vars;
  record::RunStatistics& st = rs.stats;
  const int32_t nVarAll = vars.nVarAll;
  int32_t nKept = 0;
  bool bAnyMissing = false;
  for (int32_t p = 0; p < nVarAll; ++p) {
    if (st.varStatus[p] < 0) continue;
    ++nKept;
    if (st.varStatus[p] > 0) bAnyMissing = true;
  }
  if (nVarAll == 0 || nKept < 2)
    return record::abandon_group(rs, msg::impute::kLeastTwoAnalysisVariables);
  if (!bAnyMissing) return record::abandon_group(rs, msg::impute::kNoAnalysisVariableKept);
  const bool bKeepAll = rs.sets.useInest != 0;
  int32_t iKept = 0;
  for (int32_t p = 0; p < nVarAll; ++p) {
    if (bKeepAll || st.varStatus[p] >= 0) st.keptVars[iKept++] = vars.varNumbers[p];
  }
  for (int32_t i = iKept; i < nVarAll; ++i) st.keptVars[i] = -100;
  vars.nVar = bKeepAll ? nVarAll : nKept;
  vars.nExcluded = nVarAll - vars.nVar;
  return 0;
}

// Compression to the kept continuous variables: the pairwise correlations, the rounding and
// bound work lists, the centres and the standardised means move to the kept positions.
void compress_to_kept(RunState& rs, ReadingWork& w) {
  const record::RunVariables& vars = rs.vars;
  record::RunStatistics& st = rs.stats;
  record::RunOptions& opt = rs.opt;
  const int32_t nCont = vars.nContinuous;
  const bool bKeepAll = rs.sets.useInest != 0;
  std::span<int32_t> aKeptCont = w.aKeptCont;
  int32_t nKeptCont = 0;
  for (int32_t k = 0; k < nCont; ++k) {
    if (bKeepAll || st.varStatus[vars.contVar[k]] >= 0) aKeptCont[nKeptCont++] = k;
  }
  std::fill(st.pairwiseCorr.begin(), st.pairwiseCorr.end(), kMissing);
  for (int32_t a = 0; a < nKeptCont; ++a) {
    for (int32_t b = 0; b <= a; ++b) {
      const double c = w.aCorr[numeric::zisub(aKeptCont[a], aKeptCont[b])];
      st.pairwiseCorr[numeric::zisub(a, b)] = c;
      st.corrTable[numeric::zisub(a, b)] = c;
    }
  }
  std::span<double> aTemp = w.aTemp;
  for (std::span<double> a : {opt.roundWork, opt.minWork, opt.maxWork}) {
    for (int32_t k = 0; k < nCont; ++k) aTemp[k] = a[vars.contVar[k]];
    for (int32_t i = 0; i < nKeptCont; ++i) a[i] = aTemp[aKeptCont[i]];
  }
  for (std::span<double> a : {st.centre, st.acMeanStd}) {
    for (int32_t i = 0; i < nKeptCont; ++i) aTemp[i] = a[aKeptCont[i]];
    std::copy(aTemp.begin(), aTemp.begin() + nKeptCont, a.begin());
  }
  for (int32_t i = 0; i < nKeptCont; ++i) st.centreSet[i] = st.centreSet[aKeptCont[i]];
}

// Between the passes: totals, variable status, summaries, standardisation and the kept list.
// Returns 0, 1 after an error, -1 when nothing is left to impute.
int summarise(RunState& rs, ReadingWork& w) {
  const int totals = check_totals(rs);
  if (totals != 0) return totals;
  add_complete_cases(rs, w);
  if (variable_status(rs) != 0) return 1;
  complete_case_statistics(rs);
  if (available_case_statistics(rs, w) != 0) return 1;
  pairwise_correlations(rs, w);
  standardise_summaries(rs, w);
  rs.stats.varDivisor = df_divisor(rs, rs.stats.usedFreq);
  if (keep_variables(rs) != 0) return 1;
  compress_to_kept(rs, w);
  record::RunRecords& rec = rs.rec;
  const int64_t n = rs.methods.useMonotone ? rs.vars.nContinuous : rs.vars.nVar;
  rec.meanBytes = 8 * n;
  rec.packedCount = n * (n + 1) / 2;
  rec.covBytes = 8 * rec.packedCount;
  return 0;
}

// The records of pass 2: read from one member (VUPDATA, VUPMISS) and the kept ones written to the
// next (VUPDAT1, VUPMIS1). Where both members are held in memory the kept records are rewritten
// over the first member's own, in place, and its bytes then become the second's (xcswap), so that
// the second takes no memory of its own; a record read while none was dropped before it is worked
// on where it lies, without a copy.
class PassTwoRecords {
 public:
  PassTwoRecords(host::Handle in, host::Handle out, int64_t nLength, int64_t nRecords)
      : in_(in), out_(out), nLength_(nLength), reader_(in, nLength, nRecords), writer_(out) {
    bInPlace_ = inPlace_.open(in, nLength, nRecords);
  }
  // The next record: where it lies when it would be kept there (then keep() copies nothing), else
  // copied into pBuffer (nLength bytes). Null when it cannot be read.
  char* next(char* pBuffer) {
    bAtPlace_ = false;
    if (bInPlace_) {
      if (iKept_ == iRead_) {
        if (char* p = inPlace_.at(iRead_)) {
          ++iRead_;
          bAtPlace_ = true;
          return p;
        }
      }
      inPlace_.get(iRead_++, pBuffer);
      return pBuffer;
    }
    const char* pData = reader_.next();
    if (pData == nullptr) return nullptr;
    std::memcpy(pBuffer, pData, static_cast<size_t>(nLength_));
    return pBuffer;
  }
  // Keeps the record that the last next() gave (pRec); false when it cannot be written.
  bool keep(const char* pRec) {
    if (bInPlace_) {
      if (!bAtPlace_) inPlace_.put(iKept_, pRec);
      ++iKept_;
      return true;
    }
    return writer_.add(pRec, static_cast<size_t>(nLength_));
  }
  // After the last record: the second member holds the kept ones. false when it cannot be
  // written.
  bool finish() {
    if (!bInPlace_) return writer_.flush();
    // Every record kept: the first member's bytes are the second's as they stand. Else (or when
    // the second member's bytes are in its file) the kept ones, at the first's start, are copied.
    if (iKept_ == iRead_ && host::xcswap(in_, out_) == host::kUtilityOk) return true;
    std::vector<char> aRecord(static_cast<size_t>(nLength_));
    for (int64_t i = 0; i < iKept_; ++i) {
      inPlace_.get(i, aRecord.data());
      if (!writer_.add(aRecord.data(), aRecord.size())) return false;
    }
    return writer_.flush();
  }

 private:
  host::Handle in_;
  host::Handle out_;
  int64_t nLength_;
  MemberReader reader_;
  MemberWriter writer_;
  MemberRecords inPlace_;
  bool bInPlace_ = false;
  bool bAtPlace_ = false;  // the last record given lies where it is kept
  int64_t iRead_ = 0;
  int64_t iKept_ = 0;
};

// What pass 2 makes of kept record pRec, its own work alone: its pattern words over the kept
// variables and, unless every kept variable is missing in it (then true, and it is left as it
// is), its continuous values standardised.
bool standardise_record(const RunState& rs, const ReadingWork& w, char* pRec) {
  const record::RunVariables& vars = rs.vars;
  const record::RunRecords& rec = rs.rec;
  const record::RunStatistics& st = rs.stats;
  const bool bKeepAll = rs.sets.useInest != 0;
  double* aWord = record::RecordLayout::pattern_words(pRec);
  std::fill(aWord, aWord + rec.nPatternWords, 0.0);
  int32_t nMissing = 0;
  for (int32_t p = 0; p < vars.nVarAll; ++p) {
    if (!bKeepAll && st.varStatus[p] < 0) continue;
    if (vars.mnarLeadIndex[p] >= 0 || !record_missing(rs, pRec, p)) continue;
    aWord[p / 51] += rec.patternBitValues[p % 51];
    ++nMissing;
  }
  if (nMissing + vars.nExcluded == vars.nVarAll) return true;
  double* aValue = rec.layout.values(pRec);
  for (int32_t k = 0; k < vars.nContinuous; ++k) {
    if (!host::is_missing(aValue[k])) aValue[k] = (aValue[k] - w.aCentredMean[k]) / st.stdScale[k];
  }
  return false;
}

// Records of VUPDATA a block of pass 2's own work takes on the step's worker team, and the size
// (records times analysis variables) from which a group's records go to it: each record is
// worked on by itself where it lies, so the bytes are those of one thread at any size.
constexpr int64_t kPassTwoBlockRecords = 4096;
constexpr int64_t kPassTwoTeamValues = int64_t{1} << 17;

// Pass 2's own work on every record of VUPDATA where it lies (standardise_record, on the step's
// worker team for a large group), when the member is held in memory: per record 1 when it is
// left out, else 0. Empty when the member's bytes are in its file or the group is small (pass 2
// then works on each record as it reads it).
std::vector<uint8_t> standardise_in_place(const RunState& rs, const ReadingWork& w) {
  const int64_t nRecords = rs.stats.keptCount;
  MemberRecords records;
  if (nRecords * rs.vars.nVarAll < kPassTwoTeamValues ||
      !records.open(rs.files.fileData, rs.rec.recordLength, nRecords)) {
    return {};
  }
  std::vector<uint8_t> aLeftOut(static_cast<size_t>(nRecords));
  const int64_t nBlock = (nRecords + kPassTwoBlockRecords - 1) / kPassTwoBlockRecords;
  numeric::for_each_block(nBlock, [&](int64_t iBlock) {
    std::vector<char> aRecord;
    const int64_t iEnd = std::min(nRecords, (iBlock + 1) * kPassTwoBlockRecords);
    for (int64_t i = iBlock * kPassTwoBlockRecords; i < iEnd; ++i) {
      char* pRec = records.at(i);
      if (pRec != nullptr) {
        aLeftOut[static_cast<size_t>(i)] = standardise_record(rs, w, pRec);
        continue;
      }
      // A record across two pieces of the member.
      aRecord.resize(static_cast<size_t>(rs.rec.recordLength));
      records.get(i, aRecord.data());
      aLeftOut[static_cast<size_t>(i)] = standardise_record(rs, w, aRecord.data());
      records.put(i, aRecord.data());
    }
  });
  return aLeftOut;
}

// Pass 2: the kept records standardised into VUPDAT1, the skip flags into VUPMIS1.
int second_pass(RunState& rs, ReadingWork& w) {
  record::RunRecords& rec = rs.rec;
  record::RunStatistics& st = rs.stats;
  const record::RecordLayout& layout = rec.layout;
  record::UtilityFileSet& files = rs.files;
  char* const pBuffer = rec.recordBuffer.data();

  host::xcpoint(files.fileData, host::kUtilityRewind);
  host::xcpoint(files.fileMiss, host::kUtilityRewind);
  host::xcpoint(files.fileData1, host::kUtilityTruncate);
  host::xcpoint(files.fileMiss1, host::kUtilityTruncate);
  // Each record's own work made first where the records lie, the numbering and the counts of the
  // records left out then made in record order below.
  const std::vector<uint8_t> aLeftOut = standardise_in_place(rs, w);
  int64_t iRecord = 0;  // VUPDATA's records read
  PassTwoRecords flags(files.fileMiss, files.fileMiss1, 4, st.obsRead);
  PassTwoRecords records(files.fileData, files.fileData1, rec.recordLength, st.keptCount);
  const char* pLast = nullptr;  // the last record read
  // The kept records are numbered again from 0, so that a record dropped here leaves no gap: the
  // OUT= writers place each record by its number among the keptCount records.
  double observationNumber = 0;
  st.anyIncomplete = 0;
  for (int64_t iObs = 0; iObs < st.obsRead; ++iObs) {
    char aSkip[4];
    char* pSkip = flags.next(aSkip);
    if (pSkip == nullptr) return record::abandon_group(rs);
    int32_t skip = 1;
    std::memcpy(&skip, pSkip, 4);
    if (skip == 0) {
      char* pRec = records.next(pBuffer);
      if (pRec == nullptr) return record::abandon_group(rs);
      pLast = pRec;
      const bool bLeftOut = aLeftOut.empty() ? standardise_record(rs, w, pRec)
                                             : aLeftOut[static_cast<size_t>(iRecord)] != 0;
      ++iRecord;
      if (bLeftOut) {
        // Every kept variable is missing: the record goes, and so do its counts.
        skip = 1;
        std::memcpy(pSkip, &skip, 4);
        ++w.nOnlyLeftOut;
        --st.keptCount;
        const double freq = layout.freq(pRec);
        st.usedFreq -= freq;
        st.usedWeight -= layout.weight(pRec);
        st.allMissingFreq += freq;
        st.allMissingWeight += layout.weight(pRec);
        st.excludedFreq += freq;
      } else {
        st.anyIncomplete = 1;
        record::RecordLayout::head(pRec)->observationNumber = observationNumber;
        observationNumber += 1;
        if (!records.keep(pRec)) return record::abandon_group(rs);
      }
    }
    if (!flags.keep(pSkip)) return record::abandon_group(rs);
  }
  // The record buffer ends holding the last record read, as the steps after may look at it.
  if (pLast != nullptr && pLast != pBuffer) {
    std::memcpy(pBuffer, pLast, static_cast<size_t>(rec.recordLength));
  }
  if (!records.finish() || !flags.finish()) return record::abandon_group(rs);
  // VUPDATA and VUPMISS have served: emptied, their memory goes to the members written next.
  host::xcpoint(files.fileData, host::kUtilityTruncate);
  host::xcpoint(files.fileMiss, host::kUtilityTruncate);
  st.varDivisor = df_divisor(rs, st.usedFreq);
  if (st.keptCount <= 0) return record::abandon_group(rs, msg::impute::kNoObservationMissingValues);
  return 0;
}

}  // namespace

bool record_missing(const RunState& rs, const char* pRecord, int32_t p) {
  const record::RunVariables& vars = rs.vars;
  const record::RunRecords& rec = rs.rec;
  const record::RecordLayout& layout = rec.layout;
  if (vars.contIndex[p] >= 0) return host::is_missing(layout.values(pRecord)[vars.contIndex[p]]);
  if (vars.charClassIndex[p] >= 0) {
    const int32_t c = vars.charClassIndex[p];
    return all_blank(layout.char_class(pRecord) + rec.charClassOffsets[c], rec.charClassLengths[c]);
  }
  if (vars.numClassIndex[p] >= 0)
    return host::is_missing(layout.num_class(pRecord)[vars.numClassIndex[p]]);
  return false;
}

int vupin(RunState& rs) {
  ReadingWork& w = work_of(rs);
  w.nAllMissing = w.nOnlyLeftOut = w.nFreqSkipped = 0;
  if (int result = first_pass(rs, w); result != 0) return result;
  int result = summarise(rs, w);
  if (result == 0) result = second_pass(rs, w);
  // Observations left out are neither imputed nor counted: they reach OUT= as they were read.
  if (w.nFreqSkipped > 0)
    record::log_message(msg::impute::kSet, msg::impute::kObservationsFreqValueMissing,
                        {MsgArg::integer(w.nFreqSkipped)});
  if (w.nAllMissing > 0)
    record::log_message(msg::impute::kSet, msg::impute::kObservationsEveryAnalysisVariable,
                        {MsgArg::integer(w.nAllMissing)});
  if (w.nOnlyLeftOut > 0)
    record::log_message(msg::impute::kSet, msg::impute::kObservationsObservedOnlyVariables,
                        {MsgArg::integer(w.nOnlyLeftOut)});
  return result;
}

}  // namespace normal
