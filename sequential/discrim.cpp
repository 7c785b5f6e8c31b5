// The discriminant function imputation of one CLASS variable (DISCRIM): the fit of the group
// means and the pooled within-group covariance of the covariates (the non-intercept design
// columns), the draws of one imputation (group priors, covariance, group means) and, for every
// record to impute, a group drawn from its posterior probabilities. The MONOTONE pass fits at
// the first imputation and reuses the fit; the FCS passes fit at every call.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "host/memory_account.h"
#include "host/message_names.h"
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
#include "sequential/fcs_workers.h"
#include "sequential/held_records.h"
#include "sequential/mnar_hooks.h"
#include "sequential/models.h"
#include "sequential/sequential.h"

namespace sequential {

using record::RunState;

namespace {

// Whether the current record holds a value of CLASS position p: a character value that is not
// all blank, or a numeric value that is not missing.
bool response_present(RunState& rs, int32_t p) {
  const char* pRecord = record_buffer(rs);
  const record::RecordLayout& layout = rs.rec.layout;
  const int32_t iChar = rs.vars.charClassIndex[p];
  if (iChar >= 0) {
    const char* pText = layout.char_class(pRecord) + rs.rec.charClassOffsets[iChar];
    return record::vzatl(' ', pText, rs.rec.charClassLengths[iChar]) == 0;
  }
  const int32_t iNum = rs.vars.numClassIndex[p];
  return iNum >= 0 && !std::isnan(layout.num_class(pRecord)[iNum]);
}

// Writes level g of CLASS position p into the current record: its raw value (character bytes or
// the number) and its formatted text, each cut or blank-padded to the record's field.
void write_level(RunState& rs, int32_t p, const levelize::LevelList& levels, int32_t g) {
  char* pRecord = record_buffer(rs);
  const record::RecordLayout& layout = rs.rec.layout;
  const levelize::LevelRaw& raw = levels.aRaw[g];
  const int32_t iChar = rs.vars.charClassIndex[p];
  if (iChar >= 0) {
    record::vzmp(raw.pText, std::max(raw.nLength, 0),
                 layout.char_class(pRecord) + rs.rec.charClassOffsets[iChar],
                 rs.rec.charClassLengths[iChar]);
  } else if (rs.vars.numClassIndex[p] >= 0) {
    layout.num_class(pRecord)[rs.vars.numClassIndex[p]] = raw.value;
  }
  const int32_t ci = rs.vars.classIndex[p];
  record::vzmp(levels.aText[g], std::max(levels.nWidth, 0),
               layout.class_formatted(pRecord) + rs.rec.classFmtOffsets[ci],
               rs.rec.classFmtWidths[ci]);
  held_class_written(rs, ci, levels, g);
}

// One call of the discriminant imputation of CLASS position p: the fit (at every FCS call, at the
// first MONOTONE imputation), the draws of this call and the imputing pass, with what they share.
class DiscrimCall {
 public:
  DiscrimCall(RunState& rs, int32_t p)
      : rs_(rs),
        p_(p),
        input_(current_input(rs, p)),
        e_(std::max(input_.pModel->columnCount - 1, 0)),
        ci_(rs.vars.classIndex[p]),
        response_(input_.pModel->classVars[ci_]),
        k_(response_.levelCount),
        store_(parameter_store(rs, p)),
        stride_(static_cast<int64_t>(std::max(e_, 1)) * k_),
        bFcsFlags_(rs.methods.readingFcsFlags != 0),
        bSelection_(mnar_has_selection(rs, p) && !rs.fit.fillPass),
        aRow_(static_cast<size_t>(std::max(input_.pModel->columnCount, 1))),
        pHeld_(held_records(rs)) {
    // Held records in the FCS cycles: the rows are built from the records themselves.
    if (pHeld_ != nullptr && bFcsFlags_ && !bSelection_ && !reads_every_record(rs, p)) {
      direct_ = direct_design(rs, p);
    }
    bDirect_ = direct_.bDirect && direct_.iOwnClass >= 0;
    aLevel_.resize(direct_.aClassVar.size());
  }

