// LOGISTIC imputation of one CLASS variable (`vuplogi`), called by the MONOTONE and FCS passes:
// the cumulative-logit or generalized-logit fit of the variable on its model's design rows (the
// fitter of logistic_fit.cpp), one parameter draw per call from the normal approximation of the
// posterior, and a level drawn for every record whose value is missing and whose design row is
// complete. Records stream from the input file to the output file one at a time.

#include "sequential/logistic.h"
#include "host/values.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "host/memory_account.h"
#include "host/message_names.h"
#include "host/services.h"
#include "host/slot_reader.h"
#include "levelize/levelize.h"
#include "numeric/cholesky.h"
#include "numeric/packed.h"
#include "numeric/utilities.h"
#include "record/bridge.h"
#include "record/fixed_width.h"
#include "record/grammar_names.h"
#include "sequential/details.h"
#include "sequential/fcs_workers.h"
#include "sequential/held_records.h"
#include "sequential/logistic_fit.h"
#include "sequential/mnar_hooks.h"
#include "sequential/model_table.h"
#include "sequential/models.h"
#include "sequential/sequential.h"

namespace sequential {

namespace {

constexpr double kCholeskyTolerance = 1e-8;

// The work areas of one call: a design row (K + 2 doubles), the drawn parameters, the normal
// deviates and Cholesky factor of the draw, and the cumulative level probabilities.
struct LogisticDrawWork {
  double* aRow;
  double* aDraw;
  double* aNormal;
  double* aFactor;
  double* aCumulative;
};

// The fit rows' views of the RunState for a LogisticFitRow of K + 2 doubles at aRow.
void point_fit_rows(record::RunFit& fit, double* aRow, int32_t K) {
  fit.pRowBuffer = reinterpret_cast<char*>(aRow);
  fit.rowLength = 8 * static_cast<int64_t>(K + 2);
  fit.pDesign = aRow;
  fit.pResponse = aRow + K;
  fit.pWeight = aRow + K + 1;
}

}  // namespace

void draw_logistic_parameters(const double* aEstimate, const double* aCov, int32_t nParm,
                              numeric::RandomStream* pStream, double* aFactor, double* aNormal,
                              double* aDraw) {
  if (nParm <= 0) return;
  for (int32_t i = 0; i < nParm; ++i) aNormal[i] = numeric::zrannor(pStream);
  std::copy_n(aCov, static_cast<size_t>(numeric::zisub(nParm, 0)), aFactor);
  for (int32_t i = 0; i < nParm; ++i) numeric::zchol(i, aFactor, kCholeskyTolerance);
  for (int32_t i = 0; i < nParm; ++i) {
    const double* pRow = aFactor + numeric::zisub(i, 0);
    double s = aEstimate[i];
    for (int32_t j = 0; j <= i; ++j) s += pRow[j] * aNormal[j];
    aDraw[i] = s;
  }
}

void order_intercepts(double* aAlpha, int32_t nIntercept) {
  for (int32_t i = 0; i + 1 < nIntercept; ++i) aAlpha[i] = std::min(aAlpha[i], aAlpha[i + 1]);
}

void zero_dropped_parameters(double* aDraw, const int32_t* aDropFlags, int32_t K, int32_t k,
                             bool bGlogit) {
  const int32_t km1 = k - 1;
  for (int32_t c = 1; c < K; ++c) {
    if (aDropFlags[c - 1] == 0) continue;
    if (bGlogit) {
      for (int32_t j = 0; j < km1; ++j) aDraw[j + km1 * c] = 0.0;
    } else {
      aDraw[km1 - 1 + c] = 0.0;
    }
  }
}

namespace {

// The cumulative logit's sum of slope terms of design row x.
double slope_terms(const double* x, const double* theta, int32_t K, int32_t km1) {
  double s = 0.0;
  for (int32_t c = 1; c < K; ++c) s += x[c] * theta[km1 - 1 + c];
  return s;
}

// F(eta), the logistic distribution function, without overflow.
double logistic_cdf(double eta) {
  const double e = std::exp(eta > 0.0 ? -eta : eta);
  return eta > 0.0 ? 1.0 / (1.0 + e) : e / (1.0 + e);
}

}  // namespace

void cumulative_level_probabilities(const double* x, const double* theta, int32_t K, int32_t k,
                                    bool bGlogit, double* aCumulative) {
  const int32_t km1 = k - 1;
  if (!bGlogit) {
    const double s = slope_terms(x, theta, K, km1);
    for (int32_t i = 0; i < km1; ++i) aCumulative[i] = logistic_cdf(theta[i] + s);
  } else {
    double top = 0.0;
    for (int32_t j = 0; j < km1; ++j) {
      double eta = 0.0;
      for (int32_t c = 0; c < K; ++c) eta += theta[j + km1 * c] * x[c];
      aCumulative[j] = eta;
      top = std::max(top, eta);
    }
    double sum = std::exp(-top);
    for (int32_t j = 0; j < km1; ++j) {
      aCumulative[j] = std::exp(aCumulative[j] - top);
      sum += aCumulative[j];
    }
    double running = 0.0;
    for (int32_t j = 0; j < km1; ++j) {
      running += aCumulative[j] / sum;
      aCumulative[j] = running;
    }
  }
  if (k > 0) aCumulative[km1] = 1.0;
}

int32_t draw_level(const double* aCumulative, int32_t k, double u) {
  for (int32_t i = 0; i + 1 < k; ++i) {
    if (u <= aCumulative[i]) return i;
  }
  return k - 1;
}

int32_t draw_row_level(const double* x, const double* theta, int32_t K, int32_t k, bool bGlogit,
                       double u, double* aCumulative) {
  if (bGlogit) {
    cumulative_level_probabilities(x, theta, K, k, true, aCumulative);
    return draw_level(aCumulative, k, u);
  }
  const double s = slope_terms(x, theta, K, k - 1);
  for (int32_t i = 0; i + 1 < k; ++i) {
    if (u <= logistic_cdf(theta[i] + s)) return i;
  }
  return k - 1;
}

bool class_covariate_missing(const levelize::LevelizeInput& input) {
  const effects::LevModel& model = *input.pModel;
  for (int32_t e = 0; e < model.glmEffectCount; ++e) {
    const effects::GlmEffect& effect = model.glmEffects[e];
    for (int32_t i = 0; i < effect.classCount; ++i) {
      if (input.aClassLevel[effect.classArray[i]] < 0) return true;
    }
  }
  return false;
}

bool class_value_known(const record::RunState& rs, int32_t p) {
  return class_value_known(rs, rs.rec.recordBuffer.data(), p);
}

bool class_value_known(const record::RunState& rs, const char* pRecord, int32_t p) {
  const auto ip = static_cast<size_t>(p);
  const int32_t iNum = rs.vars.numClassIndex[ip];
  if (iNum >= 0) return !host::is_missing(rs.rec.layout.num_class(pRecord)[iNum]);
  const int32_t iChar = rs.vars.charClassIndex[ip];
  const char* pRaw = pRecord + rs.rec.layout.iCharClass + rs.rec.charClassOffsets[iChar];
  return record::vzatl(' ', pRaw, rs.rec.charClassLengths[iChar]) == 0;
}

void store_class_level(record::RunState& rs, const levelize::LevelizeInput& input, int32_t p,
                       int32_t level) {
  const auto ip = static_cast<size_t>(p);
  const int32_t iClass = rs.vars.classIndex[ip];
  const levelize::LevelList& levels = *input.pModel->classVars[iClass].levels;
  char* pRecord = rs.rec.recordBuffer.data();
  const int32_t iNum = rs.vars.numClassIndex[ip];
  const int32_t iChar = rs.vars.charClassIndex[ip];
  if (iNum >= 0) {
    rs.rec.layout.num_class(pRecord)[iNum] = levels.aRaw[level].value;
  } else if (iChar >= 0) {
    const levelize::LevelRaw& raw = levels.aRaw[level];
    char* pSlot = pRecord + rs.rec.layout.iCharClass + rs.rec.charClassOffsets[iChar];
    record::vzmp(raw.pText, raw.nLength, pSlot, rs.rec.charClassLengths[iChar]);
  }
  char* pFormatted = pRecord + rs.rec.layout.iClassFmt + rs.rec.classFmtOffsets[iClass];
  record::vzmp(levels.aText[level], levels.nWidth, pFormatted, rs.rec.classFmtWidths[iClass]);
  held_class_written(rs, iClass, levels, level);
}

int32_t level_of_text(const levelize::LevelizeInput& input, int32_t iClass, const char* zText,
                      int32_t nText) {
  const levelize::LevelList* pLevels = input.pModel->classVars[iClass].levels;
  if (pLevels == nullptr) return -1;
  char aWanted[host::kLabelMax];
  const int32_t nWanted = std::clamp(nText, 0, host::kLabelMax);
  record::vzmp(zText, nWanted, aWanted, host::kLabelMax);
  int nWantedText = 0;
  record::wzstjls(aWanted, host::kLabelMax, 'L', &nWantedText, nullptr);
  const int32_t nWidth = std::min(pLevels->nWidth, host::kLabelMax);
  char aLevel[host::kLabelMax];
  for (int32_t i = 0; i < pLevels->nLevel; ++i) {
    record::vzmp(pLevels->aText[i], nWidth, aLevel, host::kLabelMax);
    int nLevelText = 0;
    record::wzstjls(aLevel, host::kLabelMax, 'L', &nLevelText, nullptr);
    if (nLevelText == nWantedText && record::wzbcup(aLevel, aWanted, nLevelText) == 0) return i;
  }
  return -1;
}

namespace {

// The fit rows in memory of this thread, kept from one fit to the next.
FitRowVector& thread_rows() {
  thread_local FitRowVector aRows;
  return aRows;
}

// The fit rows of position p (K design values, the level, the weight; rows whose design cannot
// be used have a missing first design value, which the fitter skips): in memory when the step's
// memory account grants them, else written to the output file, which the Newton passes then read.
class FitRows {
 public:
  FitRows(record::RunState& rs, int32_t K, host::Handle out) : rs_(rs), K_(K), out_(out) {
    aRows_.clear();
    const int64_t nRowBytes = 8 * static_cast<int64_t>(K + 2);
    bMemory_ = rs.stats.keptCount < (int64_t{1} << 40) / nRowBytes &&
               memory_.reserve(rs.stats.keptCount * nRowBytes);
    if (!bMemory_) return;
    try {
      aRows_.reserve(static_cast<size_t>(rs.stats.keptCount * (K + 2)));
    } catch (const std::bad_alloc&) {
      bMemory_ = false;
    }
  }
  FitRows(const FitRows&) = delete;
  FitRows& operator=(const FitRows&) = delete;
  ~FitRows() { give_back_if_large(aRows_); }
  // Keeps the row at aRow; false when the file write failed.
  bool keep(const double* aRow) {
    ++nRow_;
    if (bMemory_) {
      append_values(aRows_, aRow, static_cast<size_t>(K_) + 2);
      return true;
    }
    // A worker has no file (0): its share refused the rows, and the driver runs the imputation.
    return out_ != 0 && host::xcwrite(out_, aRow, static_cast<int>(rs_.fit.rowLength)) >= 0;
  }
  // The fit of position p over the rows kept.
  int fit(int32_t p) {
    if (!bMemory_ && out_ == 0) return file_failed(rs_);
    return bMemory_ ? vuplreg(rs_, K_, p, nRow_, aRows_) : vuplreg(rs_, K_, p, nRow_, out_);
  }

