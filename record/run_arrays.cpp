// The run state's arrays: copies for a BY group's own run state, and snapshots of their bytes.
#include "record/run_arrays.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "record/plot_requests.h"

namespace record {

namespace {

// Calls v(name, span) for every span of the run state, in one fixed order.
template <typename RunStateT, typename Visitor>
void each_array(RunStateT& rs, Visitor&& v) {
#define A(field) v(#field, rs.field)
  // clang-format off
  A(sets.inputPrior.aMean); A(sets.inputPrior.aCov); A(sets.inputPrior.aRawMean);
  A(sets.inputPrior.aRawCov);
  A(out.rowBuffer.varValues); A(out.rowBuffer.intValues); A(out.rowBuffer.patternChars);
  A(out.rowBuffer.impValues); A(out.rowBuffer.classTexts);
  A(sets.inNameText); A(sets.inputVarNumbers);
  A(vars.byVarNumbers); A(vars.varNumbers); A(vars.varType); A(vars.classIndex);
  A(vars.classIndexCopy); A(vars.charClassIndex); A(vars.numClassIndex); A(vars.contIndex);
  A(vars.mnarLeadIndex); A(vars.varNameRefs); A(vars.varLabels); A(vars.matrixNames);
  A(vars.contVarNumbers); A(vars.classVarNumbers); A(vars.charClassVarNumbers);
  A(vars.numClassVarNumbers); A(vars.classVar); A(vars.contVar); A(vars.precContCount);
  A(vars.precClassCount); A(vars.precCharClassCount); A(vars.precNumClassCount);
  A(vars.fullContCount); A(vars.fullClassCount); A(vars.fullCharClassCount);
  A(vars.fullNumClassCount); A(vars.fcsSetupWork[0]); A(vars.fcsSetupWork[1]);
  A(vars.fcsSetupWork[2]); A(vars.fcsSetupWork[3]); A(vars.regCountMaps[0]);
  A(vars.regCountMaps[1]); A(vars.firstMissingGroup); A(vars.groupObserved);
  A(vars.freqVarNumbers); A(vars.weightVarNumbers);
  A(methods.fcsVarOrder); A(methods.byGroupVarFlag); A(methods.modelBuilt);
  A(methods.methodSpecified); A(methods.methodInEffect); A(methods.kValues); A(methods.distinctK);
  A(methods.nGroups); A(methods.nGroupsCount); A(methods.priorCode); A(methods.pcovCode);
  A(methods.classEffectsInclude); A(methods.explicitEffects); A(methods.messageCodes);
  A(methods.discrimFlag); A(methods.logisticFlag); A(methods.detailsRequested);
  A(methods.orderCode); A(methods.descending); A(methods.glogit); A(methods.glogitCopy);
  A(methods.nLevels); A(methods.nParms); A(methods.covariateImputed); A(methods.augmentCode);
  A(methods.fillNParms); A(methods.priorValue); A(methods.seqStatValue);
  A(methods.varDivisorPerVar); A(methods.parmDf); A(methods.augmentWeight); A(methods.augmentMult);
  A(methods.fillParmDf); A(methods.observedCount); A(methods.observedCountSaved);
  A(methods.parmVectors); A(methods.parmMatrix); A(methods.groupWeights); A(methods.dropFlags);
  A(methods.fillParmVectors); A(methods.fillParmMatrix); A(methods.fillGroupWeights);
  A(methods.fillDropFlags); A(methods.spareFlags[0]); A(methods.spareFlags[1]);
  A(methods.curContCount); A(methods.curClassCount); A(methods.curCharClassCount);
  A(methods.curNumClassCount); A(methods.donorCount); A(methods.classUsedByModel);
  A(methods.imputeMask); A(methods.mnarModelVar); A(methods.mnarAdjustVar);
  A(opt.iterMeanVars); A(opt.iterStdVars); A(opt.partImputations); A(opt.partGroups); A(opt.mu0);
  A(opt.roundUnit); A(opt.minimumBound); A(opt.maximumBound); A(opt.mu0Work); A(opt.roundWork);
  A(opt.minWork); A(opt.maxWork); A(opt.transformKind); A(opt.transformCGiven); A(opt.transformC);
  A(opt.transformLambda); A(opt.transformTexts);
  A(rec.valueBuffer); A(rec.classFmtIn); A(rec.classFmtOffsets); A(rec.classFmtWidths);
  A(rec.classUnformatted); A(rec.charClassIn); A(rec.charClassOut); A(rec.charClassOffsets);
  A(rec.charClassLengths); A(rec.patternWordWidths); A(rec.patternWordBuffer);
  A(rec.patternBitValues); A(rec.donorSlot); A(rec.recordBuffer); A(rec.recordBuffer2);
  A(rec.fcsFlagRecord); A(rec.plotIterBuffer);
  A(stats.ccMin); A(stats.ccMax); A(stats.ccSum); A(stats.ccSscp); A(stats.ccMean); A(stats.ccStd);
  A(stats.stdLocation); A(stats.stdScale); A(stats.acFreq); A(stats.acWeight); A(stats.acMean);
  A(stats.acSs); A(stats.acStd); A(stats.acMin); A(stats.acMax); A(stats.rowValues);
  A(stats.centre); A(stats.impEstMean); A(stats.impEstVar); A(stats.centreSet); A(stats.varStatus);
  A(stats.keptVars); A(stats.ccCorr); A(stats.corrTable); A(stats.ccMeanStd); A(stats.acMeanStd);
  A(stats.bootstrapMean); A(stats.initInputMean); A(stats.ccCov); A(stats.pairwiseCorr);
  A(stats.bootstrapCov); A(stats.initInputCov); A(stats.initInputRawMean);
  A(stats.initInputRawCov); A(stats.emModeMean); A(stats.wlfMeanWeights); A(stats.emModeCov);
  A(stats.wlfCovWeights); A(stats.chainStartMean); A(stats.chainStartCov); A(stats.regWork[0]);
  A(stats.regWork[1]); A(stats.regWork[2]); A(stats.regWorkPacked); A(stats.regSweepFlags);
  A(stats.currentMean); A(stats.currentCov); A(stats.sweepFlags); A(stats.eigenWork);
  A(stats.pooledRiv); A(stats.pooledFracMiss); A(stats.pStepWork[0]); A(stats.pStepWork[1]);
  A(stats.pStepWork[2]); A(stats.pooledWithin); A(stats.pooledBetween); A(stats.stepWork);
  A(stats.eigenMatrix); A(stats.eigenBlockRest); A(stats.eigenValues); A(stats.impMeans);
  A(stats.impVariances); A(stats.pooledMean); A(stats.pooledTotal); A(stats.pooledDf);
  A(stats.pooledMin); A(stats.pooledMax);
  A(out.nameListBlank); A(out.nameListText); A(out.nameText);
  A(plot.traceAxis); A(plot.lagAxis); A(plot.plotMeanVars); A(plot.plotStdVars);
  A(fit.warnDropped); A(fit.warnZeroVariance); A(fit.warnNoFit); A(fit.warnAdjusted);
  A(fit.noteLevelOrder); A(fit.warnPosterior);
  // clang-format on
#undef A
}

// The raw pointers into the arrays (views of the record buffers and the plot record) and into the
// run state itself (the GOUT= catalog name).
template <typename RunStateT, typename Visitor>
void each_pointer(RunStateT& rs, Visitor&& v) {
  auto& rec = rs.rec;
  for (auto* p : {&rec.recPatternWords, &rec.recFreq, &rec.recFreqWeight, &rec.recValues,
                  &rec.rec2Values, &rec.recNumClass, &rec.plotIterImputation,
                  &rec.plotIterIteration, &rec.plotIterMeans, &rec.plotIterStds}) {
    v(*p);
  }
  for (auto* p : {&rec.recClassFmt, &rec.rec2ClassFmt, &rec.recClassFmtCopy, &rec.rec2ClassFmtCopy,
                  &rec.recCharClass, &rec.rec2CharClass, &rs.plot.goutSpec.zCatalog}) {
    v(*p);
  }
}

// Bytes [pBegin, pEnd) of the source and where their copy begins.
struct Range {
  const char* pBegin;
  const char* pEnd;
  char* pCopy;
};

// The ranges of `from`'s arrays, overlapping ones joined, in address order: its spans and the
// texts the CLASS text slots point at (256 bytes each).
std::vector<Range> array_ranges(const RunState& from) {
  std::vector<Range> a;
  auto add = [&](const void* p, size_t nBytes) {
    if (p == nullptr || nBytes == 0) return;
    const char* pBegin = static_cast<const char*>(p);
    a.push_back({pBegin, pBegin + nBytes, nullptr});
  };
  each_array(from, [&](const char*, const auto& span) { add(span.data(), span.size_bytes()); });
  for (const char* pText : from.out.rowBuffer.classTexts) add(pText, 256);
  std::sort(a.begin(), a.end(), [](const Range& x, const Range& y) { return x.pBegin < y.pBegin; });
  std::vector<Range> aJoined;
  for (const Range& r : a) {
    if (!aJoined.empty() && r.pBegin < aJoined.back().pEnd) {
      aJoined.back().pEnd = std::max(aJoined.back().pEnd, r.pEnd);
    } else {
      aJoined.push_back(r);
    }
  }
  return aJoined;
}

// p moved to its place in the copy of the range holding it (or ending at it, a view of an empty
// tail); p itself when no range holds it.
template <typename T>
T* moved(T* p, const std::vector<Range>& aRange) {
  if (p == nullptr) return p;
  const char* c = reinterpret_cast<const char*>(p);
  auto it = std::upper_bound(aRange.begin(), aRange.end(), c,
                             [](const char* x, const Range& r) { return x < r.pBegin; });
  if (it == aRange.begin()) return p;
  const Range& r = *std::prev(it);
  if (c > r.pEnd) return p;
  return reinterpret_cast<T*>(r.pCopy + (c - r.pBegin));
}

// Calls v(name, item, length) for every plot request of the run state and v(name, array, length)
// for every array a request points at (its series, and an ACF request's autocorrelations and
// band), trace requests first, each list in its order; length counts the doubles of an array, 1
// for an item itself.
template <typename RunStateT, typename Visitor>
void each_plot_request(RunStateT& rs, Visitor&& v) {
  const RunPlots& plot = rs.plot;
  const struct {
    const char* zItem;
    const char* zSeries;
    DiagnosticPlotItem* pFirst;
  } kLists[] = {{"plot.tracePlots", "plot.tracePlots series", plot.tracePlots},
                {"plot.acfPlots", "plot.acfPlots series", plot.acfPlots}};
  for (const auto& list : kLists) {
    for (DiagnosticPlotItem* p = list.pFirst; p != nullptr; p = p->pNext) {
      v(list.zItem, p, int64_t{1});
      if (p->series != nullptr) v(list.zSeries, p->series, plot.seriesLength);
      for (const auto& [zName, pArray] : {std::pair{"plot.acfPlots acfValues", p->acfValues},
                                          std::pair{"plot.acfPlots acfLower", p->acfLower},
                                          std::pair{"plot.acfPlots acfUpper", p->acfUpper}}) {
        if (pArray != nullptr) v(zName, pArray, plot.nLagPlusOne);
      }
    }
  }
}

// The bytes a plot request's pointer (an item or one of its arrays) stands for.
size_t plot_bytes(const DiagnosticPlotItem*, int64_t) {
  return sizeof(DiagnosticPlotItem);
}
size_t plot_bytes(const double*, int64_t n) {
  return n > 0 ? static_cast<size_t>(n) * sizeof(double) : 0;
}

// Copies the plot requests of `from` (the items of both lists, linked anew, and their series and
// autocorrelation arrays) into storage of pPool and points c's lists at the copies: a group's
// series and autocorrelations are written per group. An item's GOUT= catalog name moves to its
// copy's buffer; its description text (set-up's, read only) stays shared, and it has no graph
// record of its own yet. False when the pool refuses the bytes (c is then unchanged).
bool own_plot_requests(const RunState& from, RunState& c, host::MemoryPool* pPool) {
  int64_t nTotal = 0;
  each_plot_request(from, [&](const char*, const auto* p, int64_t n) {
    nTotal += static_cast<int64_t>((plot_bytes(p, n) + 15) / 16 * 16);
  });
  if (nTotal == 0) return true;
  char* pCopies = static_cast<char*>(pPool->allocate(pPool, nTotal, 0x2000));
  if (pCopies == nullptr) return false;
  auto copy_of = [&]<typename T>(const T* p, int64_t n) {
    const size_t nBytes = plot_bytes(p, n);
    T* pCopy = reinterpret_cast<T*>(pCopies);
    std::memcpy(pCopy, p, nBytes);
    pCopies += (nBytes + 15) / 16 * 16;
    return pCopy;
  };
  for (DiagnosticPlotItem** ppList : {&c.plot.tracePlots, &c.plot.acfPlots}) {
    for (DiagnosticPlotItem** pp = ppList; *pp != nullptr; pp = &(*pp)->pNext) {
      const DiagnosticPlotItem& item = **pp;
      DiagnosticPlotItem* pCopy = copy_of(&item, 1);
      if (item.gout.zCatalog == item.gout.aCatalogBuffer) {
        pCopy->gout.zCatalog = pCopy->gout.aCatalogBuffer;
      }
      if (item.series != nullptr) pCopy->series = copy_of(item.series, from.plot.seriesLength);
      for (double* DiagnosticPlotItem::*pArray :
           {&DiagnosticPlotItem::acfValues, &DiagnosticPlotItem::acfLower,
            &DiagnosticPlotItem::acfUpper}) {
        if (item.*pArray != nullptr) pCopy->*pArray = copy_of(item.*pArray, from.plot.nLagPlusOne);
      }
      pCopy->graphRecord = nullptr;
      *pp = pCopy;
    }
  }
  return true;
}

}  // namespace

bool own_run_arrays(const RunState& from, RunState& c, host::MemoryPool* pPool) {
  std::vector<Range> aRange = array_ranges(from);
  int64_t nTotal = 0;
  for (const Range& r : aRange) nTotal += (r.pEnd - r.pBegin + 15) / 16 * 16;
  char* pCopies = nullptr;
  if (nTotal > 0) {
    pCopies = static_cast<char*>(pPool->allocate(pPool, nTotal, 0x2000));
    if (pCopies == nullptr) return false;
  }
  for (Range& r : aRange) {
    r.pCopy = pCopies;
    std::memcpy(pCopies, r.pBegin, static_cast<size_t>(r.pEnd - r.pBegin));
    pCopies += (r.pEnd - r.pBegin + 15) / 16 * 16;
  }
  if (!own_plot_requests(from, c, pPool)) return false;
  // The run state itself: a pointer into `from` goes to the same field of `c`.
  aRange.push_back({reinterpret_cast<const char*>(&from), reinterpret_cast<const char*>(&from + 1),
                    reinterpret_cast<char*>(&c)});
  std::sort(aRange.begin(), aRange.end(),
            [](const Range& x, const Range& y) { return x.pBegin < y.pBegin; });
  each_array(c, [&](const char*, auto& span) { span = {moved(span.data(), aRange), span.size()}; });
  for (char*& pText : c.out.rowBuffer.classTexts) pText = moved(pText, aRange);
  each_pointer(c, [&](auto*& p) { p = moved(p, aRange); });
  return true;
}

RunArraysSnapshot::RunArraysSnapshot(const RunState& rs) {
  each_array(rs, [&](const char*, const auto& span) {
    const auto* p = reinterpret_cast<const char*>(span.data());
    aBytes_.emplace_back(p, p + span.size_bytes());
  });
  each_plot_request(rs, [&](const char*, const auto* p, int64_t n) {
    const auto* pBytes = reinterpret_cast<const char*>(p);
    aBytes_.emplace_back(pBytes, pBytes + plot_bytes(p, n));
  });
  const auto* p = reinterpret_cast<const char*>(&rs);
  aBytes_.emplace_back(p, p + sizeof rs);
}

std::vector<std::string> RunArraysSnapshot::changed(const RunState& rs) const {
  std::vector<std::string> aName;
  size_t k = 0;
  each_array(rs, [&](const char* zName, const auto& span) {
    const auto* p = reinterpret_cast<const char*>(span.data());
    const std::vector<char>& a = aBytes_[k++];
    if (a.size() != span.size_bytes() || (!a.empty() && std::memcmp(a.data(), p, a.size()) != 0)) {
      aName.emplace_back(zName);
    }
  });
  each_plot_request(rs, [&](const char* zName, const auto* p, int64_t n) {
    const auto* pBytes = reinterpret_cast<const char*>(p);
    const size_t nBytes = plot_bytes(p, n);
    // The last bytes kept are the run state's: a list grown past the snapshot's has changed.
    const bool bSame = k + 1 < aBytes_.size() && aBytes_[k].size() == nBytes &&
                       std::equal(aBytes_[k].begin(), aBytes_[k].end(), pBytes);
    if (!bSame && std::find(aName.begin(), aName.end(), zName) == aName.end()) {
      aName.emplace_back(zName);
    }
    ++k;
  });
  const std::vector<char>& a = aBytes_.back();
  // Byte for byte, padding included: nothing writes the padding of a run state left alone.
  if (!std::equal(a.begin(), a.end(), reinterpret_cast<const char*>(&rs))) {
    aName.emplace_back("the fields of the run state");
  }
  return aName;
}

}  // namespace record
