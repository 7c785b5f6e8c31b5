// Tests of runtime/data/library.h (The data library's C++ interface for the runtime itself (the
// parse engine, set-up): open a data set for input, list its variables, create an output data set,
// give an input its BY variables, and find the session's last data set written): DataLibraryTest.
#include "runtime/data/library.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "host/data.h"
#include "host/parse.h"
#include "host/services.h"
#include "runtime/base/file_replace.h"
#include "runtime/base/number_text.h"
#include "runtime/base/run_exit.h"
#include "runtime/data/table.h"
#include "runtime/memory_account.h"
#include "runtime/step.h"
#include "tests/support/host_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// A user library in a fresh folder, with a host session on it.
class DataLibraryTest : public ::testing::Test {
 protected:
  DataLibraryTest() : folder_(temp_.path()), host_(settings(folder_)) {}

  static rt::SessionSettings settings(const std::string& zFolder) {
    rt::SessionSettings s;
    s.zUserLibrary = zFolder;
    return s;
  }
  void write(const std::string& zName, const std::string& zText) {
    std::ofstream(fs::path(folder_) / zName, std::ios::binary) << zText;
  }
  std::string read(const std::string& zName) {
    std::ifstream in(fs::path(folder_) / zName, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Runs `body` as one step and ends it as the runtime does: open data sets are finished
  // (outputs committed only after success) and the result says whether the host failed it.
  rt::StepResult step(const std::function<void()>& body) {
    rt::StepResult result;
    rt::StepContext context("PROC VU;", 1);
    {
      rt::ActiveStep active(host_.session(), context);
      try {
        body();
      } catch (const rt::RunExit& e) {
        result.code = e.code;
      }
      host_.session().end_log_group();
      const bool bSucceeded = result.code == 0 || result.code == 4;
      context.finish_resources(context.host_failure() == 0 && !context.data_failure() &&
                               bSucceeded);
    }
    result.bHostFailure = context.host_failure() != 0;
    result.bDataFailure = context.data_failure();
    return result;
  }

  host::Handle open(const std::string& zMember) {
    const rt::data::OpenResult result = rt::data::open_input("", zMember);
    EXPECT_TRUE(result) << result.zError;
    return result.handle;
  }

  host::Handle open_file(const std::string& zPath) {
    const rt::data::OpenResult result = rt::data::open_input_file(zPath);
    EXPECT_TRUE(result) << result.zError;
    return result.handle;
  }

  // Writes the row bound to `put` and appends it to output `out`, as the module's writers do.
  static void append_row(host::Handle put, host::Handle out) {
    ASSERT_EQ(host::xyvput(put, nullptr), 0);
    host::DataRequest row{};
    row.dataSet = out;
    row.code = host::kRequestAppend;
    ASSERT_EQ(reinterpret_cast<const host::DataSetRecord*>(out)->pWriter->routine(&row), 0);
  }

  // The groups of a BY iteration: per group its observations' x values (variable 3).
  std::vector<std::vector<double>> groups(host::Handle dataSet) {
    std::vector<std::vector<double>> aGroup;
    while (host::xbynext(dataSet) > 0) {
      aGroup.emplace_back();
      host::DataRequest request{};
      request.dataSet = dataSet;
      request.code = host::kRequestNext;
      while (host::xybyget(&request) > 0) {
        double x = 0;
        EXPECT_EQ(host::xvget1f(dataSet, 3, &x), 0);
        aGroup.back().push_back(x);
      }
    }
    return aGroup;
  }

  vutest::TempFolder temp_;
  std::string folder_;
  vutest::HostFixture host_;
};

// g, h and x, in order by g and descending h; h alone is not in order.
constexpr const char* kByData = "g,h,x\n1,b,10\n1,a,20\n2,c,30\n2,c,40\n3,a,50\n";

// The threads a service may run on, from THREADS and CPUCOUNT: the scan of a large input and a
// large table's listing (at most 8, none past the caller's own under THREADS=0) and the writer's
// formatting threads (whatever THREADS is).
TEST_F(DataLibraryTest, WorkThreadsFollowThreadsAndCpuCount) {
  struct Case {
    const char* zThreads;
    const char* zCpuCount;
    int nMost;
    bool bAnyThreads;
    int nExpected;
  };
  const Case aCase[] = {
      {"1", "8", 8, false, 8},  {"1", "64", 8, false, 8},  {"1", "3", 8, false, 3},
      {"0", "8", 8, false, 1},  {"0", "8", 5, true, 5},    {"1", "1", 8, false, 1},
      {"1", "x", 8, false, 1},  {"1", "3.5", 8, false, 1}, {"1", "", 8, false, 1},
      {"1", "-2", 8, false, 1}, {"1", "8", 0, false, 1},
  };
  rt::Session& session = host_.session();
  for (const Case& c : aCase) {
    session.set_option("THREADS", c.zThreads);
    session.set_option("CPUCOUNT", c.zCpuCount);
    EXPECT_EQ(session.work_threads(c.nMost, c.bAnyThreads), c.nExpected)
        << "THREADS=" << c.zThreads << " CPUCOUNT=" << c.zCpuCount << " most " << c.nMost;
  }
}

TEST_F(DataLibraryTest, ByGroupsFollowTheBySpecification) {
  write("by.csv", kByData);
  struct Case {
    const char* zName;
    std::vector<rt::data::ByVariable> aBy;
    bool bNotSorted;
    std::vector<std::vector<double>> aWant;  // x per group, read off the fixture by hand
  };
  const Case kCases[] = {
      {"noBy", {}, false, {{10, 20, 30, 40, 50}}},
      {"byG", {{"g", false}}, false, {{10, 20}, {30, 40}, {50}}},
      {"byGDescendingH", {{"G", false}, {"h", true}}, false, {{10}, {20}, {30, 40}, {50}}},
      {"notSortedH", {{"h", false}}, true, {{10}, {20}, {30, 40}, {50}}},
      {"notSortedDescendingG", {{"g", true}}, true, {{10, 20}, {30, 40}, {50}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const rt::StepResult result = step([&] {
      const host::Handle h = open("by");
      EXPECT_EQ(rt::data::set_by(h, c.aBy, c.bNotSorted), "");
      EXPECT_EQ(groups(h), c.aWant);
    });
    EXPECT_FALSE(result.bHostFailure);
  }
}

// Missing BY values come first, "._" then "." then ".A" to ".Z", as the host sort orders them;
// DESCENDING turns the whole order round.
TEST_F(DataLibraryTest, MissingByValuesComeFirstInTheOrderOfTheirCodes) {
  struct Case {
    const char* zName;
    const char* zCsv;  // m and x
    bool bDescending;
    std::vector<std::vector<double>> aWant;  // x per group
  };
  const Case kCases[] = {
      {"ascending",
       "m,x\n._,1\n.,2\n,3\n.A,4\n.Z,5\n-1,6\n2,7\n",
       false,
       {{1}, {2, 3}, {4}, {5}, {6}, {7}}},
      {"descending",
       "m,x\n2,7\n-1,6\n.Z,5\n.A,4\n.,2\n._,1\n",
       true,
       {{7}, {6}, {5}, {4}, {2}, {1}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    write("m.csv", c.zCsv);
    const rt::StepResult result = step([&] {
      const host::Handle h = open("m");
      const rt::data::ByVariable aBy[] = {{"m", c.bDescending}};
      ASSERT_EQ(rt::data::set_by(h, aBy, false), "");
      std::vector<std::vector<double>> aGroup;
      while (host::xbynext(h) > 0) {
        aGroup.emplace_back();
        host::DataRequest request{};
        request.dataSet = h;
        while (host::xybyget(&request) > 0) {
          double x = 0;
          EXPECT_EQ(host::xvget1f(h, 2, &x), 0);
          aGroup.back().push_back(x);
        }
      }
      EXPECT_EQ(aGroup, c.aWant);
    });
    EXPECT_FALSE(result.bHostFailure) << host_.log();
  }
}

// xopnt and xoget read every observation in data set order, whatever the BY groups, and leave
// the BY-group reads where they were.
TEST_F(DataLibraryTest, ReadsAcrossByGroupsSeeEveryObservation) {
  write("by.csv", kByData);
  step([&] {
    const host::Handle h = open("by");
    const rt::data::ByVariable aBy[] = {{"g", false}};
    ASSERT_EQ(rt::data::set_by(h, aBy, false), "");
    ASSERT_EQ(host::xbynext(h), 1);
    host::DataRequest byRequest{};
    byRequest.dataSet = h;
    ASSERT_EQ(host::xybyget(&byRequest), 1);
    std::vector<double> aSeen;
    for (int nPass = 0; nPass < 2; ++nPass) {
      host::DataRequest request{};
      request.dataSet = h;
      request.code = host::kRequestFirst;
      ASSERT_EQ(host::xopnt(&request), 0);
      request.code = host::kRequestNext;
      while (host::xoget(&request) == 0) {
        EXPECT_NE(request.pRecord, nullptr);
        double x = 0;
        EXPECT_EQ(host::xvget1f(h, 3, &x), 0);
        aSeen.push_back(x);
      }
      EXPECT_EQ(request.pRecord, nullptr);
    }
    EXPECT_EQ(aSeen, (std::vector<double>{10, 20, 30, 40, 50, 10, 20, 30, 40, 50}));
    // The group's next observation is still its second one.
    ASSERT_EQ(host::xybyget(&byRequest), 1);
    double x = 0;
    EXPECT_EQ(host::xvget1f(h, 3, &x), 0);
    EXPECT_EQ(x, 20);
    EXPECT_EQ(host::xybyget(&byRequest), 0);
  });
}

TEST_F(DataLibraryTest, AnEmptyDataSetIsOneGroupWithoutBy) {
  write("e.csv", "g,x\n");
  write("e.meta.json", R"({"variables": [{"name": "g"}, {"name": "x"}]})");
  step([&] {
    const host::Handle h = open("e");
    EXPECT_EQ(groups(h), (std::vector<std::vector<double>>{{}}));
    const host::Handle hBy = open("e");
    const rt::data::ByVariable aBy[] = {{"g", false}};
    ASSERT_EQ(rt::data::set_by(hBy, aBy, false), "");
    EXPECT_TRUE(groups(hBy).empty());
  });
}

TEST_F(DataLibraryTest, ByLineAndRewindOfTheCurrentGroup) {
  write("by.csv", kByData);
  step([&] {
    const host::Handle h = open("by");
    const rt::data::ByVariable aBy[] = {{"g", false}, {"h", true}};
    ASSERT_EQ(rt::data::set_by(h, aBy, false), "");
    ASSERT_EQ(host::xbynext(h), 1);
    ASSERT_EQ(host::xbynext(h), 1);
    const char* zText = nullptr;
    int nLen = 0;
    EXPECT_EQ(host::xbyline(h, &zText, &nLen), 0);
    EXPECT_EQ(std::string(zText, static_cast<size_t>(nLen)), "g=1 h=a");
    host::DataRequest request{};
    request.dataSet = h;
    EXPECT_EQ(host::xybyget(&request), 1);
    EXPECT_EQ(host::xybyget(&request), 0);
    EXPECT_EQ(request.pRecord, nullptr);
    EXPECT_EQ(host::xbyrwnd(h, 66), 0);
    EXPECT_EQ(host::xybyget(&request), 1);
    double x = 0;
    EXPECT_EQ(host::xvget1f(h, 3, &x), 0);
    EXPECT_EQ(x, 20);
    // The handle's own reader reads the group the same way: status 0, the record or null.
    const auto* pRecord = reinterpret_cast<const host::DataSetRecord*>(h);
    EXPECT_EQ(pRecord->flags & host::kDataSetByGroups, host::kDataSetByGroups);
    EXPECT_EQ(host::xbyrwnd(h, 66), 0);
    EXPECT_EQ(pRecord->pReader->routine(&request), 0);
    EXPECT_NE(request.pRecord, nullptr);
    EXPECT_EQ(pRecord->pReader->routine(&request), 0);
    EXPECT_EQ(request.pRecord, nullptr);
  });
}

// The BY line of a group begins it once however often it is asked for (the driver asks at the
// start of each group, the plots again): one log line naming the group before its first message;
// a group without messages names none. The listing prints the BY line with each table of the
// group, not here: a group asked for alone leaves the listing empty.
TEST_F(DataLibraryTest, AGroupsByLineIsShownOnceAndHeadsItsMessages) {
  write("by.csv", kByData);
  size_t nLogBefore = 0;
  step([&] {
    const host::Handle h = open("by");
    const rt::data::ByVariable aBy[] = {{"g", false}};
    ASSERT_EQ(rt::data::set_by(h, aBy, false), "");
    nLogBefore = host_.log().size();
    ASSERT_EQ(host::xbynext(h), 1);
    EXPECT_EQ(host::xbyline(h, nullptr, nullptr), 0);
    EXPECT_EQ(host::xbyline(h, nullptr, nullptr), 0);
    host_.session().log_line("NOTE: first");
    host_.session().log_line("NOTE: second");
    ASSERT_EQ(host::xbynext(h), 1);
    EXPECT_EQ(host::xbyline(h, nullptr, nullptr), 0);
  });
  host_.session().log_line("NOTE: after the step");
  const std::string zListing = host_.listing();
  EXPECT_EQ(zListing, "");
  EXPECT_EQ(host_.log().substr(nLogBefore),
            "NOTE: The messages that follow are of the BY group g=1.\nNOTE: first\nNOTE: second\n"
            "NOTE: after the step\n");
}

// Data out of BY order are a fault of the data, not of the host: the procedure ends the step
// with return code 112 and `vu` exits 1, and the step's outputs keep their old versions.
TEST_F(DataLibraryTest, UnsortedDataStopTheStepWithReturnCode112) {
  write("by.csv", kByData);
  write("out.csv", "old\n1\n");
  rt::StepResult result;
  auto runner = [&](rt::Session&, const std::string&, int) {
    result = step([&] {
      const host::Handle h = open("by");
      ASSERT_TRUE(rt::data::create_output("", "out"));
      const rt::data::ByVariable aBy[] = {{"g", false}, {"h", false}};
      ASSERT_EQ(rt::data::set_by(h, aBy, false), "");
      // The module's loop ends on a result of 0 or less and raises return code 112.
      EXPECT_EQ(host::xbynext(h), -1);
      EXPECT_EQ(host::xbynext(h), -1);
      int32_t status = 0;
      EXPECT_EQ(host::xoinfo(h, host::kInfoStatus, &status), 0);
      EXPECT_NE(status & 0x803FFFFF, host::kStatusGood);
      throw rt::RunExit{112};
    });
    return result;
  };
  const rt::ProgramOutcome outcome = rt::run_program(host_.session(), "PROC VU; RUN;", runner);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_FALSE(result.bHostFailure);
  EXPECT_TRUE(result.bDataFailure);
  EXPECT_EQ(read("out.csv"), "old\n1\n");
  EXPECT_NE(host_.log().find("ERROR: Data set USER.BY is not sorted by the BY variables g h: "
                             "observation 2 belongs before observation 1."),
            std::string::npos)
      << host_.log();
}

TEST_F(DataLibraryTest, OpenErrorsNameTheDataSet) {
  write("bad.csv", "a,b\n1,2\n3\n");
  struct Case {
    const char* zLibref;
    const char* zMember;
    const char* zWant;
  };
  const Case kCases[] = {
      {"", "../etc", "\"../etc\" is not a data set name"},
      {"", "a.b", "\"a.b\" is not a data set name"},
      {"no/lib", "a", "\"no/lib\" is not a library name"},
      {"nolib", "a", "the library NOLIB is not assigned"},
      {"", "nothere", "Data set USER.NOTHERE does not exist (no file nothere.csv"},
      {"", "BAD", "Data set USER.BAD cannot be read: line 3 has 1 cell, the header 2"},
  };
  step([&] {
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.zMember);
      const rt::data::OpenResult result = rt::data::open_input(c.zLibref, c.zMember);
      EXPECT_FALSE(result);
      EXPECT_NE(result.zError.find(c.zWant), std::string::npos) << result.zError;
    }
    const rt::data::OpenResult created = rt::data::create_output("", "x/y");
    EXPECT_FALSE(created);
  });
}

TEST_F(DataLibraryTest, VariablesAndInformation) {
  write("v.csv", "a,Name,b\n1,x,2\n3,yy,.\n");
  write("v.meta.json", R"({"label": "Some data", "type": "cov", "variables": [
    {"name": "a", "label": "First", "format": "8.2"},
    {"name": "Name", "type": "character", "length": 5},
    {"name": "b", "informat": "BEST12."}]})");
  step([&] {
    const host::Handle h = open("v");
    const auto aVar = rt::data::list_variables(h);
    ASSERT_EQ(aVar.size(), 3u);
    EXPECT_EQ(aVar[0].zLabel, "First");
    EXPECT_EQ(aVar[0].zFormat, "8.2");
    EXPECT_TRUE(aVar[1].bCharacter);
    EXPECT_EQ(aVar[1].nLength, 5);
    EXPECT_EQ(aVar[2].zInformat, "BEST12.");

    host::HostVariableRecord* pRecord = nullptr;
    ASSERT_EQ(host::xvname(h, 2, &pRecord), 0);
    EXPECT_EQ(std::string(pRecord->zName, static_cast<size_t>(pRecord->nameLength)), "Name");
    EXPECT_EQ(pRecord->type, host::kTypeCharacter);
    EXPECT_EQ(pRecord->length, 5);
    EXPECT_EQ(pRecord->varNumber, 2);
    ASSERT_EQ(host::xvname(h, 1, &pRecord), 0);
    EXPECT_EQ(pRecord->formatWidth, 8);
    EXPECT_EQ(pRecord->formatDecimals, 2);
    EXPECT_EQ(host::xvname(h, 4, &pRecord), 1);

    int number = -1;
    EXPECT_EQ(host::xvfind(h, "NAME    ", 8, &number, 0), 2);
    EXPECT_EQ(number, 2);
    EXPECT_EQ(host::xvfind(h, "c", 1, &number, 0), 0);

    int64_t nObs = 0;
    EXPECT_EQ(host::xoinfo(h, host::kInfoObservations, &nObs), 0);
    EXPECT_EQ(nObs, 2);
    char aType[8];
    EXPECT_EQ(host::xoinfo(h, host::kInfoType, aType), 0);
    EXPECT_EQ(std::string(aType, 8), "COV     ");
    int32_t nVar = 0;
    EXPECT_EQ(host::xoinfo(h, host::kInfoVariables, &nVar), 0);
    EXPECT_EQ(nVar, 3);
    host::LabelRecord label{};
    EXPECT_EQ(host::xoinfo(h, host::kInfoNameLabel, &label), 0);
    EXPECT_EQ(std::string(label.aText, static_cast<size_t>(label.nLength)), "USER.V (Some data)");
    EXPECT_EQ(host::xoinfo(h, host::kInfoName, &label), 0);
    EXPECT_EQ(std::string(label.aText, static_cast<size_t>(label.nLength)), "USER.V");
    int32_t status = 0;
    EXPECT_EQ(host::xoinfo(h, host::kInfoStatus, &status), 0);
    EXPECT_EQ(status & 0x803FFFFF, 1);
    EXPECT_NE(host::xoinfo(h, 99, &status), 0);
  });
}

// Row by row, from the rows held in memory (the default budget; xybyget only notes the current
// row, whose fields are taken where they are held) and from the file (a budget of one byte).
TEST_F(DataLibraryTest, GetDescriptorsDeliverStoredRawAndFormattedValues) {
  write("v.csv", "a,Name\n3.14159,x\n,yy\n");
  write("v.meta.json", R"({"variables": [{"name": "a", "format": "6.2"},
    {"name": "Name", "type": "character", "length": 3}]})");
  for (const char* zBudget : {"", "1"}) {
    SCOPED_TRACE(zBudget);
    host_.session().set_option("SORTSIZE", zBudget);
    step([&] {
      const host::Handle h = open("v");
      host::Handle d = 0;
      ASSERT_EQ(host::xvgeti(h, 4, &d), 0);
      double a = 0;
      // One field at an address of its own, three at offsets of the record given to xyvget.
      ASSERT_EQ(host::xvgetd(d, 1, 0, &a, 8, host::kValueStored, 0, 0), 0);
      ASSERT_EQ(host::xvgetd(d, 2, 0, nullptr, 4, host::kValueRaw, 0, 0), 0);
      ASSERT_EQ(host::xvgetd(d, 1, 4, nullptr, 6, host::kValueFormatted, 0, 0), 0);
      ASSERT_EQ(host::xvgetd(d, 2, 10, nullptr, 5, host::kValueFormatted, 0, 0), 0);
      EXPECT_EQ(host::xvgetd(d, 1, 0, nullptr, 8, host::kValueStored, 0, 0), 3);  // a fifth field
      ASSERT_EQ(host::xvgete(d), 0);
      char aRecord[16];
      EXPECT_EQ(host::xyvget(d, aRecord), 1);  // no current observation yet
      ASSERT_EQ(host::xbynext(h), 1);
      host::DataRequest request{};
      request.dataSet = h;
      ASSERT_EQ(host::xybyget(&request), 1);
      ASSERT_EQ(host::xyvget(d, aRecord), 0);
      EXPECT_EQ(a, 3.14159);
      EXPECT_EQ(std::string(aRecord, 15), "x     3.14x    ");
      ASSERT_EQ(host::xybyget(&request), 1);
      ASSERT_EQ(host::xyvget(d, aRecord), 0);
      EXPECT_TRUE(std::isnan(a));
      EXPECT_EQ(std::string(aRecord, 15), "yy       .yy   ");
      char aText[4] = {};
      EXPECT_EQ(host::xvget1c(h, 2, 3, aText), 0);
      EXPECT_EQ(std::string(aText, 3), "yy ");
      EXPECT_EQ(host::xvget1v(h, 1, 3, aText), 0);
      EXPECT_EQ(std::string(aText, 3), "  .");
      EXPECT_NE(host::xvget1f(h, 2, &a), 0);  // a character variable

      // Bad definitions are refused.
      host::Handle d2 = 0;
      ASSERT_EQ(host::xvgeti(h, 2, &d2), 0);
      EXPECT_EQ(host::xvgetd(d2, 3, 0, &a, 8, host::kValueStored, 0, 0), 1);  // no variable 3
      EXPECT_EQ(host::xvgetd(d2, 1, 0, &a, 4, host::kValueStored, 0, 0), 2);  // a number is 8
      EXPECT_EQ(host::xvgetd(d2, 1, 0, &a, 8, 5, 0, 0), 2);                   // unknown kind

      // xvgett ends a get descriptor: it reads nothing more, and a second end is refused.
      EXPECT_EQ(host::xvgett(d), 0);
      EXPECT_EQ(host::xyvget(d, aRecord), 2);
      EXPECT_EQ(host::xvgett(d), 1);
      EXPECT_EQ(host::xvgett(d2), 0);
    });
  }
  host_.session().set_option("SORTSIZE", "");
}

