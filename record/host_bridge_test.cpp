// Tests of record/host_bridge.h (Routines between the procedure and host facilities that need more
// than a plain service call): Journal, ObjectMethods, SeedService, SortDriver, ThreadOptions,
// VarianceDivisor.
#include "record/host_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include <string>
#include <vector>

#include "host/services.h"
#include "host/utility.h"
#include "runtime/utility/test_support_open_request.h"

#include "tests/support/host_fixture.h"

namespace {

// The seed service: the clock gives floor(frac(t / 1000) * 1e9) + 1 for t seconds.
TEST(SeedService, SeedsOutsideTheGeneratorRangeComeFromTheClock) {
  struct Case {
    const char* zName;
    int64_t seed;
    int64_t want;
  };
  // t = 1234567.25 s: t / 1000 = 1234.56725, fraction 0.56725, seed 567250000 + 1.
  const Case kCases[] = {
      {"zero", 0, 567250001},
      {"negative", -5, 567250001},
      {"largestPlusOne", 2147483647, 567250001},
      {"twoToThe52", 4503599627370496, 567250001},
      {"largest", 2147483646, 2147483646},
      {"one", 1, 1},
  };
  // Each case gets a fresh fixture, so no macro or clock setting carries over from the previous
  // case.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    vutest::HostFixture host;
    host.session().set_clock([] { return 1234567.25; });
    int64_t seed = c.seed;
    // The first four cases fall outside 1..2147483646 and take the clock's seed. "largest" and
    // "one" lie on the range's bounds and are kept.
    host.expect_step([&] { record::zranms(&seed, 1); });
    EXPECT_EQ(seed, c.want);
    // value_or("") turns a missing macro into a failed comparison rather than an exception.
    EXPECT_EQ(host.session().macro("SYSRANDOM").value_or(""), std::to_string(c.want));
  }
}

// Type 0 replaces the seed of 0 with the clock value but publishes nothing. Type 2 publishes 99 as
// it stands.
TEST(SeedService, TypeZeroChecksWithoutPublishingAndTypeTwoPublishesTheEndSeed) {
  vutest::HostFixture host;
  host.session().set_clock([] { return 1234567.25; });
  int64_t seed = 0;
  host.expect_step([&] {
    record::zranms(&seed, 0);
    EXPECT_EQ(seed, 567250001);
    int64_t endSeed = 99;
    record::zranms(&endSeed, 2);
    EXPECT_EQ(endSeed, 99);
  });
  // The absence of SYSRANDOM shows that type 0 did not publish.
  EXPECT_FALSE(host.session().macro("SYSRANDOM").has_value());
  EXPECT_EQ(host.session().macro("SYSRANEND").value_or(""), "99");
}

// A two-level class chain: method 7 lives only in the parent, method 9 nowhere.
struct Recorder {
  // These statics record the last call the routine received, for the assertions that follow.
  static inline record::HostObject* pSeen = nullptr;
  static inline int32_t iSeen = 0;
  static int call(record::HostObject* pObject, void*, int32_t iValue, int, void*,
                  record::HostMethodEntry*) {
    pSeen = pObject;
    iSeen = iValue;
    // 42 is the return value the assertions use to confirm that this routine ran.
    return 42;
  }
};

TEST(ObjectMethods, AMethodOfTheParentClassIsCalledWithTheObjectUnchanged) {
  // 1334 is the iValue that wobmth passes through as the third argument.
  record::HostMethodImpl impl{&Recorder::call, {}, 1334};
  // The entry for method 3 is chained behind the one for 7 in the same bucket, since 3 & 3 is also
  // 3.
  record::HostMethodEntry other{nullptr, nullptr, &impl, 3};
  record::HostMethodEntry entry{&other, nullptr, &impl, 7};
  record::HostMethodEntry* aParentBucket[4] = {nullptr, nullptr, nullptr, &entry};  // 7 & 3 = 3
  record::HostClass parent{};
  parent.aBucket = aParentBucket;
  parent.mask = 3;
  // The child's buckets are empty, so every lookup from the object falls through to the parent.
  record::HostMethodEntry* aChildBucket[4] = {};
  record::HostClass child{};
  child.pParent = &parent;
  child.aBucket = aChildBucket;
  child.mask = 3;
  record::HostObject object{&child};

  // Method 7 misses in the child's bucket 3 and then matches the first entry of the parent's
  // bucket 3.
  EXPECT_EQ(record::wobmth(&object, nullptr, 7, 0, nullptr), 42);
  EXPECT_EQ(Recorder::pSeen, &object);
  EXPECT_EQ(Recorder::iSeen, 1334);
  // Method 9 falls in bucket 1, which is empty in both classes.
  EXPECT_EQ(record::wobmth(&object, nullptr, 9, 0, nullptr), record::kNoSuchMethod);
  // Starting the lookup at the parent, method 3 skips the entry for 7 and matches the one chained
  // behind it.
  EXPECT_EQ(record::wobmth(&object, &parent, 3, 0, nullptr), 42);
}

