// Tests of record/run_state.h (The one record of a run: zero-filled and filled by set-up
// (`vupinit`), passed first to nearly every routine of the procedure, never freed before the host
// reclaims the step's pools): RunState.
#include "record/run_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "frame/test_support_setup.h"

namespace {

std::string text(const char* p, size_t n) {
  return std::string(p, n);
}

// Every number the run state holds before any statement is read: the options from the one
// defaults table, size constants and plot styles.
TEST(RunState, DefaultsBeforeAnyStatementIsRead) {
  auto pRs = std::make_unique<record::RunState>();
  record::set_run_state_defaults(*pRs);
  const record::RunState& rs = *pRs;

  const setuptest::NumberField kNumbers[] = {
      {"returnCode", double(rs.returnCode), 0},
      {"imputeMonotone", double(rs.opt.imputeMonotone), 0},
      {"emMode", double(rs.opt.emMode), 0},
      {"emInitialR", rs.opt.emInitialR, 0},
      {"priorRidge", rs.opt.priorRidge, 0},
      {"mnarParmsCapacity", double(rs.methods.mnarParmsCapacity), 5},
      {"nTracePlots", double(rs.plot.nTracePlots), 0},
      {"nAcfPlots", double(rs.plot.nAcfPlots), 0},
      {"headerShift", double(rs.out.headerShift), 0},
  };
  setuptest::expect_fields(kNumbers);
  setuptest::expect_fields(setuptest::size_and_plot_style_defaults(rs));
  // NBITER= waits for the method statement (MCMC and FCS have their own defaults).
  setuptest::expect_option_defaults(rs, {"MCMC NBITER="});
}

// A fixed-width text field of the run state: its name, its characters and its width.
struct TextField {
  const char* zName;
  std::string_view text;
};
template <size_t N>
TextField field(const char* zName, const char (&aText)[N]) {
  return {zName, std::string_view(aText, N)};
}

// The fixed-width texts start blank-padded to their full width: a word (or nothing) then blanks,
// no NUL. Only the defaults of the table below are not blank; every other field is all blanks.
TEST(RunState, TextFieldsStartBlankPaddedWithOnlyTheNamedDefaultsNonBlank) {
  auto pRs = std::make_unique<record::RunState>();
  record::set_run_state_defaults(*pRs);
  const record::RunState& rs = *pRs;
  const record::RunOptions& opt = rs.opt;
  const record::RunOutput& out = rs.out;
  const record::RunPlots& plot = rs.plot;
  const TextField kFields[] = {
      field("divisorKey", opt.divisorKey),
      field("divisorKeyCopy", opt.divisorKeyCopy),
      field("transformNamesText", opt.transformNamesText),
      field("transformListText", opt.transformListText),
      field("headerBlank", out.headerBlank),
      field("variableHeaderText", out.variableHeaderText),
      field("weightLabelText", out.weightLabelText),
      field("freqLabelText", out.freqLabelText),
      field("weightVarName", out.weightVarName),
      field("freqVarName", out.freqVarName),
      field("goutLibrary", plot.goutSpec.aLibrary),
      field("acfTitle", plot.acfTitle),
      field("timeplotTitle", plot.timeplotTitle),
      field("acfName", plot.acfName),
      field("timeplotName", plot.timeplotName),
      field("acfSymbol", plot.acfSymbol),
      field("timeplotSymbol", plot.timeplotSymbol),
      field("acfFrameColour", plot.acfFrameColour),
      field("timeplotFrameColour", plot.timeplotFrameColour),
      field("acfSymbolColour", plot.acfSymbolColour),
      field("acfRefColour", plot.acfRefColour),
      field("acfConfColour", plot.acfConfColour),
      field("acfNeedleColour", plot.acfNeedleColour),
      field("timeplotSymbolColour", plot.timeplotSymbolColour),
      field("timeplotConnectColour", plot.timeplotConnectColour),
  };
  const std::map<std::string, std::string> kNonBlank = {
      {"divisorKey", "DF"},
      {"divisorKeyCopy", "DF"},
      {"acfName", "VU"},
      {"timeplotName", "VU"},
      {"acfSymbol", "STAR"},
      {"timeplotSymbol", "POINT"},
      {"acfSymbolColour", "BLACK"},
      {"acfRefColour", "BLACK"},
      {"acfConfColour", "BLACK"},
      {"acfNeedleColour", "BLACK"},
      {"timeplotSymbolColour", "BLACK"},
      {"timeplotConnectColour", "BLACK"},
  };
  for (const TextField& f : kFields) {
    SCOPED_TRACE(f.zName);
    const size_t nWord = std::min(f.text.find(' '), f.text.size());
    const std::string_view padding = f.text.substr(nWord);
    EXPECT_TRUE(std::all_of(padding.begin(), padding.end(), [](char c) { return c == ' '; }))
        << "not blank-padded: \"" << f.text << '"';
    const auto it = kNonBlank.find(f.zName);
    EXPECT_EQ(f.text.substr(0, nWord), it == kNonBlank.end() ? "" : it->second);
  }
  // The texts kept with a length: the plot names and the GOUT= catalogue in its own buffer.
  EXPECT_EQ(plot.acfNameLength, 2);
  EXPECT_EQ(plot.timeplotNameLength, 2);
  EXPECT_EQ(plot.goutSpec.zCatalog, plot.goutSpec.aCatalogBuffer);
  EXPECT_EQ(plot.goutSpec.nCapacity, int32_t{sizeof plot.goutSpec.aCatalogBuffer});
  EXPECT_EQ(text(plot.goutSpec.zCatalog, plot.goutSpec.nLen), "GSEG");
}

TEST(RunState, ReturnCodeIsOnlyEverRaised) {
  auto pRs = std::make_unique<record::RunState>();
  record::raise_return_code(*pRs, host::ReturnCode::kWarning);
  record::raise_return_code(*pRs, host::ReturnCode::kOk);
  EXPECT_EQ(pRs->returnCode, 4);
  record::raise_return_code(*pRs, host::ReturnCode::kGroupAbandoned);
  record::raise_return_code(*pRs, host::ReturnCode::kWarning);
  EXPECT_EQ(pRs->returnCode, 112);
}

}  // namespace
