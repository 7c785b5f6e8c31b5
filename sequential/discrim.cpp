// The discriminant function imputation of one CLASS variable (DISCRIM): the fit of the group
// means and the pooled within-group covariance of the covariates (the non-intercept design
// columns), the draws of one imputation (group priors, covariance, group means) and, for every
// record to impute, a group drawn from its posterior probabilities. The MONOTONE pass fits at
// the first imputation and reuses the fit; the FCS passes fit at every call.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "host/services.h"
#include "host/slot_reader.h"
#include "host/utility.h"
#include "levelize/levelize.h"
#include "numeric/random.h"
#include "record/bridge.h"
#include "record/fixed_width.h"
#include "record/grammar_names.h"
#include "sequential/details.h"
#include "sequential/discrim.h"
#include "sequential/held_records.h"
#include "sequential/mnar_hooks.h"
#include "sequential/models.h"
#include "sequential/sequential.h"

namespace sequential {

using frame::RunState;

namespace {

// Whether the current record holds a value of CLASS position p: a character value that is not
// all blank, or a numeric value that is not missing.
bool response_present(RunState& rs, int32_t p) {
  const char* pRecord = record_buffer(rs);
  const frame::RecordLayout& layout = rs.rec.layout;
  const int32_t iChar = rs.vars.charClassIndex[p];
  if (iChar >= 0) {
    const char* pText = layout.char_class(pRecord) + rs.rec.charClassOffsets[iChar];
    return frame::vzatl(' ', pText, rs.rec.charClassLengths[iChar]) == 0;
  }
  const int32_t iNum = rs.vars.numClassIndex[p];
  return iNum >= 0 && !std::isnan(layout.num_class(pRecord)[iNum]);
}

// Writes level g of CLASS position p into the current record: its raw value (character bytes or
// the number) and its formatted text, each cut or blank-padded to the record's field.
void write_level(RunState& rs, int32_t p, const levelize::LevelList& levels, int32_t g) {
  char* pRecord = record_buffer(rs);
  const frame::RecordLayout& layout = rs.rec.layout;
  const levelize::LevelRaw& raw = levels.aRaw[g];
  const int32_t iChar = rs.vars.charClassIndex[p];
  if (iChar >= 0) {
    frame::vzmp(raw.pText, std::max(raw.nLength, 0),
                layout.char_class(pRecord) + rs.rec.charClassOffsets[iChar],
                rs.rec.charClassLengths[iChar]);
  } else if (rs.vars.numClassIndex[p] >= 0) {
    layout.num_class(pRecord)[rs.vars.numClassIndex[p]] = raw.value;
  }
  const int32_t ci = rs.vars.classIndex[p];
  frame::vzmp(levels.aText[g], std::max(levels.nWidth, 0),
              layout.class_formatted(pRecord) + rs.rec.classFmtOffsets[ci],
              rs.rec.classFmtWidths[ci]);
}

}  // namespace

int vupdisc(RunState& rs, int p, host::Handle /*hIn*/, host::Handle hOut) {
  using namespace discrim;
  rs.fit.currentPosition = p;
  levelize::LevelizeInput& input = current_input(rs, p);
  const effects::LevModel& model = *input.pModel;
  const int32_t K = model.columnCount;
  const int32_t e = std::max(K - 1, 0);
  const int32_t ci = rs.vars.classIndex[p];
  const effects::LevVariable& response = model.classVars[ci];
  const int32_t k = response.levelCount;
  const ParameterStore store = parameter_store(rs, p);
  const int64_t stride = static_cast<int64_t>(std::max(e, 1)) * k;
  const bool bFcsFlags = rs.methods.readingFcsFlags != 0;
  const bool bSelection = mnar_has_selection(rs, p) && !rs.fit.fillPass;
  std::vector<double> aRow(static_cast<size_t>(std::max(K, 1)));
  const double* x = aRow.data() + 1;

  // A. Fit: group means, then the within-group cross products about them.
  // Held records in the FCS cycles: the rows are built from the records themselves.
  HeldRecords* pHeld = held_records(rs);
  const DirectDesign direct =
      pHeld != nullptr && bFcsFlags && !bSelection && !reads_every_record(rs, p)
          ? direct_design(rs, p)
          : DirectDesign{};
  const bool bDirect = direct.bDirect && direct.iOwnClass >= 0;
  std::vector<int32_t> aLevel(direct.aClassVar.size());
  if (rs.methods.useFcs || rs.nImputationsDone <= 1) {
    GroupMoments moments(k, e);
    if (bDirect) {
      // The fit rows (group, weight, covariates) once into memory, then both passes over them.
      const frame::RecordLayout& layout = rs.rec.layout;
      const auto nStride = static_cast<size_t>(e) + 2;
      std::vector<double> aFit;
      for (int64_t iRec = 0; iRec < pHeld->nRecord; ++iRec) {
        if (pHeld->flag(iRec, p)) continue;
        char* pRecord = pHeld->record(iRec);
        if (!direct_row(direct, layout.values(pRecord), aRow.data(), aLevel.data())) continue;
        aFit.push_back(aLevel[static_cast<size_t>(direct.iOwnClass)]);
        aFit.push_back(layout.weight(pRecord));
        aFit.insert(aFit.end(), x, x + e);
      }
      for (size_t i = 0; i < aFit.size(); i += nStride) {
        moments.add_to_means(static_cast<int32_t>(aFit[i]), &aFit[i + 2], aFit[i + 1]);
      }
      moments.finish_means();
      for (size_t i = 0; i < aFit.size(); i += nStride) {
        moments.add_to_cross(static_cast<int32_t>(aFit[i]), &aFit[i + 2], aFit[i + 1]);
      }
    }
    for (int pass = 0; pass < 2 && !bDirect; ++pass) {
      if (bFcsFlags) host::xcpoint(rs.files.fileFcs, host::kUtilityRewind);
      begin_records(rs, p);
      while (next_record(rs, p)) {
        const DesignRead r = read_design(rs, p, aRow.data(), false);
        const bool bKnown = bFcsFlags ? !fcs_flag_set(rs, p) : response_present(rs, p);
        // A fit observation needs every covariate: one missing value would make every
        // posterior undefined.
        if (!bKnown || !r.bUsable) continue;
        if (bSelection && vupmobs(rs, p) == 0) continue;
        const int32_t g = input.aClassLevel[ci];
        if (pass == 0) {
          moments.add_to_means(g, x, r.w);
        } else {
          moments.add_to_cross(g, x, r.w);
        }
      }
      if (pass == 0) moments.finish_means();
    }
    if (!(moments.df() > 0)) {
      return rs.methods.useFcs ? frame::abandon_group(rs, 406, {position_name(rs, p)})
                               : frame::abandon_group(rs, 405);
    }
    std::copy(moments.weights().begin(), moments.weights().end(), *store.ppGroupWeights);
    std::copy(moments.means().begin(), moments.means().end(), parameter_vector(store, 0, stride));
    const std::vector<double> S = moments.pooled_covariance();
    std::copy(S.begin(), S.end(), *store.ppMatrix);
  }

  // B. Draws of this call.
  const int64_t nPacked = static_cast<int64_t>(e) * (e + 1) / 2;
  const std::span<const double> aWeight(*store.ppGroupWeights, static_cast<size_t>(k));
  const std::span<const double> aMean(parameter_vector(store, 0, stride),
                                      static_cast<size_t>(k) * e);
  double N = 0.0;
  for (double w : aWeight) N += w;
  const double nu = N - k;
  std::vector<double> q(static_cast<size_t>(k)), sigma(*store.ppMatrix, *store.ppMatrix + nPacked);
  std::vector<double> work(static_cast<size_t>(std::max<int64_t>(int64_t{e} * e, 1)));
  std::vector<double> mu(static_cast<size_t>(k) * e), inverse(static_cast<size_t>(nPacked));
  std::vector<double> post(static_cast<size_t>(k)), diff(static_cast<size_t>(std::max(e, 1)));
  std::vector<char> flags(static_cast<size_t>(std::max(e, 1)));
  draw_priors(rs.methods.priorCode[p], rs.methods.priorValue[p], aWeight, &rs.opt.seedState, q);
  if (rs.methods.pcovCode[p] != kCovFixed) draw_covariance(sigma, e, nu, &rs.opt.seedState, work);
  draw_means(sigma, aMean, aWeight, e, &rs.opt.seedState, mu);
  invert(sigma, e, inverse, flags, work);

  // C. Impute.
  host::xcpoint(hOut, host::kUtilityTruncate);
  if (bFcsFlags) host::xcpoint(rs.files.fileFcs, host::kUtilityRewind);
  const bool bCheckLevels = first_use(rs) && !rs.fit.fillPass;
  const bool bEvery = reads_every_record(rs, p);
  auto draw_group = [&]() {
    if (!posterior(x, mu, inverse, q, aWeight, e, post, diff) && !rs.fit.warnPosterior[p]) {
      rs.fit.warnPosterior[p] = 1;
      frame::log_message(661, 407, {position_name(rs, p)});
      frame::raise_return_code(rs, host::ReturnCode::kWarning);
    }
    const int32_t g = pick_group(post, numeric::zranuni(&rs.opt.seedState));
    write_level(rs, p, *response.levels, g);
  };
  if (bDirect) {
    // The held records in order: a group to draw is drawn into its record in place.
    const frame::RecordLayout& layout = rs.rec.layout;
    for (int64_t iRec = 0; iRec < pHeld->nRecord && k > 0; ++iRec) {
      if (!pHeld->flag(iRec, p)) continue;
      char* pRecord = pHeld->record(iRec);
      if (!direct_row(direct, layout.values(pRecord), aRow.data(), aLevel.data())) continue;
      rs.rec.recordBuffer = {pRecord, static_cast<size_t>(pHeld->nLength)};
      draw_group();
    }
  }
  if (!bDirect) begin_records(rs, p);
  while (!bDirect && next_record(rs, p)) {
    const bool bDraw = bFcsFlags ? fcs_flag_set(rs, p) : !response_present(rs, p);
    if (!bDraw && !bEvery) {
      if (!write_record(rs, hOut)) return file_failed(rs);
      continue;
    }
    const DesignRead r = read_design(rs, p, aRow.data(), false);
    if (bDraw && !r.bUsable && r.bUnknownClass && bCheckLevels) vupclev(rs, input, p);
    if (bDraw && r.bUsable && k > 0) draw_group();
    if (!write_record(rs, hOut)) return file_failed(rs);
  }
  const int32_t m = std::max(rs.nImputationsDone, 0);
  std::copy(mu.begin(), mu.end(), parameter_vector(store, m, stride));
  return 0;
}

// ---- DETAILS --------------------------------------------------------------------------------

void VupMDis(const frame::RunState& rs, int32_t v, DetailsRows& rows) {
  rows.begin_columns(false);
  rows.add_group();
  rows.add_effect_name();
  if (rs.methods.classEffectsInclude[static_cast<size_t>(v)]) rows.add_class_levels();
  if (rs.methods.useMonotone) rows.add_observed();
  rows.add_draws();
  rows.end_columns();
}

// Per group (response level) the means of design columns 1 to P, group after group in the store.
void write_discrim_details(const frame::RunState& rs, int32_t v, DetailsRows& rows) {
  const frame::RunMethods& m = rs.methods;
  const effects::LevModel& model = m.levModelCurrent[v];
  const int64_t P = m.nParms[static_cast<size_t>(v)];
  const int32_t L = m.nLevels[static_cast<size_t>(v)];
  const bool bInclude = m.classEffectsInclude[static_cast<size_t>(v)] != 0;
  VupMDis(rs, v, rows);
  rows.open(false);
  for (int32_t g = 0; g < L; ++g) {
    rows.set_group(g);
    for (int32_t e = 1; e < model.glmEffectCount; ++e) {
      const effects::GlmEffect& effect = model.glmEffects[e];
      for (int32_t c = effect.firstColumn; c < effect.firstColumn + effect.columnCount; ++c) {
        rows.start_row(effect);
        if (bInclude) rows.set_effect_levels(effect, c);
        rows.emit(g * P + c - 1, L * P);
      }
    }
  }
}

// ---- Options and parameters -----------------------------------------------------------------

// PRIOR= (JEFFREYS= 0.5 by default, EQUAL, PROPORTIONAL, RIDGE=), PCOV= (POSTERIOR by default)
// and CLASSEFFECTS=.
void read_discrim_options(RunState& rs, const host::StatementNode& node, int32_t p) {
  using frame::grammar::MethodFlag;
  using frame::grammar::MethodSlot;
  frame::RunMethods& m = rs.methods;
  if (host::flag(node, MethodFlag::kPriorEqual)) {
    m.priorCode[p] = 11;
  } else if (host::flag(node, MethodFlag::kPriorProportional)) {
    m.priorCode[p] = 12;
  } else if (host::flag(node, MethodFlag::kPriorRidge)) {
    m.priorCode[p] = 14;
    m.priorValue[p] = host::number_or(node, MethodSlot::kRidge, 0.25);
  } else {
    m.priorCode[p] = 13;
    m.priorValue[p] = host::number_or(node, MethodSlot::kJeffreys, 0.5);
  }
  m.pcovCode[p] = host::flag(node, MethodFlag::kPcovFixed) ? 11 : 12;
  m.classEffectsInclude[p] = host::flag(node, MethodFlag::kClassEffectsInclude) ? 1 : 0;
}

// The group means of the design columns but the intercept.
int32_t discrim_parameter_count(const RunState&, int32_t, int32_t K, int32_t) {
  return K - 1;
}

}  // namespace sequential
