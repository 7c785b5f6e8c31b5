// The FCS passes of one imputation: the filled-in pass, the cycles over all imputed variables and
// the completed-data statistics. The records move through VUPMON1 and VUPMON2 one model at a
// time (each model reads the file the previous one wrote); VUPFCS flags the values to redraw in
// the cycles. Called by the driver once per imputation and cycle.
#include "sequential/fcs.h"

#include <cmath>
#include <vector>

#include "effects/lev_model.h"
#include "host/services.h"
#include "host/utility.h"
#include "host/values.h"
#include "levelize/levelize.h"
#include "record/host_bridge.h"
#include "sequential/fcs_internal.h"
#include "sequential/held_records.h"
#include "sequential/methods.h"
#include "sequential/models.h"
#include "sequential/record_stream.h"
#include "sequential/sequential.h"

namespace sequential {

namespace {

// A divisor at or below this is taken as 0 (the variance of a single record is then undefined).
constexpr double kTinyDivisor = 1.4916681469999999e-151;

// Whether position p is imputed by the passes of this BY group.
bool imputed_here(const record::RunState& rs, int32_t p) {
  return p >= rs.vars.nMnarLead && rs.methods.methodInEffect[p] != 0 && rs.stats.varStatus[p] > 0;
}

// One pass over the imputed variables in analysis order, rotating VUPMON1 and VUPMON2 from the
// current input (rotation rules 2 and 3). At the end the second output slot and the current
// input name the completed file, the first output slot the free one.
// With the records held in memory the rotation still names the files, but every model rewrites
// the held records in place; the run's record buffer is given back after each model.
int rotate_over_variables(record::RunState& rs, int roundFlag, fcs::ModelCall call) {
  record::UtilityFileSet& files = rs.files;
  host::Handle hOut = files.fileMon1;
  host::Handle hOther = files.fileMon2;
  HeldRecords* pHeld = held_records(rs);
  for (int32_t i = 0; i < rs.vars.nVarAll; ++i) {
    const int32_t p = rs.methods.fcsVarOrder[i];
    rs.fit.currentPosition = p;
    if (!imputed_here(rs, p)) continue;
    rs.methods.nLevels[p] = response_levels(rs, p);
    const int32_t method = rs.methods.methodInEffect[p];
    if (pHeld != nullptr) pHeld->hOut = hOut;
    const int result = call(rs, p, method, roundFlag, files.seqCurrentFile, hOut, files.fileMon3);
    restore_record_buffer(rs);
    if (result != 0) return 1;
    files.seqCurrentFile = hOut;
    hOut = hOther;
    hOther = files.seqCurrentFile;
  }
  files.fileMon1 = hOut;
  files.fileMon2 = files.seqCurrentFile;
  return 0;
}

}  // namespace

void use_preceding_maps(record::RunState& rs) {
  const record::RunVariables& v = rs.vars;
  record::RunMethods& m = rs.methods;
  m.curContCount = v.precContCount;
  m.curClassCount = v.precClassCount;
  m.curCharClassCount = v.precCharClassCount;
  m.curNumClassCount = v.precNumClassCount;
}

void use_full_maps(record::RunState& rs) {
  const record::RunVariables& v = rs.vars;
  record::RunMethods& m = rs.methods;
  m.curContCount = v.fullContCount;
  m.curClassCount = v.fullClassCount;
  m.curCharClassCount = v.fullCharClassCount;
  m.curNumClassCount = v.fullNumClassCount;
}

void use_filled_in_sets(record::RunState& rs) {
  rs.methods.levInputCurrent = rs.methods.levInputFill;
  rs.methods.levModelCurrent = rs.methods.levModelFill;
}

void use_full_sets(record::RunState& rs) {
  rs.methods.levInputCurrent = rs.methods.levInputFull;
  rs.methods.levModelCurrent = rs.methods.levModelFull;
}

namespace fcs {

int call_model(record::RunState& rs, int32_t p, int32_t method, int roundFlag, host::Handle in,
               host::Handle out, host::Handle scratch) {
  // The FCS statement names no MONOTONE-only model; should one come, nothing is imputed.
  const ImputationModel* pModel = find_model(method);
  if (pModel == nullptr || pModel->bMonotoneOnly) return 0;
  // The output file of the rotation still holds an earlier pass's records: the model writes into
  // it empty.
  // (A worker's passes over held records write no file: their handles are 0.)
  if (out != 0) host::xcpoint(out, host::kUtilityTruncate);
  return pModel->impute(rs, p, roundFlag, in, out, scratch);
}

int filled_in_pass(record::RunState& rs, int roundFlag, ModelCall call) {
  use_preceding_maps(rs);
  rs.files.seqCurrentFile = rs.files.fileSort;
  rs.methods.fcsIteration = 0;
  if (rs.vars.nVarAll > 0) {
    rs.fit.fillPass = 1;
    use_filled_in_sets(rs);
  }
  if (rotate_over_variables(rs, roundFlag, call) != 0) return 1;
  rs.fit.fillPass = 0;
  use_full_sets(rs);
  return 0;
}

int cycle(record::RunState& rs, int roundFlag, ModelCall call) {
  use_full_maps(rs);
  rs.methods.fcsIteration += 1;
  rs.methods.readingFcsFlags = 1;
  const int result = rotate_over_variables(rs, roundFlag, call);
  rs.methods.readingFcsFlags = 0;
  return result;
}

}  // namespace fcs

int vupfcs0(record::RunState& rs, int roundFlag) {
  hold_records(rs);
  return fcs::filled_in_pass(rs, roundFlag, fcs::call_model);
}

int vupfcs1(record::RunState& rs, int roundFlag) {
  return fcs::cycle(rs, roundFlag, fcs::call_model);
}

int vupfcss(record::RunState& rs, int outWanted) {
  const int32_t nCont = rs.vars.nContinuous;
  record::RunStatistics& st = rs.stats;
  std::vector<double> aWeight(static_cast<size_t>(nCont), 0.0);
  std::vector<double> aSum(static_cast<size_t>(nCont), 0.0);
  std::vector<double> aSquares(static_cast<size_t>(nCont), 0.0);
  const host::Handle hIn = rs.files.seqCurrentFile;
  HeldRecords* pHeld = held_records(rs);
  // OUT= reads the held records in place when they can stay: no VUPSOUT is written.
  const bool bOutHeld = outWanted && keep_for_out(rs);
  if (rs.files.fileSortOut != 0) host::xcpoint(rs.files.fileSortOut, host::kUtilityTruncate);
  auto add_record = [&](char* pRecord) {
    const double* aValue = rs.rec.layout.values(pRecord);
    const double w = rs.rec.layout.weight(pRecord);
    for (int32_t c = 0; c < nCont; ++c) {
      const double x = aValue[c];
      if (std::isnan(x)) continue;
      aWeight[c] += w;
      aSum[c] += w * x;
      aSquares[c] += w * x * x;
    }
  };
  if (pHeld != nullptr) {
    for (int64_t r = 0; r < st.keptCount; ++r) add_record(pHeld->record(r));
    if (outWanted && !bOutHeld && !write_held_records(*pHeld, rs.files.fileSortOut)) {
      return file_failed(rs);
    }
  } else {
    // The completed records a block at a time, copied to VUPSOUT for OUT=.
    RecordStream records(rs, hIn, outWanted ? rs.files.fileSortOut : 0, false);
    while (records.next_block()) {
      for (int64_t i = 0; i < records.count(); ++i) add_record(records.record(i));
    }
    if (records.failed() || !records.finish()) return file_failed(rs);
  }
  for (int32_t c = 0; c < nCont; ++c) {
    double divisor = record::zvardiv("DF      ", aWeight[c], 1, aWeight[c]);
    if (divisor <= kTinyDivisor) divisor = 0;
    const double mean = aSum[c] / aWeight[c];
    // A divisor of 0 (a single unit of weight) leaves the variance missing.
    const double variance =
        divisor == 0 ? host::kMissing : (aSquares[c] - aSum[c] * mean) / divisor;
    st.currentMean[c] = st.impEstMean[c] = mean;
    st.currentCov[c] = st.impEstVar[c] = variance;
  }
  // The imputation's completed records are in VUPSOUT now: the held copy is freed before the
  // OUT= writer sorts them, so that the two do not take memory at the same time.
  if (outWanted && !bOutHeld) release_records(rs);
  return 0;
}

}  // namespace sequential