// Threads of one step (a BY group's work each) read data sets of their own at once, each through
// get descriptors it makes and ends round after round, while the step's thread opens another data
// set and reads it: every thread reads its own values, held or streamed. A lookup handed another
// thread's data set or descriptor, or one ended since, reads wrong values or none.
TEST_F(DataLibraryTest, ThreadsReadDataSetsOfTheirOwnAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRows = 300;
  constexpr int kGroups = 6;
  for (int t = 0; t <= kThreads; ++t) {
    std::string zText = "g,x\n";
    for (int i = 0; i < kRows; ++i) {
      zText += std::to_string(i * kGroups / kRows) + "," + std::to_string(t * 10000 + i) + "\n";
    }
    write("t" + std::to_string(t) + ".csv", zText);
  }
  const std::vector<rt::data::ByVariable> aBy = {{"g", false}};
  for (const char* zBudget : {"", "1"}) {
    SCOPED_TRACE(zBudget);
    host_.session().set_option("SORTSIZE", zBudget);
    step([&] {
      std::vector<host::Handle> aSet;
      for (int t = 0; t < kThreads; ++t) {
        aSet.push_back(open("t" + std::to_string(t)));
        ASSERT_EQ(rt::data::set_by(aSet.back(), aBy, false), "");
      }
      std::vector<int> aWrong(kThreads + 1, 0);
      // Each group through a get descriptor of its own, made before and ended after it.
      auto read = [&](int t, host::Handle h) {
        int& nWrong = aWrong[static_cast<size_t>(t)];
        int i = 0;
        for (int g = 0; g < kGroups; ++g) {
          host::Handle d = 0;
          double x = 0;
          if (host::xvgeti(h, 1, &d) != 0 ||
              host::xvgetd(d, 2, 0, &x, 8, host::kValueStored, 0, 0) != 0 || host::xvgete(d) != 0 ||
              host::xbynext(h) != 1) {
            ++nWrong;
            return;
          }
          host::DataRequest request{};
          request.dataSet = h;
          request.code = host::kRequestNext;
          while (host::xybyget(&request) > 0) {
            if (host::xyvget(d, nullptr) != 0 || x != t * 10000 + i) ++nWrong;
            ++i;
          }
          if (host::xvgett(d) != 0) ++nWrong;
        }
        if (i != kRows || host::xbynext(h) != 0) ++nWrong;
      };
      std::vector<std::thread> aThread;
      aThread.reserve(kThreads);
      for (int t = 0; t < kThreads; ++t) {
        aThread.emplace_back(read, t, aSet[static_cast<size_t>(t)]);
      }
      const host::Handle mine = open("t" + std::to_string(kThreads));
      EXPECT_EQ(rt::data::set_by(mine, aBy, false), "");
      read(kThreads, mine);
      for (std::thread& thread : aThread) thread.join();
      EXPECT_EQ(aWrong, std::vector<int>(kThreads + 1, 0));
    });
  }
  host_.session().set_option("SORTSIZE", "");
}

// A view of each BY group of a held input, read whole on a thread of its own while the step's
// thread goes on to the next groups and reads them too: the view's observations are its group's
// (numbers through a descriptor of the thread's own, texts as read, their blanks included), its
// one group comes once and rewinds, reads across groups stay within it, its count is the
// group's and its BY line the group's text. The input keeps its rows while a view lives.
TEST_F(DataLibraryTest, ViewsOfByGroupsAreReadOnThreadsWhileTheStepReadsOn) {
  std::string zText = "g,name,x\n";
  const int aSize[] = {3, 1, 7, 2, 5, 4};
  std::vector<std::vector<double>> aWant;
  int i = 0;
  for (int g = 0; g < 6; ++g) {
    aWant.emplace_back();
    for (int k = 0; k < aSize[g]; ++k, ++i) {
      zText +=
          std::to_string(g + 1) + (i % 3 == 0 ? ",\"n  \"," : ",m,") + std::to_string(i) + ".5\n";
      aWant.back().push_back(i + 0.5);
    }
  }
  write("grp.csv", zText);
  step([&] {
    const host::Handle h = open("grp");
    const std::vector<rt::data::ByVariable> aBy = {{"g", false}};
    ASSERT_EQ(rt::data::set_by(h, aBy, false), "");
    host::Handle refused = 7;
    EXPECT_EQ(host::xbyview(h, &refused), 1);  // no current group yet
    EXPECT_EQ(refused, 0u);
    struct Seen {
      std::vector<double> aX;
      std::vector<double> aAcross;
      std::string zNames;
      int64_t nObs = -1;
      int nReread = 0;
      int first = -1, after = -1;
      std::string zLine;
    };
    std::vector<Seen> aSeen(6);
    std::vector<host::Handle> aView;
    std::vector<std::thread> aThread;
    std::vector<std::vector<double>> aStep;
    auto read_view = [](host::Handle v, Seen& seen) {
      host::Handle d = 0;
      double x = 0;
      if (host::xvgeti(v, 1, &d) != 0 || host::xvgetd(d, 3, 0, &x, 8, host::kValueStored, 0, 0) ||
          host::xvgete(d) != 0) {
        return;
      }
      seen.first = host::xbynext(v);
      const char* z = nullptr;
      int n = 0;
      host::xbyline(v, &z, &n);
      seen.zLine.assign(z, static_cast<size_t>(n));
      host::DataRequest request{};
      request.dataSet = v;
      request.code = host::kRequestNext;
      while (host::xybyget(&request) > 0) {
        host::xyvget(d, nullptr);
        seen.aX.push_back(x);
        char aName[5] = {};
        host::xvget1c(v, 2, 4, aName);
        seen.zNames += std::string(aName, 4) + "|";
      }
      if (host::xbyrwnd(v, 66) == 0) {
        while (host::xybyget(&request) > 0) ++seen.nReread;
      }
      seen.after = host::xbynext(v);
      host::xopnt(&request);
      while (host::xoget(&request) == 0) {
        double value = 0;
        host::xvget1f(v, 3, &value);
        seen.aAcross.push_back(value);
      }
      host::xoinfo(v, host::kInfoObservations, &seen.nObs);
      host::xvgett(d);
    };
    std::vector<std::string> aLine;
    while (host::xbynext(h) > 0) {
      host::Handle v = 0;
      ASSERT_EQ(host::xbyview(h, &v), 0);
      const size_t g = aView.size();
      aView.push_back(v);
      aThread.emplace_back(read_view, v, std::ref(aSeen[g]));
      // The step's thread reads the input's group while the views are read.
      const char* z = nullptr;
      int n = 0;
      host::xbyline(h, &z, &n);
      aLine.emplace_back(z, static_cast<size_t>(n));
      aStep.emplace_back();
      host::DataRequest request{};
      request.dataSet = h;
      request.code = host::kRequestNext;
      while (host::xybyget(&request) > 0) {
        double x = 0;
        host::xvget1f(h, 3, &x);
        aStep.back().push_back(x);
      }
    }
    EXPECT_EQ(host::xbyview(h, &refused), 1);  // after the last group
    for (std::thread& thread : aThread) thread.join();
    EXPECT_EQ(aStep, aWant);
    for (size_t g = 0; g < 6; ++g) {
      SCOPED_TRACE(g);
      const Seen& seen = aSeen[g];
      EXPECT_EQ(seen.aX, aWant[g]);
      EXPECT_EQ(seen.aAcross, aWant[g]);
      EXPECT_EQ(seen.nObs, aSize[g]);
      EXPECT_EQ(seen.nReread, aSize[g]);
      EXPECT_EQ(seen.first, 1);
      EXPECT_EQ(seen.after, 0);
      EXPECT_EQ(seen.zLine, aLine[g]);
      std::string zNames;
      for (double x : aWant[g]) zNames += static_cast<int>(x) % 3 == 0 ? "n   |" : "m   |";
      EXPECT_EQ(seen.zNames, zNames);
    }
    EXPECT_EQ(host::xorels(h), 1);  // views read its rows
    for (const host::Handle v : aView) EXPECT_EQ(host::xbyvend(v), 0);
    EXPECT_EQ(host::xbyvend(aView[0]), 1);  // ended already
    double x = 0;
    EXPECT_NE(host::xvget1f(aView[0], 3, &x), 0);
    EXPECT_EQ(host::xorels(h), 0);
  });
}

// A view needs an input whose rows are all held and a current group.
TEST_F(DataLibraryTest, AViewIsRefusedForAStreamedInput) {
  write("grp.csv", "g,x\n1,1\n1,2\n2,3\n");
  host_.session().set_option("SORTSIZE", "1");
  step([&] {
    const host::Handle h = open("grp");
    const std::vector<rt::data::ByVariable> aBy = {{"g", false}};
    ASSERT_EQ(rt::data::set_by(h, aBy, false), "");
    ASSERT_EQ(host::xbynext(h), 1);
    host::Handle v = 7;
    EXPECT_EQ(host::xbyview(h, &v), 1);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(host::xbyvend(h), 1);  // no view
  });
  host_.session().set_option("SORTSIZE", "");
}