  // The fit: group weights, group means and the pooled within-group covariance of the
  // covariates into the parameter store. Returns 0, or the group's abandonment (message 661/405,
  // or 661/406 under FCS) when the fit has no degrees of freedom.
  int fit() {
    discrim::GroupMoments moments(k_, e_);
    // The fit rows of the held records are kept when the step's memory account grants them.
    host::MemoryReservation memory;
    if (bDirect_ && memory.reserve(8 * (int64_t{e_} + 2) * pHeld_->nRecord)) {
      fit_held(moments);
    } else {
      fit_by_reading(moments);
    }
    if (!(moments.df() > 0)) {
      // df() is N - k: the observations fitted less the levels.
      return record::abandon_group(
          rs_,
          rs_.methods.useFcs ? msg::impute::kTooFewObservationsDiscriminantFcs
                             : msg::impute::kTooFewObservationsDiscriminant,
          {position_name(rs_, p_), record::count_arg(moments.df() + k_), host::MsgArg::integer(k_),
           host::MsgArg::text(record::group_scope(rs_))});
    }
    std::copy(moments.weights().begin(), moments.weights().end(), *store_.ppGroupWeights);
    std::copy(moments.means().begin(), moments.means().end(), parameter_vector(store_, 0, stride_));
    const std::vector<double> S = moments.pooled_covariance();
    std::copy(S.begin(), S.end(), *store_.ppMatrix);
    return 0;
  }

  // The draws of this call from the fit: group priors, covariance (unless fixed), group means,
  // and the inverse of the drawn covariance.
  void draw() {
    const int64_t nPacked = static_cast<int64_t>(e_) * (e_ + 1) / 2;
    aWeight_ = std::span<const double>(*store_.ppGroupWeights, static_cast<size_t>(k_));
    const std::span<const double> aMean(parameter_vector(store_, 0, stride_),
                                        static_cast<size_t>(k_) * e_);
    double N = 0.0;
    for (double w : aWeight_) N += w;
    const double nu = N - k_;
    q_.resize(static_cast<size_t>(k_));
    std::vector<double> sigma(*store_.ppMatrix, *store_.ppMatrix + nPacked);
    std::vector<double> work(static_cast<size_t>(std::max<int64_t>(int64_t{e_} * e_, 1)));
    mu_.resize(static_cast<size_t>(k_) * e_);
    inverse_.resize(static_cast<size_t>(nPacked));
    post_.resize(static_cast<size_t>(k_));
    diff_.resize(static_cast<size_t>(std::max(e_, 1)));
    std::vector<char> flags(static_cast<size_t>(std::max(e_, 1)));
    numeric::RandomStream* pStream = &rs_.opt.seedState;
    discrim::draw_priors(rs_.methods.priorCode[p_], rs_.methods.priorValue[p_], aWeight_, pStream,
                         q_);
    if (rs_.methods.pcovCode[p_] != discrim::kCovFixed) {
      discrim::draw_covariance(sigma, e_, nu, pStream, work);
    }
    discrim::draw_means(sigma, aMean, aWeight_, e_, pStream, mu_);
    discrim::invert(sigma, e_, inverse_, flags, work);
  }

  // The imputing pass: a group drawn for every record to impute, the records written to hOut
  // (or, held, changed in place); then the drawn means kept as this imputation's parameters.
  // Returns 0, or the failure of a write.
  int impute(host::Handle hOut) {
    if (bFcsFlags_ && rs_.files.fileFcs != 0)
      host::xcpoint(rs_.files.fileFcs, host::kUtilityRewind);
    if (bDirect_) {
      impute_held();
    } else {
      const int status = impute_by_reading(hOut);
      if (status != 0) return status;
    }
    const int32_t m = std::max(rs_.nImputationsDone, 0);
    std::copy(mu_.begin(), mu_.end(), parameter_vector(store_, m, stride_));
    return 0;
  }

 private:
  // The covariates of the design row (the columns after the intercept).
  const double* covariates() const { return aRow_.data() + 1; }

