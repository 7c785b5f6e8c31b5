#pragma once
// The LOGISTIC model's pieces (logistic.cpp) that do not read records: the draw of the
// parameters around the fit, the level probabilities of one design row and the level draw, and
// the record fields of a CLASS response. `vuplogi` (models.h) strings them together; its tests
// and the propensity model reach them here.
//
// `vuplogi` fits at every FCS call and at the first MONOTONE imputation (estimates in slot 0 of the
// position's parameter vector, their covariance in its packed matrix); per call it draws P + 1
// normal variates and beta* = beta + L z (L the Cholesky factor of the covariance), makes one pass
// over the drawn cumulative intercepts, then draws one uniform per imputed record, first: the
// cumulative logit forms the level probabilities only up to the level it picks (`draw_row_level`).
// The helpers for the other models take the level of a text (on copies, cut at 256) and the
// record's CLASS value (known or not; an imputed level is written with the smaller formatted
// width).

#include <cstdint>

#include "numeric/random.h"
#include "record/run_state.h"

namespace levelize {
struct LevelizeInput;
}

namespace sequential {

// Draws the parameters of one imputation: nParm (= P + 1) standard normal variates z in order,
// then the lower Cholesky factor L of the packed covariance (rows with a pivot not above 1e-8
// become 0) and aDraw_i = aEstimate_i + sum over j <= i of L_ij z_j. aFactor (nParm(nParm+1)/2
// doubles) and aNormal (nParm doubles) are work areas; aCov is not changed.
void draw_logistic_parameters(const double* aEstimate, const double* aCov, int32_t nParm,
                              numeric::RandomStream* pStream, double* aFactor, double* aNormal,
                              double* aDraw);

// One ascending pass over the drawn intercepts of a cumulative logit: alpha_i := min(alpha_i,
// alpha_(i+1)) for i = 0 .. n - 2, each against the value before the pass. (3, 2, 1) becomes
// (2, 1, 1): the pass does not sort.
void order_intercepts(double* aAlpha, int32_t nIntercept);

// Sets to 0 the drawn parameters of the dropped design columns c = 1 .. K - 1 (aDropFlags[c - 1]
// non-zero): one slope each for the cumulative logit, the k - 1 of the column for the
// generalized logit.
void zero_dropped_parameters(double* aDraw, const int32_t* aDropFlags, int32_t K, int32_t k,
                             bool bGlogit);

// The cumulative level probabilities C_0 .. C_(k-1) (C_(k-1) = 1) of design row x (K values,
// x_0 the intercept) under the parameters `theta` in the fitter's layout. Cumulative logit:
// C_i = F(alpha_i + sum_(c>=1) x_c beta_c), formed without overflow. Generalized logit: the
// running sums of exp(eta_j - mu) / sum exp(eta_i - mu), eta_(k-1) = 0, mu the largest of 0 and
// the eta_j.
void cumulative_level_probabilities(const double* x, const double* theta, int32_t K, int32_t k,
                                    bool bGlogit, double* aCumulative);

// The first level i in 0 .. k - 2 with u <= C_i, else k - 1.
int32_t draw_level(const double* aCumulative, int32_t k, double u);

// draw_level(C, k, u) of the cumulative level probabilities C of design row x (as above), with
// the cumulative logit's C_i formed only up to the level drawn. aCumulative (k doubles) is work.
int32_t draw_row_level(const double* x, const double* theta, int32_t K, int32_t k, bool bGlogit,
                       double u, double* aCumulative);

// 1 when some class variable of the model's effects has no level in the current observation of
// `input` (missing, or a formatted value that is not a level): its design row cannot be formed.
bool class_covariate_missing(const levelize::LevelizeInput& input);

// Whether the CLASS variable at position p has a value in the current record (rs.rec's record
// buffer): a numeric value that is not missing, a character value that is not all blank.
bool class_value_known(const record::RunState& rs, int32_t p);
// The same for the record at pRecord.
bool class_value_known(const record::RunState& rs, const char* pRecord, int32_t p);

// Writes level `level` of the CLASS variable at position p into the current record: its raw
// value (numeric or character slot) and its formatted text (the smaller of the level texts'
// width and the record's formatted width, blank-padded to the record's).
void store_class_level(record::RunState& rs, const levelize::LevelizeInput& input, int32_t p,
                       int32_t level);

// The level index of CLASS variable `iClass` of the model whose text, left-justified, equals
// zText (nText bytes, cut at 256), or -1. Works on copies: neither the level texts nor zText
// change.
int32_t level_of_text(const levelize::LevelizeInput& input, int32_t iClass, const char* zText,
                      int32_t nText);

}  // namespace sequential
