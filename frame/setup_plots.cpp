// Set-up stage of the plot requests: FCS plot flags, the output-delivery requests of PLOTS=, the
// device-graphics requests and style options of TIMEPLOT and ACFPLOT, and `newgraf`.
#include <algorithm>
#include <cstring>
#include <string>

#include "frame/setup.h"
#include "frame/setup_support.h"
#include "host/message_names.h"
#include "host/services.h"
#include "host/text.h"
#include "numeric/packed.h"
#include "record/bridge.h"
#include "record/fixed_width.h"
#include "record/option_defaults.h"
#include "record/plot_requests.h"

namespace frame {

namespace {

using host::MsgArg;

constexpr int kMsgWlf = 27;     // "WLF"
constexpr int kMsgLogOf = 794;  // "Log(%1)"

// Formats message (661, number) with its arguments into a 256-character blank-padded field;
// returns the text length without trailing blanks.
int32_t format_field(int number, std::span<const MsgArg> aArg, char (&aField)[256]) {
  // One byte longer than the field it fills. The length xpmstr returns is clamped to 0..256, so a
  // negative return formats as an empty field and a longer one is cut to the field.
  char zText[257];
  const int nText = std::clamp(host::xpmstr(msg::impute::kSet, number, zText, sizeof zText,
                                            aArg.data(), static_cast<int>(aArg.size())),
                               0, 256);
  // vzmp copies the text and blank-pads the rest of the field. wzstrip then measures the field
  // again without trailing blanks, so a message whose text ends in blanks reports a shorter length
  // than xpmstr gave.
  record::vzmp(zText, nText, aField, 256);
  return record::wzstrip(aField, 256);
}

}  // namespace

// Appends one request to the trace list (listKind 0) or the ACF list (listKind 1). parmKind 0 is
// the WLF, 1 a mean of `position`, 2 the pair `position`/`second`, and 3 the FCS standard
// deviation of `position`. The item is allocated from the run pool and its texts and arrays are
// filled from rs.plot as it stands at the call.
record::DiagnosticPlotItem* newgraf(record::RunState& rs, int listKind, int parmKind, int logScale,
                                    int position, int second, record::DiagnosticPlotItem** ppLast) {
  auto* pItem = static_cast<record::DiagnosticPlotItem*>(record::setup::pool_bytes(
      rs.runPool, 1, sizeof(record::DiagnosticPlotItem), true, "a plot request"));
  // *ppLast is the caller's tail pointer for this list. When it is null the list is empty and the
  // item becomes the list's head in rs.plot; otherwise it is chained after the tail. A tail of the
  // other listKind would chain the item onto the wrong list.
  if (*ppLast != nullptr) {
    (*ppLast)->pNext = pItem;
  } else if (listKind == 0) {
    rs.plot.tracePlots = pItem;
  } else {
    rs.plot.acfPlots = pItem;
  }
  *ppLast = pItem;
  pItem->listKind = listKind;
  pItem->parmKind = parmKind;
  pItem->logScale = logScale;
  pItem->gout = rs.plot.goutSpec;
  // The GOUT spec is copied by value, then zCatalog is repointed at the item's own buffer. This
  // keeps the item from pointing into rs.plot.goutSpec, which read_gout may rewrite. At most 32
  // bytes are copied, and a negative nLen copies none.
  pItem->gout.zCatalog = pItem->gout.aCatalogBuffer;
  std::memcpy(pItem->gout.aCatalogBuffer, rs.plot.goutSpec.zCatalog,
              std::clamp(rs.plot.goutSpec.nLen, 0, 32));
  // The three text fields start blank, so the parts that format_field or the title copy do not
  // reach stay blank-padded.
  std::memset(pItem->descriptionHead, ' ', sizeof pItem->descriptionHead);
  std::memset(pItem->title, ' ', sizeof pItem->title);
  std::memset(pItem->parmLabel, ' ', sizeof pItem->parmLabel);

  // The full position of the k-th variable whose status is not negative.
  auto full_position = [&](int k) {
    // Counts only variables with a non-negative status, or every variable when varStatus is empty,
    // and returns the index where the count reaches k. Example: statuses {0,-1,2} with k=1 give
    // p=2. When fewer than k+1 qualify, k itself is returned.
    for (int p = 0, seen = 0; p < rs.vars.nVarAll; ++p) {
      if (rs.stats.varStatus.empty() || rs.stats.varStatus[p] >= 0) {
        if (seen++ == k) return p;
      }
    }
    return k;
  };
  if (parmKind == 2) {
    // A pair keeps two zisub indexes: one over the positions as given and one over the full
    // positions found by full_position.
    pItem->usedIndex = numeric::zisub(position, second);
    pItem->fullIndex = numeric::zisub(full_position(position), full_position(second));
  } else if (parmKind != 0) {
    pItem->usedIndex = position;
    pItem->fullIndex = full_position(position);
  }

  // Message numbers are picked by list and parmKind, and a log scale takes the next number.
  // Example: ACF list, pair, log scale gives 69 + 1 = 70. Means and the WLF share the first
  // column.
  const int kDescription[2][4] = {{59, 59, 61, 63}, {67, 67, 69, 71}};
  const int kName[4] = {73, 73, 75, 77};
  const int description = kDescription[listKind][parmKind] + (logScale ? 1 : 0);
  // The worst linear function is no mean: its name is "WLF" (as in OUTITER=), or "Log(WLF)".
  const int name =
      parmKind == 0 ? (logScale ? kMsgLogOf : kMsgWlf) : kName[parmKind] + (logScale ? 1 : 0);

  // Arguments: "WLF", one name, or two names cut so that the formatted text fits 256 bytes.
  std::vector<MsgArg> aArg;
  if (parmKind == 0) {
    aArg.push_back(MsgArg::text("WLF"));
  } else {
    aArg.push_back(record::setup::var_name(rs, position));
    if (parmKind == 2) aArg.push_back(record::setup::var_name(rs, second));
  }
  // Placeholder names of one character, used only to measure the fixed text of the name message.
  std::vector<MsgArg> aShort(aArg.size(), MsgArg::name("A", 1));
  char aProbe[256];
  // The probe's length minus one character per placeholder leaves the message's own text. Example:
  // if two placeholders format to 12 characters, nFixed is 10 and the names share 246 bytes. The
  // WLF case takes no name and keeps the full 256.
  const int32_t nFixed = parmKind == 0 ? 0 : format_field(name, aShort, aProbe) - int(aArg.size());
  int32_t nRoom = 256 - nFixed;
  for (MsgArg& arg : aArg) {
    if (arg.kind != MsgArg::Kind::kName) continue;
    // Names are cut in order: the first takes up to nRoom and the second only what remains,
    // possibly zero. Together they never pass 256 minus nFixed. Text arguments such as "WLF" are
    // left as they are.
    arg.nLen = static_cast<int16_t>(std::clamp<int32_t>(arg.nLen, 0, std::max(nRoom, 0)));
    nRoom -= arg.nLen;
  }
  format_field(description, aArg, pItem->description);
  // Built from the same cut arguments as the formatted description, so both carry the same names.
  pItem->rpxDescription =
      host::rpxmsgs(msg::impute::kSet, description, aArg.data(), static_cast<int>(aArg.size()));
  // descriptionHead keeps the first 40 bytes of the blank-padded description.
  std::memcpy(pItem->descriptionHead, pItem->description, 40);
  pItem->parmNameLength = format_field(name, aArg, pItem->parmName);
  // A label stands in for the name only for a mean or standard deviation on a linear scale, and
  // only when the variable has a label. The label is cut to the room a single name would get.
  if ((parmKind == 1 || parmKind == 3) && !logScale && rs.vars.varLabels[position].nLen > 0) {
    const record::VarLabel& label = rs.vars.varLabels[position];
    const MsgArg labelArg =
        MsgArg::name(label.aText, std::min<int32_t>(label.nLen, std::max(256 - nFixed, 0)));
    pItem->parmLabelLength = format_field(name, {&labelArg, 1}, pItem->parmLabel);
  }

  // Each item takes its own 256-byte copy of its list's statement title and that title's length.
  if (listKind == 0) {
    std::memcpy(pItem->title, rs.plot.timeplotTitle, 256);
    pItem->titleLength = rs.plot.timeplotTitleLength;
  } else {
    std::memcpy(pItem->title, rs.plot.acfTitle, 256);
    pItem->titleLength = rs.plot.acfTitleLength;
  }

  // The per-item series of seriesLength doubles is made when nImpute is not negative or FCS is
  // used, whichever list the item is on. seriesLength must already be set.
  if (rs.opt.nImpute >= 0 || rs.methods.useFcs) {
    pItem->series =
        record::setup::run_array<double>(rs, rs.plot.seriesLength, true, "a plot series").data();
  }
  if (listKind == 1) {
    // nLagPlusOne must be set before any ACF request is made: the values and the lower and upper
    // bounds each take that many doubles.
    const int64_t nLag = rs.plot.nLagPlusOne;
    pItem->acfValues = record::setup::run_array<double>(rs, nLag).data();
    pItem->acfLower = record::setup::run_array<double>(rs, nLag).data();
    pItem->acfUpper = record::setup::run_array<double>(rs, nLag).data();
    // Counts are kept per list, one for each item added.
    ++rs.plot.nAcfPlots;
  } else {
    ++rs.plot.nTracePlots;
  }
  return pItem;
}

namespace setup {

using grammar::VuFlag;
using grammar::VuSlot;

namespace {

// The text of a text slot (characters and length); null when not given.
const char* slot_text(const host::StatementNode& node, grammar::Slot k, int* pnText) {
  const host::OptionSlot* p = given_slot(node, k);
  if (p == nullptr || p->pData == nullptr) return nullptr;
  *pnText = std::max(0, p->value.nCount);
  return static_cast<const char*>(p->pData);
}

// A name text of an option (NAME=, GOUT=) that must be a plain name; message 661/214 naming the
// option and the refused text, exit code 1008.
void check_plain(const char* pText, int nText, const char* zOption) {
  // Trailing blanks are stripped first, so only the used characters must form a plain name. The
  // refused text in the message is cut to 256.
  const int nUsed = record::wzstrip(pText, nText);
  if (!host::is_plain_name({pText, static_cast<size_t>(std::max(nUsed, 0))},
                           std::string_view::npos)) {
    record::setup::fail(msg::impute::kOptionTakesNameNotValid,
                        {MsgArg::text(zOption), MsgArg::name(pText, std::min(nUsed, 256))},
                        host::ExitCode::kStatementOrData);
  }
}

// The options that pick the series of one plot request: WLF, MEAN(list) and COV(list).
struct SeriesOptions {
  // The three flags say which series were asked for; meanList is the slot holding the DATA=
  // numbers of the MEAN variables.
  VuFlag wlf, mean, cov;
  VuSlot meanList;
};
constexpr SeriesOptions kTraceSeries{VuFlag::kTraceWlf, VuFlag::kTraceMean, VuFlag::kTraceCov,
                                     VuSlot::kTraceMean};
constexpr SeriesOptions kAcfSeries{VuFlag::kAcfWlf, VuFlag::kAcfMean, VuFlag::kAcfCov,
                                   VuSlot::kAcfMean};
constexpr SeriesOptions kTimeplotSeries{VuFlag::kTimeplotWlf, VuFlag::kTimeplotMean,
                                        VuFlag::kTimeplotCov, VuSlot::kTimeplotMean};
constexpr SeriesOptions kAcfplotSeries{VuFlag::kAcfplotWlf, VuFlag::kAcfplotMean,
                                       VuFlag::kAcfplotCov, VuSlot::kAcfplotMean};

// Holds one tail per list so that successive newgraf calls append in order. Both tails start null,
// so the first request of each list becomes its head in rs.plot, and a fresh Requests starts both
// lists again.
struct Requests {
  record::RunState& rs;
  record::DiagnosticPlotItem* pLastTrace = nullptr;
  record::DiagnosticPlotItem* pLastAcf = nullptr;

