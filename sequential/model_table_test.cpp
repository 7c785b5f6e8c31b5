// The table of imputation models: every run-record code finds its row and nothing else does,
// and the rows of the method table are split by the option the model's row names.
#include "sequential/model_table.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using sequential::find_model;
using sequential::imputation_models;
using sequential::Method;
using sequential::method_code;

TEST(ModelTable, EveryCodeFindsItsOwnRowAndOtherCodesNone) {
  for (const sequential::ImputationModel& model : imputation_models()) {
    const sequential::ImputationModel* pFound = find_model(method_code(model.method));
    ASSERT_NE(pFound, nullptr) << model.zName;
    EXPECT_EQ(pFound, &model) << model.zName;
  }
  // 0 (not imputed), a negative default code, MCMC's 21 and the option flags beside the method
  // flags are no models.
  for (const int32_t code : {0, -12, 21, 10, 16}) EXPECT_EQ(find_model(code), nullptr) << code;
}

TEST(ModelTable, MethodRowsAreSplitByTheirOption) {
  std::vector<int32_t> aK = {3, 5};
  std::vector<int32_t> aGroupCount = {0, 2, 0, 1};  // NGROUPS=2 twice, NGROUPS=4 once
  std::vector<int32_t> aKValue = {0, 5, 3, 0};
  std::vector<int32_t> aGroups = {0, 0, 0, 4};
  frame::RunMethods m{};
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

}  // namespace