TEST(ObjectMethods, OnlyTheToleratedStatusSurvivesAFailedCall) {
  struct Case {
    const char* zName;
    int status;
    std::optional<int> exitCode;
  };
  // 0x8001F835 masks to 0x1F800 and has low bits 0x35, so it is tolerated. 0x8001F836 differs only
  // in its low bits (0x36) and ends the run with 120.
  const Case kCases[] = {
      {"tolerated", static_cast<int>(0x8001F835), std::nullopt},
      {"otherLowBits", static_cast<int>(0x8001F836), 120},
      {"noSuchMethod", record::kNoSuchMethod, 120},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    vutest::HostFixture host;
    // in_step gives the exit code the step ended with, or no value when it finished normally.
    EXPECT_EQ(host.in_step([&] { record::zrpxexit(c.status); }), c.exitCode);
  }
}

TEST(VarianceDivisor, FollowsTheSecondCharacterOfTheVardefText) {
  struct Case {
    const char* zName;
    const char* zVardef;
    double n, p, w, want;
  };
  // "DF" gives 10 - 1 = 9, and 0.5 - 1 is clamped to 0. "N " gives n. "WDF" gives 0 when w equals
  // p and 6 - 1 = 5 otherwise. "WEIGHT" and "WGT" give w.
  const Case kCases[] = {
      {"df", "DF      ", 10, 1, 0, 9},  {"dfBelowZero", "DF      ", 0.5, 1, 0, 0},
      {"n", "N       ", 10, 1, 3, 10},  {"wdfVanishing", "WDF     ", 10, 1, 1, 0},
      {"wdf", "WDF     ", 10, 1, 6, 5}, {"weight", "WEIGHT  ", 10, 1, 6, 6},
      {"wgt", "WGT     ", 10, 1, 7, 7},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    // Exact comparison works here because every expected value is a small whole number.
    EXPECT_EQ(record::zvardiv(c.zVardef, c.n, c.p, c.w), c.want);
  }
}

TEST(VarianceDivisor, AnInvalidTextIsReportedAndGivesNMinusP) {
  vutest::HostFixture host;
  double divisor = -1;
  // The second character 'Y' matches no case, so the result is 10 - 2 = 8, after the report.
  host.expect_step([&] { divisor = record::zvardiv("XYZ     ", 10, 2, 0); });
  EXPECT_EQ(divisor, 8);
  // The name is printed with %.8s, so all eight characters of the text, padding included, appear
  // in the report.
  EXPECT_NE(host.log().find("ERROR: invalid VARDEF=XYZ     ."), std::string::npos) << host.log();
}

TEST(Journal, LevelsLongTextsAndTheBugBanner) {
  vutest::HostFixture host;
  int emptyStatus = -1;
  const std::string zLong(150, 'x');
  host.expect_step([&] {
    // An empty format returns 0 and writes nothing.
    emptyStatus = record::zhjjm(nullptr, u"");
    record::zhjjm(nullptr, u"%2zwatch %s", {host::MsgArg::text("this")});
    // At 150 characters the text exceeds the 100-character stack buffer and takes the pool path.
    record::zhjjm(nullptr, u"long %s.", {host::MsgArg::text(zLong.c_str())});
    record::zhjjbug(nullptr, u"value %d", {host::MsgArg::integer(7)});
    // The status text comes from the fixture's hjlStatusText.
    record::zhjjs(nullptr, static_cast<int>(0x80001234));
  });
  const std::string zLog = host.log();
  EXPECT_EQ(emptyStatus, 0);
  // "%2z" is level 3 (a warning) and is not written.
  EXPECT_NE(zLog.find("JOURNAL WARNING: watch this\n"), std::string::npos) << zLog;
  // A text past the 100-character buffer is formatted again, whole.
  EXPECT_NE(zLog.find("JOURNAL: long " + zLong + ".\n"), std::string::npos) << zLog;
  EXPECT_NE(zLog.find("JOURNAL ERROR: A bug in QEL was encountered."), std::string::npos) << zLog;
  EXPECT_NE(zLog.find("JOURNAL: value 7"), std::string::npos) << zLog;
  EXPECT_NE(zLog.find("JOURNAL: Host status 0x80001234."), std::string::npos) << zLog;
}

