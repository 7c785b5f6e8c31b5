// The EM and MCMC estimate tables: a mean row and one covariance row per kept variable, over
// the whole variable list (an excluded variable's entries missing), on the data scale; the EM
// iteration histories; and the table of the EM step's reports.

#include "numeric/packed.h"
#include "numeric/utilities.h"
#include "output/data_sets.h"
#include "output/rpx.h"
#include "output/tables.h"

namespace output {

namespace {

// How the stored values become shown ones: de-standardised, or as stored (EMWlf).
enum class Scale { kStandardised, kAsStored };

// aMean holds only the kept variables, in analysis order, and r consumes it. aCov is the packed
// matrix over the kept variables, addressed by their ranks among the kept variables rather than by
// analysis position.
void write_estimates(RunState& rs, HostObject* pObject, const char* zPath, const double* aMean,
                     const double* aCov, Scale scale, bool bImputation) {
  record::RowBuffer& row = rs.out.rowBuffer;
  const record::RunStatistics& stats = rs.stats;
  const int32_t n = rs.vars.nVarAll;
  auto kept = [&](int32_t p) { return stats.varStatus[static_cast<size_t>(p)] >= 0; };

  // Opens the table with the transformation count, in the same way open_em_history does.
  open_table(rs, pObject, zPath, OpenDynamics::kPrintFootAndList, rs.opt.transformCount);
  if (bImputation) row.numbers[1] = rs.out.impNumber;

  // Both text fields are blanked so that the MEAN row shows an empty _Name_ and no text left over
  // from an earlier row.
  blank(row.labelText, sizeof row.labelText);
  blank(row.nameText, sizeof row.nameText);
  put_text(row.labelText, sizeof row.labelText, "MEAN", 4);
  int32_t r = 0;
  for (int32_t p = 0; p < n; ++p) {
    double& shown = row.varValues[static_cast<size_t>(p)];
    if (!kept(p)) {
      shown = numeric::kHostMissing;
      continue;
    }
    const double x = aMean[r++];
    // kAsStored leaves the value as it is; vupemwf uses this for the worst-linear-function
    // weights. Every other caller has the value de-standardised by the variable's scale and
    // location.
    shown = scale == Scale::kAsStored ? x
                                      : shown_mean(x, stats.stdScale[static_cast<size_t>(p)],
                                                   stats.stdLocation[static_cast<size_t>(p)]);
  }
  emit_row(pObject);

  blank(row.labelText, sizeof row.labelText);
  put_text(row.labelText, sizeof row.labelText, "COV", 3);
  int32_t rank = 0;
  // Example: with n=4 and position 1 excluded, positions 0, 2 and 3 get ranks 0, 1 and 2. The COV
  // row of position 2 reads zisub(1,0), zisub(1,1) and zisub(1,2), and position 1's column is set
  // to missing.
  for (int32_t k = 0; k < n; ++k) {
    if (!kept(k)) continue;
    const record::VarNameRef& ref = rs.vars.varNameRefs[static_cast<size_t>(k)];
    put_text(row.nameText, sizeof row.nameText, ref.zName, ref.nLen);
    int32_t c = 0;
    for (int32_t l = 0; l < n; ++l) {
      double& shown = row.varValues[static_cast<size_t>(l)];
      if (!kept(l)) {
        shown = numeric::kHostMissing;
        continue;
      }
      const double x = aCov[numeric::zisub(rank, c)];
      // shown_covariance receives the analysis positions k and l, not the ranks, because stdScale
      // is indexed by position.
      shown = scale == Scale::kAsStored ? x : shown_covariance(x, stats.stdScale, k, l);
      ++c;
    }
    emit_row(pObject);
    ++rank;
  }
  close_table(rs, pObject);
}

}  // namespace

void vupemp0(RunState& rs) {
  write_estimates(rs, rs.out.rpxEmInit, "anlt.vu.EMInitEstimates", rs.stats.emModeMean.data(),
                  rs.stats.emModeCov.data(), Scale::kStandardised, false);
}

void vupempe(RunState& rs, int flag) {
  write_estimates(rs, flag == 0 ? rs.out.rpxEmEstimates : rs.out.rpxEmPost,
                  flag == 0 ? "anlt.vu.EMEstimates" : "anlt.vu.EMPostEstimates",
                  rs.stats.emModeMean.data(), rs.stats.emModeCov.data(), Scale::kStandardised,
                  false);
}

void vupemwf(RunState& rs) {
  // Like every displayed table, the worst linear function is not shown under NOPRINT.
  if (rs.opt.noPrint) return;
  write_estimates(rs, rs.out.rpxEmWlf, "anlt.vu.EMWlf", rs.stats.wlfMeanWeights.data(),
                  rs.stats.wlfCovWeights.data(), Scale::kAsStored, false);
}

HostObject* open_em_history(RunState& rs, int32_t mode) {
  // mode 0 follows emItprint; any other mode follows initEmItprint. A null return, whether from
  // the flag being off, NOPRINT or an undeclared object, means no history table was opened.
  const bool bItprint = (mode == 0 ? rs.opt.emItprint : rs.opt.initEmItprint) != 0;
  if (!bItprint || rs.opt.noPrint) return nullptr;
  HostObject* pObject = mode == 0 ? rs.out.rpxEmIter : rs.out.rpxEmPostIter;
  if (pObject == nullptr) return nullptr;
  open_table(rs, pObject, mode == 0 ? "anlt.vu.EMIterHistory" : "anlt.vu.EMPostIterHistory",
             OpenDynamics::kPrintFootAndList, rs.opt.transformCount);
  return pObject;
}

void em_history_row(RunState& rs, HostObject* pHistory, int32_t iIter, double logL, double logPost,
                    const double* aMean) {
  record::RowBuffer& row = rs.out.rowBuffer;
  const record::RunStatistics& stats = rs.stats;
  row.numbers[1] = iIter;
  row.numbers[2] = logL;
  row.numbers[3] = logPost;
  // The kept variables in analysis order (all of them when none is excluded, as under INEST=).
  int32_t k = 0;
  for (int32_t p = 0; p < rs.vars.nVarAll; ++p) {
    const auto i = static_cast<size_t>(p);
    // When nothing is excluded, every position counts as kept whatever its status. aMean is
    // consumed in order through k, so it must hold exactly the kept variables.
    const bool bKept = rs.vars.nExcluded == 0 || stats.varStatus[i] >= 0;
    row.varValues[i] = bKept ? shown_mean(aMean[k++], stats.stdScale[i], stats.stdLocation[i])
                             : numeric::kHostMissing;
  }
  emit_row(pHistory);
}

void close_em_history(RunState& rs, HostObject* pHistory) {
  close_table(rs, pHistory);
}

// Gathers this file's writers and the data-set writers into one table of hooks of type
// normal::EmReports.
const normal::EmReports kEmReports = {
    .open_history = open_em_history,
    .history_row = em_history_row,
    .close_history = close_em_history,
    .vupoeit = vupoeit,
    .vupemp0 = vupemp0,
    .vupempe = vupempe,
    .vupemwf = vupemwf,
    .vupoutm = vupoutm,
    .vupouto = vupouto,
};

// Passes initTableEveryChain as bImputation, matching vupxpe0's declaration, so the Imputation
// column exists exactly when it is filled.
void vuppar0(RunState& rs, const double* aMean, const double* aCov) {
  write_estimates(rs, rs.out.rpxMcmcInit, "anlt.vu.MCMCInitEstimates", aMean, aCov,
                  Scale::kStandardised, rs.opt.initTableEveryChain != 0);
}

}  // namespace output
