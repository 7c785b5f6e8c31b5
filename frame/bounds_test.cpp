// MINIMUM=, MAXIMUM= and ROUND= through whole runs of every method that honours them (MCMC, and
// REG under MONOTONE and FCS): imputed values at and around the edges of the bounds, as a table.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "frame/test_support_setup.h"
#include "tests/support/host_fixture.h"

namespace {

using setuptest::has;

// 40 records: x = 1..40 complete, y = 10 + (x - 20) / 10 + a spread of about 2 (so that the
// draws of y spread over several units about 10), y missing in every other record. Written here
// rather than drawn, so that the data are the same on every machine.
std::string bounds_data() {
  std::ostringstream out;
  out << "x,y\n";
  const double aNoise[8] = {1.9, -2.3, 0.4, 2.8, -1.1, -0.2, 3.1, -2.7};
  for (int i = 1; i <= 40; ++i) {
    out << i << ',';
    if (i % 2 == 1) out << 10 + (i - 20) / 10.0 + aNoise[i % 8];
    out << '\n';
  }
  return out.str();
}

// The imputed values of y (the records where y is missing) of every imputation in the OUT= text
// (columns _Imputation_, x, y), and whether every observed y came through unchanged.
struct Imputed {
  std::vector<double> aY;
  bool bObservedKept = true;
};

Imputed imputed_values(const std::string& zOut, const std::string& zData) {
  std::map<std::string, std::string> observed;  // x -> y as read
  std::istringstream data(zData);
  std::string line;
  std::getline(data, line);
  while (std::getline(data, line)) {
    const size_t c = line.find(',');
    observed[line.substr(0, c)] = line.substr(c + 1);
  }
  Imputed result;
  std::istringstream out(zOut);
  std::getline(out, line);
  while (std::getline(out, line)) {
    const size_t c1 = line.find(',');
    const size_t c2 = line.find(',', c1 + 1);
    const std::string x = line.substr(c1 + 1, c2 - c1 - 1);
    const std::string y = line.substr(c2 + 1);
    if (observed[x].empty()) {
      result.aY.push_back(y.empty() ? NAN : std::stod(y));
    } else if (std::stod(observed[x]) != std::stod(y)) {
      result.bObservedKept = false;
    }
  }
  return result;
}

// Each method that honours the bounds, with the same statements around them.
struct Method {
  const char* zName;
  const char* zStatement;
};
const Method kMethods[] = {
    {"mcmc", "mcmc nbiter=20 niter=5;"},
    {"monotoneReg", "monotone reg(y);"},
    {"fcsReg", "fcs nbiter=3 reg(y);"},
};

// The bounds of y (x has none: '.'), and what every imputed value must then be: within [lo, hi],
// a multiple of unit; and the values that must occur among them (a bound met exactly, which a
// bound that refused its own value would never give).
struct BoundCase {
  const char* zName;
  const char* zOptions;
  double lo, hi, unit;
  std::vector<double> aMustOccur;
};
const BoundCase kCases[] = {
    {"maximumAtAWholeUnit", "maximum=. 10 round=. 1", -INFINITY, 10, 1, {10, 9}},
    {"minimumAtAWholeUnit", "minimum=. 10 round=. 1", 10, INFINITY, 1, {10, 11}},
    {"bothBoundsOneUnitApart", "minimum=. 9 maximum=. 10 round=. 1", 9, 10, 1, {9, 10}},
    // A bound half-way between two multiples: the multiple below it is the largest value kept.
    {"maximumBetweenUnits", "maximum=. 10.5 round=. 1", -INFINITY, 10, 1, {10}},
    {"minimumBetweenUnits", "minimum=. 9.5 round=. 1", 10, INFINITY, 1, {10}},
    {"roundingAlone", "round=. 0.25", -INFINITY, INFINITY, 0.25, {}},
    {"boundsWithoutRounding", "minimum=. 9 maximum=. 11", 9, 11, 0, {}},
};

TEST(Bounds, ImputedValuesMeetTheBoundsAndReachThemExactly) {
  const std::string zData = bounds_data();
  for (const Method& method : kMethods) {
    for (const BoundCase& c : kCases) {
      SCOPED_TRACE(testing::Message() << method.zName << ' ' << c.zName);
      setuptest::DataFolder folder;
      folder.write("d.csv", zData);
      vutest::HostFixture host(setuptest::library_at(folder));
      const rt::ProgramOutcome outcome =
          host.program(std::string("proc vu data=d nimpute=5 seed=11 out=outd ") + c.zOptions +
                       "; var x y; " + method.zStatement + " run;");
      ASSERT_EQ(outcome.status, 0) << host.log();
      const Imputed imputed = imputed_values(folder.read("outd.csv"), zData);
      EXPECT_TRUE(imputed.bObservedKept);
      ASSERT_EQ(imputed.aY.size(), 100u);  // 20 missing, 5 imputations
      std::map<double, int> count;
      for (const double y : imputed.aY) {
        ASSERT_FALSE(std::isnan(y));
        EXPECT_GE(y, c.lo);
        EXPECT_LE(y, c.hi);
        // The listed value is the rounded one: a multiple of the unit up to its printing.
        if (c.unit > 0) {
          EXPECT_NEAR(std::remainder(y, c.unit), 0.0, 1e-9) << y;
        }
        ++count[y];
      }
      for (const double want : c.aMustOccur) EXPECT_GT(count[want], 0) << "value " << want;
      if (c.unit > 0) {
        EXPECT_GT(count.size(), c.hi - c.lo < 2 ? 1u : 3u);  // the draws still spread
      }
    }
  }
}

}  // namespace
