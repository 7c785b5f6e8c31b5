/*
 * Exercises the host bridge's services, each inside a fresh HostFixture whose session supplies the
 * clock, options and macro variables: the seed service zranms, method dispatch wobmth over a chain
 * of classes with hash buckets, the exit-status filter zrpxexit, the variance divisor zvardiv, and
 * the thread queries zquerythreads and ztestthread. Every test sets up the session, runs the
 * service inside in_step and then reads back three things: the changed argument, the exit code
 * that in_step returns (nullopt when the step ran through), and the session's macros or log.
 */
#include "frame/host_bridge.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/host_fixture.h"

namespace {

// The seed service: the clock gives floor(frac(t / 1000) * 1e9) + 1 for t seconds.
TEST(SeedService, SeedsOutsideTheGeneratorRangeComeFromTheClock) {
  // Each case gives an input seed and the seed zranms must leave. 1 and 2147483646 are kept as
  // given, while 0, -5, 2147483647 and 2^52 are all replaced by the one clock value, so the
  // accepted range runs from 1 to 2147483646 inclusive.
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
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    // A new fixture for each case, so a SYSRANDOM left by one case cannot satisfy the next case's
    // macro check.
    vutest::HostFixture host;
    // A fixed clock makes the clock-derived seed the same on every run, so all replaced seeds
    // compare equal to 567250001.
    host.session().set_clock([] { return 1234567.25; });
    int64_t seed = c.seed;
    // zranms must run inside the step because it reads the session clock and writes macros;
    // service type 1 both settles the seed and publishes it.
    host.in_step([&] { frame::zranms(&seed, 1); });
    EXPECT_EQ(seed, c.want);
    // Type 1 publishes the seed finally used, as decimal text, whether it was kept or taken from
    // the clock.
    EXPECT_EQ(host.session().macro("SYSRANDOM").value_or(""), std::to_string(c.want));
  }
}

// Type 0 still replaces an out-of-range seed (0 becomes 567250001) but leaves SYSRANDOM undefined;
// type 2 keeps the in-range 99 unchanged and publishes it as SYSRANEND.
TEST(SeedService, TypeZeroChecksWithoutPublishingAndTypeTwoPublishesTheEndSeed) {
  vutest::HostFixture host;
  host.session().set_clock([] { return 1234567.25; });
  int64_t seed = 0;
  host.in_step([&] {
    frame::zranms(&seed, 0);
    EXPECT_EQ(seed, 567250001);
    int64_t endSeed = 99;
    frame::zranms(&endSeed, 2);
    EXPECT_EQ(endSeed, 99);
  });
  // The macros are read after in_step returns, so they show what the step left in the session.
  EXPECT_FALSE(host.session().macro("SYSRANDOM").has_value());
  EXPECT_EQ(host.session().macro("SYSRANEND").value_or(""), "99");
}

// A two-level class chain: method 7 lives only in the parent, method 9 nowhere.
struct Recorder {
  // Statics, because the dispatch calls a plain function pointer: the call can report the object
  // and value it received only through these.
  static inline frame::HostObject* pSeen = nullptr;
  static inline int32_t iSeen = 0;
  // Has the signature a HostMethodImpl routine needs; the result 42 cannot be confused with
  // kNoSuchMethod.
  static int call(frame::HostObject* pObject, void*, int32_t iValue, int, void*,
                  frame::HostMethodEntry*) {
    pSeen = pObject;
    iSeen = iValue;
    return 42;
  }
};

TEST(ObjectMethods, AMethodOfTheParentClassIsCalledWithTheObjectUnchanged) {
  // The third field, 1334, is what the routine receives as its int argument: the test expects
  // iSeen to be 1334, not the method number 7.
  frame::HostMethodImpl impl{&Recorder::call, {}, 1334};
  // `other` is method 3 and ends the chain; `entry` (method 7) links to it through its first
  // field, so a lookup in that bucket must walk the chain.
  frame::HostMethodEntry other{nullptr, nullptr, &impl, 3};
  frame::HostMethodEntry entry{&other, nullptr, &impl, 7};
  // Method 3 also lands in bucket 3 (3 & 3 = 3), so both entries share it.
  frame::HostMethodEntry* aParentBucket[4] = {nullptr, nullptr, nullptr, &entry};  // 7 & 3 = 3
  frame::HostClass parent{};
  parent.aBucket = aParentBucket;
  parent.mask = 3;
  // Every bucket of the child is empty, so any method found for the object must be found through
  // pParent.
  frame::HostMethodEntry* aChildBucket[4] = {};
  frame::HostClass child{};
  child.pParent = &parent;
  child.aBucket = aChildBucket;
  child.mask = 3;
  // The object's class is the child, not the parent.
  frame::HostObject object{&child};

  // Method 7: the child's bucket 3 is empty, the parent's bucket 3 holds `entry`; the routine gets
  // the same object pointer it was called on.
  EXPECT_EQ(frame::wobmth(&object, nullptr, 7, 0, nullptr), 42);
  EXPECT_EQ(Recorder::pSeen, &object);
  EXPECT_EQ(Recorder::iSeen, 1334);
  // Method 9 goes to bucket 9 & 3 = 1, which is empty in both classes, and the parent has no
  // parent of its own.
  EXPECT_EQ(frame::wobmth(&object, nullptr, 9, 0, nullptr), frame::kNoSuchMethod);
  // A class given as the second argument starts the lookup there. Method 3 is the second link of
  // the parent's bucket 3 (after method 7), so the chain walk is what finds it.
  EXPECT_EQ(frame::wobmth(&object, &parent, 3, 0, nullptr), 42);
}

