/*
 * Turns each requested convergence plot into an output group holding one or two hidden tables and
 * a graph rendered over them. vupgraf walks the trace and autocorrelation item lists, and for each
 * item it opens a group, fills the tables, renders and then releases the group. Every data object
 * binds its columns to one shared set of double slots, so a row is written by setting the slots
 * and then calling emit. FCS trace points are read back from the plot file before any table is
 * opened, while MCMC traces and ACF plots come from the item's in-memory series. A skipped or
 * refused plot logs a note and raises the return code to warning.
 */
#include "plots/ods_plots.h"
#include "host/message_names.h"
// The output-delivery trace and autocorrelation plots: hidden tables of the plot's points, then a
// graph template rendered over them by the output manager, one output group per plot.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "host/device.h"
#include "host/services.h"
#include "host/values.h"
#include "output/rpx.h"
#include "record/bridge.h"
#include "record/host_bridge.h"
#include "record/plot_requests.h"

namespace plots {

namespace {

using host::MsgArg;
using host::RpxAttribute;
using record::DiagnosticPlotItem;
using record::HostObject;
using record::RunState;
namespace code = host::rpxcode;
namespace method = host::rpxmethod;

constexpr const char* kTraceTemplate = "Anlt.VU.Graphics.TracePlot";
constexpr const char* kAcfTemplate = "Anlt.VU.Graphics.ACFPlot";

// The four double slots the hidden tables' columns are bound to (slot 1 to slot 4).
double* slots(RunState& rs) {
  // Every object declared here binds its columns to this same buffer, so a row holds whatever the
  // slots contain when emit is called.
  return rs.out.rowBuffer.numbers;
}

MsgArg name_arg(const DiagnosticPlotItem& item) {
  // Clamping to 0..256 keeps a negative or oversized length from reaching the message argument.
  return MsgArg::name(item.parmName, std::clamp(item.parmNameLength, 0, 256));
}

// This is the path for every skipped plot: the message names the item when there is one, and the
// run's return code is raised to warning either way.
void note(RunState& rs, int number, const DiagnosticPlotItem* pItem) {
  if (pItem != nullptr) {
    record::log_message(msg::impute::kSet, number, {name_arg(*pItem)});
  } else {
    record::log_message(msg::impute::kSet, number);
  }
  record::raise_return_code(rs, host::ReturnCode::kWarning);
}

// The name of a data object: message 661/number with the plot's ordinal, in 32 bytes.
void* object_name(int number, int ordinal) {
  char zName[32];
  const MsgArg arg = MsgArg::integer(ordinal);
  // The result is clamped to 0..31, so a negative count gives an empty name and a long one cannot
  // pass the 32-byte buffer.
  const int n =
      std::clamp(host::xpmstr(msg::impute::kSet, number, zName, sizeof zName, &arg, 1), 0, 31);
  return output::literal_text(zName, n);
}

HostObject* new_data_object(RunState& rs, int number, int ordinal) {
  RpxAttribute aCreate[] = {output::literal_attr(code::kClass, "rpx", 3),
                            output::literal_attr(code::kSubclass, "data", 4),
                            output::handle_attr(code::kOutHandle, nullptr),
                            output::int_attr(code::kMinusOne, -1),
                            output::text_attr(code::kName, object_name(number, ordinal))};
  output::call(rs.out.rpxOutput, method::kCreate, aCreate);
  // The create call fills the out-handle attribute, which is at index 2, so the new object is read
  // from there and the attribute order must not change.
  return reinterpret_cast<HostObject*>(aCreate[2].value);
}

void double_column(HostObject* pObject, const char* zName, double* pSlot, void* pLabel = nullptr) {
  output::ColumnSpec spec{zName, static_cast<int>(std::strlen(zName)), pLabel};
  output::add_double_column(pObject, spec, pSlot);
}

void int_dynamic(HostObject* pObject, const char* zName, int32_t value) {
  RpxAttribute aPair[] = {output::text_attr(code::kDynamicName, output::literal_text(zName)),
                          output::int_attr(code::kDynamicValue, value)};
  output::set_dynamics(pObject, aPair);
}

void text_dynamic(HostObject* pObject, const char* zName, void* pText) {
  RpxAttribute aPair[] = {output::text_attr(code::kDynamicName, output::literal_text(zName)),
                          output::text_attr(code::kDynamicValue, pText)};
  output::set_dynamics(pObject, aPair);
}

void release_object(HostObject** ppObject) {
  if (*ppObject != nullptr) output::release(*ppObject);
  *ppObject = nullptr;
}

// Opens the output group of one plot (method 300), named and labelled by the item.
void open_group(RunState& rs, const DiagnosticPlotItem& item) {
  char aName[256], aLabel[256];
  // Both buffers are blank-filled first: the name is passed with all 256 bytes, blank-padded past
  // nName, and its real length goes separately as kLength; the label is passed with only nLabel
  // bytes.
  std::memset(aName, ' ', sizeof aName);
  std::memset(aLabel, ' ', sizeof aLabel);
  const int nName = std::clamp(item.parmNameLength, 0, 256);
  const int nLabel = std::clamp(item.parmLabelLength, 0, 256);
  std::memcpy(aName, item.parmName, static_cast<size_t>(nName));
  std::memcpy(aLabel, item.parmLabel, static_cast<size_t>(nLabel));
  RpxAttribute aAttr[] = {output::handle_attr(code::kOutHandle, nullptr),
                          output::text_attr(code::kName, output::literal_text(aName, 256)),
                          output::int_attr(code::kLength, nName),
                          output::text_attr(code::kLabel, output::literal_text(aLabel, nLabel)),
                          output::flag_attr(code::kGroupFlag, 0)};
  output::call(rs.out.rpxOutput, method::kOpenGroup, aAttr);
  // The group handle lives in the run state, and release_group clears it after each plot.
  rs.plot.rpxPlotGroup = reinterpret_cast<HostObject*>(aAttr[0].value);
}

void release_group(RunState& rs) {
  release_object(&rs.plot.rpxPlotGroup);
}

// Opens the hidden table of a data object (422 with 2640 = 1); returns the handle the graph
// names it by.
HostObject* open_hidden(RunState& rs, HostObject* pObject, const char* zPath) {
  HostObject* pHidden = nullptr;
  RpxAttribute aAttr[] = {output::handle_attr(code::kPositional, nullptr),
                          output::handle_attr(code::kPositional, pObject),
                          output::text_attr(code::kGroupOrPath, output::literal_text(zPath)),
                          output::flag_attr(code::kHidden, 1), RpxAttribute{}};
  // The fifth attribute is built by hand because it carries the address of pHidden, which the call
  // fills with the hidden table's handle.
  aAttr[4].code = code::kHiddenOut;
  aAttr[4].type = host::rpxtype::kHandleOut;
  aAttr[4].value = reinterpret_cast<uint64_t>(&pHidden);
  // The table handle is cleared before the call and then taken from the first attribute, which the
  // call fills.
  rs.out.rpxTable = nullptr;
  output::call(rs.out.rpxOutput, method::kOpenTable, aAttr);
  rs.out.rpxTable = reinterpret_cast<HostObject*>(aAttr[0].value);
  return pHidden;
}

// Renders a graph over the hidden tables; a tolerated refusal (not drawn or not written) is
// note 661/375 and return code 4.
void render(RunState& rs, bool bTrace, std::span<HostObject*> aHidden) {
  RpxAttribute aAttr[] = {
      output::text_attr(code::kName, output::literal_text(bTrace ? "TracePlot" : "ACFPlot")),
      output::text_attr(
          code::kLabel,
          output::message_text(msg::impute::kSet, bTrace ? msg::impute::kTracePlot
                                                         : msg::impute::kAutocorrelationPlot)),
      output::text_attr(code::kGroupOrPath,
                        output::literal_text(bTrace ? kTraceTemplate : kAcfTemplate)),
      RpxAttribute{}};
  // The graph receives the hidden tables as a handle array with its count; a negative return from
  // the call is treated as the tolerated refusal.
  aAttr[3].code = code::kGraphTables;
  aAttr[3].type = host::rpxtype::kHandleArray;
  aAttr[3].extra = aHidden.size();
  aAttr[3].pText = aHidden.data();
  if (output::call(rs.out.rpxOutput, method::kRenderGraph, aAttr) < 0)
    note(rs, msg::impute::kPlotCouldNotMadeImputations, nullptr);
}

// Extremes of the non-missing values; false when there is none.
bool extremes(std::span<const double> a, double* pMin, double* pMax) {
  // Starting at DBL_MAX and -DBL_MAX lets the first non-missing value replace both; when every
  // value is missing, the outputs keep these sentinels and false is returned.
  double min = DBL_MAX, max = -DBL_MAX;
  bool bAny = false;
  for (double v : a) {
    if (host::is_missing(v)) continue;
    bAny = true;
    min = std::min(min, v);
    max = std::max(max, v);
  }
  *pMin = min;
  *pMax = max;
  return bAny;
}

void emit(HostObject* pObject) {
  output::emit_row(pObject);
}

// One FCS trace plot: the item's column of every VUPPLOTS record. False when the member could
// not be read back whole (the plot is not drawn).
bool fcs_trace(RunState& rs, const DiagnosticPlotItem& item, int ordinal) {
  const int32_t position = static_cast<int32_t>(item.usedIndex);
  const int32_t v = rs.vars.contIndex[position];
  // Each imputation contributes nbIter + 2 records; for example, nbIter 20 gives 22 records per
  // imputation.
  const int64_t nRecord = int64_t{rs.opt.nbIter} + 2;
  double* aSlot = slots(rs);
  // Read the values first: a short member must not leave a half-written table behind.
  std::vector<double> aIter, aValue;
  aIter.reserve(static_cast<size_t>(nRecord * rs.opt.nImpute));
  aValue.reserve(aIter.capacity());
  // The function gives up when the write had failed, when the variable has no continuous index, or
  // when rewinding fails; vupgraf then notes a single failure.
  if (rs.plot.seriesWriteFailed || v < 0 ||
      host::xcpoint(rs.files.filePlots, host::kUtilityRewind) != host::kUtilityOk) {
    return false;
  }
  for (int32_t m = 1; m <= rs.opt.nImpute; ++m) {
    // A part of a split study wrote the points of its imputations alone.
    if (!record::runs_imputation(rs, m)) continue;
    for (int64_t r = 0; r < nRecord; ++r) {
      // Each record must both read fully and belong to imputation m; otherwise the function
      // returns before any table has been opened.
      if (host::xcread(rs.files.filePlots, rs.rec.plotIterBuffer.data(),
                       static_cast<int>(rs.rec.plotIterLength)) != host::kUtilityOk ||
          *rs.rec.plotIterImputation != m) {
        return false;
      }
      aIter.push_back(*rs.rec.plotIterIteration);
      // A parmKind of 1 selects the iteration means; any other value selects the standard
      // deviations.
      aValue.push_back(item.parmKind == 1 ? rs.rec.plotIterMeans[v] : rs.rec.plotIterStds[v]);
    }
  }
  vuptsp(rs, item, ordinal);
  HostObject* aHidden[2] = {open_hidden(rs, rs.plot.rpxTsPhantom, "anlt.vu.TsPhantom"), nullptr};
  for (size_t i = 0; i < aValue.size(); ++i) {
    aSlot[0] = aIter[i];
    aSlot[1] = aValue[i];
    // Each run of nRecord points forms one series, numbered by its position among the imputations
    // read and not by m: with 22 records per imputation, i = 23 falls in series 2.
    const size_t iSeries = i / static_cast<size_t>(nRecord) + 1;
    aSlot[2] = static_cast<double>(iSeries);
    emit(rs.plot.rpxTsPhantom);
  }
  output::close_table(rs, rs.plot.rpxTsPhantom);
  double min = 0, max = 0;
  // With no non-missing value, the TsPhantom table is already written and closed but no graph is
  // rendered; returning true keeps the caller from noting a second failure.
  if (!extremes(aValue, &min, &max)) {
    note(rs, msg::impute::kTracePlotNotDrawnBecause, &item);
    return true;
  }
  aHidden[1] = open_hidden(rs, rs.plot.rpxTsRPhantom, "anlt.vu.TsRPhantom");
  // A flat series is widened by a tenth of its magnitude, so min = max = 5 becomes 4.5 to 5.5.
  if (max <= min) {
    min -= 0.1 * std::fabs(min);
    max += 0.1 * std::fabs(max);
  }
  // The margin is an eighth of the range: for 4.5 to 5.5, d = 0.125 and the reference line runs
  // from 4.375 to 5.625.
  const double d = (max - min) * 0.125;
  const double x = rs.opt.nbIter + 1.0;
  aSlot[0] = x;
  aSlot[1] = min - d;
  emit(rs.plot.rpxTsRPhantom);
  aSlot[1] = max + d;
  emit(rs.plot.rpxTsRPhantom);
  // A row of missing values ends this two-point segment, so no later segment is joined to it.
  aSlot[0] = aSlot[1] = host::kMissing;
  emit(rs.plot.rpxTsRPhantom);
  output::close_table(rs, rs.plot.rpxTsRPhantom);
  render(rs, true, aHidden);
  return true;
}

void mcmc_trace(RunState& rs, const DiagnosticPlotItem& item, int ordinal) {
  const int64_t L = rs.plot.seriesLength;
  double min = 0, max = 0;
  // extremes returns false when every value is missing, which the note reports as a trace without
  // a value.
  if (L < 1 || item.series == nullptr ||
      !extremes({item.series, static_cast<size_t>(L)}, &min, &max)) {
    note(rs, msg::impute::kTracePlotNotDrawnBecause, &item);
    return;
  }
  double* aSlot = slots(rs);
  vuptsp(rs, item, ordinal);
  HostObject* aHidden[2] = {open_hidden(rs, rs.plot.rpxTsPhantom, "anlt.vu.TsPhantom"), nullptr};
  for (int64_t i = 0; i < L; ++i) {
    aSlot[0] = rs.plot.traceAxis[i];
    aSlot[1] = item.series[i];
    emit(rs.plot.rpxTsPhantom);
  }
  output::close_table(rs, rs.plot.rpxTsPhantom);
  aHidden[1] = open_hidden(rs, rs.plot.rpxTsRPhantom, "anlt.vu.TsRPhantom");
  // Each reference line is a vertical segment spanning the series' own extremes with no margin,
  // followed by a missing row that separates it from the next one.
  auto line_at = [&](double x) {
    aSlot[0] = x;
    aSlot[1] = min;
    emit(rs.plot.rpxTsRPhantom);
    aSlot[1] = max;
    emit(rs.plot.rpxTsRPhantom);
    aSlot[0] = aSlot[1] = host::kMissing;
    emit(rs.plot.rpxTsRPhantom);
  };
  line_at(rs.opt.nbIter + 1.0);
  // With a single chain there is one line after the burn-in and then one more per later
  // imputation, spaced nIter + 1 apart: nbIter 200, nIter 100 and nImpute 3 give x = 201, 302 and
  // 403.
  if (!rs.opt.multipleChains) {
    for (int32_t j = 1; j < rs.opt.nImpute; ++j) {
      line_at(rs.opt.nbIter + 1.0 + j * (rs.opt.nIter + 1.0));
    }
  }
  output::close_table(rs, rs.plot.rpxTsRPhantom);
  render(rs, true, aHidden);
}

void mcmc_acf(RunState& rs, DiagnosticPlotItem& item, int ordinal) {
  const int64_t L = rs.plot.seriesLength;
  const int64_t nLag = rs.plot.nLagPlusOne;
  if (L < 1 || item.series == nullptr ||
      std::any_of(item.series, item.series + L, [](double v) { return host::is_missing(v); })) {
    note(rs, msg::impute::kAutocorrelationPlotNotDrawnBecause, &item);
    return;
  }
  autocorrelations(
      {item.series, static_cast<size_t>(L)}, {item.acfValues, static_cast<size_t>(nLag)},
      {item.acfLower, static_cast<size_t>(nLag)}, {item.acfUpper, static_cast<size_t>(nLag)});
  double* aSlot = slots(rs);
  HostObject*& pAcf = rs.plot.rpxAcfPhantom;
  // The previous plot's object is released before a new one is declared under the same run-state
  // handle.
  release_object(&pAcf);
  pAcf = new_data_object(rs, msg::impute::kAcfphantom, ordinal);
  double_column(pAcf, "Lag", &aSlot[0]);
  double_column(pAcf, "Corr", &aSlot[1],
                output::literal_text(item.parmName, std::clamp(item.parmNameLength, 0, 256)));
  double_column(pAcf, "UpperB", &aSlot[2]);
  double_column(pAcf, "LowerB", &aSlot[3]);
  // More than 50 lags selects STANDARD markers; otherwise every point is marked.
  text_dynamic(pAcf, "_Markers", output::literal_text(nLag > 50 ? "STANDARD" : "ALL"));
  const MsgArg arg = name_arg(item);
  text_dynamic(
      pAcf, "_AcfTitle",
      output::message_text(msg::impute::kSet, msg::impute::kAutocorrelationPlotOf, {&arg, 1}));
  // The declaration must be ended before the hidden table is opened and rows are emitted.
  output::end_declaration(pAcf);
  HostObject* aHidden[1] = {open_hidden(rs, pAcf, "anlt.vu.AcfPhantom")};
  for (int64_t h = 0; h < nLag; ++h) {
    aSlot[0] = rs.plot.lagAxis[h];
    aSlot[1] = item.acfValues[h];
    aSlot[2] = item.acfUpper[h];
    aSlot[3] = item.acfLower[h];
    emit(pAcf);
  }
  output::close_table(rs, pAcf);
  render(rs, false, aHidden);
}

}  // namespace

void autocorrelations(std::span<const double> aSeries, std::span<double> aCorr,
                      std::span<double> aLower, std::span<double> aUpper) {
  const auto L = static_cast<int64_t>(aSeries.size());
  const auto nLag = static_cast<int64_t>(aCorr.size());
  // With no lags the outputs are left untouched; otherwise every output span must hold at least
  // nLag elements.
  if (nLag == 0) return;
  double mean = 0;
  if (L > 0) {
    // Shifted by the first value, so that a large level loses no precision.
    const double x0 = aSeries[0];
    double sum = 0;
    for (double x : aSeries) sum += x - x0;
    mean = x0 + sum / static_cast<double>(L);
  }
  std::vector<double> c(static_cast<size_t>(nLag), 0.0);
  // Lags at or past L keep c = 0, so their correlation is 0 whenever c[0] > 0.
  for (int64_t h = 0; h < nLag && h < L; ++h) {
    double sum = 0;
    for (int64_t i = 0; i + h < L; ++i) sum += (aSeries[i] - mean) * (aSeries[i + h] - mean);
    c[h] = sum;
  }
  for (int64_t h = 0; h < nLag; ++h) aCorr[h] = c[0] > 0 ? c[h] / c[0] : host::kMissing;
  // Lag 0 is set to exactly 1 rather than taking c[0] / c[0].
  if (c[0] > 0) aCorr[0] = 1;
  // For an empty series a is missing, and the check below then reports every band value as
  // missing.
  const double a = L > 0 ? 1.96 / std::sqrt(static_cast<double>(L)) : host::kMissing;
  aLower[0] = aUpper[0] = host::kMissing;
  double s = 0;
  // s gathers the squares of the earlier lags only, because it is updated after the band is set:
  // with L = 100, a = 0.196, and with r[1] = 0.5, lag 1 gets 0.196 and lag 2 gets 0.196 x
  // sqrt(1.5), about 0.240.
  for (int64_t h = 1; h < nLag; ++h) {
    const double upper = a * std::sqrt(1 + 2 * s);
    aUpper[h] = host::is_missing(upper) ? host::kMissing : upper;
    aLower[h] = host::is_missing(upper) ? host::kMissing : -upper;
    s += aCorr[h] * aCorr[h];
  }
}

void vuptsp(RunState& rs, const DiagnosticPlotItem& item, int ordinal) {
  const bool bFcs = rs.methods.useFcs != 0;
  double* aSlot = slots(rs);
  HostObject*& pTs = rs.plot.rpxTsPhantom;
  HostObject*& pRef = rs.plot.rpxTsRPhantom;
  // Both objects from any previous plot are released before they are redeclared.
  release_object(&pTs);
  release_object(&pRef);
  // With FCS and more than five imputations the message is logged only once per run, guarded by
  // the flag.
  if (bFcs && rs.opt.nImpute > 5 && !rs.plot.manyImputationsNoted) {
    record::log_message(msg::impute::kSet, msg::impute::kMoreThanFiveImputations);
    rs.plot.manyImputationsNoted = 1;
  }
  pTs = new_data_object(rs, msg::impute::kTsphantom, ordinal);
  // The Imputation column exists only for FCS, where fcs_trace writes the series number into slot
  // 3; MCMC tables leave it out.
  if (bFcs) double_column(pTs, "Imputation", &aSlot[2]);
  double_column(pTs, "Iteration", &aSlot[0]);
  // The label is preferred for the Parm column whenever its length is nonzero, and the name is
  // used otherwise.
  const bool bLabel = item.parmLabelLength != 0;
  double_column(pTs, "Parm", &aSlot[1],
                output::literal_text(
                    bLabel ? item.parmLabel : item.parmName,
                    std::clamp(bLabel ? item.parmLabelLength : item.parmNameLength, 0, 256)));
  int_dynamic(pTs, "_MultiChain", bFcs ? 1 : 0);
  if (bFcs) int_dynamic(pTs, "_NImpute5", rs.opt.nImpute <= 5 ? 1 : 0);
  text_dynamic(pTs, "_YName",
               output::literal_text(item.parmName, std::clamp(item.parmNameLength, 0, 256)));
  output::end_declaration(pTs);
  // The reference object shares the trace's first two slots, for the x position and the line's y
  // values.
  pRef = new_data_object(rs, msg::impute::kTsrphantom, ordinal);
  double_column(pRef, "ImputedIter", &aSlot[0]);
  double_column(pRef, "_YRef", &aSlot[1]);
  output::end_declaration(pRef);
}

void note_graph_not_made(RunState& rs, int status) {
  // This status only notes the undrawn graph and returns without calling zrpxexit.
  if (status == host::kGraphicsWriteFailed) {
    // A device graph's catalog entry, whose ERROR the release gave: what draw_plot says when the
    // renderer cannot close the graph's segment.
    note(rs, msg::impute::kPlotCouldNotDrawnImputations, nullptr);
    return;
  }
  // As output::call gives the reason of a failed method: the tolerated status goes on.
  record::zrpxexit(status);
  note(rs, msg::impute::kPlotCouldNotMadeImputations, nullptr);
}

int vupgraf(RunState& rs) {
  const char* zBy = nullptr;
  int nBy = 0;
  host::xbyline(rs.sets.dataSet, &zBy, &nBy);
  // Any group left open from an earlier call is released first.
  release_group(rs);
  int ordinal = 0;
  if (rs.methods.useFcs) {
    bool bFailedNoted = false;
    for (DiagnosticPlotItem* p = rs.plot.tracePlots; p != nullptr; p = p->pNext) {
      open_group(rs, *p);
      // The ordinal advances even for a plot that fails, so object names follow each request's
      // position in the list.
      if (!fcs_trace(rs, *p, ++ordinal) && !bFailedNoted) {
        // The member lacks records (a failed write was noted already) or cannot be read.
        if (!rs.plot.seriesWriteFailed)
          note(rs, msg::impute::kPlotCouldNotMadeImputations, nullptr);
        // At most one failure note is given per call, however many FCS plots fail.
        bFailedNoted = true;
      }
      release_group(rs);
    }
    // In FCS mode the autocorrelation list is never read.
    return 0;
  }
  for (DiagnosticPlotItem* p = rs.plot.tracePlots; p != nullptr; p = p->pNext) {
    open_group(rs, *p);
    mcmc_trace(rs, *p, ++ordinal);
    release_group(rs);
  }
  // Autocorrelation plots are numbered from 1 on their own, separately from the trace plots.
  ordinal = 0;
  for (DiagnosticPlotItem* p = rs.plot.acfPlots; p != nullptr; p = p->pNext) {
    open_group(rs, *p);
    mcmc_acf(rs, *p, ++ordinal);
    release_group(rs);
  }
  return 0;
}

}  // namespace plots