TEST_F(DataLibraryTest, DefaultVariableListIsTheNumericVariablesOutsideByAndFreq) {
  write("v.csv", "g,t,a,f,b\n1,x,2,1,3\n");
  step([&] {
    const host::Handle h = open("v");
    int aBy[] = {1};
    int aFreq[] = {4};
    host::OptionSlot var{};
    host::OptionSlot by{};
    by.value.nCount = 1;
    by.pData = aBy;
    host::OptionSlot freq{};
    freq.value.nCount = 1;
    freq.pData = aFreq;
    ASSERT_EQ(host::xvdflst(h, 3, &var, 2, &by, &freq), 0);
    ASSERT_EQ(var.value.nCount, 2);
    const int* aList = static_cast<const int*>(var.pData);
    EXPECT_EQ(aList[0], 3);
    EXPECT_EQ(aList[1], 5);
    // A given VAR list stays as it is.
    int aGiven[] = {2};
    host::OptionSlot given{};
    given.value.nCount = 1;
    given.pData = aGiven;
    ASSERT_EQ(host::xvdflst(h, 3, &given, 2, &by, &freq), 0);
    EXPECT_EQ(given.pData, aGiven);
  });
}

// Walks the BY groups of `primary` and reads the matching group of `secondary` in each: the
// values of its second variable, or -1 for a group it lacks.
std::vector<double> secondary_values_per_group(host::Handle primary, host::Handle secondary) {
  std::vector<double> aSeen;
  while (host::xbynext(primary) > 0) {
    if (host::xbysync(primary, secondary) != 0) {
      aSeen.push_back(-1);
      continue;
    }
    host::DataRequest request{};
    request.dataSet = secondary;
    while (host::xybyget(&request) > 0) {
      double v = 0;
      host::xvget1f(secondary, 2, &v);
      aSeen.push_back(v);
    }
  }
  return aSeen;
}

TEST_F(DataLibraryTest, SecondaryDataSetsFollowTheByGroups) {
  write("by.csv", kByData);
  write("parm.csv", "g,v\n1,100\n3,300\n");
  write("whole.csv", "v\n7\n");
  write("chr.csv", "g,h\nx,a\n");
  step([&] {
    const host::Handle h = open("by");
    const host::Handle parm = open("parm");
    const rt::data::ByVariable aBy[] = {{"g", false}};
    ASSERT_EQ(rt::data::set_by(h, aBy, false), "");
    EXPECT_EQ(host::xbylist(h, parm), 0);
    EXPECT_EQ(host::xbylist(h, open("whole")), 2);
    EXPECT_EQ(host::xbylist(h, open("chr")), 1);  // g is character there
    const std::vector<double> aSeen = secondary_values_per_group(h, parm);
    // Groups g = 1, 2, 3: parm has 1 and 3.
    EXPECT_EQ(aSeen, (std::vector<double>{100, -1, 300}));
  });
}