  // The fit rows of the held records (group, weight, covariates) once into memory (room for every
  // record, which the step's memory account granted), then both passes over them.
  void fit_held(discrim::GroupMoments& moments) {
    const record::RecordLayout& layout = rs_.rec.layout;
    const auto nStride = static_cast<size_t>(e_) + 2;
    std::vector<double> aFit;
    aFit.reserve(nStride * static_cast<size_t>(pHeld_->nRecord));
    for (int64_t iRec = 0; iRec < pHeld_->nRecord; ++iRec) {
      if (pHeld_->flag(iRec, p_)) continue;
      char* pRecord = pHeld_->record(iRec);
      if (!direct_row(direct_, layout.values(pRecord), aRow_.data(), aLevel_.data(), iRec)) {
        continue;
      }
      aFit.push_back(aLevel_[static_cast<size_t>(direct_.iOwnClass)]);
      aFit.push_back(layout.weight(pRecord));
      aFit.insert(aFit.end(), covariates(), covariates() + e_);
    }
    for (size_t i = 0; i < aFit.size(); i += nStride) {
      moments.add_to_means(static_cast<int32_t>(aFit[i]), &aFit[i + 2], aFit[i + 1]);
    }
    moments.finish_means();
    for (size_t i = 0; i < aFit.size(); i += nStride) {
      moments.add_to_cross(static_cast<int32_t>(aFit[i]), &aFit[i + 2], aFit[i + 1]);
    }
  }

  // Group means, then the within-group cross products about them, in two passes over the
  // records read through the position's input.
  void fit_by_reading(discrim::GroupMoments& moments) {
    for (int pass = 0; pass < 2; ++pass) {
      if (bFcsFlags_ && rs_.files.fileFcs != 0)
        host::xcpoint(rs_.files.fileFcs, host::kUtilityRewind);
      begin_records(rs_, p_);
      while (next_record(rs_, p_)) {
        const DesignRead r = read_design(rs_, p_, aRow_.data(), false);
        const bool bKnown = bFcsFlags_ ? !fcs_flag_set(rs_, p_) : response_present(rs_, p_);
        // A fit observation needs every covariate: one missing value would make every
        // posterior undefined.
        if (!bKnown || !r.bUsable) continue;
        if (bSelection_ && vupmobs(rs_, p_) == 0) continue;
        const int32_t g = input_.aClassLevel[ci_];
        if (pass == 0) {
          moments.add_to_means(g, covariates(), r.w);
        } else {
          moments.add_to_cross(g, covariates(), r.w);
        }
      }
      if (pass == 0) moments.finish_means();
    }
  }

  // Draws the group of the current record from its posterior probabilities and writes its
  // level (warning 661/407 once per position when the probabilities cannot be formed).
  void draw_group() {
    if (!discrim::posterior(covariates(), mu_, inverse_, q_, aWeight_, e_, post_, diff_) &&
        !rs_.fit.warnPosterior[p_]) {
      rs_.fit.warnPosterior[p_] = 1;
      record::once_message(kOncePosterior, p_);
      record::log_message(msg::impute::kSet, msg::impute::kPosteriorGroupProbabilitiesObservation,
                          {position_name(rs_, p_)});
      record::raise_return_code(rs_, host::ReturnCode::kWarning);
    }
    const int32_t g = discrim::pick_group(post_, numeric::zranuni(&rs_.opt.seedState));
    write_level(rs_, p_, *response_.levels, g);
  }

  // The held records in order: a group to draw is drawn into its record in place.
  void impute_held() {
    const record::RecordLayout& layout = rs_.rec.layout;
    for (int64_t iRec = 0; iRec < pHeld_->nRecord && k_ > 0; ++iRec) {
      if (!pHeld_->flag(iRec, p_)) continue;
      char* pRecord = pHeld_->record(iRec);
      if (!direct_row(direct_, layout.values(pRecord), aRow_.data(), aLevel_.data(), iRec)) {
        continue;
      }
      rs_.rec.recordBuffer = {pRecord, static_cast<size_t>(pHeld_->nLength)};
      draw_group();
    }
  }

