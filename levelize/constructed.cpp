// Constructed-effect set-up: once per levelization, after the level pass and before the column
// layout, every constructed effect of the model gets what its columns need for the BY group:
// the distinct member levels of a multimember effect, the knots of a spline (percentile knots
// from the values written to scratch utility members and sorted by the host), the centres and
// scales of a polynomial from the model's moment accumulators, and the tables of a lag.
//
// Everything made here lives in a pool of the input's own (LevelizeInput::pConstructedPool),
// deleted and made anew in each levelization, so nothing accumulates over BY groups and buffers
// that the effect parser made are never handed to a pool they do not belong to. Knots, centres
// and scales are on the data scale: values read standardised are turned back first.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "host/message_names.h"
#include "host/services.h"
#include "levelize/constructed.h"
#include "levelize/support.h"
#include "numeric/avl_tree.h"
#include "numeric/utilities.h"
#include "record/bridge.h"
#include "record/fixed_width.h"
#include "record/host_bridge.h"

namespace levelize {

namespace {

using effects::kConstructedCollection;
using effects::kConstructedLag;
using effects::kConstructedMultimember;
using effects::kConstructedPolynomial;
using effects::kConstructedSpline;
using effects::PolynomialSpec;

constexpr int kSortBufferRecords = 10000;

// The percentile pass with its storage and the scratch members it opened.
struct PassOwner {
  PercentilePass pass{};
  std::vector<int32_t> aSlotOf;
  std::vector<int32_t> aVariable;
  std::vector<host::Handle> aUnsorted;
  std::vector<host::Handle> aSorted;

