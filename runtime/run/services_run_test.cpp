// The run services as the module reaches them: through the stubs of the shared service list and
// the anchor's vectors.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "host/device.h"
#include "host/message_names.h"
#include "host/object.h"
#include "host/services.h"
#include "host/sort.h"
#include "host/utility.h"
#include "runtime/base/catalogue.h"
#include "runtime/base/number_text.h"
#include "runtime/base/status_messages.h"
#include "runtime/base/text_format.h"
#include "runtime/host_image.h"
#include "tests/support/host_fixture.h"

namespace {

class RunServices : public ::testing::Test {
 protected:
  vutest::HostFixture host_;
};

TEST_F(RunServices, StubsClearTheVectorByteAndReachTheRuntime) {
  host::HostAnchor* pAnchor = host_.session().image().anchor();
  pAnchor->aVectorByte[39] = 0x5A;
  host_.expect_step([] {
    const host::MsgArg aArg[] = {host::MsgArg::integer(7)};
    EXPECT_EQ(host::xpmlog(msg::command::kSet, msg::command::kMessage, aArg, 1), 0);
  });
  EXPECT_EQ(pAnchor->aVectorByte[39], 0);
  EXPECT_NE(host_.log().find("NOTE: 7\n"), std::string::npos) << host_.log();
  EXPECT_GT(host_.session().image().service_count(), 20);
}

TEST_F(RunServices, ExitServiceEndsTheRunWithItsCode) {
  bool bAfter = false;
  const auto code = host_.in_step([&] {
    host::xexit(3000, 0);
    bAfter = true;
  });
  EXPECT_EQ(code, 3000);
  EXPECT_FALSE(bAfter);
}

// The module's code after an exit must stay harmless, as a host may return from it: a destructor
// that exits while an exit is already on its way (a close of a table that fails as the step
// leaves) gets a return, and the first exit's code stands; a second exception aborted the run.
TEST_F(RunServices, AnExitWhileTheStepLeavesReturnsAndTheFirstCodeStands) {
  struct ExitsOnItsWay {
    bool* pbReturned;
    ~ExitsOnItsWay() {
      host::xexit(1008, 0);
      *pbReturned = true;
    }
  };
  bool bReturned = false;
  const auto code = host_.in_step([&] {
    const ExitsOnItsWay closer{&bReturned};
    host::xexit(120, 0);
  });
  EXPECT_EQ(code, 120);
  EXPECT_TRUE(bReturned);
}

TEST_F(RunServices, EmptySlotEndsTheRunWith1012) {
  const auto code = host_.in_step([] {
    using Unlisted = host::Service<300, 5, int(int)>;
    Unlisted::call(1);
  });
  EXPECT_EQ(code, 1012);
  EXPECT_NE(host_.log().find("does not provide"), std::string::npos);
}

TEST_F(RunServices, MessageTextsIntoBuffers) {
  host_.expect_step([] {
    char aBuf[64];
    const host::MsgArg aArg[] = {host::MsgArg::text("hello")};
    EXPECT_EQ(host::xpmstr(msg::command::kSet, msg::command::kMessage, aBuf, sizeof aBuf, aArg, 1),
              5);
    EXPECT_STREQ(aBuf, "hello");
    EXPECT_EQ(host::xpmstr(msg::command::kSet, msg::command::kMessage, aBuf, 3, aArg, 1), 2)
        << "cut to the buffer";
    EXPECT_STREQ(aBuf, "he");
    const char* zText = nullptr;
    int nLen = 0;
    EXPECT_EQ(host::wkread(msg::command::kSet, msg::command::kMessage, &zText, &nLen), 0);
    EXPECT_EQ(std::string(zText, nLen), "%1");
    EXPECT_EQ(host::wkread(1, 9999, &zText, &nLen), 1);
  });
}

// A host status is reported as the catalogue message that says what happened (the log once
// showed "Host status 0x80048004." for a short utility member): by the status service and by the
// kernel's status text alike. A status without a message keeps the code.
TEST_F(RunServices, StatusReportsSayWhatHappened) {
  struct Case {
    const char* zName;
    int status;
    const char* zText;  // the log line
  };
  const Case kCases[] = {
      {"shortRecord", host::kUtilityShortRecord,
       "ERROR: A utility member ended before the records the step had counted in it."},
      {"memberIo", host::kUtilityIoFailed,
       "ERROR: A utility member could not be read or written in the work folder."},
      {"sortInput", host::kSortInputFailed,
       "ERROR: The sort could not read every record of its input."},
      {"sortRunFiles", host::kSortWorkFailed,
       "ERROR: The sort could not write its run files in the work folder."},
      {"deviceEntry", host::kGraphicsBadArgument,
       "ERROR: A device entry of the graphics catalogs could not be read; it is not used."},
      {"noSuchMethod", host::kNoSuchMethod,
       "ERROR: An output object was asked for a method that it does not have."},
      {"unknown", static_cast<int>(0x80001234), "ERROR: Host status 0x80001234."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    vutest::HostFixture host;
    std::u16string zKernelText(200, u' ');
    host.expect_step([&] {
      host::xprrlog(0, c.status);
      const int n = host::hjlStatusText(nullptr, c.status, zKernelText.data(),
                                        static_cast<int>(zKernelText.size()));
      zKernelText.resize(static_cast<size_t>(std::clamp(n, 0, 200)));
    });
    EXPECT_NE(host.log().find(std::string(c.zText) + "\n"), std::string::npos) << host.log();
    const std::string zWant = std::string(c.zText).substr(7);  // without "ERROR: "
    EXPECT_EQ(zKernelText, std::u16string(zWant.begin(), zWant.end()));
  }
  // Every status with a message: the message is in the catalogue, takes no argument and shows no
  // code.
  for (const rt::StatusMessage& m : rt::status_messages()) {
    const rt::CatalogueEntry* pEntry = rt::MessageCatalogue::builtin().find(m.set, m.number);
    ASSERT_NE(pEntry, nullptr) << m.set << "/" << m.number;
    EXPECT_EQ(pEntry->zText.find('%'), std::string_view::npos) << pEntry->zText;
    EXPECT_EQ(pEntry->zText.find("0x"), std::string_view::npos) << pEntry->zText;
  }
}

TEST_F(RunServices, OptionsAndMacroVariables) {
  host_.session().set_option("CPUCOUNT", "6");
  host_.session().set_option("DEBUG", "syn");
  host_.session().set_macro("_testthread", "0");
  host_.session().set_macro("word", "abc");
  host_.expect_step([] {
    double value = 0;
    EXPECT_EQ(host::xyrngef("CPUCOUNT", 8, &value), 0);
    EXPECT_EQ(value, 6);
    EXPECT_NE(host::xyrngef("DEBUG", 5, &value), 0) << "not numeric";
    EXPECT_NE(host::xyrngef("NOSUCH", 6, &value), 0);
    char aOut[16];
    EXPECT_EQ(host::xoptcgt("debug", aOut, sizeof aOut), 0);
    EXPECT_STREQ(aOut, "syn");

    EXPECT_EQ(host::xjsymgd("_testthread", 11, 78, &value), 0);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(host::xjsymgd("_testthreadzlev", 15, 78, &value), 1) << "undefined";
    EXPECT_EQ(host::xjsymgd("word", 4, 78, &value), 2) << "not a number";
    EXPECT_TRUE(std::isnan(value));
    EXPECT_EQ(host::xjsympn("SYSRANDOM", 9, "12345", 5), 0);
    EXPECT_EQ(host::xjsymgn("sysrandom", 9, aOut, sizeof aOut), 5);
    EXPECT_STREQ(aOut, "12345");
    EXPECT_EQ(host::xjsymgn("nothing", 7, aOut, sizeof aOut), -1);
  });
}

TEST_F(RunServices, PoolsOfAStepAndTheClock) {
  host_.session().set_clock([] { return 1.5e9; });
  host_.expect_step([] {
    host::MemoryPool* pPool = host::xmpoolc("run", 1024, 0x1002);
    ASSERT_NE(pPool, nullptr);
    auto* p = static_cast<char*>(pPool->allocate(pPool, 16, host::kPoolZeroFill));
    ASSERT_NE(p, nullptr);
    p[0] = 'x';
    auto* pGrown = static_cast<char*>(host::xmrealc(pPool, p, 16, 64, host::kPoolZeroFill));
    ASSERT_NE(pGrown, nullptr);
    EXPECT_EQ(pGrown[0], 'x');
    EXPECT_EQ(pGrown[63], 0);
    host::xmpoold(pPool);
    EXPECT_EQ(host::wzdttme(), 1.5e9);
    char aHandle[8];
    void* pHandle = nullptr;
    EXPECT_EQ(host::vir2g(aHandle, &pHandle, nullptr, nullptr), 0);
    EXPECT_EQ(pHandle, aHandle);
  });
}

TEST(TypedFormat, PrintfConversionsWithTypedArguments) {
  struct Case {
    const char* zName;
    const char* zFormat;
    std::vector<host::MsgArg> aArg;
    const char* zWant;
  };
  const char aName[] = "zlevXXX";
  const Case kCases[] = {
      {"starWidth",
       "_testthread%*s",
       {host::MsgArg::integer(4), host::MsgArg::name(aName, 4)},
       "_testthreadzlev"},
      {"integers",
       "%d|%5d|%-3d|",
       {host::MsgArg::integer(7), host::MsgArg::integer(42), host::MsgArg::integer(1)},
       "7|   42|1  |"},
      {"reals", "%.2f %g", {host::MsgArg::real(3.14159), host::MsgArg::real(0.5)}, "3.14 0.5"},
      {"precisionText", "%.3s", {host::MsgArg::text("abcdef")}, "abc"},
      {"percent", "100%%", {}, "100%"},
      {"missingArgument", "a%sb", {}, "ab"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    EXPECT_EQ(rt::format_typed(c.zFormat, c.aArg), c.zWant);
  }
}

// Display widths of the session encoding (UTF-8): ASCII one column per byte, accented letters
// two bytes and one column, East Asian wide characters three bytes and two columns (the
// Unicode East Asian Width property, which the C library's wcwidth follows).
TEST_F(RunServices, TextWidthsAndPrefixesOfTheSessionEncoding) {
  struct Case {
    const char* zName;
    const char* zText;
    int width;     // columns of the whole text
    int fitIn;     // a column budget
    int fitBytes;  // bytes of the longest prefix within it
  };
  const Case kCases[] = {
      {"ascii", "height", 6, 3, 3},
      {"accented", "\xC3\xA9t\xC3\xA9", 3, 2, 3},     // "ete" with acute accents
      {"wide", "\xE5\xB9\xB4\xE9\xBD\xA2", 4, 3, 3},  // two CJK characters
      {"empty", "", 0, 5, 0},
      {"budgetZero", "ab", 2, 0, 0},
  };
  host_.expect_step([&] {
    EXPECT_GE(host::wkmxchr(), 4);
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.zName);
      const int n = static_cast<int>(std::strlen(c.zText));
      int width = -1;
      EXPECT_EQ(host::wktdspw(c.zText, n, &width), 0);
      EXPECT_EQ(width, c.width);
      int bytes = -1;
      EXPECT_EQ(host::wktfit(c.zText, n, c.fitIn, &bytes), 0);
      EXPECT_EQ(bytes, c.fitBytes);
    }
    int width = -7;
    EXPECT_NE(host::wktdspw("a\xFF", 2, &width), 0) << "not UTF-8";
    EXPECT_EQ(width, -7);
  });
}

}  // namespace
