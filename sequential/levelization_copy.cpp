// Copies of the levelization requests and models for a run state of its own.
#include "sequential/levelization_copy.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <set>

namespace sequential {

namespace {

// Copies the requests and models of both sets (n positions) of `from` into w.
void copy_sets(const record::RunMethods& from, size_t n, LevelizationCopy& w) {
  // Each struct is copied as it stands, so the copies still point at the originals' arrays,
  // sources and models until later steps rewrite those pointers.
  w.aInputFill.assign(from.levInputFill, from.levInputFill + n);
  w.aInputFull.assign(from.levInputFull, from.levInputFull + n);
  w.aModelFill.assign(from.levModelFill, from.levModelFill + n);
  w.aModelFull.assign(from.levModelFull, from.levModelFull + n);
}

// Points c's sets at the copies in w, its current set at the copy of the set `from` has current.
void point_at_copies(const record::RunMethods& from, record::RunMethods& m, LevelizationCopy& w) {
  // The current set is told apart by pointer identity alone: any current that is not the fill
  // array picks the full set. The fixture's current is &aInput[1], so bFill is false.
  const bool bFill = from.levInputCurrent == from.levInputFill;
  m.levInputFill = w.aInputFill.data();
  m.levInputFull = w.aInputFull.data();
  m.levModelFill = w.aModelFill.data();
  m.levModelFull = w.aModelFull.data();
  // This has to follow the four assignments above, since it picks between the new pointers and not
  // the ones in `from`.
  m.levInputCurrent = bFill ? m.levInputFill : m.levInputFull;
  m.levModelCurrent = bFill ? m.levModelFill : m.levModelFull;
}

// Copies from `from` the work arrays of input and model (both already copies of the run's) into
// work, the copies pointing at them and the input's callbacks at the run state c.
void own_work_arrays(record::RunState& c, levelize::LevelizeInput& input, effects::LevModel& model,
                     WorkerInput& work) {
  // The request now reads the model copy at the same position, so what the levelization writes
  // through pModel lands in w.
  input.pModel = &model;
  input.pUserData = &c;
  // Negative counts clamp to zero, so a model with classVarCount -1 copies no levels and no value
  // bytes.
  const auto nClass = static_cast<size_t>(std::max(model.classVarCount, 0));
  if (input.aClassLevel != nullptr) {
    work.aClassLevel.assign(input.aClassLevel, input.aClassLevel + nClass);
  }
  if (input.aContValue != nullptr) {
    work.aContValue.assign(input.aContValue, input.aContValue + std::max(model.contVarCount, 0));
  }
  if (input.aLevelScratch != nullptr) {
    work.aLevelScratch.assign(input.aLevelScratch,
                              input.aLevelScratch + std::max(input.nMaxLevel, 0));
  }
  if (input.fit.aResponse != nullptr) {
    work.aResponse.assign(input.fit.aResponse,
                          input.fit.aResponse + std::max(input.fit.nResponse, 0));
  }
  // The formatted CLASS values are packed back to back, so their total size is the sum of the
  // widths. Widths 3 and 5 give 8 bytes.
  size_t nBytes = 0;
  for (size_t k = 0; k < nClass; ++k) {
    nBytes += static_cast<size_t>(std::max(model.classVars[k].width, 0));
  }
  if (input.pClassValueBytes != nullptr) {
    work.aClassValueBytes.assign(input.pClassValueBytes, input.pClassValueBytes + nBytes);
  }
  if (input.azClassValue != nullptr) {
    work.azClassValue.assign(nClass, nullptr);
    size_t at = 0;
    for (size_t k = 0; k < nClass; ++k) {
      // Each value pointer is rebuilt at the running offset into the copied bytes. With widths 3
      // and 5 the offsets are 0 and 3.
      work.azClassValue[k] = work.aClassValueBytes.data() + at;
      at += static_cast<size_t>(std::max(model.classVars[k].width, 0));
    }
  }
  if (input.apResponseLevel != nullptr) {
    const auto nResponse = static_cast<size_t>(std::max(input.nResponse, 0));
    work.apResponseLevel.assign(nResponse, nullptr);
    for (size_t r = 0; r < nResponse; ++r) {
      const int32_t* pLevel = input.apResponseLevel[r];
      // Only response-level pointers that fall inside the original class-level array are rebased,
      // to the same offset in the copy. For example, aClassLevel+2 becomes
      // work.aClassLevel.data()+2. Any other pointer stays null in the copy.
      if (pLevel != nullptr && input.aClassLevel != nullptr && pLevel >= input.aClassLevel &&
          pLevel < input.aClassLevel + nClass) {
        work.apResponseLevel[r] = work.aClassLevel.data() + (pLevel - input.aClassLevel);
      }
    }
  }
  if (model.effectCells != nullptr) {
    work.aEffectCell.assign(model.effectCells,
                            model.effectCells + std::max(model.glmEffectCount, 0));
  }
  // The pointers are rewritten only after every copy is made. The copies, and the range test for
  // apResponseLevel, read the originals through these same pointers. A null pointer stays null and
  // a non-null one points at the copy's data.
  auto at_or_null = [](auto& v, auto* p) { return p == nullptr ? p : v.data(); };
  input.aClassLevel = at_or_null(work.aClassLevel, input.aClassLevel);
  input.aContValue = at_or_null(work.aContValue, input.aContValue);
  input.aLevelScratch = at_or_null(work.aLevelScratch, input.aLevelScratch);
  input.fit.aResponse = at_or_null(work.aResponse, input.fit.aResponse);
  input.pClassValueBytes = at_or_null(work.aClassValueBytes, input.pClassValueBytes);
  input.azClassValue = at_or_null(work.azClassValue, input.azClassValue);
  input.apResponseLevel = at_or_null(work.apResponseLevel, input.apResponseLevel);
  model.effectCells = at_or_null(work.aEffectCell, model.effectCells);
}

}  // namespace

void own_levelization(const record::RunState& rs, record::RunState& c, LevelizationCopy& w,
                      host::MemoryPool* pPool) {
  record::RunMethods& m = c.methods;
  // The position count comes from c, which is a copy of rs, so it is the same count rs holds.
  const auto n = static_cast<size_t>(std::max(c.vars.nVarAll, 0));
  if (m.levInputFill == nullptr || m.levInputFull == nullptr || m.levModelFill == nullptr ||
      m.levModelFull == nullptr) {
    // If any of the four set arrays is missing, w and c's methods are left as they were.
    return;
  }
  copy_sets(m, n, w);
  // The work vectors are sized before any pointer into them is taken. Growing them afterwards
  // would reallocate and leave the copies' pointers dangling.
  w.aWorkFill.assign(n, {});
  w.aWorkFull.assign(n, {});
  // The data sources, one copy per source the requests name (the vector holds them in place).
  std::vector<const levelize::LevDataSource*> apFrom;
  // Sources are deduplicated by pointer across both sets, so requests that share one source keep
  // sharing one copy.
  for (const auto* pInputs : {&w.aInputFill, &w.aInputFull}) {
    for (const levelize::LevelizeInput& input : *pInputs) {
      if (input.pSource != nullptr &&
          std::find(apFrom.begin(), apFrom.end(), input.pSource) == apFrom.end()) {
        apFrom.push_back(input.pSource);
      }
    }
  }
  w.aSource.clear();
  for (const levelize::LevDataSource* pFrom : apFrom) {
    w.aSource.push_back(*pFrom);
    // The copied source keeps the original's fields except its pool, which becomes pPool.
    w.aSource.back().pPool = pPool;
  }
  for (auto* pInputs : {&w.aInputFill, &w.aInputFull}) {
    for (levelize::LevelizeInput& input : *pInputs) {
      // An index into apFrom is also the index of that source's copy in aSource. A null source is
      // never found there, so it stays null.
      const auto it = std::find(apFrom.begin(), apFrom.end(), input.pSource);
      if (it != apFrom.end()) input.pSource = &w.aSource[static_cast<size_t>(it - apFrom.begin())];
    }
  }
  for (size_t p = 0; p < n; ++p) {
    own_work_arrays(c, w.aInputFill[p], w.aModelFill[p], w.aWorkFill[p]);
    own_work_arrays(c, w.aInputFull[p], w.aModelFull[p], w.aWorkFull[p]);
  }
  // The current set is chosen from rs's methods, not c's, by pointer identity with rs's fill
  // array.
  point_at_copies(rs.methods, m, w);
}

namespace {

// Whether every model of a set (n positions) is one a group's copy can levelize apart: none with
// constructed effects (whose set-up keeps storage of its own).
bool models_copied_apart(const effects::LevModel* aModel, size_t n) {
  for (size_t p = 0; p < n; ++p) {
    // A model is refused if it has a positive count or a non-null array of constructed effects;
    // either one is enough.
    if (aModel[p].constructedCount > 0 || aModel[p].constructedEffects != nullptr) {
      return false;
    }
  }
  return true;
}

// One position's request and model copied for a group: the model's arrays its own, every link
// into the data source's pool cleared (as the pool's deletion clears them), the source `pSource`.
void copy_for_group(levelize::LevelizeInput& input, effects::LevModel& model,
                    LevelizationCopy::ModelParts& parts, levelize::LevDataSource* pSource,
                    record::RunState& c) {
  // The pointer is taken by reference: the array is copied into v, then the model's or request's
  // field is rebound to the copy. A null field stays null and leaves v as it was.
  auto own = [](auto& v, auto*& p, int32_t n) {
    if (p == nullptr) return;
    v.assign(p, p + std::max(n, 0));
    p = v.data();
  };
  own(parts.aClassVar, model.classVars, model.classVarCount);
  own(parts.aContVar, model.contVars, model.contVarCount);
  // The FREQ variable is one variable, so a count of 1.
  own(parts.aFreq, model.freq, 1);
  own(parts.aEffect, model.glmEffects, model.glmEffectCount);
  // There is one effect cell per GLM effect, so the cells use the effect count.
  own(parts.aCell, model.effectCells, model.glmEffectCount);
  own(parts.aInputFreq, input.pFreq, 1);
  input.pModel = &model;
  // This runs only after pModel points at the copy and the model's arrays are owned, so the links
  // it clears are the copies'. The test checks that the driver's level list is untouched.
  levelize::forget_pool_links(input);
  // The column-level tables of its CLASS effects are the sequential set-up's, in the run's scratch
  // pool: the group makes its own in its scratch pool.
  for (effects::GlmEffect& effect : parts.aEffect) effect.columnLevels = nullptr;
  // A request without a source keeps none. Any other request reads the group's own source.
  input.pSource = input.pSource != nullptr ? pSource : nullptr;
  input.pUserData = &c;
  // Thread control and the fit's head are cleared, so the group starts these afresh rather than
  // sharing the driver's.
  input.pThreadCtl = nullptr;
  input.fit.pHead = nullptr;
}

}  // namespace

bool own_group_levelization(const record::RunState& rs, record::RunState& c, LevelizationCopy& w) {
  const record::RunMethods& from = rs.methods;
  if (from.levInputFill == nullptr || from.levInputFull == nullptr ||
      from.levModelFill == nullptr || from.levModelFull == nullptr) {
    // With no levelization there is nothing to copy. This counts as success, with w and c
    // untouched.
    return true;
  }
  const auto n = static_cast<size_t>(std::max(rs.vars.nVarAll, 0));
  if (!models_copied_apart(from.levModelFill, n) || !models_copied_apart(from.levModelFull, n)) {
    // The check runs before anything is written, so a false return leaves w and c as they were.
    return false;
  }
  copy_sets(from, n, w);
  w.aPartsFill.assign(n, {});
  w.aPartsFull.assign(n, {});
  // One source per position and set, each taking the group's scratch pool (the run's sources
  // take the run's scratch pool).
  w.aSource.assign(2 * n, {});
  // The source for position p is at index 2p+k, where k is 0 for the filled-in set and 1 for the
  // full set. With n 1, aSource[0] serves fill and aSource[1] serves full. aSource is sized before
  // its addresses are taken below.
  for (size_t p = 0; p < n; ++p) {
    for (size_t k = 0; k < 2; ++k) {
      const levelize::LevelizeInput& input = (k == 0 ? from.levInputFill : from.levInputFull)[p];
      levelize::LevDataSource& source = w.aSource[2 * p + k];
      if (input.pSource != nullptr) {
        const host::Handle hSet = input.pSource->dataSet;
        // A source that read rs's DATA= now reads c's. Any other handle is kept. In the test,
        // handle 7 becomes 9.
        source.dataSet = hSet == rs.sets.dataSet ? c.sets.dataSet : hSet;
      }
      // The pool is set even for a position whose request has no source, though that request's
      // pSource stays null.
      source.pPool = c.scratchPool;
    }
    copy_for_group(w.aInputFill[p], w.aModelFill[p], w.aPartsFill[p], &w.aSource[2 * p], c);
    copy_for_group(w.aInputFull[p], w.aModelFull[p], w.aPartsFull[p], &w.aSource[2 * p + 1], c);
  }
  point_at_copies(from, c.methods, w);
  return true;
}

void release_group_levelization(LevelizationCopy& w) {
  for (auto* pInputs : {&w.aInputFill, &w.aInputFull}) {
    // This walks the requests in w rather than c's methods, so w must still hold the copies. On a
    // w never filled, both vectors are empty and nothing is called.
    for (levelize::LevelizeInput& input : *pInputs)
      levelize::zlevtrm(&input, levelize::kTrmThreads);
  }
}

namespace {

// Calls f(name, bytes, count) for every block of rs's levelization (LevelizationSnapshot), in
// one fixed order; a null pointer or an empty block is left out.
template <typename F>
void each_levelization_block(const record::RunState& rs, F&& f) {
  auto block = [&](const std::string& zName, const void* p, int64_t nBytes) {
    // Null pointers and sizes of zero or less yield no block. A block that disappears later is
    // therefore reported by changed as dropped.
    if (p != nullptr && nBytes > 0) {
      f(zName, static_cast<const char*>(p), static_cast<size_t>(nBytes));
    }
  };
  auto array = [&](const std::string& zName, const auto* p, int64_t n) {
    // The size is the element size times the count, with negative counts clamped to zero. Two
    // int64_t frequencies give 16 bytes.
    block(zName, p, static_cast<int64_t>(sizeof *p) * std::max<int64_t>(n, 0));
  };
  auto text = [&](const std::string& zName, const char* z) {
    // The terminator is counted, so an empty text still yields a 1-byte block.
    if (z != nullptr) block(zName, z, static_cast<int64_t>(std::strlen(z)) + 1);
  };
  auto variables = [&](const std::string& zName, const levelize::LevVariable* aVar, int32_t n) {
    array(zName, aVar, n);
    for (int32_t k = 0; aVar != nullptr && k < n; ++k) {
      const levelize::LevVariable& var = aVar[k];
      // Names nest by field path, such as "levModelFill[0].classVars[0]", which is how changed
      // reports them.
      const std::string zVar = zName + "[" + std::to_string(k) + "]";
      array(zVar + ".descriptor", var.descriptor, 1);
      text(zVar + ".referenceText", var.referenceText);
      const levelize::LevelList* pList = var.levels;
      if (pList == nullptr) continue;
      const std::string zList = zVar + ".levels";
      const int64_t nLevel = std::max(pList->nLevel, 0);
      // The list struct itself is a block, so a change to its counts or pointers shows up under
      // the list's own name.
      array(zList, pList, 1);
      array(zList + ".aText", pList->aText, nLevel);
      array(zList + ".aSorted", pList->aSorted, nLevel);
      array(zList + ".aSortedLevel", pList->aSortedLevel, nLevel);
      array(zList + ".aRaw", pList->aRaw, nLevel);
      array(zList + ".aFrequency", pList->aFrequency, nLevel);
      // The coding table is taken as nLevel × (nLevel − 1) entries. Two levels give 2 entries.
      array(zList + ".aCoding", pList->aCoding, nLevel * std::max<int64_t>(nLevel - 1, 0));
      for (int64_t i = 0; i < nLevel; ++i) {
        const std::string zAt = "[" + std::to_string(i) + "]";
        // Each level's text is read as nWidth bytes from its pointer. In the fixture that is 1
        // byte per level.
        if (pList->aText != nullptr) block(zList + ".aText" + zAt, pList->aText[i], pList->nWidth);
        if (pList->aRaw != nullptr) {
          block(zList + ".aRaw" + zAt + ".pText", pList->aRaw[i].pText, pList->aRaw[i].nLength);
        }
      }
    }
  };
  auto model = [&](const std::string& zName, const effects::LevModel& m) {
    // The model struct's own bytes are a block, so any changed count or pointer in it is reported
    // under the model's name.
    array(zName, &m, 1);
    variables(zName + ".classVars", m.classVars, m.classVarCount);
    variables(zName + ".contVars", m.contVars, m.contVarCount);
    variables(zName + ".freq", m.freq, 1);
    array(zName + ".glmEffects", m.glmEffects, m.glmEffectCount);
    for (int32_t e = 0; m.glmEffects != nullptr && e < m.glmEffectCount; ++e) {
      const effects::GlmEffect& effect = m.glmEffects[e];
      const std::string zEffect = zName + ".glmEffects[" + std::to_string(e) + "]";
      text(zEffect + ".name", effect.name);
      text(zEffect + ".label", effect.label);
      array(zEffect + ".contList", effect.contList, effect.contCount);
      array(zEffect + ".crossList", effect.crossList, effect.crossCount);
      array(zEffect + ".nestList", effect.nestList, effect.nestCount);
      // classArray holds two entries per CLASS variable. A classCount of 1 reads 2 int32_t, which
      // is 8 bytes.
      array(zEffect + ".classArray", effect.classArray, 2 * int64_t{effect.classCount});
      array(zEffect + ".effectClassList", effect.effectClassList, effect.effectClassCount);
    }
    array(zName + ".effectCells", m.effectCells, m.glmEffectCount);
  };
  auto input = [&](const std::string& zName, const levelize::LevelizeInput& in) {
    array(zName, &in, 1);
    array(zName + ".pSource", in.pSource, 1);
    variables(zName + ".pFreq", in.pFreq, 1);
    // A request without a model walks none of its per-variable work arrays.
    const int32_t nClass = in.pModel != nullptr ? in.pModel->classVarCount : 0;
    const int32_t nCont = in.pModel != nullptr ? in.pModel->contVarCount : 0;
    int64_t nValueBytes = 0;
    // Widths are summed as in own_work_arrays, so the value-bytes block matches the packed layout.
    for (int32_t k = 0; k < nClass && in.pModel->classVars != nullptr; ++k) {
      nValueBytes += std::max(in.pModel->classVars[k].width, 0);
    }
    array(zName + ".aClassLevel", in.aClassLevel, nClass);
    array(zName + ".aContValue", in.aContValue, nCont);
    array(zName + ".aLevelScratch", in.aLevelScratch, in.nMaxLevel);
    array(zName + ".azClassValue", in.azClassValue, nClass);
    block(zName + ".pClassValueBytes", in.pClassValueBytes, nValueBytes);
    array(zName + ".apResponseLevel", in.apResponseLevel, in.nResponse);
    array(zName + ".fit.aResponse", in.fit.aResponse, in.fit.nResponse);
  };
  const record::RunMethods& m = rs.methods;
  const int32_t n = std::max(rs.vars.nVarAll, 0);
  for (int32_t p = 0; p < n; ++p) {
    const std::string zAt = "[" + std::to_string(p) + "]";
    if (m.levInputFill != nullptr) input("levInputFill" + zAt, m.levInputFill[p]);
    if (m.levInputFull != nullptr) input("levInputFull" + zAt, m.levInputFull[p]);
    if (m.levModelFill != nullptr) model("levModelFill" + zAt, m.levModelFill[p]);
    if (m.levModelFull != nullptr) model("levModelFull" + zAt, m.levModelFull[p]);
    // CLASS flags are snapshotted only for positions below classUsedByModel's size, with nClass
    // int32_t each.
    if (static_cast<size_t>(p) < m.classUsedByModel.size()) {
      array("classUsedByModel" + zAt, m.classUsedByModel[static_cast<size_t>(p)], rs.vars.nClass);
    }
  }
}

}  // namespace

LevelizationSnapshot::LevelizationSnapshot(const record::RunState& rs) {
  each_levelization_block(rs, [&](const std::string& zName, const char* p, size_t nBytes) {
    // The name is the key. emplace keeps the first bytes if a name repeats.
    aBlock_.emplace(zName, std::vector<char>(p, p + nBytes));
  });
}

std::vector<std::string> LevelizationSnapshot::changed(const record::RunState& rs) const {
  std::vector<std::string> aName;
  std::set<std::string> aSeen;
  each_levelization_block(rs, [&](const std::string& zName, const char* p, size_t nBytes) {
    aSeen.insert(zName);
    const auto it = aBlock_.find(zName);
    // A block differs if it is new, has a different size, or has any differing byte.
    if (it == aBlock_.end() || it->second.size() != nBytes ||
        std::memcmp(it->second.data(), p, nBytes) != 0) {
      aName.push_back(zName);
    }
  });
  // Blocks the snapshot had and rs no longer has (a pointer cleared, a count lowered).
  for (const auto& [zName, aBytes] : aBlock_) {
    // Dropped names come after the changed ones, in the map's sorted order. Callers comparing
    // against a list should sort it.
    if (aSeen.count(zName) == 0) aName.push_back(zName);
  }
  return aName;
}

}  // namespace sequential