// A secondary data set is grouped like the primary one, DESCENDING included: in that order its
// groups are found; in another order it is an ERROR naming it, and its data stop the step.
TEST_F(DataLibraryTest, SecondaryDataSetsAreGroupedInThePrimaryOrder) {
  write("desc.csv", "g,x\n3,1\n2,2\n1,3\n");
  struct Case {
    const char* zName;
    const char* zParm;
    std::vector<double> aWant;  // v per primary group g = 3, 2, 1; -1: no matching group
    bool bFailure;
  };
  const Case kCases[] = {
      {"descending", "g,v\n3,300\n1,100\n", {300, -1, 100}, false},
      {"ascending", "g,v\n1,100\n3,300\n", {-1, -1, -1}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    write("parm.csv", c.zParm);
    std::vector<double> aSeen;
    const rt::StepResult result = step([&] {
      const host::Handle h = open("desc");
      const host::Handle parm = open("parm");
      const rt::data::ByVariable aBy[] = {{"g", true}};
      ASSERT_EQ(rt::data::set_by(h, aBy, false), "");
      ASSERT_EQ(host::xbylist(h, parm), 0);
      aSeen = secondary_values_per_group(h, parm);
    });
    EXPECT_EQ(aSeen, c.aWant);
    EXPECT_FALSE(result.bHostFailure);
    EXPECT_EQ(result.bDataFailure, c.bFailure);
    EXPECT_EQ(host_.log().find("ERROR: Data set USER.PARM is not sorted") != std::string::npos,
              c.bFailure)
        << host_.log();
  }
}

// Writes OUT from BY: the group number, a copy of h and x, through the put services and the
// handle's append routine, as the module's writers do. The append status goes to xofprc; a
// writer that stops returns once xofprc gives non-zero, the others go on with the next row.
void write_out(host::Handle in, host::Handle out, bool bStopOnFailure = true,
               int64_t nMaxRow = -1) {
  host::Handle put = 0;
  ASSERT_EQ(host::xvputi(out, 3, 0, &put), 0);
  static double group = 0;
  host::HostVariableRecord record;
  ASSERT_EQ(host::xvnamei(&record), 0);
  record.zName = "Group";
  record.nameLength = 5;
  record.zLabel = "Group number";
  record.labelLength = 12;
  ASSERT_EQ(host::xvputd(put, &record, 0, &group, 0, 0, 0), 0);
  EXPECT_EQ(host::xvputd(put, &record, 0, &group, 0, 0, 0), 2);  // the name again
  const int aCopy[] = {2, 3};
  ASSERT_EQ(host::xvputcv(put, in, aCopy, 2, 0), 0);
  ASSERT_EQ(host::xvpute(put), 0);
  const auto* pOut = reinterpret_cast<const host::DataSetRecord*>(out);
  group = 0;
  int64_t nRow = 0;
  while (host::xbynext(in) > 0) {
    ++group;
    host::DataRequest request{};
    request.dataSet = in;
    while (host::xybyget(&request) > 0) {
      if (nRow++ == nMaxRow) return;
      ASSERT_EQ(host::xyvput(put, nullptr), 0);
      host::DataRequest append{};
      append.dataSet = out;
      append.code = host::kRequestAppend;
      const int status = pOut->pWriter->routine(&append);
      if (status != 0 && host::xofprc(&append, status, 4) != 0 && bStopOnFailure) return;
    }
  }
}

TEST_F(DataLibraryTest, OutputIsWrittenWhenTheStepSucceeds) {
  write("by.csv", kByData);
  const rt::StepResult result = step([&] {
    const host::Handle in = open("by");
    const rt::data::ByVariable aBy[] = {{"g", false}};
    ASSERT_EQ(rt::data::set_by(in, aBy, false), "");
    const rt::data::OpenResult out = rt::data::create_output("", "Out", {"est", "Groups"});
    ASSERT_TRUE(out) << out.zError;
    write_out(in, out.handle);
  });
  EXPECT_FALSE(result.bHostFailure);
  EXPECT_EQ(read("out.csv"), "Group,h,x\n1,b,10\n1,a,20\n2,c,30\n2,c,40\n3,a,50\n");
  EXPECT_NE(host_.log().find("NOTE: The data set USER.OUT has 5 observations and 3 variables."),
            std::string::npos);
  ASSERT_TRUE(rt::data::last_data_set().has_value());
  EXPECT_EQ(rt::data::last_data_set()->text(), "USER.OUT");
  step([&] {
    const host::Handle h = open("out");
    const auto aVar = rt::data::list_variables(h);
    ASSERT_EQ(aVar.size(), 3u);
    EXPECT_EQ(aVar[0].zLabel, "Group number");
    EXPECT_TRUE(aVar[1].bCharacter);
    char aType[8];
    host::xoinfo(h, host::kInfoType, aType);
    EXPECT_EQ(std::string(aType, 8), "EST     ");
  });
}

// Twin put descriptors: each binds storage of its own to the variables the output's put descriptor
// defined, so that rows moved through either reach the one output, each with its own values. A
// twin must name the output's variables again, in their order, with their types and lengths.
TEST_F(DataLibraryTest, TwinPutDescriptorsWriteRowsFromStorageOfTheirOwn) {
  write("by.csv", kByData);
  const rt::StepResult result = step([&] {
    const host::Handle in = open("by");
    const rt::data::OpenResult out = rt::data::create_output("", "Out");
    ASSERT_TRUE(out) << out.zError;
    host::HostVariableRecord record;
    ASSERT_EQ(host::xvnamei(&record), 0);
    record.zName = "Group";
    record.nameLength = 5;
    const int aCopy[] = {2};
    host::Handle twin = 0;
    host::Handle put = 0;
    EXPECT_EQ(host::xvputi(out.handle, 2, host::kPutTwin, &twin), 1);  // nothing defined yet
    double aValue[2] = {1, 2};
    ASSERT_EQ(host::xvputi(out.handle, 2, 0, &put), 0);
    ASSERT_EQ(host::xvputd(put, &record, 0, &aValue[0], 0, 0, 0), 0);
    ASSERT_EQ(host::xvputcv(put, in, aCopy, 1, 0), 0);
    EXPECT_EQ(host::xvputi(out.handle, 2, host::kPutTwin, &twin), 1);  // not ended yet
    ASSERT_EQ(host::xvpute(put), 0);
    // Twins that do not name the output's variables as defined.
    host::HostVariableRecord other = record;
    other.zName = "Grp";
    other.nameLength = 3;
    host::HostVariableRecord text = record;
    text.type = host::kTypeCharacter;
    text.length = 8;
    const int aOtherCopy[] = {3};
    const struct {
      const char* zCase;
      const host::HostVariableRecord* pFirst;
      const int* aCopied;
      int nCopied;
      int firstStatus, copyStatus, endStatus;
    } kBad[] = {
        {"another name", &other, aCopy, 1, 2, 2, 2},
        {"another type", &text, aCopy, 1, 2, 2, 2},
        {"another copied variable", &record, aOtherCopy, 1, 0, 2, 2},
        {"a variable left out", &record, aCopy, 0, 0, 0, 2},
    };
    for (const auto& c : kBad) {
      host::Handle bad = 0;
      ASSERT_EQ(host::xvputi(out.handle, 2, host::kPutTwin, &bad), 0) << c.zCase;
      EXPECT_EQ(host::xvputd(bad, c.pFirst, 0, &aValue[1], 0, 0, 0), c.firstStatus) << c.zCase;
      EXPECT_EQ(host::xvputcv(bad, in, c.aCopied, c.nCopied, 0), c.copyStatus) << c.zCase;
      EXPECT_EQ(host::xvpute(bad), c.endStatus) << c.zCase;
      EXPECT_EQ(host::xvgett(bad), 0) << c.zCase;
    }
    ASSERT_EQ(host::xvputi(out.handle, 2, host::kPutTwin, &twin), 0);
    ASSERT_EQ(host::xvputd(twin, &record, 0, &aValue[1], 0, 0, 0), 0);
    ASSERT_EQ(host::xvputcv(twin, in, aCopy, 1, 0), 0);
    ASSERT_EQ(host::xvpute(twin), 0);
    const auto* pOut = reinterpret_cast<const host::DataSetRecord*>(out.handle);
    host::DataRequest request{};
    request.dataSet = in;
    ASSERT_GT(host::xbynext(in), 0);
    for (int iRow = 0; host::xybyget(&request) > 0; ++iRow) {
      ASSERT_EQ(host::xyvput(iRow % 2 == 0 ? put : twin, nullptr), 0);
      host::DataRequest append{};
      append.dataSet = out.handle;
      append.code = host::kRequestAppend;
      ASSERT_EQ(pOut->pWriter->routine(&append), 0);
    }
    EXPECT_EQ(host::xvgett(put), 1);  // the output's own put descriptor stays
    EXPECT_EQ(host::xvgett(twin), 0);
    EXPECT_EQ(host::xyvput(twin, nullptr), 2);  // released
  });
  EXPECT_FALSE(result.bHostFailure);
  EXPECT_EQ(read("out.csv"), "Group,h\n1,b\n2,a\n1,c\n2,c\n1,a\n");
}

// The definition of an output data set as the module makes it: type and label through xoinfo,
// then the variables from blank records (a name padded to 8, an empty label, a character
// variable bound to a text field).
TEST_F(DataLibraryTest, OutputTypeLabelAndVariablesFromBlankRecords) {
  const rt::StepResult result = step([&] {
    const rt::data::OpenResult out = rt::data::create_output("", "est");
    ASSERT_TRUE(out) << out.zError;
    EXPECT_EQ(host::xoinfo(out.handle, host::kInfoSetType, const_cast<char*>("EST     ")), 0);
    host::LabelRecord label{};
    std::memset(label.aText, ' ', sizeof label.aText);
    std::memcpy(label.aText, "Estimates", 9);
    label.nLength = 9;
    EXPECT_EQ(host::xoinfo(out.handle, host::kInfoSetLabel, &label), 0);
    host::Handle put = 0;
    ASSERT_EQ(host::xvputi(out.handle, 3, 0, &put), 0);
    host::HostVariableRecord record;
    ASSERT_EQ(host::xvnamei(&record), 0);
    EXPECT_EQ(record.type, host::kTypeNumeric);
    EXPECT_EQ(record.length, 8);
    static double imputation = 0;
    static char aType[8];
    static char aName[8];
    char aNameField[32];
    std::memset(aNameField, ' ', sizeof aNameField);
    std::memcpy(aNameField, "_Imputation_", 12);
    record.zName = aNameField;
    record.nameLength = 12;
    ASSERT_EQ(host::xvputd(put, &record, 0, &imputation, 0, 0, 0), 0);
    record.zName = "_TYPE_";
    record.nameLength = 6;
    record.type = host::kTypeCharacter;
    record.length = 8;
    ASSERT_EQ(host::xvputd(put, &record, 0, aType, 8, 0, 0), 0);
    record.zName = "_NAME_  ";
    record.nameLength = 8;
    ASSERT_EQ(host::xvputd(put, &record, 0, aName, 8, 0, 0), 0);
    EXPECT_EQ(host::xvputd(put, &record, 0, aName, 8, 0, 0), 3);  // more than announced
    ASSERT_EQ(host::xvpute(put), 0);
    const auto* pOut = reinterpret_cast<const host::DataSetRecord*>(out.handle);
    for (int i = 1; i <= 2; ++i) {
      imputation = i;
      std::memcpy(aType, i == 1 ? "PARM    " : "COV     ", 8);
      std::memcpy(aName, i == 1 ? "        " : "x       ", 8);
      ASSERT_EQ(host::xyvput(put, nullptr), 0);
      host::DataRequest append{};
      append.dataSet = out.handle;
      append.code = host::kRequestAppend;
      ASSERT_EQ(pOut->pWriter->routine(&append), 0);
    }
    int64_t nObs = 0;
    EXPECT_EQ(host::xoinfo(out.handle, host::kInfoObservations, &nObs), 0);
    EXPECT_EQ(nObs, 2);
  });
  EXPECT_FALSE(result.bHostFailure) << host_.log();
  // A blank _NAME_ is a missing value: NA, which R's read.csv and pandas read as missing.
  EXPECT_EQ(read("est.csv"), "_Imputation_,_TYPE_,_NAME_\n1,PARM,NA\n2,COV,x\n");
  step([&] {
    const host::Handle h = open("est");
    char aType[8];
    ASSERT_EQ(host::xoinfo(h, host::kInfoType, aType), 0);
    EXPECT_EQ(std::string(aType, 8), "EST     ");
    host::LabelRecord label{};
    ASSERT_EQ(host::xoinfo(h, host::kInfoNameLabel, &label), 0);
    EXPECT_EQ(std::string(label.aText, static_cast<size_t>(label.nLength)), "USER.EST (Estimates)");
    // An input's type and label are not set through xoinfo.
    EXPECT_NE(host::xoinfo(h, host::kInfoSetType, const_cast<char*>("COV     ")), 0);
    EXPECT_NE(host::xoinfo(h, host::kInfoSetLabel, &label), 0);
    const auto aVar = rt::data::list_variables(h);
    ASSERT_EQ(aVar.size(), 3u);
    EXPECT_EQ(aVar[2].zName, "_NAME_");
    EXPECT_EQ(aVar[2].nLength, 8);
  });
}

// The label a procedure gives an output data set stands only where the program gave none: a
// LABEL= data set option used to be accepted and then overwritten by the procedure's label.
TEST_F(DataLibraryTest, ALabelOptionStandsOverTheProceduresLabel) {
  struct Case {
    const char* zName;
    const char* zOption;  // LABEL= as written; empty: none
    const char* zWant;
  };
  const Case kCases[] = {{"noOption", "", "USER.EST (Estimates)"},
                         {"option", "My estimates", "USER.EST (My estimates)"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    step([&] {
      rt::data::OutputOptions options;
      options.zLabel = c.zOption;
      const rt::data::OpenResult out = rt::data::create_output("", "est", options);
      ASSERT_TRUE(out) << out.zError;
      host::LabelRecord label{};
      std::memset(label.aText, ' ', sizeof label.aText);
      std::memcpy(label.aText, "Estimates", 9);
      label.nLength = 9;
      EXPECT_EQ(host::xoinfo(out.handle, host::kInfoSetLabel, &label), 0);
      host::LabelRecord shown{};
      ASSERT_EQ(host::xoinfo(out.handle, host::kInfoNameLabel, &shown), 0);
      EXPECT_EQ(std::string(shown.aText, static_cast<size_t>(shown.nLength)), c.zWant);
    });
  }
}

TEST_F(DataLibraryTest, QuotedFilePathsNameDataSetsToo) {
  write("by.csv", kByData);
  const std::string zPath = (fs::path(folder_) / "Copy.CSV").string();
  step([&] {
    const rt::data::OpenResult in =
        rt::data::open_input_file((fs::path(folder_) / "by.csv").string());
    ASSERT_TRUE(in) << in.zError;
    const rt::data::OpenResult out = rt::data::create_output_file(zPath);
    ASSERT_TRUE(out) << out.zError;
    write_out(in.handle, out.handle);
    const rt::data::OpenResult text = rt::data::open_input_file("notes.txt");
    EXPECT_EQ(text.zError,
              "Data set 'notes.txt' cannot be opened: a data set file must end with \".csv\".");
  });
  ASSERT_TRUE(rt::data::last_data_set().has_value());
  EXPECT_EQ(rt::data::last_data_set()->zLibref, "");
  EXPECT_EQ(rt::data::last_data_set()->zMember, zPath);
  EXPECT_TRUE(fs::exists(fs::path(folder_) / "Copy.meta.json"));
  step([&] { EXPECT_EQ(rt::data::list_variables(open_file(zPath)).size(), 3u); });
}

TEST_F(DataLibraryTest, AFailedWriteKeepsTheOldDataSet) {
  write("by.csv", kByData);
  write("out.csv", "old\n1\n");
  const rt::StepResult result = step([&] {
    const host::Handle in = open("by");
    const rt::data::OpenResult out = rt::data::create_output("", "out");
    ASSERT_TRUE(out);
    rt::data::fail_write_after(3);
    write_out(in, out.handle);
    rt::data::fail_write_after(0);
  });
  EXPECT_TRUE(result.bHostFailure);
  EXPECT_EQ(read("out.csv"), "old\n1\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), {}), 2);
  EXPECT_NE(host_.log().find("ERROR: Writing data set USER.OUT failed: no space left on the "
                             "device (simulated)."),
            std::string::npos)
      << host_.log();
  EXPECT_NE(host_.log().find("WARNING: Data set USER.OUT was not written because its observations "
                             "could not all be written"),
            std::string::npos);
}

// A writer that goes on after a failed append (the OUT= writers do) must not fill the log with
// one ERROR per observation: the data set's failure is reported once.
TEST_F(DataLibraryTest, AFailedWriteIsReportedOnceWhenTheWriterGoesOn) {
  write("by.csv", kByData);
  const rt::StepResult result = step([&] {
    const host::Handle in = open("by");
    const rt::data::OpenResult out = rt::data::create_output("", "out");
    ASSERT_TRUE(out);
    rt::data::fail_write_after(2);
    write_out(in, out.handle, false);
    rt::data::fail_write_after(0);
    int32_t status = 0;
    ASSERT_EQ(host::xoinfo(out.handle, host::kInfoStatus, &status), 0);
    EXPECT_NE(status & 0x803FFFFF, 1);
  });
  EXPECT_TRUE(result.bHostFailure);
  const std::string& zLog = host_.log();
  const std::string zError = "ERROR: Writing data set USER.OUT failed";
  const size_t iFirst = zLog.find(zError);
  ASSERT_NE(iFirst, std::string::npos) << zLog;
  EXPECT_EQ(zLog.find(zError, iFirst + 1), std::string::npos) << zLog;
  EXPECT_FALSE(fs::exists(fs::path(folder_) / "out.csv"));
}

// A failed step keeps what it wrote: an output with observations replaces the old data set and
// is reported incomplete; one without leaves the old data set as it was, with a NOTE only when
// there is one. An output the module abandons (the OUT= merge after a failed back-transformation)
// follows the same rule. A return code of 112 is a failure (it once replaced a data set with an
// empty one).
TEST_F(DataLibraryTest, AFailedStepKeepsTheObservationsItWrote) {
  write("by.csv", kByData);
  constexpr const char* kOld = "old\n1\n";
  struct Case {
    const char* zName;
    bool bOld;      // an old out.csv is there
    int nRow;       // observations written (the fixture has 5, one group without BY)
    bool bAbandon;  // the writer abandons the output
    int code;       // the step's end: 0 or 4 normal, else through the exit service
    const char* zWant;
    const char* zLog;  // the line about USER.OUT; empty: none
  };
  const Case kCases[] = {
      {"exitCodeAfterRows", true, 3, false, 1008, "Group,h,x\n1,b,10\n1,a,20\n1,c,30\n",
       "WARNING: The data set USER.OUT is incomplete: it has the 3 observations and 3 variables "
       "written before the step failed."},
      {"returnCode112AfterRows", false, 1, false, 112, "Group,h,x\n1,b,10\n",
       "WARNING: The data set USER.OUT is incomplete: it has the 1 observations"},
      {"returnCode112BeforeRows", true, 0, false, 112, kOld,
       "NOTE: Data set USER.OUT was not replaced because the step failed before writing any "
       "observation of it; its previous version is kept as it was."},
      {"exitCodeBeforeRowsWithoutOld", false, 0, false, 1008, nullptr, ""},
      {"abandonedAfterRows", true, 2, true, 0, "Group,h,x\n1,b,10\n1,a,20\n",
       "WARNING: The data set USER.OUT is incomplete: it has the 2 observations"},
      {"abandonedBeforeRows", true, 0, true, 0, kOld, "NOTE: Data set USER.OUT was not replaced"},
      {"warningsOnly", true, 5, false, 4, "Group,h,x\n1,b,10\n1,a,20\n1,c,30\n1,c,40\n1,a,50\n",
       "NOTE: The data set USER.OUT has 5 observations and 3 variables."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    std::error_code ec;
    fs::remove(fs::path(folder_) / "out.csv", ec);
    fs::remove(fs::path(folder_) / "out.meta.json", ec);
    if (c.bOld) write("out.csv", kOld);
    host_.session().set_macro("SYSLAST", "");
    const size_t iLogStart = host_.log().size();
    const rt::StepResult result = step([&] {
      const host::Handle in = open("by");
      const rt::data::OpenResult out = rt::data::create_output("", "out");
      ASSERT_TRUE(out);
      write_out(in, out.handle, true, c.nRow);
      if (c.bAbandon) {
        EXPECT_NE(host::xoabndn(in), 0);  // an input cannot be abandoned
        EXPECT_EQ(host::xoabndn(out.handle), 0);
      }
      if (c.code != 0) host::xexit(c.code, 0);
    });
    EXPECT_EQ(result.code, c.code);
    EXPECT_FALSE(result.bHostFailure);
    const std::string zLog = host_.log().substr(iLogStart);
    if (c.zWant == nullptr) {
      EXPECT_FALSE(fs::exists(fs::path(folder_) / "out.csv"));
    } else {
      EXPECT_EQ(read("out.csv"), c.zWant);
    }
    if (*c.zLog == '\0') {
      EXPECT_EQ(zLog.find("USER.OUT"), std::string::npos) << zLog;
    } else {
      EXPECT_NE(zLog.find(c.zLog), std::string::npos) << zLog;
    }
    // What was written is the last data set; an old version kept is not.
    const bool bWritten = c.zWant != nullptr && c.zWant != kOld;
    EXPECT_EQ(rt::data::last_data_set().has_value(), bWritten);
    // No temporary is left beside the data set.
    for (const auto& entry : fs::directory_iterator(folder_)) {
      EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
    }
  }
}

// Rows written after a BY group was read to its end (the estimate rows of OUTEST= and OUTITER=)
// copy the group's BY values; before the first group and after the last there are none.
TEST_F(DataLibraryTest, CopiedVariablesCarryTheGroupAfterItsEnd) {
  write("by.csv", kByData);
  step([&] {
    const host::Handle in = open("by");
    const rt::data::ByVariable aBy[] = {{"g", false}};
    ASSERT_EQ(rt::data::set_by(in, aBy, false), "");
    const rt::data::OpenResult out = rt::data::create_output("", "est");
    host::Handle put = 0;
    ASSERT_EQ(host::xvputi(out.handle, 1, 0, &put), 0);
    const int aBy1[] = {1};
    ASSERT_EQ(host::xvputcv(put, in, aBy1, 1, 0), 0);
    ASSERT_EQ(host::xvpute(put), 0);
    host::DataRequest request{};
    request.dataSet = in;
    const auto append = [&] { append_row(put, out.handle); };
    append();
    while (host::xbynext(in) > 0) {
      while (host::xybyget(&request) > 0) {
      }
      append();
    }
    append();
  });
  // A missing value of the only variable is written as "." (a blank line would end the rows).
  EXPECT_EQ(read("est.csv"), "g\n.\n1\n2\n3\n.\n");
}

// An output whose variables are copied from a view of a group is written as one copied from the
// input itself in that group: the same values, texts with the blanks they were read with, and the
// BY value carried after the group's end.
TEST_F(DataLibraryTest, AViewCopiedToAnOutputWritesTheInputsRows) {
  write("by.csv", "g,name,x\n1,\"a  \",1\n2,\"b \",2\n2,c,3\n2,\"b \",4\n3,d,5\n");
  step([&] {
    const host::Handle in = open("by");
    const rt::data::ByVariable aBy[] = {{"g", false}};
    ASSERT_EQ(rt::data::set_by(in, aBy, false), "");
    const int aCopied[] = {1, 2, 3};
    // Copies the group's observations from `from` to output zName, then one row after its end.
    const auto copy = [&](host::Handle from, const char* zName) {
      const rt::data::OpenResult out = rt::data::create_output("", zName);
      host::Handle put = 0;
      ASSERT_EQ(host::xvputi(out.handle, 3, 0, &put), 0);
      ASSERT_EQ(host::xvputcv(put, from, aCopied, 3, 0), 0);
      ASSERT_EQ(host::xvpute(put), 0);
      const auto append = [&] { append_row(put, out.handle); };
      host::DataRequest request{};
      request.dataSet = from;
      while (host::xybyget(&request) > 0) append();
      append();
    };
    ASSERT_EQ(host::xbynext(in), 1);
    ASSERT_EQ(host::xbynext(in), 1);
    host::Handle view = 0;
    ASSERT_EQ(host::xbyview(in, &view), 0);
    ASSERT_EQ(host::xbynext(view), 1);
    copy(in, "direct");
    copy(view, "viewed");
  });
  const std::string zDirect = read("direct.csv");
  EXPECT_EQ(zDirect, "g,name,x\n2,\"b \",2\n2,c,3\n2,\"b \",4\n2,\"b \",2\n");
  EXPECT_EQ(read("viewed.csv"), zDirect);
}

// An output whose variables are copied from an input reads a view of the input's group
// (xbyview) once its copies are moved to the view (xvputcs): each row copies the view's current
// observation, where copies left on the input would copy the input's (its cursor does not move as
// the view is read), and moved back they copy the input's again. The moves refused: from a data
// set the view does not read, a get descriptor, an output.
TEST_F(DataLibraryTest, CopiesMovedToAViewCopyItsObservations) {
  write("by.csv", "g,name,x\n1,\"a  \",1\n2,\"b \",2\n2,c,3\n3,d,5\n");
  write("other.csv", "g,name,x\n9,z,9\n");
  step([&] {
    const host::Handle in = open("by");
    const host::Handle other = open("other");
    const rt::data::ByVariable aBy[] = {{"g", false}};
    ASSERT_EQ(rt::data::set_by(in, aBy, false), "");
    const int aCopied[] = {1, 2, 3};
    const rt::data::OpenResult out = rt::data::create_output("", "out");
    host::Handle put = 0;
    ASSERT_EQ(host::xvputi(out.handle, 3, 0, &put), 0);
    ASSERT_EQ(host::xvputcv(put, in, aCopied, 3, 0), 0);
    ASSERT_EQ(host::xvpute(put), 0);
    host::Handle get = 0;
    ASSERT_EQ(host::xvgeti(in, 1, &get), 0);
    ASSERT_EQ(host::xvgete(get), 0);
    // Copies the group's observations of `from` to OUT.
    const auto copy = [&](host::Handle from) {
      host::DataRequest request{};
      request.dataSet = from;
      while (host::xybyget(&request) > 0) {
        ASSERT_EQ(host::xyvput(put, nullptr), 0);
        host::DataRequest row{};
        row.dataSet = out.handle;
        row.code = host::kRequestAppend;
        ASSERT_EQ(reinterpret_cast<const host::DataSetRecord*>(out.handle)->pWriter->routine(&row),
                  0);
      }
    };
    ASSERT_EQ(host::xbynext(in), 1);
    ASSERT_EQ(host::xbynext(in), 1);
    host::Handle view = 0;
    ASSERT_EQ(host::xbyview(in, &view), 0);
    ASSERT_EQ(host::xbynext(view), 1);
    struct Refused {
      const char* zName;
      host::Handle put, from, to;
    };
    const Refused kRefused[] = {{"from an unrelated input", put, other, view},
                                {"to an unrelated input", put, in, other},
                                {"a get descriptor", get, in, view},
                                {"to an output", put, in, out.handle}};
    for (const Refused& r : kRefused) {
      SCOPED_TRACE(r.zName);
      EXPECT_EQ(host::xvputcs(r.put, r.from, r.to), 1);
    }
    ASSERT_EQ(host::xvputcs(put, in, view), 0);
    copy(view);
    ASSERT_EQ(host::xvputcs(put, view, in), 0);
    ASSERT_EQ(host::xbynext(in), 1);
    copy(in);
    EXPECT_EQ(host::xbyvend(view), 0);
  });
  EXPECT_EQ(read("out.csv"), "g,name,x\n2,\"b \",2\n2,c,3\n3,d,5\n");
}

TEST_F(DataLibraryTest, AnOutputWithoutVariablesIsNotWritten) {
  write("out.csv", "old\n1\n");
  step([&] {
    const rt::data::OpenResult out = rt::data::create_output("", "out");
    host::Handle put = 0;
    ASSERT_EQ(host::xvputi(out.handle, 0, 0, &put), 0);
    ASSERT_EQ(host::xvpute(put), 0);
  });
  EXPECT_EQ(read("out.csv"), "old\n1\n");
  EXPECT_NE(host_.log().find("WARNING: Data set USER.OUT was not written: it has no variables."),
            std::string::npos);
}

TEST_F(DataLibraryTest, CharacterPaddingOfZeroBytesIsNotWritten) {
  step([&] {
    const rt::data::OpenResult out = rt::data::create_output("", "z");
    host::Handle put = 0;
    ASSERT_EQ(host::xvputi(out.handle, 1, 0, &put), 0);
    host::HostVariableRecord record;
    host::xvnamei(&record);
    record.zName = "c";
    record.nameLength = 1;
    record.type = host::kTypeCharacter;
    char aValue[6] = {'a', 'b', 0, 0, 0, 0};
    ASSERT_EQ(host::xvputd(put, &record, 0, aValue, 6, 0, 0), 0);
    ASSERT_EQ(host::xvpute(put), 0);
    ASSERT_EQ(host::xyvput(put, nullptr), 0);
    host::DataRequest append{};
    append.dataSet = out.handle;
    EXPECT_EQ(reinterpret_cast<const host::DataSetRecord*>(out.handle)->pWriter->routine(&append),
              0);
  });
  EXPECT_EQ(read("z.csv"), "c\nab\n");
}

// An output variable defined from the host's record of an input variable (as OUT= defines the
// analysis variables) keeps the name, label, format and informat of the input.
TEST_F(DataLibraryTest, OutputVariablesDefinedFromInputRecordsKeepTheirAttributes) {
  write("in.csv", "a,b,c,t\n1.5,2,3,x\n");
  write("in.meta.json", R"({"variables": [
    {"name": "a", "label": "First", "format": "8.2", "informat": "COMMA10.2"},
    {"name": "b", "format": "E10.", "informat": "BEST12."},
    {"name": "c", "format": "BEST.", "informat": "F8."},
    {"name": "t", "type": "character", "length": 4, "format": "$CHAR6.", "informat": "$4."}]})");
  step([&] {
    const host::Handle in = open("in");
    const rt::data::OpenResult out = rt::data::create_output("", "out");
    ASSERT_TRUE(out) << out.zError;
    host::Handle put = 0;
    ASSERT_EQ(host::xvputi(out.handle, 4, 0, &put), 0);
    // The record cuts an informat as it cuts a format: name, width, decimals.
    host::HostVariableRecord* pFirst = nullptr;
    ASSERT_EQ(host::xvname(in, 1, &pFirst), 0);
    EXPECT_EQ(std::string(pFirst->zInformatName, static_cast<size_t>(pFirst->informatNameLength)),
              "COMMA");
    EXPECT_EQ(pFirst->informatWidth, 10);
    EXPECT_EQ(pFirst->informatDecimals, 2);
    static double aValue[3] = {1.5, 2, 3};
    static char aText[4] = {'x', ' ', ' ', ' '};
    for (int i = 1; i <= 4; ++i) {
      host::HostVariableRecord* pRecord = nullptr;
      ASSERT_EQ(host::xvname(in, i, &pRecord), 0);
      host::HostVariableRecord copy = *pRecord;
      const bool bText = i == 4;
      ASSERT_EQ(host::xvputd(put, &copy, 0, bText ? static_cast<void*>(aText) : &aValue[i - 1],
                             bText ? 4 : 0, 0, 0),
                0);
    }
    ASSERT_EQ(host::xvpute(put), 0);
    ASSERT_EQ(host::xyvput(put, nullptr), 0);
    host::DataRequest append{};
    append.dataSet = out.handle;
    ASSERT_EQ(reinterpret_cast<const host::DataSetRecord*>(out.handle)->pWriter->routine(&append),
              0);
  });
  step([&] {
    const auto aIn = rt::data::list_variables(open("in"));
    const auto aOut = rt::data::list_variables(open("out"));
    ASSERT_EQ(aOut.size(), aIn.size());
    for (size_t i = 0; i < aIn.size(); ++i) {
      SCOPED_TRACE(aIn[i].zName);
      EXPECT_EQ(aOut[i].zName, aIn[i].zName);
      EXPECT_EQ(aOut[i].bCharacter, aIn[i].bCharacter);
      EXPECT_EQ(aOut[i].nLength, aIn[i].nLength);
      EXPECT_EQ(aOut[i].zLabel, aIn[i].zLabel);
      EXPECT_EQ(aOut[i].zFormat, aIn[i].zFormat);
      EXPECT_EQ(aOut[i].zInformat, aIn[i].zInformat);
    }
  });
  EXPECT_EQ(read("out.csv"), "a,b,c,t\n1.5,2,3,x\n");
}

// A character value the module fills that is not the current observation's text (an imputed
// CLASS level) is written as its first cell was read, trailing blanks too, so that a level is
// one text in OUT=. Before, " sp " imputed came out as " sp" beside the observed " sp ". A name
// literal's text (R's "Solar.R") defines an output variable too; before, xvputd refused it.
TEST_F(DataLibraryTest, AnImputedTextIsWrittenAsItsFirstCellWasRead) {
  write("in.csv", "Solar.R,t\n1,\" sp \"\n2,\n3,b\n4,NA\n");
  for (const char* zBudget : {"", "1"}) {
    SCOPED_TRACE(*zBudget == 0 ? "held" : "streamed");
    host_.session().set_option("SORTSIZE", zBudget);
    const rt::StepResult result = step([&] {
      const host::Handle in = open("in");
      const rt::data::OpenResult out = rt::data::create_output("", "out");
      ASSERT_TRUE(out) << out.zError;
      host::Handle put = 0;
      ASSERT_EQ(host::xvputi(out.handle, 2, 0, &put), 0);
      static double value = 0;
      static char aText[4];
      for (int i = 1; i <= 2; ++i) {
        host::HostVariableRecord* pRecord = nullptr;
        ASSERT_EQ(host::xvname(in, i, &pRecord), 0);
        host::HostVariableRecord copy = *pRecord;
        ASSERT_EQ(host::xvputd(put, &copy, 0, i == 1 ? static_cast<void*>(&value) : aText,
                               i == 1 ? 0 : 4, 0, 0),
                  0);
      }
      ASSERT_EQ(host::xvpute(put), 0);
      // Per observation the value written: observed, imputed, observed, imputed.
      const char* const kText[] = {" sp ", " sp ", "b   ", "b   "};
      host::DataRequest request{};
      request.dataSet = in;
      ASSERT_EQ(host::xopnt(&request), 0);
      for (int iObs = 0; host::xoget(&request) == 0; ++iObs) {
        value = iObs + 1;
        std::memcpy(aText, kText[iObs], 4);
        ASSERT_EQ(host::xyvput(put, nullptr), 0);
        host::DataRequest append{};
        append.dataSet = out.handle;
        ASSERT_EQ(
            reinterpret_cast<const host::DataSetRecord*>(out.handle)->pWriter->routine(&append), 0);
      }
    });
    EXPECT_FALSE(result.bHostFailure) << host_.log();
    EXPECT_EQ(read("out.csv"), "Solar.R,t\n1,\" sp \"\n2,\" sp \"\n3,b\n4,b\n");
  }
  host_.session().set_option("SORTSIZE", "");
}

// A column read as text is named in a NOTE with its first cell that is not a number; a column
// of numbers with such cells gets a WARNING (the step's return code 4): the cells, their number,
// that the variable is not analysed as a number, and the advice to correct a typo. Before, a NOTE
// and return code 0, while the column silently left the default analysis variables.
TEST_F(DataLibraryTest, AColumnReadAsTextIsNamedWithItsCell) {
  write("typo.csv", "Ozone,Solar_R,reg\n41,190,south\n36,1e,west\n12,149,NA\n");
  write("typos.csv", "a\n1\nx\n2\ny\n");
  bool bWarned = false;
  step([&] {
    open("typo");
    open("typos");
    bWarned = host_.session().step()->warned();
  });
  EXPECT_TRUE(bWarned);
  const std::string zLog = host_.log();
  for (const char* zWant :
       {"WARNING: Variable Solar_R of data set USER.TYPO is read as a character variable because 1 "
        "of its cells is not a number, at line 3, column 2 (\"1e\"), while its other cells are "
        "numbers or missing; it is not analysed as a number. If the cell is a typo, correct it in "
        "the data.",
        "NOTE: Variable reg of data set USER.TYPO is read as a character variable: its cell at "
        "line 2, column 3 (\"south\") is not a number.",
        "WARNING: Variable a of data set USER.TYPOS is read as a character variable because 2 of "
        "its cells are not numbers, the first at line 3, column 1 (\"x\"), while its other cells "
        "are numbers or missing; it is not analysed as a number. If they are typos, correct them "
        "in the data."}) {
    EXPECT_NE(zLog.find(zWant), std::string::npos) << zLog;
  }
}

// A column of text alone is a NOTE and leaves the return code as it is.
TEST_F(DataLibraryTest, AColumnOfTextAloneDoesNotWarn) {
  write("texts.csv", "x,reg\n1,south\n2,west\n");
  bool bWarned = true;
  step([&] {
    open("texts");
    bWarned = host_.session().step()->warned();
  });
  EXPECT_FALSE(bWarned) << host_.log();
}

// The values of the current observation: numbers as the stream prints them ("." and ".A" for
// missing values), texts in brackets.
std::string observation(host::Handle h) {
  std::ostringstream out;
  const std::vector<rt::data::VariableInfo> aVar = rt::data::list_variables(h);
  for (size_t i = 0; i < aVar.size(); ++i) {
    if (i > 0) out << ' ';
    const int varNumber = static_cast<int>(i) + 1;
    if (aVar[i].bCharacter) {
      std::string z(static_cast<size_t>(aVar[i].nLength), '?');
      EXPECT_EQ(host::xvget1c(h, varNumber, aVar[i].nLength, z.data()), 0);
      while (!z.empty() && z.back() == ' ') z.pop_back();
      out << '[' << z << ']';
    } else {
      double x = 0;
      EXPECT_EQ(host::xvget1f(h, varNumber, &x), 0);
      const char letter = std::isnan(x) ? rt::missing_letter(x) : 0;
      if (letter == '.') {
        out << '.';
      } else if (letter != 0) {
        out << '.' << letter;
      } else {
        out << x;
      }
    }
  }
  return out.str();
}

// How a case reads its data set.
enum class Access {
  kAcross,  // xopnt, then xoget to the end, twice
  kGroups,  // xbynext, then xybyget to the group's end
  kRewind,  // each group read, rewound (xbyrwnd) and read again
};

// Reads `h` as `access` says: observations separated by "; ", passes by " / ", groups by " | ".
std::string read_all(host::Handle h, Access access) {
  std::string zOut;
  const auto read_group = [&] {
    host::DataRequest request{};
    request.dataSet = h;
    std::string zGroup;
    while (host::xybyget(&request) > 0) zGroup += (zGroup.empty() ? "" : "; ") + observation(h);
    return zGroup;
  };
  if (access == Access::kAcross) {
    for (int nPass = 0; nPass < 2; ++nPass) {
      host::DataRequest request{};
      request.dataSet = h;
      EXPECT_EQ(host::xopnt(&request), 0);
      std::string zPass;
      while (host::xoget(&request) == 0) zPass += (zPass.empty() ? "" : "; ") + observation(h);
      zOut += (nPass > 0 ? " / " : "") + zPass;
    }
    return zOut;
  }
  bool bFirst = true;
  while (host::xbynext(h) > 0) {
    zOut += (bFirst ? "" : " | ") + read_group();
    bFirst = false;
    if (access == Access::kRewind) {
      EXPECT_EQ(host::xbyrwnd(h, 66), 0);
      zOut += " / " + read_group();
    }
  }
  return zOut;
}

TEST_F(DataLibraryTest, StreamedReadsFollowEveryAccessPattern) {
  // A buffer of 16 bytes: most rows, and the long text, lie across two or more reads of the file.
  rt::data::set_read_buffer_bytes(16);
  const std::string zLong(100, 'w');
  const char* kMetaNumberText =
      R"({"variables": [{"name": "a"}, {"name": "b", "type": "character", "length": 120}]})";
  struct Case {
    const char* zName;
    std::string zCsv;
    const char* zMeta;  // null: types inferred
    std::vector<rt::data::ByVariable> aBy;
    bool bNotSorted;
    Access access;
    std::string zWant;  // read off the file by hand
  };
  const Case kCases[] = {
      {"sequential",
       "a,b\n1,x\n2,y\n3,z\n",
       nullptr,
       {},
       false,
       Access::kAcross,
       "1 [x]; 2 [y]; 3 [z] / 1 [x]; 2 [y]; 3 [z]"},
      {"oneGroupWithoutBy", "a,b\n1,x\n2,y\n", nullptr, {}, false, Access::kGroups, "1 [x]; 2 [y]"},
      {"quotedNewlinesCommasQuotes",
       "a,b\n1,\"x,\ny\"\n2,\"say \"\"hi\"\"\"\n3,\"\"\n",
       nullptr,
       {},
       false,
       Access::kAcross,
       "1 [x,\ny]; 2 [say \"hi\"]; 3 [] / 1 [x,\ny]; 2 [say \"hi\"]; 3 []"},
      {"crlf",
       "a,b\r\n1,x\r\n2,\"y\r\nz\"\r\n",
       nullptr,
       {},
       false,
       Access::kGroups,
       "1 [x]; 2 [y\r\nz]"},
      {"noFinalNewline", "a,b\n1,x\n2,y", nullptr, {}, false, Access::kGroups, "1 [x]; 2 [y]"},
      {"blankLinesAreNoRows",
       "a,b\n1,x\n\n2,y\n\n\n",
       nullptr,
       {},
       false,
       Access::kGroups,
       "1 [x]; 2 [y]"},
      {"missingValues",
       "a,b\n.,x\n.A,\n,z\n",
       kMetaNumberText,
       {},
       false,
       Access::kGroups,
       ". [x]; .A []; . [z]"},
      {"textLongerThanTheBuffer",
       "a,b\n1," + zLong + "\n2,\"" + zLong + ",\"\n",
       kMetaNumberText,
       {},
       false,
       Access::kAcross,
       "1 [" + zLong + "]; 2 [" + zLong + ",] / 1 [" + zLong + "]; 2 [" + zLong + ",]"},
      {"emptyDataSet", "a,b\n", kMetaNumberText, {}, false, Access::kAcross, " / "},
      {"byGroups",
       kByData,
       nullptr,
       {{"g", false}},
       false,
       Access::kGroups,
       "1 [b] 10; 1 [a] 20 | 2 [c] 30; 2 [c] 40 | 3 [a] 50"},
      {"byDescending",
       "g,x\n3,1\n3,2\n1,3\n.,4\n",
       nullptr,
       {{"g", true}},
       false,
       Access::kGroups,
       "3 1; 3 2 | 1 3 | . 4"},
      {"byNotSorted",
       "g,x\nb,1\na,2\na,3\nb,4\n",
       nullptr,
       {{"g", false}},
       true,
       Access::kGroups,
       "[b] 1 | [a] 2; [a] 3 | [b] 4"},
      {"rewindAndReread",
       kByData,
       nullptr,
       {{"g", false}},
       false,
       Access::kRewind,
       "1 [b] 10; 1 [a] 20 / 1 [b] 10; 1 [a] 20 | 2 [c] 30; 2 [c] 40 / 2 [c] 30; 2 [c] 40 | "
       "3 [a] 50 / 3 [a] 50"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    write("s.csv", c.zCsv);
    fs::remove(fs::path(folder_) / "s.meta.json");
    if (c.zMeta != nullptr) write("s.meta.json", c.zMeta);
    const rt::StepResult result = step([&] {
      const host::Handle h = open("s");
      ASSERT_NE(h, 0u);
      ASSERT_EQ(rt::data::set_by(h, c.aBy, c.bNotSorted), "");
      EXPECT_EQ(read_all(h, c.access), c.zWant);
    });
    EXPECT_EQ(result.code, 0);
  }
  rt::data::set_read_buffer_bytes(0);
}

TEST_F(DataLibraryTest, SecondaryDataSetsAreFoundByTheirGroupsWhenStreamed) {
  // The other data set's groups lie across many reads of its file: xbysync goes to the group of
  // the same BY values, and its observations follow.
  rt::data::set_read_buffer_bytes(8);
  write("p.csv", "g,x\n1,10\n3,30\n");
  write("o.csv", "g,y\n1,100\n1,101\n2,200\n3,300\n3,301\n3,302\n");
  step([&] {
    const host::Handle p = open("p");
    const host::Handle o = open("o");
    const rt::data::ByVariable aBy[] = {{"g", false}};
    ASSERT_EQ(rt::data::set_by(p, aBy, false), "");
    std::vector<std::string> aSeen;
    while (host::xbynext(p) > 0) {
      ASSERT_EQ(host::xbysync(p, o), 0);
      host::DataRequest request{};
      request.dataSet = o;
      std::string z;
      while (host::xybyget(&request) > 0) z += (z.empty() ? "" : "; ") + observation(o);
      aSeen.push_back(z);
    }
    EXPECT_EQ(aSeen, (std::vector<std::string>{"1 100; 1 101", "3 300; 3 301; 3 302"}));
  });
  rt::data::set_read_buffer_bytes(0);
}

TEST_F(DataLibraryTest, AFileChangedWhileOpenFailsTheRead) {
  // A buffer of 16 bytes, so that reading on reads the file again; the file is rewritten after
  // the first observation: once longer, once with the same size and a later modification time.
  // A budget of one byte streams the rows from the file (within it they would be read from the
  // memory the open filled).
  rt::data::set_read_buffer_bytes(16);
  host_.session().set_option("SORTSIZE", "1");
  const std::string zData = "a,b\n1,x\n2,y\n3,z\n4,w\n5,v\n";
  struct Case {
    const char* zName;
    std::string zNew;
    bool bLaterTime;
  };
  const Case kCases[] = {
      {"longer", zData + "6,u\n", false},
      {"sameSizeLaterTime", "a,b\n1,x\n2,y\n9,z\n4,w\n5,v\n", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    write("c.csv", zData);
    const size_t nLogBefore = host_.log().size();
    const rt::StepResult result = step([&] {
      const host::Handle h = open("c");
      host::DataRequest request{};
      request.dataSet = h;
      ASSERT_EQ(host::xbynext(h), 1);
      ASSERT_EQ(host::xybyget(&request), 1);
      EXPECT_EQ(observation(h), "1 [x]");
      const fs::path path = fs::path(folder_) / "c.csv";
      const auto time = fs::last_write_time(path);
      write("c.csv", c.zNew);
      if (c.bLaterTime) fs::last_write_time(path, time + std::chrono::seconds(2));
      int got = 1;
      for (int n = 0; n < 5 && got > 0; ++n) got = host::xybyget(&request);
      EXPECT_EQ(got, -1);
      // Every later read fails too, without a second message.
      EXPECT_EQ(host::xbyrwnd(h, 66), 0);
      EXPECT_EQ(host::xybyget(&request), -1);
    });
    EXPECT_TRUE(result.bHostFailure);
    const std::string zLog = host_.log().substr(nLogBefore);
    const std::string zWant =
        "ERROR: Data set USER.C cannot be read: the file c.csv changed after the step opened it.";
    ASSERT_NE(zLog.find(zWant), std::string::npos) << zLog;
    EXPECT_EQ(zLog.find(zWant, zLog.find(zWant) + 1), std::string::npos) << zLog;
  }
  rt::data::set_read_buffer_bytes(0);
}

// An output whose variables are bound the way the module binds OUT=: a number every row shares
// (`imp`), two numbers in a row array and a character value in a text array, which a block of
// row images (xyvputn) replaces.
struct BoundOutput {
  double imp = 2;
  double aRow[2] = {0, 0};
  char aText[4] = {' ', ' ', ' ', ' '};
  host::Handle put = 0;

  // flags: 0 for the output's put descriptor, host::kPutTwin for a twin of it.
  void define(host::Handle out, int flags = 0) {
    ASSERT_EQ(host::xvputi(out, 4, flags, &put), 0);
    struct Field {
      const char* zName;
      void* pValue;
      int nLength;
    };
    const Field aField[] = {
        {"imp", &imp, 8}, {"x", &aRow[0], 8}, {"lab", aText, 4}, {"y", &aRow[1], 8}};
    for (const Field& field : aField) {
      host::HostVariableRecord record;
      ASSERT_EQ(host::xvnamei(&record), 0);
      record.zName = field.zName;
      record.nameLength = static_cast<int16_t>(std::strlen(field.zName));
      if (field.nLength != 8) {
        record.type = host::kTypeCharacter;
        record.length = field.nLength;
        record.storageLength = field.nLength;
      }
      ASSERT_EQ(host::xvputd(put, &record, 0, field.pValue, field.nLength, 0, 0), 0);
    }
    ASSERT_EQ(host::xvpute(put), 0);
  }
  // Creates the output zMember, defines the variables on it and fills the images of nRows rows
  // (aImages, zImages).
  void create(const std::string& zMember, int64_t nRows) {
    const rt::data::OpenResult result = rt::data::create_output("", zMember);
    ASSERT_TRUE(result) << result.zError;
    hOut = result.handle;
    define(hOut);
    fill(nRows, aImages, zImages);
  }
  host::Handle hOut = 0;
  std::vector<double> aImages;
  std::string zImages;
  // Row r's images: x = r, y = r / 4 (missing every third row), lab = "r<r%10>".
  void fill(int64_t nRows, std::vector<double>& aImage, std::string& zImage) const {
    aImage.clear();
    zImage.clear();
    for (int64_t r = 0; r < nRows; ++r) {
      aImage.push_back(static_cast<double>(r));
      aImage.push_back(r % 3 == 2 ? rt::missing_value() : static_cast<double>(r) / 4);
      zImage += "r" + std::to_string(r % 10) + "  ";
    }
  }
};

// A block of rows through xyvputn is the file that as many xyvput calls and appends write; the
// value bound outside the blocks (imp) is every row's.
TEST_F(DataLibraryTest, ABlockOfRowsIsWrittenAsItsRowsOneByOne) {
  constexpr int64_t kRows = 9000;
  const auto write_out = [&](const std::string& zMember, bool bBlocks) {
    const rt::StepResult result = step([&] {
      BoundOutput bound;
      bound.create(zMember, kRows);
      std::vector<double>& aImage = bound.aImages;
      const std::string& zImage = bound.zImages;
      if (bBlocks) {
        const host::BoundBlock aBlock[] = {{bound.aRow, sizeof bound.aRow, aImage.data(), 16},
                                           {bound.aText, 4, zImage.data(), 4}};
        ASSERT_EQ(host::xyvputn(bound.put, 0, aBlock, 2), 0);
        constexpr int64_t kFirst = 5000;
        ASSERT_EQ(host::xyvputn(bound.put, kFirst, aBlock, 2), 0);
        const host::BoundBlock aRest[] = {{bound.aRow, 16, aImage.data() + 2 * kFirst, 16},
                                          {bound.aText, 4, zImage.data() + 4 * kFirst, 4}};
        ASSERT_EQ(host::xyvputn(bound.put, kRows - kFirst, aRest, 2), 0);
        return;
      }
      const auto* pOut = reinterpret_cast<const host::DataSetRecord*>(bound.hOut);
      for (int64_t r = 0; r < kRows; ++r) {
        std::memcpy(bound.aRow, &aImage[static_cast<size_t>(2 * r)], 16);
        std::memcpy(bound.aText, &zImage[static_cast<size_t>(4 * r)], 4);
        ASSERT_EQ(host::xyvput(bound.put, nullptr), 0);
        host::DataRequest append{};
        append.dataSet = bound.hOut;
        append.code = host::kRequestAppend;
        ASSERT_EQ(pOut->pWriter->routine(&append), 0);
      }
    });
    EXPECT_FALSE(result.bHostFailure);
  };
  write_out("rows", false);
  write_out("blocks", true);
  const std::string zRows = read("rows.csv");
  EXPECT_EQ(zRows.substr(0, 41), "imp,x,lab,y\n2,0,r0,0\n2,1,r1,0.25\n2,2,r2,\n");
  EXPECT_TRUE(read("blocks.csv") == zRows);
  EXPECT_EQ(read("blocks.meta.json"), read("rows.meta.json"));
}

// Two sequences of the same rows through xyvputn, the second reusing the first's number texts
// (xyvkeep), write the file that blocks without kept texts write; a handle that is no ended put
// descriptor and an unknown mode are refused.
TEST_F(DataLibraryTest, KeptTextsOfABlockSequenceWriteTheSameFile) {
  constexpr int64_t kRows = 3000;
  const auto write_out = [&](const std::string& zMember, bool bKeep) {
    const rt::StepResult result = step([&] {
      BoundOutput bound;
      bound.create(zMember, kRows);
      std::vector<double>& aImage = bound.aImages;
      const host::BoundBlock aBlock[] = {{bound.aRow, sizeof bound.aRow, aImage.data(), 16},
                                         {bound.aText, 4, bound.zImages.data(), 4}};
      for (int iSequence = 0; iSequence < 2; ++iSequence) {
        ASSERT_EQ(host::xyvputn(bound.put, 0, aBlock, 2), 0);
        if (bKeep) {
          const int mode = iSequence == 0 ? host::kTextsKeep : host::kTextsReuse;
          ASSERT_EQ(host::xyvkeep(bound.put, mode), 0);
        }
        aImage[10] = iSequence + 0.5;  // one number that differs
        ASSERT_EQ(host::xyvputn(bound.put, kRows, aBlock, 2), 0);
      }
      EXPECT_EQ(host::xyvkeep(bound.put, 3), host::kBlockUndefined);
      EXPECT_EQ(host::xyvkeep(bound.hOut, host::kTextsOff), host::kBlockUndefined);
    });
    EXPECT_FALSE(result.bHostFailure);
  };
  write_out("plain", false);
  write_out("kept", true);
  const std::string zPlain = read("plain.csv");
  EXPECT_NE(zPlain.find("\n2,0.5,r5,\n"), std::string::npos);
  EXPECT_NE(zPlain.find("\n2,1.5,r5,\n"), std::string::npos);
  EXPECT_TRUE(read("kept.csv") == zPlain);
}

// Rows an output holds back (xyvhold 1) reach its file where they were given once released (0),
// pass by pass up to each mark (2, released by 3), and not at all when forgotten (-1) or still
// held as the step ends, as though never made; the rows given after a hold ends follow those
// before. 3,000 rows: 1,000 in blocks before the hold, 1,000 held (500 row by row, then a mark,
// 500 in a block, a mark), 1,000 after the hold ends. A handle that is no output and an unknown
// mode are refused.
TEST_F(DataLibraryTest, RowsHeldBackReachTheOutputOnlyWhenReleased) {
  constexpr int64_t kRows = 3000, kHoldFrom = 1000, kMark = 1500, kHoldTo = 2000;
  // Rows [iFrom, iTo) in a block, or row by row.
  const auto put = [](BoundOutput& bound, int64_t iFrom, int64_t iTo, bool bRowByRow) {
    if (!bRowByRow) {
      const host::BoundBlock aBlock[] = {{bound.aRow, 16, bound.aImages.data() + 2 * iFrom, 16},
                                         {bound.aText, 4, bound.zImages.data() + 4 * iFrom, 4}};
      ASSERT_EQ(host::xyvputn(bound.put, iTo - iFrom, aBlock, 2), 0);
      return;
    }
    const auto* pOut = reinterpret_cast<const host::DataSetRecord*>(bound.hOut);
    for (int64_t r = iFrom; r < iTo; ++r) {
      std::memcpy(bound.aRow, &bound.aImages[static_cast<size_t>(2 * r)], 16);
      std::memcpy(bound.aText, &bound.zImages[static_cast<size_t>(4 * r)], 4);
      ASSERT_EQ(host::xyvput(bound.put, nullptr), 0);
      host::DataRequest append{};
      append.dataSet = bound.hOut;
      append.code = host::kRequestAppend;
      ASSERT_EQ(pOut->pWriter->routine(&append), 0);
    }
  };
  // The output of rows [0, iTo) and [iFrom, kRows) given without a hold.
  const auto unheld = [&](const std::string& zMember, int64_t iTo, int64_t iFrom) {
    step([&] {
      BoundOutput bound;
      bound.create(zMember, kRows);
      put(bound, 0, iTo, false);
      if (iFrom < kRows) put(bound, iFrom, kRows, false);
    });
    return read(zMember + ".csv");
  };
  struct Case {
    const char* zName;
    std::vector<int> aMode;  // after the held rows; the rows after are given once one ends the hold
    std::string zWant;
  };
  const Case kCases[] = {{"released", {0}, unheld("all", kRows, kRows)},
                         {"releasedByMarks", {3, 3, 3, 0}, read("all.csv")},
                         {"forgotten", {-1}, unheld("outside", kHoldFrom, kHoldTo)},
                         {"firstPassThenForgotten", {3, -1}, unheld("pass", kMark, kHoldTo)},
                         {"heldAtTheEnd", {}, unheld("before", kHoldFrom, kRows)},
                         {"firstPassAtTheEnd", {3}, unheld("passonly", kMark, kRows)}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const rt::StepResult result = step([&] {
      BoundOutput bound;
      bound.create("held", kRows);
      put(bound, 0, kHoldFrom, false);
      ASSERT_EQ(host::xyvhold(bound.hOut, 1), 0);
      put(bound, kHoldFrom, kMark, true);
      ASSERT_EQ(host::xyvhold(bound.hOut, 2), 0);
      put(bound, kMark, kHoldTo, false);
      ASSERT_EQ(host::xyvhold(bound.hOut, 2), 0);
      EXPECT_EQ(host::xyvhold(bound.hOut, 4), 0) << "not refused";
      for (const int mode : c.aMode) {
        ASSERT_EQ(host::xyvhold(bound.hOut, mode), 0);
        if (mode == 0 || mode == -1) put(bound, kHoldTo, kRows, false);
      }
      EXPECT_EQ(host::xyvhold(bound.put, 1), host::kBlockUndefined);
      EXPECT_EQ(host::xyvhold(bound.hOut, 7), host::kBlockUndefined);
    });
    EXPECT_FALSE(result.bHostFailure);
    EXPECT_TRUE(read("held.csv") == c.zWant);
  }
}

// One BY group's output rows, as a group run on a thread of its own makes them: OUT= copies the
// BY variable g and the character variable name from the group's input (DATA=, or a view of its
// group) and takes y and lab row by row, one row per observation; EST= copies g and takes it, v
// and c in blocks of kEstRows, its second pass reusing the first's number texts (xyvkeep). Two
// passes of each, every pass marked (xyvphld 2) when the descriptors hold their rows apart.
struct GroupRows {
  static constexpr int64_t kEstRows = 2500;
  double y = 0;
  char aLab[4] = {' ', ' ', ' ', ' '};
  double aEst[2] = {0, 0};  // it, v
  char aC[3] = {' ', ' ', ' '};
  host::Handle out = 0, est = 0;  // the outputs' put descriptors this group appends through
  std::vector<double> aEstImages;
  std::string zCImages;

  // Binds the two outputs' variables to this group's storage, copying from `from`: through the
  // outputs' first descriptors (flags 0), or twins (kPutTwin).
  void define(host::Handle hOut, host::Handle hEst, host::Handle from, int flags) {
    const int aOutCopied[] = {1, 2};
    ASSERT_EQ(host::xvputi(hOut, 4, flags, &out), 0);
    ASSERT_EQ(host::xvputcv(out, from, aOutCopied, 2, 0), 0);
    ASSERT_NO_FATAL_FAILURE(bind(out, "y", &y, 8));
    ASSERT_NO_FATAL_FAILURE(bind(out, "lab", aLab, 4));
    ASSERT_EQ(host::xvpute(out), 0);
    const int aEstCopied[] = {1};
    ASSERT_EQ(host::xvputi(hEst, 4, flags, &est), 0);
    ASSERT_EQ(host::xvputcv(est, from, aEstCopied, 1, 0), 0);
    ASSERT_NO_FATAL_FAILURE(bind(est, "it", &aEst[0], 8));
    ASSERT_NO_FATAL_FAILURE(bind(est, "v", &aEst[1], 8));
    ASSERT_NO_FATAL_FAILURE(bind(est, "c", aC, 3));
    ASSERT_EQ(host::xvpute(est), 0);
  }
  static void bind(host::Handle put, const char* zName, void* pValue, int nLength) {
    host::HostVariableRecord record;
    ASSERT_EQ(host::xvnamei(&record), 0);
    record.zName = zName;
    record.nameLength = static_cast<int16_t>(std::strlen(zName));
    if (nLength != 8) {
      record.type = host::kTypeCharacter;
      record.length = nLength;
      record.storageLength = nLength;
    }
    ASSERT_EQ(host::xvputd(put, &record, 0, pValue, nLength, 0, 0), 0);
  }
  // Both passes of the group read from `from` (its current group), appended to OUT= (hOut) and
  // EST=; bMark marks each pass. Returns false at the first call that fails.
  bool run(host::Handle from, host::Handle hOut, bool bMark) {
    for (int iPass = 1; iPass <= 2; ++iPass) {
      if (host::xbyrwnd(from, 66) != 0) return false;
      host::DataRequest request{};
      request.dataSet = from;
      request.code = host::kRequestNext;
      int k = 0;
      while (host::xybyget(&request) > 0) {
        double x = 0;
        if (host::xvget1f(from, 3, &x) != 0) return false;
        y = x * iPass / 3;
        const std::string zLab = "p" + std::to_string(iPass) + std::to_string(k++ % 10);
        std::memcpy(aLab, zLab.data(), 3);
        if (host::xyvput(out, nullptr) != 0) return false;
        host::DataRequest row{};
        row.dataSet = hOut;
        row.code = host::kRequestAppend;
        if (reinterpret_cast<const host::DataSetRecord*>(hOut)->pWriter->routine(&row) != 0) {
          return false;
        }
      }
      if (bMark && host::xyvphld(out, 2) != 0) return false;
      // The block's rows: it the pass, v = r / 7 (the same in both passes), c = "c<r%10>".
      aEstImages.clear();
      zCImages.clear();
      for (int64_t r = 0; r < kEstRows; ++r) {
        aEstImages.push_back(iPass);
        aEstImages.push_back(static_cast<double>(r) / 7);
        zCImages += "c" + std::to_string(r % 10) + " ";
      }
      const host::BoundBlock aBlock[] = {{aEst, 16, aEstImages.data(), 16},
                                         {aC, 3, zCImages.data(), 3}};
      const int mode = iPass == 1 ? host::kTextsKeep : host::kTextsReuse;
      if (host::xyvputn(est, 0, aBlock, 2) != 0 || host::xyvkeep(est, mode) != 0 ||
          host::xyvputn(est, kEstRows, aBlock, 2) != 0 || host::xyvputn(est, 0, aBlock, 2) != 0) {
        return false;
      }
      if (bMark && host::xyvphld(est, 2) != 0) return false;
    }
    return true;
  }
};

// Four BY groups of different sizes (one of a single observation), their names ending in blanks
// every third observation.
std::string four_groups() {
  std::string zText = "g,name,x\n";
  const int aSize[] = {300, 1, 170, 45};
  int i = 0;
  for (int g = 0; g < 4; ++g) {
    for (int k = 0; k < aSize[g]; ++k, ++i) {
      zText +=
          std::to_string(g + 1) + (i % 3 == 0 ? ",\"n  \"," : ",m,") + std::to_string(i) + ".25\n";
    }
  }
  return zText;
}

// BY groups run at once, each on a thread of its own, append to two outputs through put
// descriptors of their own (twins: xvputi with kPutTwin), row by row and in blocks,
// copying DATA='s variables from a view of their group (xvputcs on their own descriptor), each
// group's rows held apart (xyvphld 1). Handed to the writers group after group, pass by pass up to
// each mark (3) or whole (0), the outputs are byte for byte those of the same groups run one after
// another on the step's thread without holds. Rows held count only once handed over.
TEST_F(DataLibraryTest, GroupsRunAtOnceWriteTheRowsOfGroupsRunInTurn) {
  write("grp.csv", four_groups());
  constexpr int64_t aSize[] = {300, 1, 170, 45};
  const std::vector<rt::data::ByVariable> aBy = {{"g", false}};
  // One after another on the step's thread, through the outputs' first descriptors.
  const rt::StepResult reference = step([&] {
    const host::Handle in = open("grp");
    ASSERT_EQ(rt::data::set_by(in, aBy, false), "");
    const rt::data::OpenResult out = rt::data::create_output("", "out1");
    const rt::data::OpenResult est = rt::data::create_output("", "est1");
    GroupRows rows;
    ASSERT_NO_FATAL_FAILURE(rows.define(out.handle, est.handle, in, 0));
    while (host::xbynext(in) > 0) ASSERT_TRUE(rows.run(in, out.handle, false));
  });
  ASSERT_FALSE(reference.bHostFailure);
  const std::string zOut = read("out1.csv");
  const std::string zEst = read("est1.csv");
  ASSERT_NE(zOut.find("\n1,\"n  \",0.0833333333333333"), std::string::npos) << zOut.substr(0, 200);
  for (const bool bByMarks : {true, false}) {
    SCOPED_TRACE(bByMarks ? "handed over by marks" : "handed over whole");
    const rt::StepResult result = step([&] {
      const host::Handle in = open("grp");
      ASSERT_EQ(rt::data::set_by(in, aBy, false), "");
      const rt::data::OpenResult out = rt::data::create_output("", "out2");
      const rt::data::OpenResult est = rt::data::create_output("", "est2");
      GroupRows first;  // the outputs' first descriptors, which no row goes through
      ASSERT_NO_FATAL_FAILURE(first.define(out.handle, est.handle, in, 0));
      std::vector<std::unique_ptr<GroupRows>> aGroup;
      std::vector<host::Handle> aView;
      while (host::xbynext(in) > 0) {
        host::Handle view = 0;
        ASSERT_EQ(host::xbyview(in, &view), 0);
        ASSERT_EQ(host::xbynext(view), 1);
        aView.push_back(view);
        aGroup.push_back(std::make_unique<GroupRows>());
        GroupRows& group = *aGroup.back();
        ASSERT_NO_FATAL_FAILURE(group.define(out.handle, est.handle, in, host::kPutTwin));
        for (const host::Handle put : {group.out, group.est}) {
          ASSERT_EQ(host::xvputcs(put, in, view), 0);
          ASSERT_EQ(host::xyvphld(put, 1), 0);
        }
      }
      ASSERT_EQ(aGroup.size(), 4u);
      // Every group's thread starts once all are made, so that they append at once.
      std::atomic<int> nReady{0};
      std::vector<char> aRan(aGroup.size(), 0);
      std::vector<std::thread> aThread;
      for (size_t g = 0; g < aGroup.size(); ++g) {
        aThread.emplace_back([&, g] {
          ++nReady;
          while (nReady.load() < static_cast<int>(aGroup.size())) std::this_thread::yield();
          aRan[g] = aGroup[g]->run(aView[g], out.handle, true) ? 1 : 0;
        });
      }
      for (std::thread& thread : aThread) thread.join();
      EXPECT_EQ(std::count(aRan.begin(), aRan.end(), 1), 4);
      const auto count = [](host::Handle h) {
        int64_t n = -1;
        EXPECT_EQ(host::xoinfo(h, host::kInfoObservations, &n), 0);
        return n;
      };
      EXPECT_EQ(count(out.handle), 0) << "held rows count once handed over";
      EXPECT_EQ(count(est.handle), 0);
      int64_t nOut = 0, nEst = 0;
      for (size_t g = 0; g < aGroup.size(); ++g) {
        SCOPED_TRACE("group " + std::to_string(g + 1));
        GroupRows& group = *aGroup[g];
        EXPECT_EQ(host::xyvphld(group.out, 4), 0) << "not refused";
        if (bByMarks) {
          // Each pass as its mark ends it: one row an observation, a block of EST= rows.
          for (int iPass = 0; iPass < 2; ++iPass) {
            ASSERT_EQ(host::xyvphld(group.out, 3), 0);
            nOut += aSize[g];
            EXPECT_EQ(count(out.handle), nOut);
            ASSERT_EQ(host::xyvphld(group.est, 3), 0);
            nEst += GroupRows::kEstRows;
            EXPECT_EQ(count(est.handle), nEst);
          }
        } else {
          nOut += 2 * aSize[g];
          nEst += 2 * GroupRows::kEstRows;
        }
        ASSERT_EQ(host::xyvphld(group.out, 0), 0);
        ASSERT_EQ(host::xyvphld(group.est, 0), 0);
        EXPECT_EQ(count(out.handle), nOut);
        EXPECT_EQ(count(est.handle), nEst);
        EXPECT_EQ(host::xvgett(group.out), 0);
        EXPECT_EQ(host::xvgett(group.est), 0);
        EXPECT_EQ(host::xbyvend(aView[g]), 0);
      }
      // A data set is no put descriptor.
      EXPECT_EQ(host::xyvphld(out.handle, 1), host::kBlockUndefined);
      EXPECT_EQ(host::xyvphld(first.out, 7), host::kBlockUndefined);
    });
    EXPECT_FALSE(result.bHostFailure);
    EXPECT_TRUE(read("out2.csv") == zOut);
    EXPECT_TRUE(read("est2.csv") == zEst);
  }
}

// Of three BY groups run at once, each holding its rows apart, the middle one meets trouble of its
// own: the step's memory account refuses its hold (a budget of 1 MB, the middle group's rows about
// 1.5 MB, the others' within their first 64 KB), or its thread forgets its rows (-1). That group's
// hold reports the refusal to its owner (4, 3 and 0 answer kBlockRefused) and hands nothing over;
// the other groups' rows reach the output and the step ends well, the output that of the first
// and last groups alone, and the account gets back every byte the holds took. A write that fails
// as the middle group's rows are handed over (a full disk) fails the output as a failed append
// does: it and every later hand-over answer kBlockFailed, and the old data set stays. Rows still
// held apart when the step ends are forgotten, as though never made.
TEST_F(DataLibraryTest, TroubleOfOneGroupHeldApartLeavesTheOthersWhole) {
  constexpr int64_t kSmall = 500, kLarge = 60000, kRows = 2 * kSmall + kLarge;
  // Group g's rows of the images: the first, the middle (large) and the last group.
  const int64_t aFrom[] = {0, kSmall, kSmall + kLarge, kRows};
  // Rows [iFrom, iTo) of the images: the first half row by row, the rest in a block; each part
  // marked when bMark. false at the first call that fails.
  const auto put = [](BoundOutput& bound, int64_t iFrom, int64_t iTo, bool bMark) {
    const int64_t iHalf = (iFrom + iTo) / 2;
    const auto* pOut = reinterpret_cast<const host::DataSetRecord*>(bound.hOut);
    for (int64_t r = iFrom; r < iHalf; ++r) {
      std::memcpy(bound.aRow, &bound.aImages[static_cast<size_t>(2 * r)], 16);
      std::memcpy(bound.aText, &bound.zImages[static_cast<size_t>(4 * r)], 4);
      host::DataRequest append{};
      append.dataSet = bound.hOut;
      append.code = host::kRequestAppend;
      if (host::xyvput(bound.put, nullptr) != 0 || pOut->pWriter->routine(&append) != 0) {
        return false;
      }
    }
    if (bMark && host::xyvphld(bound.put, 2) != 0) return false;
    const host::BoundBlock aBlock[] = {{bound.aRow, 16, bound.aImages.data() + 2 * iHalf, 16},
                                       {bound.aText, 4, bound.zImages.data() + 4 * iHalf, 4}};
    if (host::xyvputn(bound.put, iTo - iHalf, aBlock, 2) != 0) return false;
    return !bMark || host::xyvphld(bound.put, 2) == 0;
  };
  // The first and last groups' rows, on the step's thread without holds.
  step([&] {
    BoundOutput bound;
    bound.create("ref", kRows);
    ASSERT_TRUE(put(bound, aFrom[0], aFrom[1], false));
    ASSERT_TRUE(put(bound, aFrom[2], aFrom[3], false));
  });
  const std::string zWant = read("ref.csv");
  enum class Trouble { kRefused, kForgotten, kFailedWrite, kHeldAtTheEnd };
  struct Case {
    const char* zName;
    Trouble trouble;
    const char* zBudget;  // SORTSIZE
  };
  const Case kCases[] = {{"refused", Trouble::kRefused, "1M"},
                         {"forgotten", Trouble::kForgotten, ""},
                         {"failedWrite", Trouble::kFailedWrite, ""},
                         {"heldAtTheEnd", Trouble::kHeldAtTheEnd, ""}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    write("held.csv", "old\n1\n");
    host_.session().set_option("SORTSIZE", c.zBudget);
    const rt::StepResult result = step([&] {
      BoundOutput first;
      first.create("held", kRows);
      rt::MemoryAccount* const pAccount = rt::step_memory();
      ASSERT_NE(pAccount, nullptr);
      const int64_t nLeft = pAccount->left();
      std::vector<std::unique_ptr<BoundOutput>> aGroup;
      for (int g = 0; g < 3; ++g) {
        aGroup.push_back(std::make_unique<BoundOutput>());
        BoundOutput& group = *aGroup.back();
        group.hOut = first.hOut;
        ASSERT_NO_FATAL_FAILURE(group.define(first.hOut, host::kPutTwin));
        group.fill(kRows, group.aImages, group.zImages);
        ASSERT_EQ(host::xyvphld(group.put, 1), 0);
      }
      std::vector<char> aRan(3, 0);
      std::vector<std::thread> aThread;
      for (size_t g = 0; g < 3; ++g) {
        aThread.emplace_back([&, g] {
          aRan[g] = put(*aGroup[g], aFrom[g], aFrom[g + 1], true) ? 1 : 0;
          if (g == 1 && c.trouble == Trouble::kForgotten) {
            aRan[g] = aRan[g] != 0 && host::xyvphld(aGroup[g]->put, -1) == 0 ? 1 : 0;
          }
        });
      }
      for (std::thread& thread : aThread) thread.join();
      EXPECT_EQ(std::count(aRan.begin(), aRan.end(), 1), 3);
      const int refused = c.trouble == Trouble::kRefused ? host::kBlockRefused : 0;
      for (size_t g = 0; g < 3; ++g) {
        SCOPED_TRACE("group " + std::to_string(g + 1));
        const host::Handle hPut = aGroup[g]->put;
        const bool bMiddle = g == 1;
        EXPECT_EQ(host::xyvphld(hPut, 4), bMiddle ? refused : 0);
        // Still held as the step ends (an exit within the group): forgotten then.
        if (bMiddle && c.trouble == Trouble::kHeldAtTheEnd) continue;
        if (bMiddle && c.trouble == Trouble::kFailedWrite) rt::data::fail_write_after(1);
        const bool bFailed = c.trouble == Trouble::kFailedWrite && g >= 1;
        const int want = bFailed ? host::kBlockFailed : bMiddle ? refused : 0;
        EXPECT_EQ(host::xyvphld(hPut, 3), want);
        EXPECT_EQ(host::xyvphld(hPut, 0), want);
        rt::data::fail_write_after(0);
        EXPECT_EQ(host::xvgett(hPut), 0);
      }
      if (c.trouble != Trouble::kHeldAtTheEnd) {
        EXPECT_EQ(pAccount->left(), nLeft) << "every byte the holds took given back";
      }
      int64_t nObs = -1;
      ASSERT_EQ(host::xoinfo(first.hOut, host::kInfoObservations, &nObs), 0);
      if (c.trouble != Trouble::kFailedWrite) {
        EXPECT_EQ(nObs, 2 * kSmall);
      }
    });
    host_.session().set_option("SORTSIZE", "");
    if (c.trouble == Trouble::kFailedWrite) {
      EXPECT_TRUE(result.bHostFailure);
      EXPECT_EQ(read("held.csv"), "old\n1\n");
      EXPECT_NE(host_.log().find("no space left on the device (simulated)"), std::string::npos);
      continue;
    }
    EXPECT_FALSE(result.bHostFailure);
    EXPECT_TRUE(read("held.csv") == zWant);
  }
}

// Block reads (xyvgetn) give the rows of the current BY group that xybyget and xyvget give one by
// one, a block at a time: a short last block at the group's end, nothing past it (the next
// group's rows wait for xbynext), the last row read current inside the group. A field bound
// outside the blocks is not read. The rows come from memory while the input holds them, and
// from the file when it does not.
TEST_F(DataLibraryTest, BlockReadsGiveTheRowsOfTheGroup) {
  write("g.csv",
        "g,x,lab\n1,10,aa\n1,11,bb\n1,12,cc\n1,13,dd\n1,14,ee\n2,20,ff\n3,30,gg\n3,31,hh\n");
  // Held in memory (the default budget), and streamed from the file (a budget of one byte).
  for (const char* zBudget : {"", "1"}) {
    SCOPED_TRACE(zBudget);
    host_.session().set_option("SORTSIZE", zBudget);
    step([&] {
      const host::Handle h = open("g");
      const std::vector<rt::data::ByVariable> aBy = {{"g", false}};
      ASSERT_EQ(rt::data::set_by(h, aBy, false), "");
      host::Handle d = 0;
      ASSERT_EQ(host::xvgeti(h, 3, &d), 0);
      double x = 0;
      char aLab[2] = {};
      double g = 0;
      ASSERT_EQ(host::xvgetd(d, 2, 0, &x, 8, host::kValueStored, 0, 0), 0);
      ASSERT_EQ(host::xvgetd(d, 3, 0, aLab, 2, host::kValueRaw, 0, 0), 0);
      ASSERT_EQ(host::xvgetd(d, 1, 0, &g, 8, host::kValueStored, 0, 0), 0);
      ASSERT_EQ(host::xvgete(d), 0);
      std::vector<double> aX(5, -1);
      std::string zLab(10, '?');
      const host::BoundBlock aBlock[] = {{&x, 8, aX.data(), 8}, {aLab, 2, zLab.data(), 2}};
      ASSERT_EQ(host::xbynext(h), 1);
      int64_t nRead = -1;
      ASSERT_EQ(host::xyvgetn(d, 0, aBlock, 2, &nRead), 0);
      EXPECT_EQ(nRead, 0);
      // Blocks of two rows: 2, 2, 1, then none.
      std::vector<double> aSeen;
      std::string zSeen;
      for (const int64_t nWant : {2, 2, 1, 0}) {
        ASSERT_EQ(host::xyvgetn(d, 2, aBlock, 2, &nRead), 0);
        ASSERT_EQ(nRead, nWant);
        aSeen.insert(aSeen.end(), aX.begin(), aX.begin() + nRead);
        zSeen += zLab.substr(0, static_cast<size_t>(nRead) * 2);
        double current = 0;
        EXPECT_EQ(host::xvget1f(h, 2, &current), nWant == 2 ? 0 : 1);
        if (nWant == 2) {
          EXPECT_EQ(current, aSeen.back());
        }
      }
      EXPECT_EQ(aSeen, (std::vector<double>{10, 11, 12, 13, 14}));
      EXPECT_EQ(zSeen, "aabbccddee");
      EXPECT_EQ(g, 0);  // bound outside the blocks: not read
      // The group again after a rewind, then the next groups.
      ASSERT_EQ(host::xbyrwnd(h, 66), 0);
      ASSERT_EQ(host::xyvgetn(d, 10, aBlock, 2, &nRead), 0);
      EXPECT_EQ(nRead, 5);
      ASSERT_EQ(host::xbynext(h), 1);
      ASSERT_EQ(host::xyvgetn(d, 2, aBlock, 2, &nRead), 0);
      EXPECT_EQ(nRead, 1);
      EXPECT_EQ(aX[0], 20);
      ASSERT_EQ(host::xbynext(h), 1);
      ASSERT_EQ(host::xyvgetn(d, 2, aBlock, 2, &nRead), 0);
      EXPECT_EQ(nRead, 2);
      EXPECT_EQ(zLab.substr(0, 4), "gghh");
    });
  }
  host_.session().set_option("SORTSIZE", "");
}

// A block read is refused before any row is read where a field is relative to xyvget's record
// (row by row), and for what is no ended get descriptor or has nowhere to put the count.
TEST_F(DataLibraryTest, BlockReadsAreRefusedWhereTheRowPathIsNeeded) {
  write("in.csv", "x,y\n1,2\n3,4\n");
  step([&] {
    const host::Handle h = open("in");
    double x = 0;
    double aImage[4] = {};
    const host::BoundBlock aBlock[] = {{&x, 8, aImage, 8}};
    host::Handle relative = 0;
    ASSERT_EQ(host::xvgeti(h, 2, &relative), 0);
    ASSERT_EQ(host::xvgetd(relative, 1, 0, &x, 8, host::kValueStored, 0, 0), 0);
    ASSERT_EQ(host::xvgetd(relative, 2, 0, nullptr, 8, host::kValueStored, 0, 0), 0);
    ASSERT_EQ(host::xvgete(relative), 0);
    host::Handle open_only = 0;
    ASSERT_EQ(host::xvgeti(h, 1, &open_only), 0);
    ASSERT_EQ(host::xvgetd(open_only, 1, 0, &x, 8, host::kValueStored, 0, 0), 0);
    host::Handle put = 0;
    const rt::data::OpenResult out = rt::data::create_output("", "o");
    ASSERT_TRUE(out);
    ASSERT_EQ(host::xvputi(out.handle, 1, 0, &put), 0);
    ASSERT_EQ(host::xbynext(h), 1);
    int64_t nRead = 0;
    int64_t* const pnRead = &nRead;
    struct Case {
      const char* zName;
      host::Handle descriptor;
      int64_t* pnRead;
      int want;
    };
    const Case kCases[] = {{"fieldOfTheRecord", relative, pnRead, host::kBlockRowByRow},
                           {"notEnded", open_only, pnRead, host::kBlockUndefined},
                           {"putDescriptor", put, pnRead, host::kBlockUndefined},
                           {"dataSet", h, pnRead, host::kBlockUndefined},
                           {"noCount", relative, nullptr, host::kBlockUndefined}};
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.zName);
      EXPECT_EQ(host::xyvgetn(c.descriptor, 4, aBlock, 1, c.pnRead), c.want);
      EXPECT_EQ(nRead, 0);
    }
    // Nothing was read: the group's first observation comes next.
    host::DataRequest request{};
    request.dataSet = h;
    ASSERT_EQ(host::xybyget(&request), 1);
    EXPECT_EQ(host::xvget1f(h, 1, &x), 0);
    EXPECT_EQ(x, 1);
  });
}

// What a block cannot carry is refused before any row moves: a copied variable takes the current
// observation of its input and a character value that may be an input's text ending in blanks
// takes them (both row by row), and a descriptor not ended has no variables yet. The texts of an
// input held whole without such blanks (h) give the block nothing of a row's own.
TEST_F(DataLibraryTest, ABlockIsRefusedWhereAFieldNeedsTheRowByRowPath) {
  write("in.csv", "g,h,k,x\n1,b,c,10\n2,d,e  ,11\n");
  step([&] {
    const host::Handle in = open("in");
    struct Case {
      const char* zName;
      bool bCopy;
      const char* zText;  // the name of a character variable bound to a text field
      bool bEnd;
      int want;
    };
    const Case kCases[] = {{"copied", true, nullptr, true, host::kBlockRowByRow},
                           {"inputText", false, "h", true, 0},
                           {"inputTextEndingInBlanks", false, "k", true, host::kBlockRowByRow},
                           {"ownText", false, "lab", true, 0},
                           {"notEnded", false, nullptr, false, host::kBlockUndefined}};
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.zName);
      const rt::data::OpenResult out = rt::data::create_output("", std::string("o") + c.zName);
      ASSERT_TRUE(out);
      host::Handle put = 0;
      ASSERT_EQ(host::xvputi(out.handle, 2, 0, &put), 0);
      static double value = 1;
      static char aText[4];
      host::HostVariableRecord record;
      ASSERT_EQ(host::xvnamei(&record), 0);
      record.zName = "v";
      record.nameLength = 1;
      ASSERT_EQ(host::xvputd(put, &record, 0, &value, 0, 0, 0), 0);
      if (c.bCopy) {
        const int aCopy[] = {1};
        ASSERT_EQ(host::xvputcv(put, in, aCopy, 1, 0), 0);
      }
      if (c.zText != nullptr) {
        ASSERT_EQ(host::xvnamei(&record), 0);
        record.zName = c.zText;
        record.nameLength = static_cast<int16_t>(std::strlen(c.zText));
        record.type = host::kTypeCharacter;
        record.length = 4;
        record.storageLength = 4;
        ASSERT_EQ(host::xvputd(put, &record, 0, aText, 4, 0, 0), 0);
      }
      if (c.bEnd) {
        ASSERT_EQ(host::xvpute(put), 0);
      }
      EXPECT_EQ(host::xyvputn(put, 0, nullptr, 0), c.want);
      EXPECT_EQ(host::xyvputn(put, 1, nullptr, 0), c.want == 0 ? 0 : c.want);
    }
  });
}