// A host double of xmpoolc that refuses the journal's temporary pool.
host::MemoryPool* (*gRealXmpoolc)(const char*, int64_t, uint64_t) = nullptr;
// Only pool names containing "zhjj", which the journal's temporary pool has, are refused; every
// other pool is forwarded to the saved routine.
host::MemoryPool* xmpoolc_no_journal_pool(const char* zName, int64_t nBlock, uint64_t flags) {
  if (zName != nullptr && std::string(zName).find("zhjj") != std::string::npos) return nullptr;
  return gRealXmpoolc(zName, nBlock, flags);
}

// Regression: when the long text could not be formatted again, an empty message was written.
// The failure is reported and the first 100 characters are written.
TEST(Journal, ALongTextWithoutItsPoolIsCutToTheLocalBuffer) {
  vutest::HostFixture host;
  host::ServiceRoutine* aSlot = host.session().image().anchor()->aVector[39];
  // The saved routine lets the double forward other requests, and it is restored after the step.
  gRealXmpoolc = reinterpret_cast<host::MemoryPool* (*)(const char*, int64_t, uint64_t)>(aSlot[10]);
  aSlot[10] = reinterpret_cast<host::ServiceRoutine>(&xmpoolc_no_journal_pool);
  const std::string zLong(150, 'x');
  int status = -1;
  host.expect_step(
      [&] { status = record::zhjjm(nullptr, u"%s", {host::MsgArg::text(zLong.c_str())}); });
  // The slot is restored after the step so that later fixtures see the real routine.
  aSlot[10] = reinterpret_cast<host::ServiceRoutine>(gRealXmpoolc);
  const std::string zLog = host.log();
  // The status is 0 because the final write succeeded; the pool and formatting failures go only to
  // the journal.
  EXPECT_EQ(status, 0);
  // Without a pool, the long buffer stays null. The pool failure is written at level 4, shown as
  // ERROR, and the failed formatting at level 3, shown as WARNING.
  EXPECT_NE(zLog.find("JOURNAL ERROR: status 0x82FFC80C\n"), std::string::npos) << zLog;
  EXPECT_NE(zLog.find("JOURNAL WARNING: status 0x803FC002\n"), std::string::npos) << zLog;
  EXPECT_NE(zLog.find("JOURNAL: " + zLong.substr(0, 100) + "\n"), std::string::npos) << zLog;
}

TEST(ThreadOptions, QueryReadsThreadsAndCpuCount) {
  vutest::HostFixture host;
  host.session().set_option("THREADS", "0");
  host.session().set_option("CPUCOUNT", "6.7");
  // Starting at 9 makes the write of 0 visible.
  uint8_t bThreads = 9;
  int32_t nCpu = 0;
  // No value means the query ended the step normally.
  EXPECT_FALSE(host.in_step([&] { record::zquerythreads(&bThreads, &nCpu); }).has_value());
  EXPECT_EQ(bThreads, 0);
  EXPECT_EQ(nCpu, 6);
}

