// Device-graphics plots through whole programs: TIMEPLOT and ACFPLOT with GOUT= and NAME= write
// their catalog entries and reach the report; a failing backend fails each plot with a note and
// return code 4 while every BY group is still imputed and OUT= written; BY groups side by side
// give the entries, log and report of the groups one after another.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/device/device.h"
#include "runtime/report/report.h"
#include "tests/support/host_fixture.h"
#include "tests/support/temp_folder.h"

namespace plots {
namespace {

// BY groups of 12 observations of three variables with missing values (two by default).
std::string data_csv(int nGroup = 2) {
  std::string z = "g,a,b,c\n";
  for (int i = 0; i < 12 * nGroup; ++i) {
    const int g = 1 + i / 12;
    z += std::to_string(g) + "," + std::to_string(1 + i % 7) + "," +
         (i % 5 == 0 ? std::string() : std::to_string(2 + (i * 3) % 11)) + "," +
         (i % 4 == 1 ? std::string() : std::to_string(3 + (i * 7) % 5)) + "\n";
  }
  return z;
}

rt::SessionSettings settings(const vutest::TempFolder& folder) {
  rt::SessionSettings s;
  s.zUserLibrary = folder.path();
  s.aLibrary["GLIB"] = folder.path();
  s.graphics = rt::GraphicsMode::kDevice;
  return s;
}

size_t count(const std::string& zText, const std::string& zWhat) {
  size_t n = 0;
  for (size_t at = zText.find(zWhat); at != std::string::npos; at = zText.find(zWhat, at + 1)) ++n;
  return n;
}

constexpr const char* kProgram =
    "proc vu data=d nimpute=2 seed=17 out=outd; by g; var a b c;"
    " mcmc nbiter=20 niter=5 timeplot(mean(a) / name='trace one') acfplot(mean(a) / nlag=10)"
    " gout=glib.plots; run;";

TEST(DevicePlots, TimeplotAndAcfplotWriteCatalogEntriesAndReachTheReport) {
  vutest::TempFolder folder;
  folder.write("d.csv", data_csv());
  vutest::HostFixture host(settings(folder));
  const rt::ProgramOutcome outcome = host.program(kProgram);
  EXPECT_EQ(outcome.status, 0) << host.log();
  // Two BY groups, one trace and one ACF plot each: the NAME= text becomes a safe file name
  // with a counter on the clash; the ACF plot keeps its default name.
  const std::string zCatalog = folder.file("plots");
  ASSERT_TRUE(std::filesystem::is_directory(zCatalog)) << host.log();
  for (const char* zFile : {"TRACEONE.svg", "TRACEONE1.svg", "VU.svg", "VU1.svg"}) {
    EXPECT_TRUE(std::filesystem::exists(zCatalog + "/" + zFile)) << zFile;
  }
  const auto& aGraph = host.session().report().graphs();
  ASSERT_EQ(aGraph.size(), 4u);
  for (const rt::output::Graph& graph : aGraph) {
    SCOPED_TRACE(graph.zFile);
    EXPECT_TRUE(graph.bDevice);
    EXPECT_EQ(graph.zSvg.rfind("<?xml", 0), 0u);
    // The plot is clipped to its area, and its lines are drawn as stroked paths.
    EXPECT_GE(count(graph.zSvg, "stroke:"), 10u);
  }
  EXPECT_EQ(aGraph[0].iGroup, 1);
  EXPECT_EQ(aGraph[2].iGroup, 2);
  EXPECT_TRUE(std::filesystem::exists(folder.file("outd.csv")));
}

// Entries of earlier runs keep their names: each graph takes the first free name of the series
// (the name alone, then 1, 2, ...), skipping files already in the catalog folder and a link
// that leads nowhere, and the series goes on from the last name chosen.
TEST(DevicePlots, EntryNamesSkipTheFilesAlreadyInTheCatalog) {
  vutest::TempFolder folder;
  folder.write("d.csv", data_csv());
  const std::string zCatalog = folder.file("plots");
  std::filesystem::create_directories(zCatalog);
  folder.write("plots/TRACEONE1.svg", "earlier run");
  folder.write("plots/VU.svg", "earlier run");
  std::filesystem::create_symlink("nowhere.svg", zCatalog + "/VU2.svg");
  vutest::HostFixture host(settings(folder));
  const rt::ProgramOutcome outcome = host.program(kProgram);
  EXPECT_EQ(outcome.status, 0) << host.log();
  const auto& aGraph = host.session().report().graphs();
  ASSERT_EQ(aGraph.size(), 4u);
  const char* kWant[] = {"TRACEONE.svg", "VU1.svg", "TRACEONE2.svg", "VU3.svg"};
  for (size_t i = 0; i < aGraph.size(); ++i) {
    EXPECT_EQ(std::filesystem::path(aGraph[i].zFile).filename().string(), kWant[i]) << i;
  }
  EXPECT_EQ(folder.read("plots/VU.svg"), "earlier run");
  EXPECT_EQ(folder.read("plots/TRACEONE1.svg"), "earlier run");
}

// Regression: of eight plots per BY group only three were drawn (the others noted as "could not
// be laid out"), the files of the default WORK catalog went to the private work folder that the
// run deletes, and a clean run ended with return code 0. Now every plot of both groups is drawn
// without a note into the run's graph folder, each report graph names a file that exists and
// carries its whole description, and device graphics leave return code 4.
TEST(DevicePlots, EveryPlotOfEveryByGroupIsDrawnIntoTheGraphFolder) {
  vutest::TempFolder folder;
  folder.write("d.csv", data_csv());
  rt::SessionSettings s = settings(folder);
  s.zGraphFolder = folder.file("graphs");
  vutest::HostFixture host(s);
  const rt::ProgramOutcome outcome = host.program(
      "proc vu data=d nimpute=2 seed=17; by g; var a b c;"
      " mcmc nbiter=20 niter=5 timeplot(mean(a b c) cov(a*b)) acfplot(mean(a b c) cov(a*b));"
      " run;");
  EXPECT_EQ(outcome.status, 0) << host.log();
  EXPECT_EQ(host.log().find("A plot could not"), std::string::npos) << host.log();
  EXPECT_NE(host.log().find("ended with return code 4."), std::string::npos) << host.log();
  const auto& aGraph = host.session().report().graphs();
  ASSERT_EQ(aGraph.size(), 16u);
  for (size_t i = 0; i < aGraph.size(); ++i) {
    const rt::output::Graph& graph = aGraph[i];
    SCOPED_TRACE(graph.zFile);
    EXPECT_EQ(graph.iGroup, i < 8 ? 1 : 2);
    EXPECT_EQ(graph.zFile.rfind(folder.file("graphs/gseg/"), 0), 0u);
    EXPECT_TRUE(std::filesystem::is_regular_file(graph.zFile));
    // The log names each file written.
    EXPECT_EQ(count(host.log(),
                    "NOTE: The graph \"" + graph.zTitle + "\" was written to " + graph.zFile + "."),
              1u)
        << host.log();
    // Regression: the caption repeated the title and the axes were empty. Now the caption says
    // what is drawn, after the group's BY line, and the axes are those laid out.
    const std::string zBy = i < 8 ? "g=1: " : "g=2: ";
    EXPECT_EQ(graph.zCaption.rfind(zBy, 0), 0u) << graph.zCaption;
    EXPECT_NE(graph.zCaption, graph.zTitle);
    EXPECT_FALSE(graph.x.zLabel.empty());
    EXPECT_GE(graph.x.aTick.size(), 2u);
    EXPECT_GE(graph.y.aTick.size(), 2u);
    EXPECT_LT(graph.x.min, graph.x.max);
    // The drawing's description holds the caption, so the BY group is in the file too.
    EXPECT_NE(graph.zSvg.find("<desc>" + zBy), std::string::npos) << graph.zSvg.substr(0, 600);
  }
  // The whole description is the title: the autocorrelation one (49 characters) used to end at
  // 40, mid-word.
  EXPECT_EQ(aGraph[3].zTitle, "Trace plot of the covariance of a and b");
  EXPECT_EQ(aGraph[7].zTitle, "Autocorrelation plot of the covariance of a and b");
  EXPECT_EQ(aGraph[11].zCaption, "g=2: The value of Cov(a,b) at iterations 1 to 27 of the chain.");
  EXPECT_EQ(aGraph[15].zCaption,
            "g=2: The autocorrelations of Cov(a,b) at lags 0 to 20, within a 95% confidence band "
            "for the lags above 0.");
  // Iterations 1 to 27 (NBITER=20 and one more, then NITER=5 and one more): the axis asked for
  // 0 to 28 ends at the first multiple of its step 5 at or above 28.
  EXPECT_EQ(aGraph[11].x.aTick, (std::vector<double>{0, 5, 10, 15, 20, 25, 30}));
}

// --graph-format png holds for device graphics too: the catalog entries are PNG files.
// Regression: they were SVG files whatever the format asked for.
TEST(DevicePlots, GraphFormatPngDrawsPngCatalogEntries) {
  vutest::TempFolder folder;
  folder.write("d.csv", data_csv());
  rt::SessionSettings s = settings(folder);
  s.zGraphFolder = folder.file("graphs");
  s.bGraphPng = true;
  vutest::HostFixture host(s);
  const rt::ProgramOutcome outcome = host.program(
      "proc vu data=d nimpute=2 seed=17; by g; var a b c; mcmc nbiter=20 niter=5 timeplot(mean(a));"
      " run;");
  EXPECT_EQ(outcome.status, 0) << host.log();
  const auto& aGraph = host.session().report().graphs();
  ASSERT_EQ(aGraph.size(), 2u) << host.log();
  for (const char* zFile : {"graphs/gseg/VU.png", "graphs/gseg/VU1.png"}) {
    EXPECT_EQ(folder.read(zFile).substr(0, 4), "\x89PNG") << zFile;
  }
  EXPECT_FALSE(std::filesystem::exists(folder.file("graphs/gseg/VU.svg")));
  for (const rt::output::Graph& graph : aGraph) {
    EXPECT_TRUE(graph.zSvg.empty());
    EXPECT_EQ(graph.zPng.substr(0, 4), "\x89PNG");
  }
}

// A GOUT= library that is not assigned: one warning in the log for the step (nothing fails: the
// graphs are left out), one note per BY group (the plots after the first are not tried), return
// code 4, and the imputations are written.
TEST(DevicePlots, UnassignedGoutLibraryIsOneWarning) {
  vutest::TempFolder folder;
  folder.write("d.csv", data_csv());
  vutest::HostFixture host(settings(folder));
  const rt::ProgramOutcome outcome = host.program(
      "proc vu data=d nimpute=2 seed=17 out=outd; by g; var a b c;"
      " mcmc nbiter=20 niter=5 timeplot(mean(a b c)) acfplot(mean(a b)) gout=nolib.plots; run;");
  EXPECT_EQ(outcome.status, 0) << host.log();
  EXPECT_EQ(count(host.log(), "ERROR"), 0u) << host.log();
  EXPECT_EQ(count(host.log(), "WARNING:"), 1u) << host.log();
  EXPECT_EQ(count(host.log(),
                  "WARNING: The graphics catalog NOLIB.PLOTS cannot be used: the library NOLIB is "
                  "not assigned (LIBNAME or --lib); its graphs are not drawn."),
            1u)
      << host.log();
  EXPECT_EQ(count(host.log(), "A plot could not be laid out or handed over"), 2u) << host.log();
  EXPECT_NE(host.log().find("ended with return code 4."), std::string::npos) << host.log();
  EXPECT_TRUE(host.session().report().graphs().empty());
  EXPECT_TRUE(std::filesystem::exists(folder.file("outd.csv")));
}

TEST(DevicePlots, FailingBackendFailsEachPlotButTheRunGoesOn) {
  vutest::TempFolder folder;
  folder.write("d.csv", data_csv());
  vutest::HostFixture host(settings(folder));
  rt::device::inject_failure(rt::device::Failure::kStart);
  const rt::ProgramOutcome outcome = host.program(kProgram);
  rt::device::inject_failure(rt::device::Failure::kNone);
  // Return code 4: a warning, not an error; every BY group imputed and OUT= written.
  EXPECT_EQ(outcome.status, 0) << host.log();
  EXPECT_NE(host.log().find("ended with return code 4"), std::string::npos) << host.log();
  EXPECT_EQ(count(host.log(), "A plot could not be made; the imputations go on."), 4u)
      << host.log();
  EXPECT_TRUE(host.session().report().graphs().empty());
  const std::string zOut = folder.read("outd.csv");
  // 2 imputations x 24 observations, and a header line.
  EXPECT_EQ(count(zOut, "\n"), 49u) << zOut.substr(0, 200);
}

// What a run of a program left: its status, its log without the lines that tell how its groups
// ran, the catalog's entries (names and bytes, in name order) and the report's graphs.
struct DeviceRun {
  int status = 0;
  std::string zLog;
  std::vector<std::pair<std::string, std::string>> aEntry;
  std::vector<std::string> aGraph;  // file, BY group and document of each
};

// The documents with the numbers of cairo's surfaces made relative to the run's first: cairo
// numbers them across the process, so two runs in one process differ by the surfaces made before.
void relative_surface_numbers(const std::vector<std::string*>& apDocument) {
  const std::string zMark = "id=\"surface";
  long first = -1;
  for (int pass = 0; pass < 2; ++pass) {
    for (std::string* pz : apDocument) {
      std::string& z = *pz;
      for (size_t at = z.find(zMark); at != std::string::npos; at = z.find(zMark, at + 1)) {
        const size_t iDigit = at + zMark.size();
        size_t iEnd = iDigit;
        while (iEnd < z.size() && std::isdigit(static_cast<unsigned char>(z[iEnd]))) ++iEnd;
        const long n = std::stol(z.substr(iDigit, iEnd - iDigit));
        if (pass == 0) {
          first = first < 0 ? n : std::min(first, n);
        } else {
          z.replace(iDigit, iEnd - iDigit, std::to_string(n - first));
        }
      }
    }
  }
}

DeviceRun run_device_program(const vutest::TempFolder& folder, bool bPng, const char* zProgram,
                             const char* zOption, const char* zValue, rt::device::Failure failure) {
  rt::SessionSettings s = settings(folder);
  s.bGraphPng = bPng;
  vutest::HostFixture host(s);
  host.session().set_option(zOption, zValue);
  rt::device::inject_failure(failure);
  DeviceRun run;
  run.status = host.program(zProgram).status;
  rt::device::inject_failure(rt::device::Failure::kNone);
  std::istringstream log(host.log());
  for (std::string zLine; std::getline(log, zLine);) {
    if (zLine.find("ran side by side") != std::string::npos ||
        zLine.find("messages that follow are of the BY group") != std::string::npos) {
      continue;
    }
    run.zLog += zLine + "\n";
  }
  const std::filesystem::path catalog = folder.file("plots");
  if (std::filesystem::is_directory(catalog)) {
    for (const auto& entry : std::filesystem::directory_iterator(catalog)) {
      run.aEntry.emplace_back(entry.path().filename().string(),
                              folder.read("plots/" + entry.path().filename().string()));
    }
    std::sort(run.aEntry.begin(), run.aEntry.end());
    std::filesystem::remove_all(catalog);
  }
  for (const rt::output::Graph& graph : host.session().report().graphs()) {
    run.aGraph.push_back(graph.zFile + " " + std::to_string(graph.iGroup) + " " + graph.zSvg +
                         graph.zPng);
  }
  std::vector<std::string*> apDocument;
  for (auto& entry : run.aEntry) apDocument.push_back(&entry.second);
  for (std::string& z : run.aGraph) apDocument.push_back(&z);
  relative_surface_numbers(apDocument);
  EXPECT_EQ(host.log().find("ran side by side") != std::string::npos,
            std::string(zOption) == "CPUCOUNT")
      << host.log();
  return run;
}

// Under STREAMS six BY groups run side by side (CPUCOUNT=4), each drawing into a device area of
// its own output hold; at each group's commit its entries are named in drawing order, drawn,
// written, noted and put in the report. Its log, entries and report are those of the groups one
// after another (THREADS=0), the SVG documents naming their cairo surfaces by the same numbers
// (relative to the run's first: the runs share a process). An
// entry that cannot be written at the commit gives its ERROR, note 661/377 and return code 4 in
// the graph's place, as when written at once.
TEST(DevicePlots, GroupsSideBySideGiveTheEntriesOfGroupsOneAfterAnother) {
  struct Case {
    const char* zName;
    rt::device::Failure failure;
    size_t nEntry;  // 6 groups x 3 plots, or none
    bool bPng;
  };
  const Case kCases[] = {{"written", rt::device::Failure::kNone, 18, false},
                         {"png", rt::device::Failure::kNone, 18, true},
                         {"notWritten", rt::device::Failure::kWrite, 0, false}};
  constexpr const char* kBeside =
      "proc vu data=d nimpute=2 seed=19 out=outd streams; by g; var a b c;"
      " mcmc nbiter=8 niter=2 timeplot(mean(a b) / name=trace) acfplot(mean(c) / nlag=3)"
      " gout=glib.plots; run;";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    vutest::TempFolder folder;
    folder.write("d.csv", data_csv(6));
    const DeviceRun once = run_device_program(folder, c.bPng, kBeside, "THREADS", "0", c.failure);
    const DeviceRun beside =
        run_device_program(folder, c.bPng, kBeside, "CPUCOUNT", "4", c.failure);
    EXPECT_EQ(beside.status, once.status);
    EXPECT_EQ(beside.zLog, once.zLog);
    EXPECT_EQ(once.aEntry.size(), c.nEntry) << once.zLog;
    EXPECT_EQ(beside.aEntry, once.aEntry);
    EXPECT_EQ(beside.aGraph, once.aGraph);
    EXPECT_NE(once.zLog.find("ended with return code 4."), std::string::npos) << once.zLog;
    if (c.failure == rt::device::Failure::kWrite) {
      EXPECT_EQ(count(once.zLog, "could not be written."), 18u) << once.zLog;
      EXPECT_EQ(count(once.zLog, "A plot could not be drawn"), 18u) << once.zLog;
    }
  }
}

}  // namespace
}  // namespace plots
