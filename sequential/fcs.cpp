// The FCS passes of one imputation: the filled-in pass, the cycles over all imputed variables and
// the completed-data statistics. The records move through VUPMON1 and VUPMON2 one model at a
// time (each model reads the file the previous one wrote); VUPFCS flags the values to redraw in
// the cycles. Called by the driver once per imputation and cycle.
#include "sequential/fcs.h"

#include <cmath>
#include <vector>

#include "effects/lev_model.h"
#include "frame/host_bridge.h"
#include "host/services.h"
#include "host/utility.h"
#include "levelize/levelize.h"
#include "sequential/fcs_internal.h"
#include "sequential/models.h"

namespace sequential {

namespace {

constexpr int32_t kMethodReg = 12;
constexpr int32_t kMethodRegPmm = 13;
constexpr int32_t kMethodLogistic = 14;
constexpr int32_t kMethodDiscrim = 15;

// A divisor at or below this is taken as 0 (the variance of a single record is then undefined).
constexpr double kTinyDivisor = 1.4916681469999999e-151;

// The response's level count of position p in the current model: its own class variable's
// levels for a CLASS variable, 2 for any other.
int32_t response_levels(const frame::RunState& rs, int32_t p) {
  const int32_t iClass = rs.vars.classIndex[p];
  if (iClass < 0 || rs.methods.levModelCurrent == nullptr) return 2;
  const levelize::LevModel& model = rs.methods.levModelCurrent[p];
  if (model.classVars == nullptr || iClass >= model.classVarCount) return 2;
  return model.classVars[iClass].levelCount;
}

// Whether position p is imputed by the passes of this BY group.
bool imputed_here(const frame::RunState& rs, int32_t p) {
  return p >= rs.vars.nMnarLead && rs.methods.methodInEffect[p] != 0 && rs.stats.varStatus[p] > 0;
}

// One pass over the imputed variables in analysis order, rotating VUPMON1 and VUPMON2 from the
// current input (rotation rules 2 and 3). At the end the second output slot and the current
// input name the completed file, the first output slot the free one.
int rotate_over_variables(frame::RunState& rs, int roundFlag, fcs::ModelCall call) {
  frame::UtilityFileSet& files = rs.files;
  host::Handle hOut = files.fileMon1;
  host::Handle hOther = files.fileMon2;
  for (int32_t i = 0; i < rs.vars.nVarAll; ++i) {
    const int32_t p = rs.methods.fcsVarOrder[i];
    rs.fit.currentPosition = p;
    if (!imputed_here(rs, p)) continue;
    rs.methods.nLevels[p] = response_levels(rs, p);
    const int32_t method = rs.methods.methodInEffect[p];
    if (call(rs, p, method, roundFlag, files.seqCurrentFile, hOut, files.fileMon3) != 0) return 1;
    files.seqCurrentFile = hOut;
    hOut = hOther;
    hOther = files.seqCurrentFile;
  }
  files.fileMon1 = hOut;
  files.fileMon2 = files.seqCurrentFile;
  return 0;
}

}  // namespace

void use_preceding_maps(frame::RunState& rs) {
  frame::RunVariables& v = rs.vars;
  v.curContCount = v.precContCount;
  v.curClassCount = v.precClassCount;
  v.curCharClassCount = v.precCharClassCount;
  v.curNumClassCount = v.precNumClassCount;
}

void use_full_maps(frame::RunState& rs) {
  frame::RunVariables& v = rs.vars;
  v.curContCount = v.fullContCount;
  v.curClassCount = v.fullClassCount;
  v.curCharClassCount = v.fullCharClassCount;
  v.curNumClassCount = v.fullNumClassCount;
}

void use_filled_in_sets(frame::RunState& rs) {
  rs.methods.levInputCurrent = rs.methods.levInputFill;
  rs.methods.levModelCurrent = rs.methods.levModelFill;
}

void use_full_sets(frame::RunState& rs) {
  rs.methods.levInputCurrent = rs.methods.levInputFull;
  rs.methods.levModelCurrent = rs.methods.levModelFull;
}

bool class_levels_checked_now(const frame::RunState& rs) {
  if (rs.nImputationsDone != 1) return false;
  if (rs.methods.useFcs == 0) return true;
  return rs.fit.fillPass == 0 && rs.imputationIndex == 1;
}

namespace fcs {

int call_model(frame::RunState& rs, int32_t p, int32_t method, int roundFlag, host::Handle in,
               host::Handle out, host::Handle scratch) {
  switch (method) {
    case kMethodReg:
      return vupmreg(rs, p, roundFlag, in, out, scratch);
    case kMethodRegPmm:
      return vupmreg(rs, p, -1, in, out, scratch);
    case kMethodLogistic:
      return vuplogi(rs, p, in, out);
    case kMethodDiscrim:
      return vupdisc(rs, p, in, out);
    default:
      return 0;
  }
}

int filled_in_pass(frame::RunState& rs, int roundFlag, ModelCall call) {
  use_preceding_maps(rs);
  rs.files.seqCurrentFile = rs.files.fileSort;
  if (rs.vars.nVarAll > 0) {
    rs.fit.fillPass = 1;
    use_filled_in_sets(rs);
  }
  if (rotate_over_variables(rs, roundFlag, call) != 0) return 1;
  rs.fit.fillPass = 0;
  use_full_sets(rs);
  return 0;
}

int cycle(frame::RunState& rs, int roundFlag, ModelCall call) {
  use_full_maps(rs);
  rs.fit.readFcsFlags = 1;
  const int result = rotate_over_variables(rs, roundFlag, call);
  rs.fit.readFcsFlags = 0;
  return result;
}

}  // namespace fcs

int vupfcs0(frame::RunState& rs, int roundFlag) {
  return fcs::filled_in_pass(rs, roundFlag, fcs::call_model);
}

int vupfcs1(frame::RunState& rs, int roundFlag) {
  return fcs::cycle(rs, roundFlag, fcs::call_model);
}

int vupfcss(frame::RunState& rs, int outWanted) {
  const int32_t nCont = rs.vars.nContinuous;
  frame::RunStatistics& st = rs.stats;
  std::vector<double> aWeight(static_cast<size_t>(nCont), 0.0);
  std::vector<double> aSum(static_cast<size_t>(nCont), 0.0);
  std::vector<double> aSquares(static_cast<size_t>(nCont), 0.0);
  const host::Handle hIn = rs.files.seqCurrentFile;
  host::xcpoint(hIn, host::kUtilityRewind);
  host::xcpoint(rs.files.fileSortOut, host::kUtilityTruncate);
  char* pRecord = rs.rec.recordBuffer.data();
  const auto nLength = static_cast<int>(rs.rec.recordLength);
  for (int64_t r = 0; r < st.keptCount; ++r) {
    if (host::xcread(hIn, pRecord, nLength) != host::kUtilityOk) break;
    if (outWanted) host::xcwrite(rs.files.fileSortOut, pRecord, nLength);
    const double* aValue = rs.rec.layout.values(pRecord);
    const double w = rs.rec.layout.weight(pRecord);
    for (int32_t c = 0; c < nCont; ++c) {
      const double x = aValue[c];
      if (std::isnan(x)) continue;
      aWeight[c] += w;
      aSum[c] += w * x;
      aSquares[c] += w * x * x;
    }
  }
  for (int32_t c = 0; c < nCont; ++c) {
    double divisor = frame::zvardiv("DF      ", aWeight[c], 1, aWeight[c]);
    if (divisor <= kTinyDivisor) divisor = 0;
    const double mean = aSum[c] / aWeight[c];
    const double variance = (aSquares[c] - aSum[c] * mean) / divisor;
    st.currentMean[c] = st.impEstMean[c] = mean;
    st.currentCov[c] = st.impEstVar[c] = variance;
  }
  return 0;
}

}  // namespace sequential
