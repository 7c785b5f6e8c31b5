// End-to-end: every program tests/golden/NAME.vu runs over the data sets of tests/data; its
// listing must equal tests/golden/NAME.lst, and its JSON document must hold every number of its
// tables exactly (full precision, missing values as null with their codes). With
// VU_UPDATE_GOLDEN=1 the listings are written instead of compared.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/report/report.h"
#include "tests/support/host_fixture.h"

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

}  // namespace
