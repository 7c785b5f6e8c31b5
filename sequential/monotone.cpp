// The MONOTONE statement per BY group: the levelization of every imputed variable's model and
// its parameter storage (vupmoni), one imputation pass over the records (vupmono) with the
// rotation of the utility files and the completed-data means and variances, and the release of
// the storage (vupmone). Also the storage and failure helpers of sequential.h.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/message_names.h"
#include "host/services.h"
#include "host/utility.h"
#include "host/values.h"
#include "levelize/levelize.h"
#include "record/bridge.h"
#include "record/host_bridge.h"
#include "sequential/callbacks.h"
#include "sequential/held_records.h"
#include "sequential/methods.h"
#include "sequential/mnar_hooks.h"
#include "sequential/models.h"
#include "sequential/record_stream.h"
#include "sequential/sequential.h"

namespace sequential {

using record::RunState;

// ---- Storage and failure helpers (sequential.h) -------------------------------------------

namespace {

// nBytes zero-filled from a pool for position p's model; null after ending the run (out of
// memory, naming zPart of the model) when the pool refuses.
void* pool_block(RunState& rs, host::MemoryPool* pPool, int32_t p, const char* zPart,
                 int64_t nBytes) {
  nBytes = std::max<int64_t>(nBytes, 8);
  void* pBlock = record::vmalcp_handler(pPool, nBytes, 0x2);
  if (pBlock == nullptr) model_out_of_memory(rs, p, zPart, nBytes);
  return pBlock;
}

}  // namespace

std::string model_part(const RunState& rs, int32_t p, const char* zPart) {
  const record::VarNameRef& ref = rs.vars.varNameRefs[p];
  return std::string(zPart) + " of " + std::string(ref.zName, static_cast<size_t>(ref.nLen));
}

int model_out_of_memory(RunState& rs, int32_t p, const char* zPart, int64_t nBytes) {
  record::out_of_memory(model_part(rs, p, zPart), nBytes);
  record::raise_return_code(rs, host::ReturnCode::kGroupAbandoned);
  return 1;
}

int model_too_large(RunState& rs, int32_t p) {
  record::log_message(msg::levels::kSet, msg::levels::kDesignVariableNeedsMore,
                      {position_name(rs, p)});
  record::exit_run(host::ExitCode::kHostResource);
  record::raise_return_code(rs, host::ReturnCode::kGroupAbandoned);
  return 1;
}

bool packed_order_allowed(int64_t n) {
  // The bytes of a packed matrix of order n, 4n(n + 1), in doubles: exact enough at this bound.
  return n >= 0 && n <= INT32_MAX &&
         4.0 * static_cast<double>(n) * (static_cast<double>(n) + 1.0) <= kLargestPackedBytes;
}

int32_t* scratch_ints(RunState& rs, int32_t p, const char* zPart, int64_t n) {
  return static_cast<int32_t*>(
      pool_block(rs, rs.scratchPool, p, zPart, record::size_product(n, 4)));
}
void scratch_release(RunState& rs, void* p) {
  if (p != nullptr) record::vmfree_handler(rs.scratchPool, p, -1, 4);
}
PoolScratch::~PoolScratch() {
  for (auto it = aBlock_.rbegin(); it != aBlock_.rend(); ++it) {
    record::vmfree_handler(pPool_, it->p, it->nBytes, 0);
  }
}

void* PoolScratch::bytes(int64_t nBytes) {
  void* p = record::vmalcp_handler(pPool_, nBytes, 0x2002);
  if (p == nullptr) {
    if (!bFailed_) nRefused_ = nBytes;
    bFailed_ = true;
    return nullptr;
  }
  aBlock_.push_back({p, nBytes});
  return p;
}

double* group_doubles(RunState& rs, int32_t p, const char* zPart, int64_t n) {
  return static_cast<double*>(pool_block(rs, rs.groupPool, p, zPart, record::size_product(n, 8)));
}
int32_t* group_ints(RunState& rs, int32_t p, const char* zPart, int64_t n) {
  return static_cast<int32_t*>(pool_block(rs, rs.groupPool, p, zPart, record::size_product(n, 4)));
}
void group_release(RunState& rs, void* p) {
  if (p != nullptr) record::vmfree_handler(rs.groupPool, p, -1, 4);
}

int file_failed(RunState& rs) {
  return record::abandon_group(rs, msg::impute::kUtilityFileSequentialMethods,
                               {host::MsgArg::text(record::group_scope(rs))});
}

host::MsgArg position_name(const RunState& rs, int32_t p) {
  const record::VarNameRef& ref = rs.vars.varNameRefs[p];
  return host::MsgArg::name(ref.zName, ref.nLen);
}

namespace {

// Trailing blanks off a fixed-width text.
std::string_view trimmed_text(const char* z, int32_t nWidth) {
  std::string_view text(z, static_cast<size_t>(std::max(nWidth, 0)));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.remove_suffix(1);
  return text;
}

// Design column c of `model` as the DETAILS tables name it; "column N" (1-based) when the
// model or its effects are not there (a fit run alone).
std::string design_column_name(const effects::LevModel* pModel, int32_t c) {
  const int32_t nEffect =
      pModel != nullptr && pModel->glmEffects != nullptr ? pModel->glmEffectCount : 0;
  for (int32_t i = 0; i < nEffect; ++i) {
    const effects::LevModel& model = *pModel;
    const effects::GlmEffect& e = model.glmEffects[i];
    if (c < e.firstColumn || c >= e.firstColumn + e.columnCount) continue;
    std::string zName(trimmed_text(e.name, static_cast<int32_t>(std::strlen(e.name))));
    if (e.classCount == 0 || e.columnLevels == nullptr) return zName;
    const int64_t iRow = static_cast<int64_t>(c - e.firstColumn) * e.classCount;
    for (int32_t j = 0; j < e.classCount; ++j) {
      const int32_t k = e.classArray[j];
      const int32_t level = e.columnLevels[iRow + j];
      zName += j == 0 ? "=" : "*";
      if (k < 0 || k >= model.classVarCount || model.classVars[k].levels == nullptr) continue;
      const levelize::LevelList& levels = *model.classVars[k].levels;
      if (level >= 0 && level < levels.nLevel)
        zName += trimmed_text(levels.aText[level], levels.nWidth);
    }
    return zName;
  }
  return "column " + std::to_string(c + 1);
}

}  // namespace

std::string design_column_names(RunState& rs, int32_t p, std::span<const int32_t> aColumn) {
  constexpr size_t kListMost = 200;
  const effects::LevModel* pModel =
      rs.methods.levModelCurrent != nullptr ? &current_model(rs, p) : nullptr;
  std::string zList;
  for (const int32_t c : aColumn) {
    std::string zName = design_column_name(pModel, c);
    if (!zList.empty() && zList.size() + zName.size() > kListMost) return zList + ", ...";
    if (!zList.empty()) zList += ", ";
    zList += zName;
  }
  return zList;
}

const char* statement_name(const RunState& rs) {
  return rs.methods.useFcs ? "FCS" : "MONOTONE";
}

bool first_use(const RunState& rs) {
  // Under FCS the passes keep their own cycle count (0 in the filled-in pass), so the check never
  // depends on the iteration number the driver sets only for OUTITER= and plots. It is that of
  // imputation 1 of the study even in a part that does not run it (IMPUTATIONS=): its first cycle
  // reads the design rows through the levelization, whose sums may differ from those of the
  // CLASS table in the last bit, and every imputation must take the same road in every part.
  if (rs.methods.useFcs) {
    return rs.nImputationsDone == 1 && rs.fit.fillPass == 0 && rs.methods.fcsIteration == 1;
  }
  return rs.nImputationsDone == record::first_imputation(rs);
}

ParameterStore parameter_store(RunState& rs, int32_t p) {
  record::RunMethods& m = rs.methods;
  if (rs.fit.fillPass) {
    return {&m.fillNParms[p],       &m.fillParmVectors[p], &m.fillParmMatrix[p],
            &m.fillGroupWeights[p], &m.fillDropFlags[p],   &m.fillParmDf[p]};
  }
  return {&m.nParms[p],       &m.parmVectors[p], &m.parmMatrix[p],
          &m.groupWeights[p], &m.dropFlags[p],   &m.parmDf[p]};
}

// ---- MONOTONE -------------------------------------------------------------------------------

namespace {

// Whether position p is imputed in this BY group.
bool imputed(const RunState& rs, int32_t p) {
  return p >= rs.vars.nMnarLead && rs.methods.methodInEffect[p] != 0;
}

}  // namespace

int32_t response_levels(RunState& rs, int32_t p) {
  const int32_t k = rs.vars.classIndex[p];
  const effects::LevModel& model = current_model(rs, p);
  if (k >= 0 && k < model.classVarCount) return model.classVars[k].levelCount;
  return 2;
}

int64_t parameter_count(RunState& rs, int32_t p, int32_t L) {
  const int32_t K = current_model(rs, p).columnCount;
  const ImputationModel* pModel = find_model(rs.methods.methodInEffect[p]);
  return (pModel != nullptr ? pModel->parameterCount : parameters_per_column)(rs, p, K, L);
}

namespace {

constexpr const char* kStorePart = "the parameters of the model";

// The doubles of the parameter vectors and of the packed matrix of a store of P parameters
// (P at least 1 and its matrix allowed), and the DISCRIM group weights.
struct StoreShape {
  int64_t nVector, nMatrix, nWeight;
};
StoreShape store_shape(const RunState& rs, int32_t p, int64_t P, int32_t L) {
  const bool bGroups = model_is(rs.methods.methodInEffect[p], &ImputationModel::bGroupParameters);
  const int64_t nSlot = static_cast<int64_t>(std::max(rs.opt.nImpute, 0)) + 1;
  return {record::size_product(record::size_product(nSlot, P), bGroups ? L : 1), P * (P + 1) / 2,
          bGroups ? std::max(L, 1) : 0};
}

}  // namespace

int check_model_size(RunState& rs, int32_t p, int64_t P, int32_t L) {
  if (!packed_order_allowed(P)) return model_too_large(rs, p);
  const int64_t nP = std::max<int64_t>(P, 1);
  const StoreShape shape = store_shape(rs, p, nP, L);
  const int64_t nBytes = record::size_sum(
      record::size_product(nP, 4),
      record::size_product(record::size_sum(shape.nVector, shape.nMatrix + shape.nWeight), 8));
  return record::memory_available(model_part(rs, p, kStorePart), nBytes) ? 0 : 1;
}

int allocate_store(RunState& rs, int32_t p, int64_t P, int32_t L) {
  if (check_model_size(rs, p, P, L) != 0) return 1;
  const ParameterStore store = parameter_store(rs, p);
  const int64_t nP = std::max<int64_t>(P, 1);
  const auto [nVector, nMatrix, nWeight] = store_shape(rs, p, nP, L);
  constexpr const char* kPart = kStorePart;
  *store.pnParms = static_cast<int32_t>(P);
  if ((*store.ppDropFlags = group_ints(rs, p, kPart, nP)) == nullptr) return 1;
  if ((*store.ppVectors = group_doubles(rs, p, kPart, nVector)) == nullptr) return 1;
  if ((*store.ppMatrix = group_doubles(rs, p, kPart, nMatrix)) == nullptr) return 1;
  if (nWeight > 0 && (*store.ppGroupWeights = group_doubles(rs, p, kPart, nWeight)) == nullptr) {
    return 1;
  }
  return 0;
}

namespace {

// The MONOTONE passes may hold the group's records in memory when every imputed position's model
// reads and writes the records only through the callbacks and changes only its own value (its
// row's `bDrawsHeld`). Then true, with the value indexes of the imputed continuous positions in
// aDrawn and the imputed CLASS positions (LOGISTIC, DISCRIM) in aClassDrawn.
bool holds_records(const RunState& rs, std::vector<int32_t>& aDrawn,
                   std::vector<int32_t>& aClassDrawn) {
  for (int32_t p = rs.stats.nLeadNotImputed; p < rs.vars.nVar; ++p) {
    if (!imputed(rs, p)) continue;
    const ImputationModel* pModel = find_model(rs.methods.methodInEffect[p]);
    if (pModel == nullptr || !pModel->bDrawsHeld) return false;
    const int32_t c = rs.vars.contIndex[p];
    const int32_t k = rs.vars.classIndex[p];
    if (pModel->bClassResponse ? k < 0 : c < 0) return false;
    if (pModel->bClassResponse) {
      aClassDrawn.push_back(p);
    } else {
      aDrawn.push_back(c);
    }
  }
  return true;
}

// Levelizes the model of every imputed position and sets up its parameter storage. 0, or 1 when
// the group is abandoned.
int levelize_models(RunState& rs) {
  record::RunMethods& m = rs.methods;
  for (int32_t p = rs.stats.nLeadNotImputed; p < rs.vars.nVar; ++p) {
    if (!imputed(rs, p)) continue;
    levelize::LevelizeInput& input = current_input(rs, p);
    effects::LevModel& model = *input.pModel;
    install_callbacks(rs, input);
    for (int32_t k = 0; k < model.classVarCount; ++k) model.classVars[k].levelCount = 0;
    for (int32_t j = 0; j < model.contVarCount; ++j) model.contVars[j].levelCount = 0;
    m.mnarSelectActive = mnar_has_selection(rs, p) ? 1 : 0;
    model.flags |= effects::kLevNoParameterNames;
    rs.fit.currentPosition = p;

    const int result = levelize::zlevrgi(&input);
    restore_record_buffer(rs);
    record::raise_return_code(rs, levelize::levelization_return_code(input));
    const bool bEmptySelection = m.mnarSelectActive && !m.mnarRecordTaken;
    m.mnarSelectActive = 0;
    if (result == levelize::kLevNoData) {
      return bEmptySelection
                 ? record::abandon_group(rs, msg::impute::kModelobsSelectionVariableTakes,
                                         {position_name(rs, p)})
                 : record::abandon_group(rs, msg::impute::kImputationModelCannotSet);
    }
    if (bEmptySelection)
      return record::abandon_group(rs, msg::impute::kModelobsSelectionVariableTakes,
                                   {position_name(rs, p)});
    if (result == levelize::kLevDesignTooLarge) return model_too_large(rs, p);
    if (result != levelize::kLevReady) {
      record::raise_return_code(rs, host::ReturnCode::kGroupAbandoned);
      return 1;
    }
    if (rs.methods.useMnar && (mnar_has_selection(rs, p) || mnar_has_adjust(rs, p))) {
      const int observed = vupvobs(rs, p);
      restore_record_buffer(rs);
      if (observed != 0) return 1;
    }
    // The model's size is checked before anything is sized by its design.
    const int32_t L = response_levels(rs, p);
    const int64_t P = parameter_count(rs, p, L);
    if (check_model_size(rs, p, P, L) != 0) return 1;
    if (model.flags & effects::kLevFullRank) {
      for (int32_t e = 0; e < model.glmEffectCount; ++e) {
        if (model.glmEffects[e].classCount > 0 && column_level_table(rs, model, e) != 0) return 1;
      }
    }
    m.nLevels[p] = L;
    note_level_order(rs, p);
    if (allocate_store(rs, p, P, L) != 0) return 1;
  }
  return 0;
}

}  // namespace

int vupmoni(RunState& rs) {
  // Records held for an earlier group (one abandoned before vupmone) are not this group's.
  release_records(rs);
  record::RunMethods& m = rs.methods;
  const record::RunVariables& vars = rs.vars;
  m.curContCount = vars.precContCount;
  m.curClassCount = vars.precClassCount;
  m.curCharClassCount = vars.precCharClassCount;
  m.curNumClassCount = vars.precNumClassCount;
  m.levInputCurrent = m.levInputFull;
  m.levModelCurrent = m.levModelFull;
  rs.fit.fillPass = 0;
  for (int32_t p = 0; p < vars.nVarAll; ++p) m.nParms[p] = 0;
  rs.files.seqCurrentFile = rs.files.fileSort;
  for (int32_t& warned : rs.fit.warnZeroVariance) warned = 0;
  // The records are held from the start when the passes may hold them, so that the models'
  // levelization below reads them from memory too.
  std::vector<int32_t> aDrawn;
  std::vector<int32_t> aClassDrawn;
  if (rs.opt.nImpute > 0 && holds_records(rs, aDrawn, aClassDrawn) &&
      hold_monotone_records(rs, aDrawn, aClassDrawn)) {
    // The passes and OUT= read the held records from now on: nothing reads VUPSORT again in
    // this group (the next group's sort writes it afresh), and its memory goes to what the run
    // writes next (OUT=).
    host::xcpoint(rs.files.fileSort, host::kUtilityTruncate);
  }
  // An abandoned group's records are let go at once.
  const int result = levelize_models(rs);
  if (result != 0) release_records(rs);
  return result;
}

int vupmono(RunState& rs, int boundsOn, int outWanted) {
  record::RunMethods& m = rs.methods;
  record::UtilityFileSet& files = rs.files;
  const record::RunVariables& vars = rs.vars;
  files.seqCurrentFile = files.fileSort;
  // The records stay in memory across the group's imputations when they fit (held_records.h):
  // each imputation starts from the records as read and the models draw into them in place.
  HeldRecords* pHeld = held_records(rs);
  std::vector<int32_t> aDrawn;
  std::vector<int32_t> aClassDrawn;
  if (pHeld != nullptr) {
    restore_missing_values(*pHeld);
  } else if (rs.nImputationsDone <= record::first_imputation(rs) &&
             holds_records(rs, aDrawn, aClassDrawn) &&
             hold_monotone_records(rs, aDrawn, aClassDrawn)) {
    pHeld = held_records(rs);
  }
  host::Handle hOut = files.fileMon1;
  host::Handle hOther = files.fileMon2;
  for (int32_t p = rs.stats.nLeadNotImputed; p < vars.nVar; ++p) {
    if (!imputed(rs, p)) continue;
    rs.fit.currentPosition = p;
    m.nLevels[p] = response_levels(rs, p);
    const ImputationModel* pModel = find_model(m.methodInEffect[p]);
    if (pModel == nullptr) continue;
    if (pHeld != nullptr) pHeld->hOut = hOut;
    // The output file of the rotation still holds an earlier imputation's records: the model
    // writes into it empty. (A worker's passes over held records write no file: their handles
    // are 0.)
    if (hOut != 0) host::xcpoint(hOut, host::kUtilityTruncate);
    const int result = pModel->impute(rs, p, boundsOn, files.seqCurrentFile, hOut, files.fileMon3);
    restore_record_buffer(rs);
    if (result != 0) return 1;
    const host::Handle hWritten = hOut;
    files.seqCurrentFile = hWritten;
    hOut = hOther;
    hOther = hWritten;
  }

  // The completed-data means and variances of the imputed continuous variables: their weighted
  // sums, record by record, over aImputed (their value indexes in position order).
  const int32_t nCont = vars.nContinuous;
  std::vector<double> aSumW(static_cast<size_t>(nCont)), aSum(aSumW), aSumSq(aSumW);
  std::vector<int32_t> aImputed;
  for (int32_t p = rs.stats.nLeadNotImputed; p < vars.nVar; ++p) {
    const int32_t c = vars.contIndex[p];
    if (imputed(rs, p) && c >= 0) aImputed.push_back(c);
  }
  const bool bOutFile = outWanted && !out_from_held(rs);
  if (bOutFile) host::xcpoint(files.fileSortOut, host::kUtilityTruncate);
  const record::RecordLayout& layout = rs.rec.layout;
  auto add_record = [&](char* pRec) {
    const double w = layout.weight(pRec);
    const double* aValue = layout.values(pRec);
    for (const int32_t c : aImputed) {
      const double x = aValue[c];
      if (std::isnan(x)) continue;
      aSumW[c] += w;
      aSum[c] += w * x;
      aSumSq[c] += w * x * x;
    }
  };
  if (pHeld != nullptr) {
    for (int64_t i = 0; i < rs.stats.keptCount; ++i) add_record(pHeld->record(i));
    if (bOutFile && !write_held_records(*pHeld, files.fileSortOut)) return file_failed(rs);
  } else {
    // The completed records a block at a time, copied to VUPSOUT for OUT=.
    RecordStream records(rs, files.seqCurrentFile, outWanted ? files.fileSortOut : 0, false);
    while (records.next_block()) {
      for (int64_t i = 0; i < records.count(); ++i) add_record(records.record(i));
    }
    if (records.failed() || !records.finish()) return file_failed(rs);
  }
  for (int32_t p = rs.stats.nLeadNotImputed; p < vars.nVar; ++p) {
    const int32_t c = vars.contIndex[p];
    if (!imputed(rs, p) || c < 0) continue;
    double divisor = record::zvardiv("DF      ", aSumW[c], 1, aSumW[c]);
    if (divisor <= 1.4916681469999999e-151) divisor = 0;
    m.varDivisorPerVar[c] = divisor;  // the complete-data degrees of freedom of the combination
    const double mean = aSum[c] / aSumW[c];
    rs.stats.impEstMean[c] = mean;
    // A divisor of 0 (a single unit of weight) leaves the variance missing.
    rs.stats.impEstVar[c] = divisor == 0 ? host::kMissing : (aSumSq[c] - aSum[c] * mean) / divisor;
  }
  return 0;
}

int vupmone(RunState& rs) {
  // The group's FCS records held in memory are done with once its imputations are.
  release_records(rs);
  for (int32_t p = rs.stats.nLeadNotImputed; p < rs.vars.nVar; ++p) {
    if (!imputed(rs, p)) continue;
    const ParameterStore store = parameter_store(rs, p);
    group_release(rs, *store.ppDropFlags);
    group_release(rs, *store.ppVectors);
    group_release(rs, *store.ppMatrix);
    group_release(rs, *store.ppGroupWeights);
    *store.ppDropFlags = nullptr;
    *store.ppVectors = nullptr;
    *store.ppMatrix = nullptr;
    *store.ppGroupWeights = nullptr;
  }
  return 0;
}

int column_level_table(RunState& rs, effects::LevModel& model, int iEffect) {
  effects::GlmEffect& effect = model.glmEffects[iEffect];
  if (effect.columnLevels != nullptr) scratch_release(rs, effect.columnLevels);
  effect.columnLevels = nullptr;
  const int64_t nRow = std::max<int64_t>(levelize::full_rank_rows(model, iEffect), 0);
  effect.columnLevelRowLength = effect.classCount;
  int32_t* aTable =
      scratch_ints(rs, rs.fit.currentPosition, "the design columns of the model",
                   std::max<int64_t>(record::size_product(nRow, effect.classCount), 1));
  if (aTable == nullptr) return 1;
  if (nRow > 0) levelize::full_rank_levels(model, iEffect, aTable);
  effect.columnLevels = aTable;
  return 0;
}

}  // namespace sequential
