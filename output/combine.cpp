// Combination of the per-imputation estimates of a mean across imputations: Rubin's rules with the
// small-sample degrees of freedom of Barnard and Rubin. Defines what output/combine.h declares.
#include "output/combine.h"

#include <algorithm>
#include <cmath>

#include "host/rpx_protocol.h"
#include "numeric/utilities.h"
#include "output/rpx.h"
#include "record/run_state.h"

namespace output {

namespace {

constexpr double kMissing = numeric::kHostMissing;

// Whether analysis position v takes part in the combination: a continuous variable imputed in the
// BY group. Under MCMC every analysed variable does (a fully observed one shows B = 0); under FCS
// and MONOTONE only the variables with missing values.
bool takes_part(const record::RunState& rs, int32_t v) {
  const int32_t status = rs.stats.varStatus[v];
  const bool bAnalysed = rs.methods.useMcmc ? status >= 0 : status > 0;
  return bAnalysed && rs.methods.methodInEffect[v] != 0 && rs.vars.contIndex[v] >= 0;
}

bool transformed(const record::RunState& rs, int32_t v) {
  return !rs.opt.transformKind.empty() && rs.opt.transformKind[v] != 0;
}

// "printFoot" of both tables: some taking-part variable is transformed.
int32_t print_foot(const record::RunState& rs) {
  for (int32_t v = 0; v < rs.vars.nVarAll; ++v) {
    if (takes_part(rs, v) && transformed(rs, v)) return 1;
  }
  return 0;
}

// Whether any variable takes part: without one (only CLASS variables imputed) neither table is
// shown.
bool any_takes_part(const record::RunState& rs) {
  for (int32_t v = 0; v < rs.vars.nVarAll; ++v) {
    if (takes_part(rs, v)) return true;
  }
  return false;
}

// Opens a combination table after setting its `_nimpute_` dynamic.
void open_combination_table(record::RunState& rs, record::HostObject* pObject, const char* zPath) {
  RpxAttribute aDynamic[] = {text_attr(host::rpxcode::kDynamicName, literal_text("_nimpute_")),
                             int_attr(host::rpxcode::kDynamicValue, rs.opt.nImpute)};
  set_dynamics(pObject, aDynamic);
  open_table(rs, pObject, zPath, OpenDynamics::kPrintFoot, print_foot(rs));
}

// The columns every row of both tables starts with: NImpute, Transform, Variable.
void start_row(record::RunState& rs, int32_t v) {
  record::RowBuffer& row = rs.out.rowBuffer;
  row.numbers[11] = rs.opt.nImpute;
  row.transformFlag = transformed(rs, v) ? 1 : 0;
  blank(row.nameText, sizeof row.nameText);
  const record::VarNameRef& name = rs.vars.varNameRefs[v];
  put_text(row.nameText, sizeof row.nameText, name.zName, std::min<int>(name.nLen, row.nameWidth));
}

}  // namespace

void vupvarn(record::RunState& rs) {
  record::RunStatistics& st = rs.stats;
  const int32_t nCont = rs.vars.nContinuous;
  const int32_t m = rs.opt.nImpute;
  for (auto a : {st.pooledMean, st.pooledWithin, st.pooledBetween, st.pooledTotal}) {
    std::fill(a.begin(), a.begin() + std::min<int64_t>(nCont, a.size()), 0.0);
  }
  for (int32_t v = 0; v < rs.vars.nVarAll; ++v) {
    if (!takes_part(rs, v)) continue;
    const int32_t k = rs.vars.contIndex[v];
    const double completeDf =
        rs.methods.useMonotone ? rs.methods.varDivisorPerVar[k] : st.varDivisor;
    const PooledScalar pooled =
        pool_scalar(&st.impMeans[k], &st.impVariances[k], nCont, m, st.usedWeight, completeDf);
    const double s = st.stdScale[k], l = st.stdLocation[k];
    st.pooledMean[k] = shown_mean(pooled.mean, s, l);
    st.pooledMin[k] = shown_mean(pooled.min, s, l);
    st.pooledMax[k] = shown_mean(pooled.max, s, l);
    st.pooledWithin[k] = pooled.within * s * s;
    st.pooledBetween[k] = pooled.between * s * s;
    st.pooledTotal[k] = pooled.total * s * s;
    st.pooledDf[k] = pooled.df;
    st.pooledRiv[k] = pooled.riv;
    st.pooledFracMiss[k] = pooled.fracMiss;
  }

  if (!any_takes_part(rs)) return;
  record::HostObject* pObject = rs.out.rpxVarianceInfo;
  record::RowBuffer& row = rs.out.rowBuffer;
  open_combination_table(rs, pObject, "anlt.vu.VarianceInfo");
  for (int32_t v = 0; v < rs.vars.nVarAll; ++v) {
    if (!takes_part(rs, v)) continue;
    const int32_t k = rs.vars.contIndex[v];
    start_row(rs, v);
    row.numbers[2] = st.pooledBetween[k];
    row.numbers[3] = st.pooledWithin[k];
    row.numbers[4] = st.pooledTotal[k];
    row.numbers[5] = st.pooledDf[k];
    row.numbers[6] = st.pooledRiv[k];
    row.numbers[7] = st.pooledFracMiss[k];
    row.numbers[8] =
        std::isnan(st.pooledFracMiss[k]) ? kMissing : 1 / (1 + st.pooledFracMiss[k] / m);
    emit_row(pObject);
  }
  close_table(rs, pObject);
}

void vupparm(record::RunState& rs) {
  if (!any_takes_part(rs)) return;
  record::RunStatistics& st = rs.stats;
  record::HostObject* pObject = rs.out.rpxParameterEstimates;
  record::RowBuffer& row = rs.out.rowBuffer;
  open_combination_table(rs, pObject, "anlt.vu.ParameterEstimates");
  for (int32_t v = 0; v < rs.vars.nVarAll; ++v) {
    if (!takes_part(rs, v)) continue;
    const int32_t k = rs.vars.contIndex[v];
    const double mu0 = rs.opt.mu0Work[v];
    const MeanTest test =
        test_pooled_mean(st.pooledMean[k], st.pooledTotal[k], st.pooledDf[k], mu0, rs.opt.alpha);
    st.pooledTotal[k] = test.stdErr;
    start_row(rs, v);
    row.numbers[1] = st.pooledMean[k];
    row.numbers[2] = test.stdErr;
    row.numbers[3] = test.lower;
    row.numbers[4] = test.upper;
    row.numbers[5] = st.pooledDf[k];
    row.numbers[9] = st.pooledMin[k];
    row.numbers[10] = st.pooledMax[k];
    row.numbers[6] = mu0;
    row.numbers[7] = test.tValue;
    row.numbers[8] = test.probT;
    emit_row(pObject);
  }
  close_table(rs, pObject);
}

}  // namespace output