TEST(ThreadOptions, AnUnreadableOptionEndsTheRun) {
  struct Case {
    const char* zName;
    const char* zOption;
    const char* zText;
  };
  const Case kCases[] = {{"threads", "THREADS", "problem with global threads option"},
                         {"cpucount", "CPUCOUNT", "problem with global cpucount option"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    vutest::HostFixture host;
    host.session().set_option(c.zOption, "many");
    uint8_t bThreads = 0;
    int32_t nCpu = 0;
    EXPECT_EQ(host.in_step([&] { record::zquerythreads(&bThreads, &nCpu); }), 1012);
    EXPECT_NE(host.log().find(c.zText), std::string::npos) << host.log();
  }
}

TEST(ThreadOptions, TestThreadTakesTheLargerOfTheTwoMacroVariables) {
  struct Case {
    const char* zName;
    const char* zBase;    // null: undefined
    const char* zSuffix;  // value of _testthreadzlev, null: undefined
    int want;
  };
  // Traces: "0" and "1" give max(0, 1) = 1. Undefined and "0" give 0. A "." base reads as NaN,
  // which counts as missing, so the result is -1. "0" with no suffix variable keeps 0.
  const Case kCases[] = {
      {"neither", nullptr, nullptr, -1}, {"baseOffSuffixOn", "0", "1", 1},
      {"baseOnSuffixOff", "1", "0", 1},  {"onlySuffixOff", nullptr, "0", 0},
      {"baseMissing", ".", nullptr, -1}, {"baseOffSuffixUndefined", "0", nullptr, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    vutest::HostFixture host;
    if (c.zBase != nullptr) host.session().set_macro("_testthread", c.zBase);
    if (c.zSuffix != nullptr) host.session().set_macro("_testthreadzlev", c.zSuffix);
    int result = 99;
    host.expect_step([&] { result = record::ztestthread("zlev", 4); });
    EXPECT_EQ(result, c.want);
  }
}

// Regression: the name buffer had no room for the terminating byte, so the last character of the
// suffix was cut and the wrong macro variable was read.
TEST(ThreadOptions, TheWholeSuffixIsPartOfTheName) {
  // The base is undefined (-1), so a result of 1 can come only from reading the whole name. The
  // one-character-shorter name holds 0.
  vutest::HostFixture host;
  host.session().set_macro("_testthreadzle", "0");
  host.session().set_macro("_testthreadzlev", "1");
  int result = 99;
  host.expect_step([&] { result = record::ztestthread("zlev", 4); });
  EXPECT_EQ(result, 1);
}

// A failed open fails the expectation here and returns handle 0.
host::Handle open_member(const char* zName) {
  const host::UtilityOpenRequest request = vutest::utility_open_request(zName);
  host::Handle handle = 0;
  EXPECT_EQ(host::xcopen(&handle, &request), 0);
  return handle;
}

// Records of 16 bytes (key double, then the input position as a double) sorted by their key
// through the host's utility-member routines; the handle words are cleared afterwards.
TEST(SortDriver, SortsThroughTheHostAndClearsTheHandles) {
  vutest::HostFixture host;
  const auto exitCode = host.in_step([&] {
    const host::Handle input = open_member("SORTIN");
    const host::Handle output = open_member("SORTOUT");
    // The key 3 appears twice, so the result can show whether equal keys keep their order.
    const double aKey[] = {3, -1, 2, 3, 0};
    for (int i = 0; i < 5; ++i) {
      const double aRecord[2] = {aKey[i], double(i)};
      ASSERT_EQ(host::xcwrite(input, aRecord, 16), 0);
    }
    // The caller rewinds the input before the sort, since the sort positions neither member.
    host::xcpoint(input, 0);
    std::vector<char> aBuffer(16);
    host::SortIo io{};
    io.hInput = input;
    io.nRecordLength = 16;
    io.pRecordBuffer = aBuffer.data();
    io.nRecord = -1;
    // The key is 8 bytes at offset 0, read as a double in ascending order. The value-initialized
    // second key ends the list.
    host::SortKey aSortKey[2] = {{0, 8, host::kSortKeyDouble, host::kSortAscending, 0}, {}};
    host::SortBlock block{};
    block.init = host::zsorxci;
    block.term = host::zsorxct;
    block.pIo = &io;
    block.hOutput = output;
    // nKey counts only the real key, not the terminator.
    block.nKey = 1;
    block.aKey = aSortKey;
    block.aRoutine[host::kSortGet] = reinterpret_cast<host::ServiceRoutine>(host::zxcget);
    block.aRoutine[host::kSortPut] = reinterpret_cast<host::ServiceRoutine>(host::zxcput);
    block.aRoutine[host::kSortReturn] = reinterpret_cast<host::ServiceRoutine>(host::zxcrtn);

    EXPECT_EQ(record::zsort(&block), 0);
    // In this fixture, the handle made for a routine compares equal to the routine itself.
    EXPECT_EQ(block.initHandle, &record::init_wrapper);
    for (host::ServiceRoutine pHandle : block.aRoutineHandle) EXPECT_EQ(pHandle, nullptr);

    // Stable: the two keys 3 keep their input order (positions 0 and 3).
    const double aWant[5][2] = {{-1, 1}, {0, 4}, {2, 2}, {3, 0}, {3, 3}};
    // The output is rewound before the sorted records are read back.
    host::xcpoint(output, 0);
    for (const auto& want : aWant) {
      double aRecord[2] = {};
      ASSERT_EQ(host::xcread(output, aRecord, 16), 0);
      EXPECT_EQ(aRecord[0], want[0]);
      EXPECT_EQ(aRecord[1], want[1]);
    }
  });
  EXPECT_FALSE(exitCode.has_value()) << host.log();
}

}  // namespace

namespace {

// A statement node with the given keyword, flags and slot 0 value (none when NaN).
struct PerformNode {
  host::StatementNode node{};
  // node.aSlot points into this array, so a copied PerformNode would have a node that still uses
  // the original's slots.
  host::OptionSlot aSlot[20]{};
  PerformNode(const char* zKeyword, std::initializer_list<int> aFlag, double slot0) {
    // The keyword is blank-padded to 8 bytes before the given text is copied over its start.
    std::memset(node.aKeyword, ' ', 8);
    std::memcpy(node.aKeyword, zKeyword, std::strlen(zKeyword));
    for (int n : aFlag) host::set_node_flag(node, n);
    node.aSlot = aSlot;
    node.nSlot = 20;
    // NaN means no slot value was given, so bGiven stays 0.
    if (!std::isnan(slot0)) {
      aSlot[0].bGiven = 1;
      aSlot[0].value.dValue = slot0;
    }
  }
};

}  // namespace

TEST(ThreadOptions, PerformTakesItsThreadSettingsFromTheLastPerformNode) {
  const double kNone = std::nan("");
  // The test expects the kernel's host.cpucount to match the machine's hardware thread count, with
  // a minimum of 1.
  const int32_t nHostCpu = static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
  struct Case {
    const char* zName;
    std::initializer_list<int> aFlag;
    double slot0;
    uint8_t bThreadsOn;
    int32_t nThreads;
    uint8_t aSwitch[5];
  };
  // THREADS=1 and CPUCOUNT=6 are the system options of every case.
  const Case kCases[] = {
      {"noFlags", {}, kNone, 1, 6, {0, 0, 0, 0, 0}},
      {"threadsOff", {2}, kNone, 0, 6, {0, 0, 0, 0, 0}},
      {"oneThread", {3}, kNone, 1, 1, {0, 0, 0, 0, 0}},
      {"allThreads", {4}, kNone, 1, 1024, {0, 0, 0, 0, 0}},
      {"hostCpuCount", {5}, kNone, 1, nHostCpu, {0, 0, 0, 0, 0}},
      {"countGiven", {1, 7, 10}, 3, 1, 3, {0, 1, 0, 0, 1}},
  };
  // "countGiven": flag 1 turns threads on, flags 7 and 10 set switches 1 and 4, and slot 0 gives 3
  // threads. Cases without flags keep THREADS 1 and CPUCOUNT 6.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    vutest::HostFixture host;
    host.session().set_option("THREADS", "1");
    host.session().set_option("CPUCOUNT", "6");
    // A non-PERFORM node comes first, so the scan has to pass over it.
    PerformNode vu("VU", {}, kNone);
    PerformNode perform("PERFORM", c.aFlag, c.slot0);
    vu.node.pNext = &perform.node;
    // settings is left uninitialized because zperform zeroes it first.
    record::ThreadSettings settings;
    EXPECT_FALSE(host.in_step([&] { record::zperform(&vu.node, &settings); }).has_value());
    EXPECT_EQ(settings.pNode, &perform.node);
    EXPECT_EQ(settings.nHostCpu, nHostCpu);
    EXPECT_EQ(settings.bThreadsOn, c.bThreadsOn);
    EXPECT_EQ(settings.nThreads, c.nThreads);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(settings.aSwitch[i], c.aSwitch[i]) << i;
  }
}