// Only the tolerated status lets the step finish without an exit code; a status differing from it
// in low bits, and kNoSuchMethod, both end the run with 120.
TEST(ObjectMethods, OnlyTheToleratedStatusSurvivesAFailedCall) {
  struct Case {
    const char* zName;
    int status;
    std::optional<int> exitCode;
  };
  const Case kCases[] = {
      {"tolerated", static_cast<int>(0x8001F835), std::nullopt},
      {"otherLowBits", static_cast<int>(0x8001F836), 120},
      {"noSuchMethod", frame::kNoSuchMethod, 120},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    vutest::HostFixture host;
    // in_step returns the run's exit code, or nullopt when the step ran to its end.
    EXPECT_EQ(host.in_step([&] { frame::zrpxexit(c.status); }), c.exitCode);
  }
}

// The cases trace each choice: DF gives n - p floored at 0 (10 - 1 = 9, 0.5 - 1 becomes 0); N
// gives n (10); WDF gives w - 1 floored at 0 (6 - 1 = 5, 1 - 1 = 0); WEIGHT and WGT give w (6, 7).
TEST(VarianceDivisor, FollowsTheSecondCharacterOfTheVardefText) {
  struct Case {
    const char* zName;
    const char* zVardef;
    double n, p, w, want;
  };
  const Case kCases[] = {
      {"df", "DF      ", 10, 1, 0, 9},  {"dfBelowZero", "DF      ", 0.5, 1, 0, 0},
      {"n", "N       ", 10, 1, 3, 10},  {"wdfVanishing", "WDF     ", 10, 1, 1, 0},
      {"wdf", "WDF     ", 10, 1, 6, 5}, {"weight", "WEIGHT  ", 10, 1, 6, 6},
      {"wgt", "WGT     ", 10, 1, 7, 7},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    // No fixture is needed for the valid texts: zvardiv reports through the step only on an
    // invalid text.
    EXPECT_EQ(frame::zvardiv(c.zVardef, c.n, c.p, c.w), c.want);
  }
}

TEST(VarianceDivisor, AnInvalidTextIsReportedAndGivesNMinusP) {
  vutest::HostFixture host;
  // Starts at -1, so a call that never ran cannot look like the fallback 8.
  double divisor = -1;
  // The unknown text falls back to n - p = 10 - 2 = 8 and appears in the error with its padding
  // intact.
  host.in_step([&] { divisor = frame::zvardiv("XYZ     ", 10, 2, 0); });
  EXPECT_EQ(divisor, 8);
  EXPECT_NE(host.log().find("ERROR: invalid VARDEF=XYZ     ."), std::string::npos) << host.log();
}

// THREADS "0" overwrites the 9 placed in bThreads with 0, CPUCOUNT "6.7" is truncated to 6, and
// the step ends normally.
TEST(ThreadOptions, QueryReadsThreadsAndCpuCount) {
  vutest::HostFixture host;
  host.session().set_option("THREADS", "0");
  host.session().set_option("CPUCOUNT", "6.7");
  uint8_t bThreads = 9;
  int32_t nCpu = 0;
  EXPECT_FALSE(host.in_step([&] { frame::zquerythreads(&bThreads, &nCpu); }).has_value());
  EXPECT_EQ(bThreads, 0);
  EXPECT_EQ(nCpu, 6);
}

// A non-numeric value of either option ends the run with 1012 and logs a message naming that
// option.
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
    EXPECT_EQ(host.in_step([&] { frame::zquerythreads(&bThreads, &nCpu); }), 1012);
    EXPECT_NE(host.log().find(c.zText), std::string::npos) << host.log();
  }
}

// ztestthread reads _testthread and _testthread followed by the suffix, and returns the larger
// value. An undefined variable or "." counts as -1: neither gives -1, base "0" with suffix "1"
// gives 1, suffix "0" alone gives 0, and "." alone gives -1.
TEST(ThreadOptions, TestThreadTakesTheLargerOfTheTwoMacroVariables) {
  struct Case {
    const char* zName;
    const char* zBase;    // null: undefined
    const char* zSuffix;  // value of _testthreadzlev, null: undefined
    int want;
  };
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
    // The suffix "zlev" is passed with its length 4.
    host.in_step([&] { result = frame::ztestthread("zlev", 4); });
    EXPECT_EQ(result, c.want);
  }
}

// Regression: the name buffer had no room for the terminating byte, so the last character of the
// suffix was cut and the wrong macro variable was read.
TEST(ThreadOptions, TheWholeSuffixIsPartOfTheName) {
  // Two variables differ only in the suffix's last character; a result of 1 shows the whole name
  // _testthreadzlev was read (the base _testthread is undefined here).
  vutest::HostFixture host;
  host.session().set_macro("_testthreadzle", "0");
  host.session().set_macro("_testthreadzlev", "1");
  int result = 99;
  host.in_step([&] { result = frame::ztestthread("zlev", 4); });
  EXPECT_EQ(result, 1);
}

}  // namespace
