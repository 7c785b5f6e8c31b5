// Tests of record/run_state.h (The one record of a run: zero-filled and filled by set-up
// (`vupinit`), passed first to nearly every routine of the procedure, never freed before the host
// reclaims the step's pools): RunState.
#include "record/run_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "frame/test_support_setup.h"

namespace {

std::string text(const char* p, size_t n) {
  return std::string(p, n);
}

// Every value the run state holds before any statement is read: the options from the one defaults
// table, size constants, blank texts and plot styles.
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

  struct Text {
    const char* zName;
    std::string actual;
    std::string want;
  };
  const std::string k32(32, ' ');
  const Text kTexts[] = {
      {"divisorKey", text(rs.opt.divisorKey, 8), "DF      "},
      {"divisorKeyCopy", text(rs.opt.divisorKeyCopy, 8), "DF      "},
      {"transformNamesText", text(rs.opt.transformNamesText, 256), std::string(256, ' ')},
      {"transformListText", text(rs.opt.transformListText, 256), std::string(256, ' ')},
      {"headerBlank", text(rs.out.headerBlank, 32), k32},
      {"variableHeaderText", text(rs.out.variableHeaderText, 32), k32},
      {"weightLabelText", text(rs.out.weightLabelText, 32), k32},
      {"freqLabelText", text(rs.out.freqLabelText, 32), k32},
      {"weightVarName", text(rs.out.weightVarName, 32), k32},
      {"freqVarName", text(rs.out.freqVarName, 32), k32},
      {"goutLibrary", text(rs.plot.goutSpec.aLibrary, 8), "        "},
      {"goutCatalog", text(rs.plot.goutSpec.zCatalog, rs.plot.goutSpec.nLen), "GSEG"},
      {"acfTitle", text(rs.plot.acfTitle, 256), std::string(256, ' ')},
      {"timeplotTitle", text(rs.plot.timeplotTitle, 256), std::string(256, ' ')},
      {"acfName", text(rs.plot.acfName, 2), "VU"},
      {"timeplotName", text(rs.plot.timeplotName, 2), "VU"},
      {"acfSymbol", text(rs.plot.acfSymbol, 8), "STAR    "},
      {"timeplotSymbol", text(rs.plot.timeplotSymbol, 8), "POINT   "},
      {"acfFrameColour", text(rs.plot.acfFrameColour, 16), std::string(16, ' ')},
      {"timeplotFrameColour", text(rs.plot.timeplotFrameColour, 16), std::string(16, ' ')},
      {"acfSymbolColour", text(rs.plot.acfSymbolColour, 16), "BLACK           "},
      {"acfRefColour", text(rs.plot.acfRefColour, 16), "BLACK           "},
      {"acfConfColour", text(rs.plot.acfConfColour, 16), "BLACK           "},
      {"acfNeedleColour", text(rs.plot.acfNeedleColour, 16), "BLACK           "},
      {"timeplotSymbolColour", text(rs.plot.timeplotSymbolColour, 16), "BLACK           "},
      {"timeplotConnectColour", text(rs.plot.timeplotConnectColour, 16), "BLACK           "},
  };
  for (const Text& c : kTexts) {
    SCOPED_TRACE(c.zName);
    EXPECT_EQ(c.actual, c.want);
  }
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