TEST(ThreadOptions, PerformWithoutANodeKeepsTheSystemOptionsAndTwoNodesAreNoted) {
  vutest::HostFixture host;
  host.session().set_option("THREADS", "0");
  host.session().set_option("CPUCOUNT", "2");
  PerformNode vu("VU", {}, std::nan(""));
  record::ThreadSettings settings;
  EXPECT_FALSE(host.in_step([&] { record::zperform(&vu.node, &settings); }).has_value());
  // Without a PERFORM node, the settings are exactly THREADS 0 and CPUCOUNT 2.
  EXPECT_EQ(settings.pNode, nullptr);
  EXPECT_EQ(settings.bThreadsOn, 0);
  EXPECT_EQ(settings.nThreads, 2);

  PerformNode first("PERFORM", {3}, std::nan(""));
  PerformNode second("PERFORM", {4}, std::nan(""));
  vu.node.pNext = &first.node;
  first.node.pNext = &second.node;
  // The second node's flag 4 wins over the first node's flag 3, so 1024 threads are used and the
  // note about two nodes is logged.
  EXPECT_FALSE(host.in_step([&] { record::zperform(&vu.node, &settings); }).has_value());
  EXPECT_EQ(settings.pNode, &second.node);
  EXPECT_EQ(settings.nThreads, 1024);
  EXPECT_NE(host.log().find("More than one PERFORM statement"), std::string::npos) << host.log();
}