  void bind() {
    pass.nSlot = static_cast<int32_t>(aVariable.size());
    pass.aSlotOf = aSlotOf.data();
    pass.aVariable = aVariable.data();
    pass.aUnsorted = aUnsorted.data();
    pass.aSorted = aSorted.data();
  }
  // Closes (and deletes) every member still open, once.
  void close_all() {
    for (auto* pSet : {&aUnsorted, &aSorted}) {
      for (host::Handle& h : *pSet) {
        if (h != 0) host::xcclose(h, host::kUtilityDelete);
        h = 0;
      }
    }
  }
  // A scratch member that cannot be opened, written or sorted ends the run: a resource failure.
  [[noreturn]] void fail(int status) {
    close_all();
    host::xprrlog(0, status);
    record::exit_run(host::ExitCode::kHostResource);
    std::abort();  // not reached: the exit service does not return
  }
};

bool wants_weight(const LevelizeInput& input) {
  return input.aWeight != nullptr && input.nWeight > 0;
}

// Reads the current observation for a pass; false when it is not usable (any status bit, a
// weight not above 0, a frequency whose floor is not above 0). *pFrequency is the floor of the
// frequency (1 without a FREQ variable) and *pWeight the weight (1 without one).
bool read_usable(LevelizeInput* pInput, double* y, double* pWeight, double* pFrequency) {
  const bool bWeight = wants_weight(*pInput);
  const bool bFreq = pInput->pFreq != nullptr;
  double w = 1;
  double f = 1;
  const int32_t status = zlevrgd(pInput, y, bWeight ? &w : nullptr, bFreq ? &f : nullptr);
  if (status != 0) return false;
  if (bWeight && (is_missing(w) || !(w > 0))) return false;
  if (bFreq) {
    if (is_missing(f) || !(std::floor(f) > 0)) return false;
    f = std::floor(f);
  }
  *pWeight = w;
  *pFrequency = f;
  return true;
}

bool wants_percentiles(const ConstructedEffect& ce) {
  return ce.type == kConstructedSpline && ce.continuation == 0 && ce.spline != nullptr &&
         ce.spline->knotMethod == 5;
}

// Steps 1 to 3: the values of every percentile variable go to a scratch member, which the
// host's sort orders. 0, or kEftNoObservation when no observation is usable.
int percentile_pass(LevelizeInput* pInput, PassOwner* pOwner) {
  LevelizeInput& input = *pInput;
  const LevModel& model = *input.pModel;
  PassOwner& owner = *pOwner;
  owner.aSlotOf.assign(static_cast<size_t>(std::max(model.contVarCount, 0)), -1);
  for (int c = 0; c < model.constructedCount; ++c) {
    const ConstructedEffect& ce = model.constructedEffects[c];
    if (!wants_percentiles(ce)) continue;
    for (int v = 0; v < ce.contCount; ++v) owner.aSlotOf[static_cast<size_t>(ce.contList[v])] = 0;
  }
  for (int j = 0; j < model.contVarCount; ++j) {
    if (owner.aSlotOf[static_cast<size_t>(j)] < 0) continue;
    owner.aSlotOf[static_cast<size_t>(j)] = static_cast<int32_t>(owner.aVariable.size());
    owner.aVariable.push_back(j);
  }
  owner.aUnsorted.assign(owner.aVariable.size(), 0);
  owner.aSorted.assign(owner.aVariable.size(), 0);
  owner.bind();
  PercentilePass& pass = owner.pass;
  pass.bFrequencies = input.pFreq != nullptr;
  if (pass.nSlot == 0) return kEftDone;

  for (int s = 0; s < pass.nSlot; ++s) {
    for (host::Handle* p :
         {&owner.aUnsorted[static_cast<size_t>(s)], &owner.aSorted[static_cast<size_t>(s)]}) {
      host::UtilityOpenRequest request{};
      std::memset(request.aLibrary, ' ', sizeof request.aLibrary);
      std::memset(request.aMemberName, ' ', sizeof request.aMemberName);
      std::memset(request.aMemberType, ' ', sizeof request.aMemberType);
      request.options = 0x84000008u;
      const int status = host::xcopen(p, &request);
      if (status < 0) {
        *p = 0;
        owner.fail(status);
      }
    }
  }

  std::vector<double> y(static_cast<size_t>(std::max(input.nResponse, 1)));
  input.init(pInput);
  if (input.next(pInput) == 0) return kEftNoObservation;
  do {
    double w = 1;
    double f = 1;
    if (!read_usable(pInput, input.nResponse > 0 ? y.data() : nullptr, &w, &f)) continue;
    pass.frequencyTotal += f;
    pass.count += 1;
    for (int s = 0; s < pass.nSlot; ++s) {
      const double aRecord[2] = {data_value(input, pass.aVariable[s]), f};
      const int status = host::xcwrite(pass.aUnsorted[s], aRecord, pass.bFrequencies ? 16 : 8);
      if (status < 0) owner.fail(status);
    }
  } while (input.next(pInput) != 0);
  if (pass.count == 0) return kEftNoObservation;

  const int64_t nRecordLength = pass.bFrequencies ? 16 : 8;
  std::vector<char> aBuffer(static_cast<size_t>(
      nRecordLength * std::min<int64_t>(static_cast<int64_t>(pass.count), kSortBufferRecords)));
  const host::SortKey aKey[1] = {{0, 8, host::kSortKeyDouble, host::kSortAscending, 0}};
  for (int s = 0; s < pass.nSlot; ++s) {
    int status = host::xcpoint(pass.aUnsorted[s], host::kUtilityRewind);
    if (status >= 0) status = host::xcpoint(pass.aSorted[s], host::kUtilityTruncate);
    if (status >= 0) {
      status = record::sort_utility_member(pass.aUnsorted[s], pass.aSorted[s], nRecordLength,
                                           aBuffer.data(), static_cast<int64_t>(pass.count), aKey);
    }
    if (status < 0) owner.fail(status);
  }
  return kEftDone;
}

// Step 4: the sums of the model's moment accumulators.
void accumulate_moments(LevelizeInput* pInput) {
  LevelizeInput& input = *pInput;
  const LevModel& model = *input.pModel;
  effects::MomentAccumulator* pPlain = model.unweightedMoments;
  effects::MomentAccumulator* pWeighted = model.weightedMoments;
  for (effects::MomentAccumulator* p : {pPlain, pWeighted}) {
    if (p == nullptr) continue;
    p->frequencyTotal = 0;
    p->observationCount = 0;
    p->weightTotal = 0;
  }
  std::vector<double> y(static_cast<size_t>(std::max(input.nResponse, 1)));
  auto add = [&](effects::MomentAccumulator& acc, double f) {
    for (int i = 0; i < acc.varCount; ++i) {
      const int j = acc.varList[i];
      const double d = data_value(input, j) - model.contVars[j].centre;
      if (acc.sums != nullptr) acc.sums[j] += f * d;
      if (acc.sumsOfSquares != nullptr) acc.sumsOfSquares[j] += f * d * d;
    }
  };
  input.init(pInput);
  while (input.next(pInput) != 0) {
    double w = 1;
    double f = 1;
    if (!read_usable(pInput, input.nResponse > 0 ? y.data() : nullptr, &w, &f)) continue;
    if (pPlain != nullptr) {
      pPlain->frequencyTotal += f;
      pPlain->observationCount += 1;
      add(*pPlain, f);
    }
    if (pWeighted != nullptr) {
      pWeighted->frequencyTotal += f;
      pWeighted->observationCount += 1;
      pWeighted->weightTotal += f * w;
      add(*pWeighted, f * w);
    }
  }
  if (pPlain != nullptr) pPlain->weightTotal = pPlain->frequencyTotal;
}

host::MsgArg statement_name(const ConstructedEffect& ce) {
  return ce.statementName != nullptr ? host::MsgArg::name(ce.statementName, ce.statementNameLength)
                                     : host::MsgArg::name(ce.name, ce.nameLength);
}

// A node of the tree of distinct member texts: its index, then the text (t bytes).
struct MemberNode {
  numeric::AvlNode header;
  int32_t index;
  int32_t reserved;
};
constexpr int64_t kMemberKeyOffset = sizeof(MemberNode);

// Multimember: the distinct level texts of the members in key order, their labels, and per
// member the map from its levels to them.
void set_up_multimember(LevModel& model, ConstructedEffect& ce, host::MemoryPool* pPool) {
  int32_t t = 0;
  for (int u = 0; u < ce.classCount; ++u) {
    const LevelList* pList = model.classVars[ce.classList[u]].levels;
    if (pList != nullptr) t = std::max(t, pList->nWidth);
  }
  host::MemoryPool* pTemp = host::xmpoolc(nullptr, 1024, 0x1002);
  numeric::AvlNode* pRoot = nullptr;
  std::vector<char> aProbe(static_cast<size_t>(kMemberKeyOffset + std::max(t, 1)));
  auto padded = [&](const LevelList& list, int l, char* pOut) {
    std::memset(pOut, ' ', static_cast<size_t>(t));
    std::memcpy(pOut, list.aText[l], static_cast<size_t>(std::min(list.nWidth, t)));
  };
  for (int u = 0; u < ce.classCount; ++u) {
    const LevVariable& var = model.classVars[ce.classList[u]];
    if (var.levels == nullptr) continue;
    for (int l = 0; l < std::max(var.levelCount, 0); ++l) {
      auto* pNode =
          static_cast<MemberNode*>(pool_bytes(pTemp, kMemberKeyOffset + std::max(t, 1), kZeroFill));
      if (pNode == nullptr) break;
      padded(*var.levels, l, reinterpret_cast<char*>(pNode) + kMemberKeyOffset);
      numeric::zavl_add_tchra(&pRoot, &pNode->header, kMemberKeyOffset, t);
    }
  }
  int32_t n = 0;
  for (auto* p = numeric::zavl_first_node(pRoot); p != nullptr; p = numeric::zavl_next_node(p)) {
    reinterpret_cast<MemberNode*>(p)->index = n++;
  }
  ce.columnCount = n;
  ce.valueBufferLength = n;
  ce.values = pool_array<double>(pPool, n);
  ce.labels = pool_array<char*>(pPool, n);
  ce.labelLengths = pool_array<int32_t>(pPool, n);
  ce.maxLabelLength = 0;
  int32_t i = 0;
  for (auto* p = numeric::zavl_first_node(pRoot); p != nullptr && ce.labels != nullptr;
       p = numeric::zavl_next_node(p), ++i) {
    const char* pText = reinterpret_cast<const char*>(p) + kMemberKeyOffset;
    const int32_t nLength = record::wzstrip(pText, t);
    ce.labels[i] = pool_array<char>(pPool, nLength + 1);
    if (ce.labels[i] != nullptr) std::memcpy(ce.labels[i], pText, static_cast<size_t>(nLength));
    ce.labelLengths[i] = nLength;
    ce.maxLabelLength = std::max(ce.maxLabelLength, nLength);
  }
  ce.memberLevelMaps = pool_array<int32_t*>(pPool, ce.classCount);
  for (int u = 0; u < ce.classCount && ce.memberLevelMaps != nullptr; ++u) {
    const LevVariable& var = model.classVars[ce.classList[u]];
    const int nLevel = std::max(var.levelCount, 0);
    int32_t* aMap = pool_array<int32_t>(pPool, nLevel);
    ce.memberLevelMaps[u] = aMap;
    for (int l = 0; l < nLevel && aMap != nullptr && var.levels != nullptr; ++l) {
      padded(*var.levels, l, aProbe.data() + kMemberKeyOffset);
      const auto* pFound = reinterpret_cast<const MemberNode*>(
          numeric::zavl_find_tchra(pRoot, aProbe.data() + kMemberKeyOffset, kMemberKeyOffset, t));
      aMap[l] = pFound != nullptr ? pFound->index : -1;
    }
  }
  host::xmpoold(pTemp);
}

// Polynomial head: centres and scales from the moment accumulators or the variables' ranges.
int set_up_polynomial(LevModel& model, ConstructedEffect& ce, host::MemoryPool* pPool) {
  PolynomialSpec& poly = *ce.polynomial;
  const int m = ce.contCount;
  poly.standardized = pool_array<double>(pPool, m);
  const int code = poly.standardize;
  const bool bCentres = code == 1 || code == 3;
  const bool bScales = code == 2 || code == 3;
  if (poly.momentSource == 1 || poly.momentSource == 2) {
    const effects::MomentAccumulator* pAcc =
        poly.momentSource == 1 ? model.unweightedMoments : model.weightedMoments;
    if (pAcc == nullptr) return kEftDone;
    if (bCentres) {
      if (pAcc->weightTotal == 0) {
        record::log_message(msg::effects::kSet, msg::effects::kPolynomialEffectCannotCentred,
                            {statement_name(ce)});
        return kEftMomentsUnusable;
      }
      poly.centres = pool_array<double>(pPool, m);
      for (int v = 0; v < m && poly.centres != nullptr; ++v) {
        const int j = ce.contList[v];
        poly.centres[v] = pAcc->sums[j] / pAcc->weightTotal + model.contVars[j].centre;
      }
    }
    if (bScales) {
      if (pAcc->frequencyTotal < 2) {
        record::log_message(msg::effects::kSet, msg::effects::kPolynomialEffectCannotScaled,
                            {statement_name(ce)});
        return kEftMomentsUnusable;
      }
      poly.scales = pool_array<double>(pPool, m);
      for (int v = 0; v < m && poly.scales != nullptr; ++v) {
        const int j = ce.contList[v];
        const double sum = pAcc->sums[j];
        const double scale = std::sqrt((pAcc->sumsOfSquares[j] - sum * sum / pAcc->weightTotal) /
                                       (pAcc->frequencyTotal - 1));
        poly.scales[v] = scale == 0 ? 1 : scale;
      }
    }
  } else if (poly.momentSource == 3) {
    poly.centres = pool_array<double>(pPool, m);
    poly.scales = pool_array<double>(pPool, m);
    for (int v = 0; v < m && poly.centres != nullptr && poly.scales != nullptr; ++v) {
      const LevVariable& var = model.contVars[ce.contList[v]];
      poly.centres[v] = var.centre;
      poly.scales[v] = var.halfRange == 0 ? 1 : var.halfRange;
    }
  }
  return kEftDone;
}

// A continuation record shares element k of its head record's buffer (k counting the
// continuation records since the head, from 1).
void link_continuation(ConstructedEffect& ce, int iHead, ConstructedEffect* pHead, int k) {
  ce.headIndex = iHead;
  ce.valueBufferLength = 0;
  if (pHead != nullptr && pHead->values != nullptr && k < pHead->valueBufferLength) {
    ce.columnCount = 1;
    ce.values = pHead->values + k;
  } else {
    ce.columnCount = 0;
    ce.values = nullptr;
  }
}

}  // namespace

double data_value(const LevelizeInput& input, int j) {
  const double v = input.aContValue[j];
  if ((input.pModel->flags & effects::kLevRawContinuous) != 0 || is_missing(v)) return v;
  const LevVariable& var = input.pModel->contVars[j];
  return var.halfRange > 0 ? v * var.halfRange + var.centre : var.centre;
}

void release_constructed(LevelizeInput* pInput) {
  LevModel* pModel = pInput->pModel;
  if (pModel != nullptr) {
    for (int c = 0; c < pModel->constructedCount; ++c) {
      ConstructedEffect& ce = pModel->constructedEffects[c];
      ce.values = nullptr;
      ce.evaluated = 0;
      if (ce.type == kConstructedMultimember) ce.memberLevelMaps = nullptr;
      // Level names made per levelization (all but the terms of a one-effect polynomial, which
      // the effect's set-up labelled).
      if (ce.type != kConstructedPolynomial || ce.partOfSplit != 0) {
        ce.labels = nullptr;
        ce.labelLengths = nullptr;
        ce.maxLabelLength = 0;
      }
      if (ce.spline != nullptr) {
        ce.spline->variableKnots = nullptr;
        ce.spline->oneVariableScratch = nullptr;
      }
      if (ce.polynomial != nullptr) {
        ce.polynomial->centres = nullptr;
        ce.polynomial->scales = nullptr;
        ce.polynomial->standardized = nullptr;
      }
      if (ce.lag != nullptr) forget_lag(ce.lag);
    }
    for (int i = 0; i < pModel->lagSpecCount; ++i) {
      if (pModel->lagSpecs[i] != nullptr) forget_lag(pModel->lagSpecs[i]);
    }
    pModel->lagTablesReady = 0;
  }
  if (pInput->pConstructedPool != nullptr) host::xmpoold(pInput->pConstructedPool);
  pInput->pConstructedPool = nullptr;
}

namespace {

// A collection's columns: its continuous members, then each class member's levels (less one in a
// model of full rank).
void set_up_collection(const LevModel& model, ConstructedEffect& ce, host::MemoryPool* pPool) {
  int32_t n = ce.contCount;
  const bool bFullRank = (model.flags & effects::kLevFullRank) != 0;
  for (int u = 0; u < ce.classCount; ++u) {
    const int32_t nLevel = std::max(model.classVars[ce.classList[u]].levelCount, 0);
    n += bFullRank ? std::max(nLevel - 1, 0) : nLevel;
  }
  ce.columnCount = n;
  ce.valueBufferLength = n;
  ce.values = pool_array<double>(pPool, n);
}

// A spline's knots (B-spline or truncated power basis) and value buffer; one column when each
// column is an effect of its own. kEftNoObservation when the knots cannot be placed.
int set_up_spline(LevModel& model, ConstructedEffect& ce, host::MemoryPool* pPool,
                  const PercentilePass* pPass) {
  if (ce.spline == nullptr) return kEftDone;
  const int r = ce.spline->basis == effects::kSplineBasisBSpline
                    ? zlevBSplineKnots(&ce, &model, pPool, pPass)
                    : zlevTruncatedPowerKnots(&ce, &model, pPool, pPass);
  if (r != 0) return kEftNoObservation;
  ce.valueBufferLength = ce.columnCount;
  ce.values = pool_array<double>(pPool, ce.columnCount);
  if (ce.spline->perColumn != 0) ce.columnCount = 1;
  return kEftDone;
}

// A polynomial's terms and value buffer: one column per term when it is one effect, else one.
int set_up_polynomial_effect(LevModel& model, ConstructedEffect& ce, host::MemoryPool* pPool) {
  if (ce.polynomial == nullptr) return kEftDone;
  const int result = set_up_polynomial(model, ce, pPool);
  const int32_t nTerm = std::max(ce.polynomial->termCount, 0);
  ce.valueBufferLength = nTerm;
  ce.values = pool_array<double>(pPool, nTerm);
  ce.columnCount = ce.polynomial->oneEffect != 0 ? nTerm : std::min(nTerm, 1);
  return result;
}

// A lag's columns (the lagged variable's levels, less one in a model of full rank), its period
// count and, when the tables are made within BY groups, its design tables.
int set_up_lag(LevelizeInput* pInput, ConstructedEffect& ce, host::MemoryPool* pPool,
               bool bLagTables) {
  LevModel& model = *pInput->pModel;
  if (ce.lag == nullptr) return kEftDone;
  effects::LagSpec& spec = *ce.lag;
  const bool bFullRank = (model.flags & effects::kLevFullRank) != 0;
  const int32_t nLevel = std::max(model.classVars[spec.laggedClass].levelCount, 0);
  ce.columnCount = bFullRank ? std::max(nLevel - 1, 0) : nLevel;
  ce.valueBufferLength = ce.columnCount;
  ce.values = pool_array<double>(pPool, ce.columnCount);
  spec.periodCount = std::max(model.classVars[spec.periodClass].levelCount, 0);
  spec.currentLevel = -1;
  if (!bLagTables) return kEftDone;
  const int result = zlevLagDesignCreate(pInput, &spec, &ce, 0, 0);
  if (result == kEftDone) model.lagTablesReady = 1;
  return result;
}

// Sets one constructed effect up by its type: kEftDone or the failure.
int set_up_effect(LevelizeInput* pInput, ConstructedEffect& ce, host::MemoryPool* pPool,
                  const PercentilePass* pPass, bool bLagTables) {
  LevModel& model = *pInput->pModel;
  switch (ce.type) {
    case kConstructedMultimember:
      set_up_multimember(model, ce, pPool);
      return kEftDone;
    case kConstructedCollection:
      set_up_collection(model, ce, pPool);
      return kEftDone;
    case kConstructedSpline:
      return set_up_spline(model, ce, pPool, pPass);
    case kConstructedPolynomial:
      return set_up_polynomial_effect(model, ce, pPool);
    case kConstructedLag:
      return set_up_lag(pInput, ce, pPool, bLagTables);
    default:
      return kEftDone;
  }
}

}  // namespace

int zlevefti(LevelizeInput* pInput) {
  LevelizeInput& input = *pInput;
  LevModel& model = *input.pModel;
  if (model.constructedCount <= 0 && model.lagSpecCount <= 0) return kEftDone;
  release_constructed(pInput);
  host::MemoryPool* pPool = host::xmpoolc(nullptr, 1024, 0x1002);
  if (pPool == nullptr) {
    record::out_of_memory("the pool of the constructed effects", 1024);
    return kEftNoObservation;
  }
  input.pConstructedPool = pPool;

  PassOwner owner;
  int result = percentile_pass(pInput, &owner);
  if (result == kEftDone &&
      (model.unweightedMoments != nullptr || model.weightedMoments != nullptr)) {
    accumulate_moments(pInput);
  }
  const bool bLagTables = (model.flags & effects::kLevAcrossByGroups) == 0;
  if (result == kEftDone && bLagTables) {
    zlevLevelizeLagWithin(pInput, model.lagSpecCount, model.lagSpecs);
  }

  // A spline or polynomial continuing the one before shares its head's set-up.
  int iHead = -1;
  int nSinceHead = 0;
  for (int c = 0; c < model.constructedCount && result == kEftDone; ++c) {
    ConstructedEffect& ce = model.constructedEffects[c];
    ce.evaluated = 0;
    if (ce.continuation != 0 &&
        (ce.type == kConstructedSpline || ce.type == kConstructedPolynomial)) {
      ++nSinceHead;
      ConstructedEffect* pHead = iHead >= 0 ? &model.constructedEffects[iHead] : nullptr;
      link_continuation(ce, iHead, pHead, nSinceHead);
      continue;
    }
    iHead = c;
    nSinceHead = 0;
    result = set_up_effect(pInput, ce, pPool, &owner.pass, bLagTables);
  }
  // The sorted members have served the knots.
  owner.close_all();
  if (result != kEftDone) model.lagTablesReady = 0;
  return result;
}

}  // namespace levelize