 private:
  record::RunState& rs_;
  int32_t K_;
  host::Handle out_;
  host::MemoryReservation memory_;  // the rows' bytes from the step's memory account
  bool bMemory_;
  FitRowVector& aRows_ = thread_rows();
  int64_t nRow_ = 0;
};

// The direct design of position p over the held records, made once for the fit rows and the
// draws of one call (bDirect false when neither reads the held records directly).
DirectDesign held_design(record::RunState& rs, int32_t p) {
  const bool bHeldPass = rs.methods.readingFcsFlags != 0 || rs.fit.fillPass != 0;
  const bool bSelection = mnar_has_selection(rs, p) && rs.fit.fillPass == 0;
  if (held_records(rs) == nullptr || !bHeldPass || bSelection || reads_every_record(rs, p)) {
    return {};
  }
  return direct_design(rs, p);
}

// Collects the fit rows of position p through aRow (K + 2 doubles, the fit rows' views point
// at it): from the held records directly when the call's held design allows, else through the
// record callbacks. Returns 0, or the failure code of a failed file write.
int collect_fit_rows(record::RunState& rs, int32_t p, int32_t K, double* aRow, FitRows& rows,
                     const DirectDesign& held) {
  const auto ip = static_cast<size_t>(p);
  const bool bFcsFlags = rs.methods.readingFcsFlags != 0;
  const bool bSelection = mnar_has_selection(rs, p) && rs.fit.fillPass == 0;
  HeldRecords* pHeld = held_records(rs);
  if (held.bDirect && held.iOwnClass >= 0) {
    // The held records in order, each row built from the record itself: those whose value is
    // not to be drawn (in the filled-in pass, those whose value is known).
    const record::RecordLayout& layout = rs.rec.layout;
    std::vector<int32_t> aLevel(held.aClassVar.size());
    for (int64_t iRec = 0; iRec < pHeld->nRecord; ++iRec) {
      char* pRecord = pHeld->record(iRec);
      if (bFcsFlags ? pHeld->flag(iRec, p) : !class_value_known(rs, pRecord, p)) continue;
      if (!direct_row(held, layout.values(pRecord), aRow, aLevel.data(), iRec)) {
        aRow[0] = numeric::kHostMissing;
      }
      aRow[K] = aLevel[static_cast<size_t>(held.iOwnClass)];
      aRow[K + 1] = layout.weight(pRecord);
      if (!rows.keep(aRow)) return file_failed(rs);
    }
    return 0;
  }
  levelize::LevelizeInput& input = current_input(rs, p);
  const int32_t iClass = rs.vars.classIndex[ip];
  begin_records(rs, p);
  while (next_record(rs, p)) {
    const DesignRead r = read_design(rs, p, aRow, false);
    if (bFcsFlags ? fcs_flag_set(rs, p) : !class_value_known(rs, p)) continue;
    if (bSelection && vupmobs(rs, p) == 0) continue;
    if (!r.bUsable) aRow[0] = numeric::kHostMissing;
    aRow[K] = input.aClassLevel[iClass];
    aRow[K + 1] = r.w;
    if (!rows.keep(aRow)) return file_failed(rs);
  }
  return 0;
}

// The fit of position p (at every call under FCS, at the first imputation under MONOTONE): the
// estimates and their covariance into the parameter store. Returns 0, or 1 after a failure.
int fit_model(record::RunState& rs, int32_t p, int32_t K, int32_t nParm, double* aRow,
              host::Handle out, const DirectDesign& held) {
  const ParameterStore store = parameter_store(rs, p);
  record::RunFit& fit = rs.fit;
  // A worker's handles are 0: it reads held records only.
  if (rs.methods.readingFcsFlags != 0 && rs.files.fileFcs != 0) {
    host::xcpoint(rs.files.fileFcs, host::kUtilityRewind);
  }
  PoolScratch scratch(rs.scratchPool);
  double* aEstimate = scratch.doubles(nParm);
  double* aCov = scratch.doubles(numeric::zisub(nParm, 0));
  if (scratch.failed()) {
    return model_out_of_memory(rs, p, "the logistic fit", scratch.refused_bytes());
  }
  point_fit_rows(fit, aRow, K);
  FitRows rows(rs, K, out);
  if (collect_fit_rows(rs, p, K, aRow, rows, held) != 0) return 1;
  fit.aEstimate = aEstimate;
  fit.aCovariance = aCov;
  const int result = rows.fit(p);
  fit.aEstimate = nullptr;
  fit.aCovariance = nullptr;
  if (result != 0) return 1;
  std::copy(aEstimate, aEstimate + nParm, parameter_vector(store, 0, nParm));
  std::copy(aCov, aCov + numeric::zisub(nParm, 0), *store.ppMatrix);
  return 0;
}

// The parameters of imputation m drawn from the normal approximation of the posterior, ordered
// and with the dropped ones zero, into aDraw and the parameter store.
void draw_parameters(record::RunState& rs, int32_t p, int32_t K, int32_t k, int32_t m,
                     const LogisticDrawWork& work) {
  const bool bGlogit = rs.methods.glogitCopy[static_cast<size_t>(p)] != 0;
  // The parameter store, allocated at set-up, bounds the count to the 32-bit counts.
  const auto nParm = static_cast<int32_t>(logistic_parm_count(K, k, bGlogit) + 1);
  const ParameterStore store = parameter_store(rs, p);
  draw_logistic_parameters(parameter_vector(store, 0, nParm), *store.ppMatrix, nParm,
                           &rs.opt.seedState, work.aFactor, work.aNormal, work.aDraw);
  if (!bGlogit && k >= 3) order_intercepts(work.aDraw, k - 1);
  if (*store.ppDropFlags != nullptr)
    zero_dropped_parameters(work.aDraw, *store.ppDropFlags, K, k, bGlogit);
  std::copy(work.aDraw, work.aDraw + nParm, parameter_vector(store, m, nParm));
}

// Draws a level for every record of position p to impute whose design row is complete, with the
// parameters aDraw (held: the call's held design). Returns 0, or the failure code of a failed
// file write.
int impute_levels(record::RunState& rs, int32_t p, int32_t K, int32_t k,
                  const LogisticDrawWork& work, host::Handle out, const DirectDesign& held) {
  levelize::LevelizeInput& input = current_input(rs, p);
  const bool bGlogit = rs.methods.glogitCopy[static_cast<size_t>(p)] != 0;
  const bool bFcsFlags = rs.methods.readingFcsFlags != 0;
  // The fit (when it ran) kept its rows in `out`.
  if (out != 0) host::xcpoint(out, host::kUtilityTruncate);
  if (bFcsFlags && rs.files.fileFcs != 0) host::xcpoint(rs.files.fileFcs, host::kUtilityRewind);
  const bool bCheckLevels = first_use(rs) && rs.fit.fillPass == 0;
  const bool bAdjust = mnar_has_adjust(rs, p);
  const bool bEvery = reads_every_record(rs, p);
  HeldRecords* pHeld = held_records(rs);
  if (held.bDirect && !bAdjust && !mnar_has_selection(rs, p)) {
    // The held records in order: a level to draw (in the filled-in pass, a missing one) is drawn
    // into its record in place.
    const record::RecordLayout& layout = rs.rec.layout;
    std::vector<int32_t> aLevel(held.aClassVar.size());
    for (int64_t iRec = 0; iRec < pHeld->nRecord; ++iRec) {
      char* pRecord = pHeld->record(iRec);
      if (bFcsFlags ? !pHeld->flag(iRec, p) : class_value_known(rs, pRecord, p)) continue;
      if (!direct_row(held, layout.values(pRecord), work.aRow, aLevel.data(), iRec)) continue;
      const double u = numeric::zranuni(&rs.opt.seedState);
      const int32_t level =
          draw_row_level(work.aRow, work.aDraw, K, k, bGlogit, u, work.aCumulative);
      rs.rec.recordBuffer = {pRecord, static_cast<size_t>(pHeld->nLength)};
      store_class_level(rs, input, p, level);
    }
    return 0;
  }
  begin_records(rs, p);
  while (next_record(rs, p)) {
    const bool bDraw = bFcsFlags ? fcs_flag_set(rs, p) : !class_value_known(rs, p);
    if (!bDraw && !bEvery) {
      if (!write_record(rs, out)) return file_failed(rs);
      continue;
    }
    const DesignRead r = read_design(rs, p, work.aRow, false);
    if (bDraw && !r.bUsable && r.bUnknownClass && bCheckLevels) vupclev(rs, input, p);
    if (bDraw && r.bUsable) {
      if (bAdjust) {
        mnar_level_probabilities(rs, p, work.aRow, work.aDraw, K, k, bGlogit, work.aCumulative);
        const int32_t level = draw_level(work.aCumulative, k, numeric::zranuni(&rs.opt.seedState));
        store_class_level(rs, input, p, level);
      } else {
        const double u = numeric::zranuni(&rs.opt.seedState);
        store_class_level(
            rs, input, p,
            draw_row_level(work.aRow, work.aDraw, K, k, bGlogit, u, work.aCumulative));
      }
    }
    if (!write_record(rs, out)) return file_failed(rs);
  }
  return 0;
}

}  // namespace

int vuplogi(record::RunState& rs, int p, host::Handle /*in: read through the callbacks*/,
            host::Handle out) {
  const auto ip = static_cast<size_t>(p);
  const int32_t K = current_model(rs, p).columnCount;
  const int32_t k = rs.methods.nLevels[ip];
  // The parameter store, allocated at set-up, bounds the count to the 32-bit counts.
  const auto nParm =
      static_cast<int32_t>(logistic_parm_count(K, k, rs.methods.glogitCopy[ip] != 0) + 1);
  const int32_t m = std::max(rs.nImputationsDone, 0);
  PoolScratch scratch(rs.scratchPool);
  const LogisticDrawWork work{scratch.doubles(K + 2), scratch.doubles(nParm),
                              scratch.doubles(nParm), scratch.doubles(numeric::zisub(nParm, 0)),
                              scratch.doubles(std::max(k, 1))};
  if (scratch.failed())
    return model_out_of_memory(rs, p, "the imputation", scratch.refused_bytes());
  const DirectDesign held = held_design(rs, p);
  if ((rs.methods.useFcs != 0 || m <= record::first_imputation(rs)) &&
      fit_model(rs, p, K, nParm, work.aRow, out, held) != 0) {
    return 1;
  }
  draw_parameters(rs, p, K, k, m, work);
  return impute_levels(rs, p, K, k, work, out, held);
}

// ---- DETAILS --------------------------------------------------------------------------------

void VupMLgs(const record::RunState& rs, int32_t v, DetailsRows& rows) {
  const record::RunMethods& m = rs.methods;
  rows.begin_columns(false);
  rows.add_names();
  if (m.nLevels[static_cast<size_t>(v)] > 2 || m.glogitCopy[static_cast<size_t>(v)]) {
    rows.add_response();
  }
  rows.add_class_levels();
  if (m.useMonotone) rows.add_observed();
  rows.add_draws();
  rows.end_columns();
}

// The intercepts first, one per response level but the last (the level shown when the table has
// a response column), then per design column its slope, or with the generalized logit one slope
// per response level but the last.
void write_logistic_details(const record::RunState& rs, int32_t v, DetailsRows& rows) {
  const record::RunMethods& m = rs.methods;
  const effects::LevModel& model = m.levModelCurrent[v];
  const int64_t P = m.nParms[static_cast<size_t>(v)];
  const int32_t L = m.nLevels[static_cast<size_t>(v)];
  const bool bGlogit = m.glogitCopy[static_cast<size_t>(v)] != 0;
  const bool bLevelColumn = L > 2 || bGlogit;
  VupMLgs(rs, v, rows);
  rows.open(false);
  if (model.glmEffectCount > 0) {
    for (int32_t k = 0; k <= L - 2; ++k) {
      rows.start_row(model.glmEffects[0]);
      if (bLevelColumn) rows.set_response_level(k);
      rows.emit(k, P);
    }
  }
  for (int32_t e = 1; e < model.glmEffectCount; ++e) {
    const effects::GlmEffect& effect = model.glmEffects[e];
    for (int32_t c = effect.firstColumn; c < effect.firstColumn + effect.columnCount; ++c) {
      if (!bGlogit) {
        rows.start_row(effect);
        rows.set_effect_levels(effect, c);
        rows.emit(c + L - 2, P);
        continue;
      }
      for (int32_t k = 0; k <= L - 2; ++k) {
        rows.start_row(effect);
        rows.set_effect_levels(effect, c);
        rows.set_response_level(k);
        rows.emit(static_cast<int64_t>(c) * (L - 1) + k, P);
      }
    }
  }
}

// ---- The response's level order -------------------------------------------------------------

namespace {

// The ORDER= keyword of a letter of read_logistic_options.
const char* order_keyword(int32_t letter) {
  switch (letter) {
    case 'D':
      return "ORDER=DATA";
    case 'F':
      return "ORDER=FREQ";
    case 'I':
      return "ORDER=INTERNAL";
    default:
      return "ORDER=FORMATTED";
  }
}

// Longest list of levels the NOTE spells out; the rest stand as "< ...".
constexpr size_t kLevelListMost = 200;

}  // namespace

void note_level_order(record::RunState& rs, int32_t p) {
  const auto ip = static_cast<size_t>(p);
  record::RunMethods& m = rs.methods;
  if (rs.fit.noteLevelOrder.empty() || rs.fit.noteLevelOrder[ip] != 0) return;
  if (rs.vars.charClassIndex[ip] < 0 || m.glogitCopy[ip] != 0 || m.nLevels[ip] <= 2) return;
  const ImputationModel* pModel = find_model(m.methodInEffect[ip]);
  if (pModel == nullptr || pModel->method != Method::kLogistic) return;
  const effects::LevModel& model = current_model(rs, p);
  const int32_t k = rs.vars.classIndex[ip];
  if (k < 0 || k >= model.classVarCount || model.classVars[k].levels == nullptr) return;
  const levelize::LevelList& levels = *model.classVars[k].levels;
  std::string zOrder;
  for (int32_t i = 0; i < levels.nLevel; ++i) {
    std::string_view text(levels.aText[i], static_cast<size_t>(std::max(levels.nWidth, 0)));
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (i > 0) zOrder += " < ";
    if (zOrder.size() + text.size() > kLevelListMost) {
      zOrder += "...";
      break;
    }
    zOrder += text;
  }
  std::string zKeyword = order_keyword(m.orderCode[ip]);
  if (m.descending[ip] != 0) zKeyword += " DESCENDING";
  rs.fit.noteLevelOrder[ip] = 1;
  record::once_message(kOnceLevelOrder, p);
  // The ways to another order leave out what the LOGISTIC options already give.
  int number = msg::impute::kLevelsOrderedCumulativeLogit;
  if (m.descending[ip] != 0) {
    number = msg::impute::kLevelsOrderedCumulativeLogitDescending;
  } else if (m.orderCode[ip] == 'D') {
    number = msg::impute::kLevelsOrderedCumulativeLogitData;
  }
  record::log_message(msg::impute::kSet, number,
                      {position_name(rs, p), host::MsgArg::text(zOrder.c_str()),
                       host::MsgArg::text(zKeyword.c_str())});
}

// ---- Options and parameters -----------------------------------------------------------------

// ORDER= (the response levels' order, 'M' formatted by default), DESC, LINK=GLOGIT and
// LIKELIHOOD=AUGMENT with its WEIGHT= or multiplier.
void read_logistic_options(record::RunState& rs, const host::StatementNode& node, int32_t p) {
  using frame::grammar::MethodFlag;
  using frame::grammar::MethodSlot;
  record::RunMethods& m = rs.methods;
  m.orderCode[p] = 'M';
  if (host::given(node, MethodSlot::kOrder)) {
    static const int32_t kLetter[] = {'D', 'M', 'F', 'I'};
    const int v = static_cast<int>(host::number_or(node, MethodSlot::kOrder, 0));
    if (v >= 1 && v <= 4) m.orderCode[p] = kLetter[v - 1];
  }
  m.descending[p] = host::flag(node, MethodFlag::kDescending) ? 1 : 0;
  // GLOGIT is read only where LINK= was given.
  if (host::flag(node, MethodFlag::kLink) && host::flag(node, MethodFlag::kGeneralizedLink)) {
    m.glogit[p] = 1;
  }
  if (host::flag(node, MethodFlag::kAugment)) {
    m.augmentCode[p] = kAugmentPerParameter;
    m.augmentMult[p] = host::number_or(node, MethodSlot::kAugmentMult, 1.0);
    m.augmentWeight[p] = host::kMissing;
    if (host::given(node, MethodSlot::kAugmentWeight)) {
      m.augmentCode[p] = kAugmentGivenWeight;
      m.augmentWeight[p] = host::number_or(node, MethodSlot::kAugmentWeight, 0);
      m.augmentMult[p] = 1.0;
    }
  }
}

// The cumulative logit: L - 1 intercepts and a slope per design column but the first; the
// generalized logit: L - 1 parameters per design column, and one more.
int64_t logistic_parameter_count(const record::RunState& rs, int32_t p, int32_t K, int32_t L) {
  if (rs.methods.glogitCopy[p]) return (int64_t{L} - 1) * K + 1;
  return int64_t{K} + L - 1;
}

}  // namespace sequential