// A copied variable that is a BY variable of its input goes in blocks: every row of a block of a
// BY group takes the group's value, so the file is the bytes of the same rows written row by row.
// A copied variable that is not a BY variable, or a BY text that ended in blanks of its own, still
// takes the row-by-row path.
TEST_F(DataLibraryTest, CopiedByVariablesGoInBlocksWithTheirGroupsValue) {
  write("in.csv", "g,c,k,x\n1,a,e,10\n1,a,e,11\n2,bb,f  ,20\n3,c,f  ,30\n3,c,f  ,31\n");
  struct Case {
    const char* zName;
    std::vector<int> aCopy;  // variable numbers of the input, copied
    int want;
  };
  const Case kCases[] = {{"numeric", {1}, 0},
                         {"character", {2, 1}, 0},
                         {"textEndingInBlanks", {1, 3}, host::kBlockRowByRow},
                         {"notBy", {1, 4}, host::kBlockRowByRow}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const std::string zBlocks = std::string("b") + c.zName;
    const std::string zRows = std::string("r") + c.zName;
    step([&] {
      const host::Handle in = open("in");
      const std::vector<rt::data::ByVariable> aBy = {{"g", false}, {"c", false}, {"k", false}};
      ASSERT_EQ(rt::data::set_by(in, aBy, false), "");
      static double value = 0;
      // Output zMember: v from `value`, then the copies; its handle and put descriptor.
      const auto define = [&](const std::string& zMember, host::Handle* pOut, host::Handle* pPut) {
        const rt::data::OpenResult out = rt::data::create_output("", zMember);
        ASSERT_TRUE(out) << out.zError;
        *pOut = out.handle;
        ASSERT_EQ(host::xvputi(out.handle, 3, 0, pPut), 0);
        host::HostVariableRecord record;
        ASSERT_EQ(host::xvnamei(&record), 0);
        record.zName = "v";
        record.nameLength = 1;
        ASSERT_EQ(host::xvputd(*pPut, &record, 0, &value, 0, 0, 0), 0);
        ASSERT_EQ(host::xvputcv(*pPut, in, c.aCopy.data(), static_cast<int>(c.aCopy.size()), 0), 0);
        ASSERT_EQ(host::xvpute(*pPut), 0);
      };
      host::Handle outBlocks = 0;
      host::Handle putBlocks = 0;
      host::Handle outRows = 0;
      host::Handle putRows = 0;
      define(zBlocks, &outBlocks, &putBlocks);
      define(zRows, &outRows, &putRows);
      std::vector<double> aImage;
      const host::BoundBlock aBlock[] = {{&value, 8, aImage.data(), 8}};
      ASSERT_EQ(host::xbynext(in), 1);
      ASSERT_EQ(host::xyvputn(putBlocks, 0, aBlock, 1), c.want);
      if (c.want != 0) return;
      int64_t nRow = 0;
      do {
        aImage.clear();
        host::DataRequest request{};
        request.dataSet = in;
        while (host::xybyget(&request) > 0) {
          value = static_cast<double>(++nRow) / 4;
          aImage.push_back(value);
          ASSERT_EQ(host::xyvput(putRows, nullptr), 0);
          host::DataRequest append{};
          append.dataSet = outRows;
          append.code = host::kRequestAppend;
          ASSERT_EQ(
              reinterpret_cast<const host::DataSetRecord*>(outRows)->pWriter->routine(&append), 0);
        }
        const host::BoundBlock aRows[] = {{&value, 8, aImage.data(), 8}};
        ASSERT_EQ(host::xyvputn(putBlocks, static_cast<int64_t>(aImage.size()), aRows, 1), 0);
      } while (host::xbynext(in) > 0);
      ASSERT_EQ(host::xyvputn(putBlocks, 0, aBlock, 1), 0);
    });
    if (c.want != 0) continue;
    EXPECT_EQ(read(zBlocks + ".csv"), read(zRows + ".csv"));
    if (std::string(c.zName) == "character") {
      EXPECT_EQ(read(zBlocks + ".csv"), "v,c,g\n0.25,a,1\n0.5,a,1\n0.75,bb,2\n1,c,3\n1.25,c,3\n");
    }
  }
}