  record::DiagnosticPlotItem** last(int listKind) {
    return listKind == 0 ? &pLastTrace : &pLastAcf;
  }
  void every_mean(int listKind, int logScale) {
    // One request per analysis variable, in analysis order.
    for (int p = 0; p < rs.vars.nVarAll; ++p)
      newgraf(rs, listKind, 1, logScale, p, -1, last(listKind));
  }
  void wlf(int listKind, int logScale) {
    newgraf(rs, listKind, 0, logScale, -1, -1, last(listKind));
    // Records that a WLF series was asked for, once per call.
    rs.plot.wlfPlotRequested = 1;
  }
  // MEAN list: each DATA= variable found among the analysis variables (the last match wins);
  // a variable that is not analysed is skipped.
  void mean_list(int listKind, int logScale, std::span<const int32_t> aList) {
    if (aList.empty()) {
      every_mean(listKind, logScale);
      return;
    }
    // varNumbers holds each analysis variable's DATA= number. The search does not stop at a match,
    // so the last one wins: list {7} with varNumbers {3,7,7} plots position 2. A number matching
    // no analysis variable makes no request.
    for (int32_t iVar : aList) {
      int found = -1;
      for (int p = 0; p < rs.vars.nVarAll; ++p) {
        if (rs.vars.varNumbers[p] == iVar) found = p;
      }
      if (found >= 0) newgraf(rs, listKind, 1, logScale, found, -1, last(listKind));
    }
  }
  int find_name(const std::string& zName) {
    int found = -1;
    for (int p = 0; p < rs.vars.nVarAll; ++p) {
      const record::VarNameRef& ref = rs.vars.varNameRefs[p];
      // A match needs equal lengths and wzbcup returning 0 over that length, and the last match
      // wins. No match calls fail with the statement-or-data exit code, and the function returns
      // -1.
      if (ref.nLen == static_cast<int>(zName.size()) &&
          record::wzbcup(ref.zName, zName.data(), ref.nLen) == 0) {
        found = p;
      }
    }
    if (found < 0) {
      record::setup::fail(msg::impute::kVariableNotAnalysisVariable,
                          {MsgArg::name(zName.data(), static_cast<int>(zName.size())),
                           MsgArg::text("TIMEPLOT(COV)")},
                          host::ExitCode::kStatementOrData);
    }
    return found;
  }
  void cov_list(int listKind, int logScale, const std::vector<std::string>& aToken) {
    // An empty COV list asks for every pair with j <= i, diagonal included: n(n+1)/2 requests.
    // Three variables give six, in the order (0,0),(1,0),(1,1),(2,0),(2,1),(2,2).
    if (aToken.empty()) {
      for (int i = 0; i < rs.vars.nVarAll; ++i) {
        for (int j = 0; j <= i; ++j) newgraf(rs, listKind, 2, logScale, i, j, last(listKind));
      }
      return;
    }
    for (size_t t = 0; t < aToken.size(); ++t) {
      const int i = find_name(aToken[t]);
      int j = i;
      // A name followed by "*" and a third token makes a pair and uses all three tokens; a lone
      // name is paired with itself. Example: {X, *, Y, Z} gives (X,Y), then (Z,Z).
      if (t + 2 < aToken.size() && aToken[t + 1] == "*") {
        j = find_name(aToken[t + 2]);
        t += 2;
      }
      // The request is made only when both names were found.
      if (i >= 0 && j >= 0) newgraf(rs, listKind, 2, logScale, i, j, last(listKind));
    }
  }
  // The series a plot request asks for (WLF, the MEAN list, the COV list of aCov), every mean
  // when it names none.
  void series(const host::StatementNode& first, const SeriesOptions& options, int listKind,
              int logScale, const std::vector<std::string>& aCov) {
    const bool bWlf = flag(first, options.wlf), bMean = flag(first, options.mean),
               bCov = flag(first, options.cov);
    // With none of WLF, MEAN or COV given, every mean is plotted. Otherwise each kind that was
    // given is added in the order WLF, means, covariances.
    if (!bWlf && !bMean && !bCov) every_mean(listKind, logScale);
    if (bWlf) wlf(listKind, logScale);
    if (bMean) mean_list(listKind, logScale, int_list(first, options.meanList));
    if (bCov) cov_list(listKind, logScale, aCov);
  }
};

// Stored iterations per series of an MCMC plot: one chain of burn-in and NIMPUTE imputations
// with NITER between them, or a burn-in only with PCTMISSING or multiple chains.
int64_t mcmc_series_length(const record::RunState& rs) {
  const record::RunOptions& opt = rs.opt;
  // Here the length is the burn-in plus one, nbIter + 1.
  if (opt.nImpute < 0 || opt.multipleChains) {
    return record::setup::limit_count(record::setup::checked_add(opt.nbIter, 1, "a plot series"),
                                      "a plot series");
  }
  // The length is nImpute + nbIter + (nImpute - 1)·nIter. Example: 5 imputations, nbIter 200 and
  // nIter 100 give 5 + 200 + 400 = 605. Each step is checked for overflow and the total passes
  // through limit_count.
  const int64_t between = record::setup::checked_mul(opt.nImpute - 1, opt.nIter, "a plot series");
  return record::setup::limit_count(
      record::setup::checked_add(
          record::setup::checked_add(opt.nImpute, opt.nbIter, "a plot series"), between,
          "a plot series"),
      "a plot series");
}

// A colour option: a longer colour name becomes its code ("CXRRGGBB"). A name the host does not
// know writes note 661/378 and leaves the option's default in place (no fill for a frame, black
// for the rest).
void copy_colour(const host::StatementNode& first, grammar::Slot k, const char* zOption,
                 char (&aColour)[16], int32_t& given) {
  int nText = 0;
  const char* pText = slot_text(first, k, &nText);
  if (pText == nullptr) return;
  // Any given text sets `given`, even a colour that is then refused and leaves the default.
  given = 1;
  const int nUsed = record::wzstrip(pText, nText);
  char aCode[16];
  if (host::ggc2rgb(pText, nUsed, aCode) != 0) {
    record::log_message(msg::impute::kSet, msg::impute::kColourNotKnownDefaultColour,
                        {MsgArg::name(pText, nUsed), MsgArg::text(zOption)});
    return;
  }
  // A stripped name longer than 16 characters does not fit the 16-byte field, so the code from
  // ggc2rgb is stored instead. Shorter names are stored as written, blank-padded.
  if (nUsed > 16) {
    std::memcpy(aColour, aCode, 16);
    return;
  }
  record::vzmp(pText, nUsed, aColour, 16);
}

int16_t small_int(const host::StatementNode& first, grammar::Slot k, int16_t fallback,
                  const char* zOption, int32_t& given) {
  // When the option is absent, the fallback comes back and `given` is left unchanged.
  if (!setup::given(first, k)) return fallback;
  given = 1;
  // int_option reads the value with INT16_MAX as its limit before the cast to int16_t.
  return static_cast<int16_t>(int_option(first, k, fallback, zOption, INT16_MAX));
}

double symbol_height(const host::StatementNode& first, grammar::Slot k, int32_t& given) {
  if (!setup::given(first, k)) return record::kOptionDefaults.symbolHeight;
  given = 1;
  const double value = number_or(first, k, record::kOptionDefaults.symbolHeight);
  // !(value > 0) refuses zero, negative values and NaN alike.
  if (!(value > 0))
    record::setup::fail(msg::impute::kHsymbolValueMustGreater, {}, host::ExitCode::kInvalidValue);
  return value;
}

void read_name(const host::StatementNode& first, grammar::Slot k, const char* zOption,
               char (&aName)[256], int32_t& nName) {
  // The default name is "VU" with length 2. A given text replaces it, cut to 256 and measured
  // without trailing blanks.
  record::vzmp("VU", 2, aName, 256);
  nName = 2;
  int nText = 0;
  const char* pText = slot_text(first, k, &nText);
  if (pText == nullptr) return;
  // Any quoted text of up to 256 characters: the catalog entry keeps it, and only the file name
  // the host makes from it is reduced to safe characters.
  (void)zOption;
  record::vzmp(pText, std::min(nText, 256), aName, 256);
  nName = record::wzstrip(aName, 256);
}

void read_title(const host::StatementNode& first, grammar::Slot k, int fallback,
                char (&aTitle)[256], int32_t& nTitle) {
  int nText = 0;
  const char* pText = slot_text(first, k, &nText);
  if (pText != nullptr) {
    record::vzmp(pText, std::min(nText, 256), aTitle, 256);
    nTitle = record::wzstrip(aTitle, 256);
  } else {
    // Without a TITLE= text, the fallback message becomes the title.
    nTitle = format_field(fallback, {}, aTitle);
  }
}

void read_gout(record::RunState& rs, const host::StatementNode& first) {
  record::GoutSpec& gout = rs.plot.goutSpec;
  const host::OptionSlot* pLib = given_slot(first, VuSlot::kGoutLibrary);
  const host::OptionSlot* pCat = given_slot(first, VuSlot::kGoutCatalog);
  // When neither part of GOUT= is given, the earlier spec is kept as it is.
  if (pLib == nullptr && pCat == nullptr) return;
  std::memset(gout.aLibrary, ' ', 8);
  // The library is blanked first, so a catalog given alone leaves a blank library. A given library
  // must be a plain name, and at most 8 characters are kept.
  if (pLib != nullptr && pLib->bLibrary && pLib->pData != nullptr) {
    const auto* pPart = static_cast<const host::NamePart*>(pLib->pData);
    check_plain(pPart->aText, pPart->nLen, "GOUT=");
    std::memcpy(gout.aLibrary, pPart->aText, std::clamp<int>(pPart->nLen, 0, 8));
  }
  const auto* pPart = pCat != nullptr ? static_cast<const host::NamePart*>(pCat->pData) : nullptr;
  // An absent or empty catalog becomes one blank of length 1; otherwise a plain name of at most 32
  // characters.
  if (pPart == nullptr || pPart->nLen == 0 || pPart->aText[0] == '\0') {
    gout.aCatalogBuffer[0] = ' ';
    gout.nLen = 1;
  } else {
    check_plain(pPart->aText, pPart->nLen, "GOUT=");
    gout.nLen = std::min<int32_t>(pPart->nLen, 32);
    std::memcpy(gout.aCatalogBuffer, pPart->aText, gout.nLen);
  }
  gout.zCatalog = gout.aCatalogBuffer;
}

// The options of TIMEPLOT and ACFPLOT are read and checked in every case; requests (with their
// series and axes) are made only when something is imputed.
void device_requests(record::RunState& rs, const host::StatementNode& first, const CovLists& cov,
                     bool bRequests) {
  record::RunPlots& plot = rs.plot;
  Requests req{rs};
  const bool bTimeplot = flag(first, VuFlag::kTimeplot), bAcfplot = flag(first, VuFlag::kAcfplot);
  // Counts and style flags are reset so that they reflect only this statement.
  plot.nTracePlots = plot.nAcfPlots = plot.wlfPlotRequested = 0;
  plot.timeplotStyleGiven = plot.acfConfStyleGiven = plot.acfSymbolStyleGiven = 0;
  plot.acfRefStyleGiven = 0;
  // Set before any request, because newgraf sizes each series from seriesLength.
  if (bRequests && (bTimeplot || bAcfplot)) plot.seriesLength = mcmc_series_length(rs);
  if (bTimeplot) {
    read_name(first, VuSlot::kTimeplotName, "NAME=", plot.timeplotName, plot.timeplotNameLength);
    // Set to -1 here; only read_title for ACFPLOT, which runs when ACFPLOT is given, overwrites
    // it.
    plot.acfTitleLength = -1;
    std::memset(plot.timeplotTitle, ' ', 256);
    read_title(first, VuSlot::kTimeplotTitle, 58, plot.timeplotTitle, plot.timeplotTitleLength);
    if (bRequests && rs.opt.nImpute >= 0) {
      plot.traceAxis = record::setup::run_array<double>(rs, plot.seriesLength);
    }
  }
  if (bAcfplot) read_name(first, VuSlot::kAcfplotName, "NAME=", plot.acfName, plot.acfNameLength);

  // The TIMEPLOT style options are read whether or not TIMEPLOT is given, and each one given sets
  // timeplotStyleGiven.
  int32_t& tGiven = plot.timeplotStyleGiven;
  copy_colour(first, VuSlot::kTimeplotCframe, "CFRAME=", plot.timeplotFrameColour, tGiven);
  copy_colour(first, VuSlot::kTimeplotCsymbol, "CSYMBOL=", plot.timeplotSymbolColour, tGiven);
  copy_colour(first, VuSlot::kTimeplotCconnect, "CCONNECT=", plot.timeplotConnectColour, tGiven);
  plot.timeplotConnectLine = small_int(first, VuSlot::kTimeplotLconnect,
                                       record::kOptionDefaults.connectLine, "LCONNECT=", tGiven);
  plot.timeplotConnectWidth = small_int(first, VuSlot::kTimeplotWconnect,
                                        record::kOptionDefaults.connectWidth, "WCONNECT=", tGiven);
  // A connect width above zero turns connecting on and makes POINT the default symbol; otherwise
  // STAR is the default. A given SYMBOL= replaces either with its 8-byte name.
  plot.timeplotConnect = plot.timeplotConnectWidth > 0 ? 1 : 0;
  record::vzmp(plot.timeplotConnect ? "POINT" : "STAR", plot.timeplotConnect ? 5 : 4,
               plot.timeplotSymbol, 8);
  if (const host::OptionSlot* pSymbol = given_slot(first, VuSlot::kTimeplotSymbol)) {
    tGiven = 1;
    std::memcpy(plot.timeplotSymbol, pSymbol->value.aName, 8);
  }
  plot.timeplotSymbolHeight = symbol_height(first, VuSlot::kTimeplotHsymbol, tGiven);
  // Read before any request, because newgraf copies rs.plot.goutSpec into each item.
  read_gout(rs, first);

  if (bTimeplot && bRequests) {
    const int logScale = flag(first, VuFlag::kTimeplotLog) ? 1 : 0;
    req.series(first, kTimeplotSeries, 0, logScale, cov.aTimeplotCov);
  }

  // The ACF styles fall into three groups, each with its own given flag: symbol, frame and
  // needles; reference lines; confidence lines.
  int32_t& sGiven = plot.acfSymbolStyleGiven;
  copy_colour(first, VuSlot::kAcfplotCframe, "CFRAME=", plot.acfFrameColour, sGiven);
  copy_colour(first, VuSlot::kAcfplotCsymbol, "CSYMBOL=", plot.acfSymbolColour, sGiven);
  if (const host::OptionSlot* pSymbol = given_slot(first, VuSlot::kAcfplotSymbol)) {
    sGiven = 1;
    std::memcpy(plot.acfSymbol, pSymbol->value.aName, 8);
  }
  plot.acfSymbolHeight = symbol_height(first, VuSlot::kAcfplotHsymbol, sGiven);
  copy_colour(first, VuSlot::kAcfplotCneedles, "CNEEDLES=", plot.acfNeedleColour, sGiven);
  plot.acfNeedleWidth = small_int(first, VuSlot::kAcfplotWneedles,
                                  record::kOptionDefaults.needleWidth, "WNEEDLES=", sGiven);
  plot.acfNeedleLine = 1;
  int32_t& rGiven = plot.acfRefStyleGiven;
  copy_colour(first, VuSlot::kAcfplotCref, "CREF=", plot.acfRefColour, rGiven);
  plot.acfRefLine =
      small_int(first, VuSlot::kAcfplotLref, record::kOptionDefaults.refLine, "LREF=", rGiven);
  plot.acfRefWidth =
      small_int(first, VuSlot::kAcfplotWref, record::kOptionDefaults.refWidth, "WREF=", rGiven);
  int32_t& cGiven = plot.acfConfStyleGiven;
  copy_colour(first, VuSlot::kAcfplotCconf, "CCONF=", plot.acfConfColour, cGiven);
  plot.acfConfLine =
      small_int(first, VuSlot::kAcfplotLconf, record::kOptionDefaults.confLine, "LCONF=", cGiven);
  plot.acfConfWidth =
      small_int(first, VuSlot::kAcfplotWconf, record::kOptionDefaults.confWidth, "WCONF=", cGiven);

  if (bAcfplot) {
    // The fallback title depends on the confidence width, 65 below 1 and 66 otherwise. This is why
    // the confidence options are read first.
    read_title(first, VuSlot::kAcfplotTitle, plot.acfConfWidth < 1 ? 65 : 66, plot.acfTitle,
               plot.acfTitleLength);
    // The limit is INT32_MAX - 1, so nLag + 1 still fits an int32_t.
    plot.nLag = int_option(first, VuSlot::kAcfplotNlag, record::kOptionDefaults.nLag,
                           "NLAG=", INT32_MAX - 1);
    plot.nLagPlusOne = plot.nLag + 1;
  }
  if (bAcfplot && bRequests) {
    // lagAxis and nLagPlusOne are set before req.series, because newgraf sizes each ACF item's
    // arrays from nLagPlusOne.
    plot.lagAxis = record::setup::run_array<double>(rs, plot.nLagPlusOne);
    const int logScale = flag(first, VuFlag::kAcfplotLog) ? 1 : 0;
    req.series(first, kAcfplotSeries, 1, logScale, cov.aAcfplotCov);
  }
}

// The FCS trace plots of the means and standard deviations of the marked variables.
void fcs_delivery_requests(record::RunState& rs, Requests& req) {
  record::RunPlots& plot = rs.plot;
  // An FCS series holds nbIter + 2 values, checked and limited like the MCMC length.
  plot.seriesLength = record::setup::limit_count(
      record::setup::checked_add(rs.opt.nbIter, 2, "a plot series"), "a plot series");
  for (int p = 0; p < rs.vars.nVarAll; ++p) {
    // Means come first, then standard deviations, each in variable order and all on the trace
    // list.
    if (plot.plotMeanVars[p]) newgraf(rs, 0, 1, plot.plotLog, p, -1, req.last(0));
  }
  for (int p = 0; p < rs.vars.nVarAll; ++p) {
    if (plot.plotStdVars[p]) newgraf(rs, 0, 3, plot.plotLog, p, -1, req.last(0));
  }
}

void delivery_requests(record::RunState& rs, const host::StatementNode& first,
                       const CovLists& cov) {
  record::RunPlots& plot = rs.plot;
  Requests req{rs};
  // Without imputations a chain writes fewer points than a series would be sized for: the notes
  // are written, but no requests are made.
  const bool bRequests = rs.opt.nImpute != 0;
  if (rs.methods.useFcs) {
    // FCS returns here in every case, so the MCMC options below are not read for it.
    if ((plot.fcsPlotMean || plot.fcsPlotStd) && bRequests) fcs_delivery_requests(rs, req);
    return;
  }
  // Only MCMC without INEST= goes on.
  if (!rs.methods.useMcmc || rs.sets.useInest) return;
  if (flag(first, VuFlag::kTimeplot))
    record::log_message(msg::impute::kSet, msg::impute::kOptionIgnoredWhenOutput,
                        {MsgArg::text("TIMEPLOT")});
  if (flag(first, VuFlag::kAcfplot))
    record::log_message(msg::impute::kSet, msg::impute::kOptionIgnoredWhenOutput,
                        {MsgArg::text("ACFPLOT")});
  // PLOTS given without any request writes a note and stops.
  if (flag(first, VuFlag::kPlots) && !flag(first, VuFlag::kPlotsRequest)) {
    record::log_message(msg::graph_notes::kSet, msg::graph_notes::kPlotsOptionGivenWithout);
    return;
  }
  const bool bTrace = flag(first, VuFlag::kTrace), bAcf = flag(first, VuFlag::kAcf),
             bAll = flag(first, VuFlag::kPlotsAll);
  // NONE stops the requests even when other requests are given with it, and a note says so.
  if (flag(first, VuFlag::kPlotsNone)) {
    if (bTrace || bAcf || bAll)
      record::log_message(msg::graph_notes::kSet, msg::graph_notes::kPlotsNoneGivenTogether);
    return;
  }
  if (!bTrace && !bAcf && !bAll) return;
  if (!bRequests) return;
  // seriesLength and plotLog are set before req.series, because newgraf reads both.
  plot.seriesLength = mcmc_series_length(rs);
  plot.plotLog = flag(first, VuFlag::kPlotsLog) ? 1 : 0;
  if (bTrace || bAll) {
    if (rs.opt.nImpute >= 0)
      plot.traceAxis = record::setup::run_array<double>(rs, plot.seriesLength);
    req.series(first, kTraceSeries, 0, plot.plotLog, cov.aTraceCov);
  }
  if (bAcf || bAll) {
    // Read with the same limit as ACFPLOT's NLAG=, so that nLag + 1 fits.
    plot.nLag =
        int_option(first, VuSlot::kAcfNlag, record::kOptionDefaults.nLag, "NLAG=", INT32_MAX - 1);
    plot.nLagPlusOne = plot.nLag + 1;
    plot.lagAxis = record::setup::run_array<double>(rs, plot.nLagPlusOne);
    req.series(first, kAcfSeries, 1, plot.plotLog, cov.aAcfCov);
  }
}

}  // namespace

void read_fcs_plot_flags(record::RunState& rs, const host::StatementNode& first) {
  record::RunPlots& plot = rs.plot;
  // The FCS statement's own PLOTS option, never that of a dropped MCMC statement.
  if (!flag(first, VuFlag::kFcsPlots)) return;
  plot.plotLog = flag(first, VuFlag::kFcsPlotsLog) ? 1 : 0;
  // Marks the continuous variables of `aList`, every one when it is empty.
  auto mark = [&](std::span<const int32_t> aList, std::span<int32_t> aMark) {
    // Only variables with a non-negative contIndex can be marked, and earlier marks are not
    // cleared. It returns 1 when at least one variable was marked, so a list with no continuous
    // variable leaves the flag at 0.
    int32_t bAny = 0;
    for (int p = 0; p < rs.vars.nVarAll; ++p) {
      if (rs.vars.contIndex[p] < 0) continue;
      if (aList.empty() ||
          std::find(aList.begin(), aList.end(), rs.vars.varNumbers[p]) != aList.end()) {
        aMark[p] = 1;
        bAny = 1;
      }
    }
    return bAny;
  };
  const bool bMean = flag(first, VuFlag::kFcsTraceMean), bStd = flag(first, VuFlag::kFcsTraceStd);
  if (bMean) plot.fcsPlotMean = mark(int_list(first, VuSlot::kFcsTraceMean), plot.plotMeanVars);
  if (bStd) plot.fcsPlotStd = mark(int_list(first, VuSlot::kFcsTraceStd), plot.plotStdVars);
  // With neither TRACE(MEAN) nor TRACE(STD) given, every continuous mean is marked.
  if (!bMean && !bStd) plot.fcsPlotMean = mark({}, plot.plotMeanVars);
}

void make_plot_requests(record::RunState& rs, const host::StatementNode& first,
                        const CovLists& cov) {
  record::RunPlots& plot = rs.plot;
  // The PLOTS flag is taken from the FCS or the MCMC statement, whichever method runs, and marked
  // FCS plots also count as asked.
  const bool bPlotsAsked = flag(first, rs.methods.useFcs ? VuFlag::kFcsPlots : VuFlag::kPlots) ||
                           plot.fcsPlotMean || plot.fcsPlotStd;
  // In device mode, a note is written when plots were asked for; device plots are then made only
  // for MCMC without INEST=, and only when nImpute is not 0.
  if (plot.graphicsMode == record::GraphicsMode::kDevice) {
    if (bPlotsAsked)
      record::log_message(msg::graph_notes::kSet,
                          msg::graph_notes::kOutputDeliveryGraphicsNotEnabled);
    if (rs.methods.useMcmc && !rs.sets.useInest) {
      device_requests(rs, first, cov, rs.opt.nImpute != 0);
    }
    return;
  }
  if (plot.graphicsMode == record::GraphicsMode::kNone) return;
  // With noPrint, graphicsMode becomes kNone after the note, so later stages make no plots.
  if (rs.opt.noPrint) {
    if (bPlotsAsked)
      record::log_message(msg::graph_notes::kSet, msg::graph_notes::kPlotsNotProducedWhenNoprint);
    plot.graphicsMode = record::GraphicsMode::kNone;
    return;
  }
  delivery_requests(rs, first, cov);
}

}  // namespace setup
}  // namespace frame