  // The records read through the position's input, each written to hOut after its group is
  // drawn when it has one to draw. Returns 0, or the failure of a write.
  int impute_by_reading(host::Handle hOut) {
    const bool bCheckLevels = first_use(rs_) && !rs_.fit.fillPass;
    const bool bEvery = reads_every_record(rs_, p_);
    begin_records(rs_, p_);
    while (next_record(rs_, p_)) {
      const bool bDraw = bFcsFlags_ ? fcs_flag_set(rs_, p_) : !response_present(rs_, p_);
      if (!bDraw && !bEvery) {
        if (!write_record(rs_, hOut)) return file_failed(rs_);
        continue;
      }
      const DesignRead r = read_design(rs_, p_, aRow_.data(), false);
      if (bDraw && !r.bUsable && r.bUnknownClass && bCheckLevels) vupclev(rs_, input_, p_);
      if (bDraw && r.bUsable && k_ > 0) draw_group();
      if (!write_record(rs_, hOut)) return file_failed(rs_);
    }
    return 0;
  }

  RunState& rs_;
  const int32_t p_;
  levelize::LevelizeInput& input_;
  const int32_t e_;   // covariates: the design columns less the intercept
  const int32_t ci_;  // the position's CLASS index
  const effects::LevVariable& response_;
  const int32_t k_;  // the response's levels (groups)
  const ParameterStore store_;
  const int64_t stride_;
  const bool bFcsFlags_;
  const bool bSelection_;
  std::vector<double> aRow_;  // the design row: intercept, then the covariates
  HeldRecords* pHeld_;
  DirectDesign direct_;
  bool bDirect_ = false;  // the rows come from the held records themselves
  std::vector<int32_t> aLevel_;
  // The draws of this call.
  std::span<const double> aWeight_;
  std::vector<double> q_, mu_, inverse_, post_, diff_;
};

}  // namespace

int vupdisc(RunState& rs, int p, host::Handle /*hIn*/, host::Handle hOut) {
  rs.fit.currentPosition = p;
  DiscrimCall call(rs, p);
  if (rs.methods.useFcs || rs.nImputationsDone <= record::first_imputation(rs)) {
    const int status = call.fit();
    if (status != 0) return status;
  }
  call.draw();
  return call.impute(hOut);
}

// ---- DETAILS --------------------------------------------------------------------------------

void VupMDis(const record::RunState& rs, int32_t v, DetailsRows& rows) {
  rows.begin_columns(false);
  rows.add_group();
  rows.add_effect_name();
  if (rs.methods.classEffectsInclude[static_cast<size_t>(v)]) rows.add_class_levels();
  if (rs.methods.useMonotone) rows.add_observed();
  rows.add_draws();
  rows.end_columns();
}

// Per group (response level) the means of design columns 1 to P, group after group in the store.
void write_discrim_details(const record::RunState& rs, int32_t v, DetailsRows& rows) {
  const record::RunMethods& m = rs.methods;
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
  record::RunMethods& m = rs.methods;
  if (host::flag(node, MethodFlag::kPriorEqual)) {
    m.priorCode[p] = discrim::kPriorEqual;
  } else if (host::flag(node, MethodFlag::kPriorProportional)) {
    m.priorCode[p] = discrim::kPriorProportional;
  } else if (host::flag(node, MethodFlag::kPriorRidge)) {
    m.priorCode[p] = discrim::kPriorRidge;
    m.priorValue[p] = host::number_or(node, MethodSlot::kRidge, 0.25);
  } else {
    m.priorCode[p] = discrim::kPriorJeffreys;
    m.priorValue[p] = host::number_or(node, MethodSlot::kJeffreys, 0.5);
  }
  m.pcovCode[p] =
      host::flag(node, MethodFlag::kPcovFixed) ? discrim::kCovFixed : discrim::kCovPosterior;
  m.classEffectsInclude[p] = host::flag(node, MethodFlag::kClassEffectsInclude) ? 1 : 0;
}

// The group means of the design columns but the intercept.
int64_t discrim_parameter_count(const RunState&, int32_t, int32_t K, int32_t) {
  return int64_t{K} - 1;
}

}  // namespace sequential
