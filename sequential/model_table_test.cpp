// The table of imputation models: every run-record code finds its row and nothing else does,
// the rows of the method table are split by the option the model's row names, and every row is
// a model a program can ask for by each of its keywords.
#include "sequential/model_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "frame/test_support_setup.h"
#include "tests/support/host_fixture.h"

namespace {

using sequential::find_model;
using sequential::imputation_models;
using sequential::Method;
using sequential::method_code;

// The keyword a program writes for a row's sub-node keyword: the sub-node keeps the first 8
// characters of a keyword, blank-padded.
std::string program_keyword(const char* zKeyword) {
  std::string zWord(zKeyword);
  zWord.erase(zWord.find_last_not_of(' ') + 1);
  for (const char* zLong : {"REGRESSION", "REGPREDMEANMATCH", "PROPENSITY"}) {
    if (zWord.size() == 8 && std::string(zLong).starts_with(zWord)) zWord = zLong;
  }
  return zWord;
}

TEST(ModelTable, EveryCodeFindsItsOwnRowAndOtherCodesNone) {
  for (const sequential::ImputationModel& model : imputation_models()) {
    const sequential::ImputationModel* pFound = find_model(method_code(model.method));
    ASSERT_NE(pFound, nullptr) << model.zName;
    EXPECT_EQ(pFound, &model) << model.zName;
    // The run record's values per method are indexed by the row's place in the table.
    EXPECT_EQ(record::method_index(model.method),
              static_cast<size_t>(&model - imputation_models().data()))
        << model.zName;
  }
  // 0 (not imputed), a negative default code, MCMC's 21 and the option flags beside the method
  // flags are no models.
  const auto mcmc = static_cast<int32_t>(frame::grammar::MethodCode::kMcmc);
  for (const int32_t code : {0, -12, mcmc, 10, 16}) EXPECT_EQ(find_model(code), nullptr) << code;
}

TEST(ModelTable, MethodRowsAreSplitByTheirOption) {
  std::vector<int32_t> aK = {3, 5};
  std::vector<int32_t> aGroupCount = {0, 2, 0, 1};  // NGROUPS=2 twice, NGROUPS=4 once
  std::vector<int32_t> aKValue = {0, 5, 3, 0};
  std::vector<int32_t> aGroups = {0, 0, 0, 4};
  record::RunMethods m{};
  m.distinctK = aK;
  m.nDistinctK = 2;
  m.nGroupsCount = aGroupCount;
  m.minNGroups = 2;
  m.maxNGroups = 4;
  m.kValues = aKValue;
  m.nGroups = aGroups;
  struct Case {
    Method method;
    std::vector<int32_t> aValue;  // the rows' values
    int32_t valueOf3;             // the value of position 3
  };
  const Case kCases[] = {
      {Method::kReg, {0}, 0},
      {Method::kRegPmm, {3, 5}, 0},
      {Method::kPropensity, {2, 4}, 4},
      {Method::kLogistic, {0}, 0},
  };
  for (const Case& c : kCases) {
    const sequential::ImputationModel& model = *find_model(method_code(c.method));
    EXPECT_EQ(sequential::method_row_values(m, model), c.aValue) << model.zName;
    EXPECT_EQ(sequential::method_row_value(m, model, 3), c.valueOf3) << model.zName;
  }
  // No REGPMM K values and no PROPENSITY groups: no rows.
  m.nDistinctK = 0;
  m.maxNGroups = 0;
  EXPECT_TRUE(sequential::method_row_values(m, *find_model(method_code(Method::kRegPmm))).empty());
  EXPECT_TRUE(
      sequential::method_row_values(m, *find_model(method_code(Method::kPropensity))).empty());
}

// Regression: the parameter counts were formed in 32 bits, so that a generalized logit of a
// 50,000-level response on 50,000 design columns overflowed ((L - 1) K + 1 = 2,499,950,001);
// the store then checks the 64-bit count before it asks for anything.
TEST(ModelTable, ParameterCountsAreFormedInSixtyFourBits) {
  std::vector<int32_t> aGlogit = {1};
  record::RunState rs{};
  rs.methods.glogitCopy = aGlogit;
  struct Case {
    Method method;
    int64_t nWant;
  };
  const Case kCases[] = {
      {Method::kReg, int64_t{50000} + 50000 - 1},
      {Method::kLogistic, int64_t{49999} * 50000 + 1},
      {Method::kDiscrim, int64_t{50000} - 1},
  };
  for (const Case& c : kCases) {
    const sequential::ImputationModel& model = *find_model(method_code(c.method));
    EXPECT_EQ(model.parameterCount(rs, 0, 50000, 50000), c.nWant) << model.zName;
  }
  aGlogit[0] = 0;
  EXPECT_EQ(find_model(method_code(Method::kLogistic))->parameterCount(rs, 0, INT32_MAX, 3),
            int64_t{INT32_MAX} + 2);
}

// The cells of a CSV text, a vector per line (the header first).
std::vector<std::vector<std::string>> csv_cells(const std::string& zText) {
  std::vector<std::vector<std::string>> aLine;
  std::istringstream lines(zText);
  std::string zLine;
  while (std::getline(lines, zLine)) {
    std::vector<std::string>& aCell = aLine.emplace_back();
    std::istringstream cells(zLine);
    std::string zCell;
    while (std::getline(cells, zCell, ',')) aCell.push_back(zCell);
    if (!zLine.empty() && zLine.back() == ',') aCell.emplace_back();
  }
  return aLine;
}

// Checks OUT= of a run with nImpute imputations of the input rows aInput (x, y, c): every
// imputation holds every input row once, in order, with each value that was observed unchanged
// and each missing value of an imputed variable (aImputed) filled in, c with one of its levels,
// y with values of this imputation's own.
void expect_every_value_imputed(const std::string& zOut,
                                const std::vector<std::vector<std::string>>& aInput, int nImpute,
                                const std::vector<std::string>& aImputed) {
  const std::vector<std::vector<std::string>> aOut = csv_cells(zOut);
  ASSERT_FALSE(aOut.empty()) << "no OUT= data set";
  const std::vector<std::string>& aName = aOut[0];
  auto column = [&](const std::string& zName) {
    for (size_t i = 0; i < aName.size(); ++i) {
      if (aName[i] == zName) return static_cast<int>(i);
    }
    ADD_FAILURE() << "OUT= has no " << zName;
    return -1;
  };
  const int iImputation = column("_Imputation_");
  const int aColumn[3] = {column("x"), column("y"), column("c")};
  if (iImputation < 0 || aColumn[0] < 0 || aColumn[1] < 0 || aColumn[2] < 0) return;
  const size_t nRow = aInput.size() - 1;
  ASSERT_EQ(aOut.size() - 1, nRow * static_cast<size_t>(nImpute)) << zOut;
  // Per imputation, the values drawn for y.
  std::vector<std::vector<std::string>> aDrawn(static_cast<size_t>(nImpute));
  for (size_t r = 1; r < aOut.size(); ++r) {
    const std::vector<std::string>& aRow = aOut[r];
    const std::vector<std::string>& aIn = aInput[1 + (r - 1) % nRow];
    SCOPED_TRACE("OUT= row " + std::to_string(r));
    ASSERT_EQ(aRow.size(), aName.size());
    const size_t iWant = 1 + (r - 1) / nRow;
    EXPECT_EQ(aRow[iImputation], std::to_string(iWant));
    for (size_t v = 0; v < 3; ++v) {
      const std::string& zIn = aIn[v];
      const std::string& zGot = aRow[aColumn[v]];
      const std::string& zVar = aInput[0][v];
      // The variables outside the run are carried as read; x is the row's key.
      if (zVar != "x" && std::find(aImputed.begin(), aImputed.end(), zVar) == aImputed.end()) {
        continue;
      }
      if (zIn.empty()) {
        if (zVar == "c") {
          EXPECT_TRUE(zGot == "a" || zGot == "b") << zVar << " = '" << zGot << "'";
        } else {
          EXPECT_FALSE(zGot.empty()) << zVar << " not imputed";
          aDrawn[(r - 1) / nRow].push_back(zGot);
        }
      } else if (zVar == "c") {
        EXPECT_EQ(zGot, zIn) << zVar;
      } else {
        ASSERT_FALSE(zGot.empty()) << zVar;
        EXPECT_NEAR(std::stod(zGot), std::stod(zIn), 1e-9 * (1 + std::abs(std::stod(zIn)))) << zVar;
      }
    }
  }
  // A continuous variable's draws of one imputation are never all those of another: records
  // left over from an earlier imputation would repeat them.
  for (size_t m = 1; m < aDrawn.size(); ++m) {
    if (!aDrawn[m].empty()) {
      EXPECT_NE(aDrawn[m], aDrawn[0]) << "imputation " << m + 1;
    }
  }
}

// Every row, asked for by each of its keywords, imputes a small data set under the statements
// it may be used in, with DETAILS: the keywords parse to the row's model, the model function and
// the DETAILS table run, and the run is clean. A MONOTONE-only row is refused under FCS with the
// parser's own message. OUT= holds every input row once per imputation, with the observed values
// as they were and every missing value of the imputed variables filled in, the row's variable
// imputed alone and after a variable of the other kind (so that MONOTONE passes records between
// models through files, not only in memory).
TEST(ModelTable, EveryRowImputesByEachOfItsKeywords) {
  // y continuous and c a CLASS variable, both missing in every fifth row (a monotone pattern with
  // x complete), so that every propensity-score group has observed values to draw from.
  std::string zData = "x,y,c\n";
  for (int x = 1; x <= 20; ++x) {
    if (x % 5 == 4) {
      zData += std::to_string(x) + ",,\n";
    } else {
      zData += std::to_string(x) + "," + std::to_string(1.5 + 0.9 * x + (x % 3 == 0 ? 0.3 : -0.2)) +
               (x % 2 == 1 ? ",a\n" : ",b\n");
    }
  }
  const std::vector<std::vector<std::string>> aInput = csv_cells(zData);
  constexpr int nImpute = 3;
  for (const sequential::ImputationModel& model : imputation_models()) {
    EXPECT_NE(model.impute, nullptr) << model.zName;
    EXPECT_NE(model.writeDetails, nullptr) << model.zName;
    EXPECT_NE(model.parameterCount, nullptr) << model.zName;
    // A model with options of its own reads them.
    EXPECT_EQ(model.readOptions == nullptr, model.aOption.empty()) << model.zName;
    EXPECT_NE(model.aDetailsTemplate[0], nullptr) << model.zName;
    EXPECT_NE(model.aDetailsTemplate[1], nullptr) << model.zName;
    for (const char* zKeyword : model.aKeyword) {
      if (zKeyword == nullptr) continue;
      const std::string zWord = program_keyword(zKeyword);
      const std::string zTarget = model.bClassResponse ? "c" : "y";
      // The variable of the other kind, imputed first, and its model.
      const std::string zOther = model.bClassResponse ? "y" : "c";
      const std::string zOtherModel = model.bClassResponse ? "reg(y) " : "discrim(c) ";
      for (const char* zStatement : {"monotone", "fcs"}) {
        for (const bool bOther : {false, true}) {
          SCOPED_TRACE(std::string(model.zName) + " as " + zWord + " under " + zStatement +
                       (bOther ? " after " + zOther : ""));
          setuptest::DataFolder folder;
          folder.write("d.csv", zData);
          vutest::HostFixture host(setuptest::library_at(folder));
          const std::string zVars = bOther ? zOther + " " + zTarget : zTarget;
          const std::string zClass = model.bClassResponse || bOther ? "class c; " : "";
          const std::string zProgram = "proc vu data=d nimpute=" + std::to_string(nImpute) +
                                       " seed=11 out=o; " + zClass + std::string(zStatement) + " " +
                                       (bOther ? zOtherModel : "") + zWord + "(" + zTarget +
                                       " / details); var x " + zVars + "; run;";
          const rt::ProgramOutcome outcome = host.program(zProgram);
          if (model.bMonotoneOnly && std::string(zStatement) == "fcs") {
            EXPECT_NE(outcome.status, 0) << host.log();
            EXPECT_TRUE(setuptest::has(host.log(), "Syntax error")) << host.log();
            EXPECT_TRUE(setuptest::has(host.log(), "ended with exit code 2000")) << host.log();
            continue;
          }
          EXPECT_EQ(outcome.status, 0) << host.log();
          EXPECT_FALSE(setuptest::has(host.log(), "ERROR")) << host.log();
          std::vector<std::string> aImputed = {zTarget};
          if (bOther) aImputed.push_back(zOther);
          expect_every_value_imputed(folder.read("o.csv"), aInput, nImpute, aImputed);
        }
      }
    }
  }
}

// A specification with an equal sign and no effect after it is refused, whichever model it names
// and wherever it stands among the statement's specifications: every row, by each of its
// keywords, under each statement it may be used in, alone and before another specification.
// The parse's end-of-statement check must know every row's keywords for a method sub-node.
TEST(ModelTable, EveryRowRefusesAnEmptyEffectList) {
  for (const sequential::ImputationModel& model : imputation_models()) {
    for (const char* zKeyword : model.aKeyword) {
      if (zKeyword == nullptr) continue;
      const std::string zWord = program_keyword(zKeyword);
      const std::string zTarget = model.bClassResponse ? "c" : "y";
      // Another specification after the refused one, of the other kind of variable.
      const std::string zOther = model.bClassResponse ? " reg(y)" : " discrim(c)";
      for (const char* zStatement : {"monotone", "fcs"}) {
        if (model.bMonotoneOnly && std::string(zStatement) == "fcs") continue;
        for (const std::string& zAfter : {std::string(), zOther}) {
          SCOPED_TRACE(std::string(zStatement) + " " + zWord + "(" + zTarget + "= )" + zAfter);
          setuptest::DataFolder folder;
          folder.write("d.csv", "x,y,c\n1,2.5,a\n2,,b\n3,4.1,\n4,3.3,a\n");
          vutest::HostFixture host(setuptest::library_at(folder));
          const rt::ProgramOutcome outcome =
              host.program("proc vu data=d nimpute=1 seed=5; class c; " + std::string(zStatement) +
                           " " + zWord + "(" + zTarget + "= )" + zAfter + "; var x y c; run;");
          EXPECT_NE(outcome.status, 0) << host.log();
          EXPECT_TRUE(setuptest::has(
              host.log(),
              "A method specification with an equal sign must name at least one effect"))
              << host.log();
          EXPECT_TRUE(setuptest::has(host.log(), "ended with exit code 3000")) << host.log();
        }
      }
    }
  }
}

}  // namespace