// A block whose rows cannot all be written fails the data set as a failed append does: one ERROR,
// the step fails, nothing replaces the old data set, and later blocks fail too.
TEST_F(DataLibraryTest, ABlockThatCannotBeWrittenFailsTheDataSet) {
  write("out.csv", "old\n1\n");
  const rt::StepResult result = step([&] {
    const rt::data::OpenResult out = rt::data::create_output("", "out");
    ASSERT_TRUE(out);
    BoundOutput bound;
    bound.define(out.handle);
    std::vector<double> aImage;
    std::string zImage;
    bound.fill(6000, aImage, zImage);
    const host::BoundBlock aBlock[] = {{bound.aRow, 16, aImage.data(), 16},
                                       {bound.aText, 4, zImage.data(), 4}};
    rt::data::fail_write_after(4000);
    const int status = host::xyvputn(bound.put, 6000, aBlock, 2);
    rt::data::fail_write_after(0);
    ASSERT_EQ(status, host::kBlockFailed);
    host::DataRequest append{};
    append.dataSet = out.handle;
    append.code = host::kRequestAppend;
    EXPECT_NE(host::xofprc(&append, status, 4), 0);
    EXPECT_EQ(host::xyvputn(bound.put, 10, aBlock, 2), host::kBlockFailed);
    EXPECT_NE(host::xofprc(&append, host::kBlockFailed, 4), 0);
  });
  EXPECT_TRUE(result.bHostFailure);
  EXPECT_EQ(read("out.csv"), "old\n1\n");
  const std::string& zLog = host_.log();
  const std::string zError = "ERROR: Writing data set USER.OUT failed: no space left";
  const size_t iFirst = zLog.find(zError);
  ASSERT_NE(iFirst, std::string::npos) << zLog;
  EXPECT_EQ(zLog.find(zError, iFirst + 1), std::string::npos) << zLog;
}

