// End-to-end: every program tests/golden/NAME.vu runs over the data sets of tests/data; its
// listing must equal tests/golden/NAME.lst, and its JSON document must hold every number of its
// tables exactly (full precision, missing values as null with their codes). With
// VU_UPDATE_GOLDEN=1 the listings are written instead of compared. The same programs, and plots,
// whose listing's reader goes away at each table: the run ends in order.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <streambuf>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frame/entry.h"
#include "runtime/report/report.h"
#include "tests/support/host_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<fs::path> programs() {
  std::vector<fs::path> aPath;
  for (const auto& entry :
       fs::directory_iterator(fs::path(vutest::source_dir()) / "tests/golden")) {
    if (entry.path().extension() == ".vu") aPath.push_back(entry.path());
  }
  std::sort(aPath.begin(), aPath.end());
  return aPath;
}

TEST(GoldenListings, SmallRunsPrintTheirTablesAndTheJsonHoldsTheSameNumbers) {
  const auto aProgram = programs();
  ASSERT_FALSE(aProgram.empty());
  const bool bUpdate = std::getenv("VU_UPDATE_GOLDEN") != nullptr;
  for (const fs::path& program : aProgram) {
    SCOPED_TRACE(program.filename().string());
    rt::SessionSettings settings;
    settings.zUserLibrary = (fs::path(vutest::source_dir()) / "tests/data").string();
    const fs::path json = fs::temp_directory_path() / ("vu_golden_" + std::to_string(::getpid()) +
                                                       "_" + program.stem().string() + ".json");
    settings.zJsonPath = json.string();
    vutest::HostFixture host(settings);
    host.program(read_file(program));
    const fs::path golden = fs::path(program).replace_extension(".lst");
    if (bUpdate) {
      std::ofstream(golden, std::ios::binary) << host.listing();
    } else {
      EXPECT_EQ(host.listing(), read_file(golden)) << host.log();
    }

    const auto document = nlohmann::json::parse(read_file(json));
    fs::remove(json);
    const auto& aTable = host.session().report().tables();
    ASSERT_EQ(document["tables"].size(), aTable.size());
    ASSERT_FALSE(aTable.empty()) << host.log();
    for (size_t iTable = 0; iTable < aTable.size(); ++iTable) {
      const rt::output::Table& table = aTable[iTable];
      const auto& rows = document["tables"][iTable]["rows"];
      ASSERT_EQ(rows.size(), table.aRow.size()) << table.zPath;
      for (size_t iRow = 0; iRow < table.aRow.size(); ++iRow) {
        for (size_t iCol = 0; iCol < table.aRow[iRow].size(); ++iCol) {
          const rt::output::Cell cell = table.aRow[iRow][iCol];
          const auto* pValue = std::get_if<double>(&cell);
          if (pValue == nullptr) continue;
          const auto& value = rows[iRow][iCol];
          if (std::isnan(*pValue)) {
            EXPECT_TRUE(value.is_null()) << table.zPath;
          } else {
            EXPECT_EQ(value.get<double>(), *pValue) << table.zPath << " row " << iRow;
          }
        }
      }
    }
  }
}

// A listing whose reader goes away after nKept bytes (a pipe into `head -c`): every later write
// fails, as a write into a pipe without a reader does.
class LeavingReader : public std::streambuf {
 public:
  explicit LeavingReader(size_t nKept) : nLeft_(static_cast<std::streamsize>(nKept)) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (nLeft_ == 0) return traits_type::eof();
    --nLeft_;
    return c;
  }
  std::streamsize xsputn(const char*, std::streamsize n) override {
    const std::streamsize nTaken = std::min(n, nLeft_);
    nLeft_ -= nTaken;
    return nTaken;
  }

 private:
  std::streamsize nLeft_;
};

// The number of times `zText` occurs in `z`.
size_t occurrences(const std::string& z, const std::string& zText) {
  size_t n = 0;
  for (size_t i = z.find(zText); i != std::string::npos; i = z.find(zText, i + 1)) ++n;
  return n;
}

// A listing whose reader goes away (`vu prog | head -c N`) ends the step that finds it with exit
// code 120 and the run with status 2, whichever table, iteration history or graph line it
// happens at; the process never aborts. The reader leaves after the first byte and after each
// table (the listing's blank lines), in each golden program and a program of plots. The EM
// iteration histories once aborted the run here ("terminate called after throwing an instance
// of 'rt::RunExit'", after "end rows: data object EMIterHistory has no open table"): a close
// that failed midway was tried again by a destructor.
TEST(GoldenListings, AReaderThatLeavesAtAnyTableEndsTheRunInOrder) {
  std::vector<std::pair<std::string, std::string>> aProgram;
  for (const fs::path& program : programs()) {
    aProgram.emplace_back(program.filename().string(), read_file(program));
  }
  aProgram.emplace_back("plots",
                        "proc vu data=ten nimpute=2 seed=5; var x y z;"
                        "  mcmc nbiter=5 niter=3 plots=(trace acf); run;"
                        "proc vu data=ten nimpute=2 seed=5; var x y z;"
                        "  fcs nbiter=3 reg plots=trace; run;");
  ASSERT_GT(aProgram.size(), 1u);
  vutest::TempFolder graphs;
  rt::SessionSettings settings;
  settings.zUserLibrary = (fs::path(vutest::source_dir()) / "tests/data").string();
  settings.zGraphFolder = graphs.path();
  for (const auto& [zName, zProgram] : aProgram) {
    SCOPED_TRACE(zName);
    vutest::HostFixture whole(settings);
    ASSERT_EQ(whole.program(zProgram).status, 0) << whole.log();
    const std::string zListing = whole.listing();
    std::vector<size_t> aKept = {1};
    for (size_t i = zListing.find("\n\n"); i != std::string::npos && i + 2 < zListing.size();
         i = zListing.find("\n\n", i + 1)) {
      aKept.push_back(i + 2);
    }
    ASSERT_GT(aKept.size(), 4u);
    for (const size_t nKept : aKept) {
      SCOPED_TRACE("the reader leaves after byte " + std::to_string(nKept));
      LeavingReader reader(nKept);
      std::ostream listing(&reader);
      std::ostringstream log;
      rt::HostSession session(settings, log, listing);
      session.use_linked_module(&mcn_main);
      const rt::SessionScope scope(&session);
      EXPECT_EQ(rt::run_program(session, zProgram).status, 2) << log.str();
      const std::string zLog = log.str();
      EXPECT_EQ(occurrences(zLog, "ERROR: The listing could not be written"), 1u) << zLog;
      EXPECT_EQ(occurrences(zLog, "ended with exit code 120 (output delivery failed)"), 1u) << zLog;
      EXPECT_EQ(occurrences(zLog, "Output delivery failed"), 0u) << zLog;
    }
  }
}

}  // namespace
