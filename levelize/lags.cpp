// Lag groups and tables: the observations of a lag effect are grouped by the tuple of levels of
// its grouping variables (group numbers in ascending tuple order), and its group-by-period table
// records the lagged variable's level seen in each group and period; the lag level of an
// observation is then read from the cell lag-distance periods back.

#include <algorithm>
#include <vector>

#include "host/message_names.h"
#include "host/services.h"
#include "levelize/constructed.h"
#include "levelize/support.h"
#include "numeric/balanced_tree.h"
#include "numeric/utilities.h"
#include "record/bridge.h"
#include "record/fixed_width.h"

namespace levelize {

namespace {

using effects::LagSpec;

int32_t key_bytes(const LagSpec& spec) {
  return 4 * std::max(spec.withinCount, 0);
}

// Frees every group node of a table's tree and the table's cells.
void clear_table(host::MemoryPool* pPool, LagTable* pTable) {
  if (pTable == nullptr) return;
  std::vector<host::BalancedTreeNode*> aNode;
  if (pTable->pTree != nullptr) {
    for (auto* p = numeric::ztreord(pTable->pTree); p != nullptr;
         p = numeric::ztreord(pTable->pTree)) {
      aNode.push_back(p);
    }
  }
  for (host::BalancedTreeNode* p : aNode) pool_free(pPool, p);
  pTable->pTree = nullptr;
  pool_release(pPool, pTable->aCell);
  pTable->nGroup = 0;
  pTable->nPeriod = 0;
}

// The table the grouping and the cells of a lag use by default (its fixed one, else its own,
// made here when the lag has none).
LagTable* main_table(host::MemoryPool* pPool, LagSpec& spec) {
  if (spec.fixed != nullptr) return spec.fixed;
  if (spec.table == nullptr) spec.table = pool_array<LagTable>(pPool, 1);
  return spec.table;
}

LagTable* alternative_of(const LagSpec& spec) {
  return spec.fixed != nullptr ? nullptr : spec.alternative;
}

// Copies the observation's grouping levels into a key; false when one is negative.
bool group_key(const LevelizeInput& input, const LagSpec& spec, int32_t* aKey) {
  for (int i = 0; i < spec.withinCount; ++i) {
    aKey[i] = input.aClassLevel[spec.withinList[i]];
    if (aKey[i] < 0) return false;
  }
  return true;
}

// The group of the current observation in a table with a group tree, -1 when unknown.
int32_t tree_group(const LevelizeInput& input, const LagSpec& spec, const LagTable& table) {
  if (table.pTree == nullptr) return -1;
  std::vector<char> aProbe(static_cast<size_t>(lag_node_bytes(spec.withinCount)), 0);
  auto* pProbe = reinterpret_cast<LagGroupNode*>(aProbe.data());
  if (!group_key(input, spec, pProbe->aLevel)) return -1;
  host::BalancedTreeNode* pRoot = table.pTree;
  auto* pFound = reinterpret_cast<const LagGroupNode*>(
      numeric::ztrefdf(&pRoot, pProbe, key_bytes(spec), kLagKeyOffset, &Compare));
  return pFound == nullptr ? -1 : pFound->group;
}

bool has_tree(const LagSpec& spec) {
  if (spec.fixed != nullptr) return spec.fixed->pTree != nullptr;
  return (spec.table != nullptr && spec.table->pTree != nullptr) ||
         (spec.alternative != nullptr && spec.alternative->pTree != nullptr);
}

host::MsgArg effect_name(const ConstructedEffect& ce) {
  return host::MsgArg::name(ce.name, ce.nameLength);
}

host::MsgArg indicator_name(const LevelizeInput& input, const LagSpec& spec) {
  int n = 0;
  const char* p =
      spec.indicatorCont >= 0 ? variable_name(input.pModel->contVars[spec.indicatorCont], &n) : "";
  return host::MsgArg::name(p, n);
}

// The name of a data set for a message (its library and member), in a caller's record.
host::MsgArg data_set_name(host::Handle dataSet, host::LabelRecord* pRecord) {
  *pRecord = host::LabelRecord{};
  if (dataSet == 0 || host::xoinfo(dataSet, host::kInfoName, pRecord) != 0) pRecord->nLength = 0;
  const int n = std::clamp<int>(pRecord->nLength, 0, static_cast<int>(sizeof pRecord->aText));
  return host::MsgArg::name(pRecord->aText, n);
}

}  // namespace

namespace {

// Empties a lag's tables for a new pass and gives it a key buffer; an indicator that chooses the
// alternative table is read unstandardised (every lag with an alternative table resets its own).
void reset_lag_tables(LevModel& model, host::MemoryPool* pPool, LagSpec& spec) {
  pool_free(pPool, spec.keyBuffer);
  spec.keyBuffer = pool_array<char>(pPool, lag_node_bytes(spec.withinCount));
  clear_table(pPool, main_table(pPool, spec));
  clear_table(pPool, alternative_of(spec));
  if (alternative_of(spec) != nullptr && spec.indicatorCont >= 0) {
    LevVariable& var = model.contVars[spec.indicatorCont];
    var.centre = 0;
    var.halfRange = 1;
  }
}

// Counts the current observation's group of the within variables in the lag's table (the
// alternative one when the indicator is 0; none when it is missing): a new group takes the key
// buffer as its node.
void count_lag_group(LevelizeInput& input, host::MemoryPool* pPool, LagSpec& spec) {
  LagTable* pTable = main_table(pPool, spec);
  if (const LagTable* pAlternative = alternative_of(spec); pAlternative != nullptr) {
    const double indicator =
        spec.indicatorCont >= 0 ? input.aContValue[spec.indicatorCont] : numeric::kHostMissing;
    if (is_missing(indicator)) return;
    if (indicator == 0) pTable = spec.alternative;
  }
  if (pTable == nullptr) return;
  if (spec.keyBuffer == nullptr) {
    spec.keyBuffer = pool_array<char>(pPool, lag_node_bytes(spec.withinCount));
    if (spec.keyBuffer == nullptr) return;
  }
  auto* pNode = reinterpret_cast<LagGroupNode*>(spec.keyBuffer);
  *pNode = LagGroupNode{};
  if (!group_key(input, spec, pNode->aLevel)) return;
  pNode->group = pTable->nGroup;
  pNode->frequency = 1;
  host::BalancedTreeNode* pFound =
      numeric::ztrebdf(&pTable->pTree, &pNode->header, key_bytes(spec), kLagKeyOffset, &Compare);
  if (pFound == &pNode->header) {
    ++pTable->nGroup;
    spec.keyBuffer = nullptr;  // the node now belongs to the tree
  } else if (pFound != nullptr) {
    ++reinterpret_cast<LagGroupNode*>(pFound)->frequency;
  }
}

// Numbers the groups of the lag's tables in key order.
void number_lag_groups(host::MemoryPool* pPool, LagSpec& spec) {
  for (LagTable* pTable : {main_table(pPool, spec), alternative_of(spec)}) {
    if (pTable == nullptr || pTable->pTree == nullptr) continue;
    int32_t group = 0;
    for (auto* p = numeric::ztreord(pTable->pTree); p != nullptr;
         p = numeric::ztreord(pTable->pTree)) {
      reinterpret_cast<LagGroupNode*>(p)->group = group++;
    }
  }
}

}  // namespace

void zlevLevelizeLagWithin(LevelizeInput* pInput, int nSpec, LagSpec** aSpec) {
  if (nSpec <= 0 || aSpec == nullptr) return;
  LevelizeInput& input = *pInput;
  host::MemoryPool* pPool = input.pSource->pPool;
  for (int i = 0; i < nSpec; ++i) reset_lag_tables(*input.pModel, pPool, *aSpec[i]);
  input.init(pInput);
  while (input.next(pInput) != 0) {
    zlevrgd(pInput, nullptr, nullptr, nullptr);
    for (int i = 0; i < nSpec; ++i) count_lag_group(input, pPool, *aSpec[i]);
  }
  for (int i = 0; i < nSpec; ++i) number_lag_groups(pPool, *aSpec[i]);
}

namespace {

// The effect and what names its lag table in the messages of a lag design: the two data sets
// (dataSetA not 0), else the indicator of the alternative table (when there is one).
struct LagDesignNames {
  const LevelizeInput& input;
  const LagSpec& spec;
  const ConstructedEffect& effect;
  host::Handle dataSetA;
  host::Handle dataSetB;
  bool bAlternative;
};

// The design has no group: 174/84 (data sets), 174/83 (indicator) or 174/82.
void report_no_groups(const LagDesignNames& names) {
  host::LabelRecord nameA{};
  host::LabelRecord nameB{};
  if (names.dataSetA != 0) {
    record::log_message(msg::effects::kSet, msg::effects::kLagEffectHasNoGroupDataSets,
                        {effect_name(names.effect), data_set_name(names.dataSetA, &nameA),
                         data_set_name(names.dataSetB, &nameB)});
  } else if (names.bAlternative) {
    record::log_message(msg::effects::kSet, msg::effects::kLagEffectHasNoGroupNonzero,
                        {effect_name(names.effect), indicator_name(names.input, names.spec)});
  } else {
    record::log_message(msg::effects::kSet, msg::effects::kLagEffectHasNo,
                        {effect_name(names.effect)});
  }
}

// Two observations share a cell of the table: 174/80 (data sets), 174/79 or 174/78 (the
// alternative or the main table of an indicator) or 174/77.
void report_shared_cell(const LagDesignNames& names, bool bInAlternative) {
  host::LabelRecord nameA{};
  host::LabelRecord nameB{};
  if (names.dataSetA != 0) {
    record::log_message(msg::effects::kSet, msg::effects::kTwoObservationsOneGroupDataSets,
                        {effect_name(names.effect), data_set_name(names.dataSetA, &nameA),
                         data_set_name(names.dataSetB, &nameB)});
  } else if (names.bAlternative) {
    record::log_message(msg::effects::kSet,
                        bInAlternative ? msg::effects::kTwoObservationsOneGroupEqualZero
                                       : msg::effects::kTwoObservationsOneGroupNonzero,
                        {effect_name(names.effect), indicator_name(names.input, names.spec)});
  } else {
    record::log_message(msg::effects::kSet, msg::effects::kTwoObservationsOneGroup,
                        {effect_name(names.effect)});
  }
}

// Makes the cells of the lag's tables (groups by periods), each released first.
void make_lag_cells(host::MemoryPool* pPool, LagTable* pTable, LagTable* pAlternative,
                    int32_t nPeriod) {
  for (LagTable* p : {pTable, pAlternative}) {
    if (p == nullptr) continue;
    pool_release(pPool, p->aCell);
    p->nPeriod = nPeriod;
    p->aCell = pool_array<int32_t>(pPool, int64_t{p->nGroup} * nPeriod);
  }
}

}  // namespace

int zlevLagDesignCreate(LevelizeInput* pInput, LagSpec* pSpec, ConstructedEffect* pEffect,
                        host::Handle dataSetA, host::Handle dataSetB) {
  LevelizeInput& input = *pInput;
  const LevModel& model = *input.pModel;
  LagSpec& spec = *pSpec;
  host::MemoryPool* pPool = input.pSource->pPool;
  LagTable* pTable = main_table(pPool, spec);
  LagTable* pAlternative = alternative_of(spec);
  if (pTable == nullptr) return kEftLagRejected;
  if (spec.fixed == nullptr && spec.withinCount == 1 && pAlternative == nullptr) {
    pTable->nGroup = std::max(model.classVars[spec.withinList[0]].levelCount, 0);
  }
  spec.currentLevel = -1;
  const LagDesignNames names{input, spec, *pEffect, dataSetA, dataSetB, pAlternative != nullptr};
  if (pTable->nGroup <= 0) {
    report_no_groups(names);
    return kEftLagRejected;
  }
  const int32_t nPeriod = std::max(spec.periodCount, 0);
  make_lag_cells(pPool, pTable, pAlternative, nPeriod);
  double* y = pool_array<double>(pPool, input.nResponse);
  const bool bTree = has_tree(spec);
  int result = kEftDone;
  input.init(pInput);
  while (result == kEftDone && input.next(pInput) != 0) {
    zlevrgd(pInput, y, nullptr, nullptr);
    const int32_t p = input.aClassLevel[spec.periodClass];
    if (p < 0 || p >= nPeriod) continue;
    LagTable* pUse = pTable;
    int32_t group = -1;
    if (bTree) {
      if (pAlternative != nullptr) {
        const double indicator =
            spec.indicatorCont >= 0 ? input.aContValue[spec.indicatorCont] : numeric::kHostMissing;
        if (is_missing(indicator)) continue;
        if (indicator == 0) {
          pUse = pAlternative;
          if (record::wzmisn(y, input.nResponse) == 0) {
            record::log_message(msg::effects::kSet, msg::effects::kObservationLagEffectEqual,
                                {effect_name(*pEffect), indicator_name(input, spec)});
            result = kEftLagRejected;
            continue;
          }
        }
      }
      group = tree_group(input, spec, *pUse);
    } else {
      group = input.aClassLevel[spec.withinList[0]];
    }
    if (group < 0 || group >= pUse->nGroup || pUse->aCell == nullptr) continue;
    int32_t& cell = pUse->aCell[int64_t{group} * nPeriod + p];
    if (cell != 0) {
      report_shared_cell(names, pUse == pAlternative);
      result = kEftLagRejected;
      continue;
    }
    cell = input.aClassLevel[spec.laggedClass] + 1;
  }
  pool_free(pPool, y);
  return result;
}

int32_t lag_level(const LevelizeInput& input, const LagSpec& spec, bool* pUnusable) {
  bool bUnusable = true;
  int32_t level = -1;
  const LagTable* pTable = spec.fixed != nullptr ? spec.fixed : spec.table;
  bool bIndicatorKnown = true;
  if (spec.fixed == nullptr && spec.alternative != nullptr) {
    const double indicator =
        spec.indicatorCont >= 0 ? input.aContValue[spec.indicatorCont] : numeric::kHostMissing;
    bIndicatorKnown = !is_missing(indicator);
    if (indicator == 0) pTable = spec.alternative;
  }
  if (spec.unusable == 0 && bIndicatorKnown && pTable != nullptr && pTable->aCell != nullptr) {
    int32_t group = -1;
    if (pTable->pTree != nullptr) {
      group = tree_group(input, spec, *pTable);
    } else if (spec.withinCount > 0) {
      group = input.aClassLevel[spec.withinList[0]];
    }
    const int32_t p = input.aClassLevel[spec.periodClass];
    if (group >= 0 && p >= 0 && group < pTable->nGroup && p < pTable->nPeriod) {
      bUnusable = false;
      level = p < spec.distance
                  ? -2
                  : pTable->aCell[int64_t{group} * pTable->nPeriod + p - spec.distance] - 1;
    }
  }
  if (pUnusable != nullptr) *pUnusable = bUnusable;
  return level;
}

int32_t read_lag_levels(LevelizeInput* pInput) {
  LevelizeInput& input = *pInput;
  LevModel& model = *input.pModel;
  const UsageMask* pMask = model.usageMask;
  int32_t status = 0;
  for (int c = 0; c < model.constructedCount; ++c) {
    ConstructedEffect& ce = model.constructedEffects[c];
    if (ce.type != effects::kConstructedLag || ce.lag == nullptr) continue;
    if (masked_out(pMask, pMask != nullptr ? pMask->aConstructed : nullptr, c)) continue;
    bool bUnusable = false;
    ce.lag->currentLevel = lag_level(input, *ce.lag, &bUnusable);
    if (bUnusable) status |= kObsUnusable;
  }
  return status;
}

void forget_lag(LagSpec* pSpec) {
  pSpec->keyBuffer = nullptr;
  pSpec->table = nullptr;
  for (LagTable* p : {pSpec->alternative, pSpec->fixed}) {
    if (p == nullptr) continue;
    p->pTree = nullptr;
    p->aCell = nullptr;
    p->nGroup = 0;
  }
}

}  // namespace levelize