// A read or an append that fails without a reason of its own is reported in words: the ERROR
// once showed the data library's status ("failed with status -1", "failed: status 3").
TEST_F(DataLibraryTest, FailuresWithoutAReasonAreReportedInWords) {
  write("d.csv", "a,b\n1,2\n");
  const rt::StepResult result = step([&] {
    const rt::data::OpenResult in = rt::data::open_input("", "d");
    ASSERT_TRUE(in);
    host::DataRequest read{};
    read.dataSet = in.handle;
    read.code = host::kRequestNext;
    EXPECT_NE(host::xofprc(&read, -1, 1), 0);
    const rt::data::OpenResult out = rt::data::create_output("", "out");
    ASSERT_TRUE(out);
    host::DataRequest append{};
    append.dataSet = out.handle;
    append.code = host::kRequestAppend;
    EXPECT_NE(host::xofprc(&append, 3, 4), 0);
  });
  EXPECT_TRUE(result.bHostFailure);
  const std::string& zLog = host_.log();
  EXPECT_NE(zLog.find("ERROR: Data set USER.D could not be read: the data library did not give "
                      "the next observation."),
            std::string::npos)
      << zLog;
  EXPECT_NE(zLog.find("ERROR: Writing data set USER.OUT failed: the data library did not take "
                      "the observation."),
            std::string::npos)
      << zLog;
  EXPECT_EQ(zLog.find("status"), std::string::npos) << zLog;
}

// Regression: the first version of a data set whose writer was killed between its commit's two
// renames had only its metadata in place, and the next step found no data set at all ("does not
// exist"), its data left in a temporary. The open completes the commit and reads the data set.
TEST_F(DataLibraryTest, AFirstVersionKilledBetweenItsRenamesIsOpenedWhole) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    rt::data::Variable x;
    x.zName = "x";
    rt::data::TableWriter writer;
    std::string zError;
    const double aValue[] = {4.5};
    rt::kill_commit_at(rt::CommitKill::kBetweenRenames);
    if (writer.open((fs::path(folder_) / "first.csv").string(),
                    (fs::path(folder_) / "first.meta.json").string(), {x}, "", "", zError) &&
        writer.append_row(aValue, {}, zError)) {
      writer.commit(zError);
    }
    ::_exit(3);  // not killed: the hook did not fire
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_FALSE(fs::exists(fs::path(folder_) / "first.csv"));
  step([&] {
    const rt::data::OpenResult result = rt::data::open_input("", "first");
    EXPECT_TRUE(result) << result.zError;
  });
  EXPECT_EQ(read("first.csv"), "x\n4.5\n");
  EXPECT_NE(read("first.meta.json").find(R"("name": "x")"), std::string::npos);
}

}  // namespace
