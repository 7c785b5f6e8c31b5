// The output data set definitions through the whole set-up, on data sets of the data library:
// the variables of each data set in their order, with names, types, lengths, labels and formats,
// and the type and label of the data set.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "frame/setup.h"
#include "frame/test_support_setup.h"
#include "host/data.h"
#include "host/services.h"
#include "runtime/data/library.h"
#include "tests/support/host_fixture.h"

namespace {

using setuptest::DataFolder;
using setuptest::TestNode;

using frame::grammar::VuFlag;
using frame::grammar::VuSlot;
constexpr VuSlot kSlotBy = VuSlot::kBy, kSlotVar = VuSlot::kVar, kSlotData = VuSlot::kData;
constexpr VuSlot kSlotOut = VuSlot::kOut, kSlotOutest = VuSlot::kOutest;
constexpr VuSlot kSlotOutiter = VuSlot::kOutiter, kSlotNImpute = VuSlot::kNimpute;
constexpr VuSlot kSlotEmOutiter = VuSlot::kEmOutiter, kSlotEmOutem = VuSlot::kOutem;
constexpr VuSlot kSlotEmOut = VuSlot::kEmOut;
constexpr VuFlag kFlagEm = VuFlag::kEm, kFlagPctMissing = VuFlag::kPctMissing;

// One output variable as the data library keeps it: name, type, length, label, format.
struct Var {
  std::string zName;
  bool bCharacter;
  int nLength;
  std::string zLabel;
  std::string zFormat;
  bool operator==(const Var&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Var& v) {
  return os << v.zName << (v.bCharacter ? " $" : " ") << v.nLength << " '" << v.zLabel << "' "
            << v.zFormat;
}

struct Defined {
  std::vector<Var> aVar;
  std::string zType;
  std::string zNameLabel;
};

Defined defined(host::Handle h) {
  Defined d;
  for (const rt::data::VariableInfo& info : rt::data::list_variables(h)) {
    d.aVar.push_back({info.zName, info.bCharacter, info.nLength, info.zLabel, info.zFormat});
  }
  char aType[8];
  host::xoinfo(h, host::kInfoType, aType);
  d.zType = std::string(aType, 8);
  host::LabelRecord label{};
  host::xoinfo(h, host::kInfoNameLabel, &label);
  d.zNameLabel = std::string(label.aText, label.nLength);
  return d;
}

// DATA=: an identifier outside the analysis list, a BY variable, a long-named variable with a
// format and label, and two plain ones.
void write_data(const DataFolder& folder) {
  folder.write("d.csv", "id,g,weight_in_kilograms,b,c\nx,1,1,2,3\ny,1,4,,6\n");
  folder.write("d.meta.json", R"({"variables": [
    {"name": "id", "type": "character", "length": 3},
    {"name": "g"},
    {"name": "weight_in_kilograms", "label": "Weight", "format": "8.2"},
    {"name": "b"}, {"name": "c"}]})");
}

// Runs the set-up over d with VAR weight_in_kilograms b c, the output slots of `aOutput` made as
// data sets named by their slot, then `check` inside the step; returns the exit code, if any.
std::optional<int> run_setup(const std::function<void(TestNode&)>& build,
                             const std::vector<VuSlot>& aOutput,
                             const std::function<void(record::RunState&)>& check) {
  DataFolder folder;
  write_data(folder);
  vutest::HostFixture host(setuptest::library_at(folder));
  std::optional<int> exitCode = host.in_step([&] {
    TestNode vu;
    vu.ints(kSlotVar, {3, 4, 5});
    const rt::data::OpenResult opened = rt::data::open_input("", "d");
    ASSERT_TRUE(opened) << opened.zError;
    vu.data_set(kSlotData, opened.handle);
    for (VuSlot k : aOutput) {
      const rt::data::OpenResult made =
          rt::data::create_output("", "o" + std::to_string(static_cast<int>(k)));
      ASSERT_TRUE(made) << made.zError;
      vu.data_set(k, made.handle);
    }
    build(vu);
    const std::unique_ptr<record::RunState> pRs = setuptest::new_run_state();
    frame::setup::setup_run(*pRs, vu.node());
    check(*pRs);
  });
  EXPECT_FALSE(exitCode.has_value()) << host.log();
  return exitCode;
}

const Var kImputation{"_Imputation_", false, 8, "Imputation Number", ""};
const Var kIteration{"_Iteration_", false, 8, "Iteration Number", ""};
const Var kType{"_TYPE_", true, 8, "", ""};
const Var kByG{"g", false, 8, "", ""};
// _NAME_ is as wide as the longest analysis name.
const Var kName{"_NAME_", true, 19, "", ""};
// The analysis variables of the estimate data sets: no formats.
const std::vector<Var> kEstimateVars{{"weight_in_kilograms", false, 8, "Weight", ""},
                                     {"b", false, 8, "", ""},
                                     {"c", false, 8, "", ""}};
// The imputed data keep every DATA= attribute.
const std::vector<Var> kDataVars{{"id", true, 3, "", ""},
                                 {"g", false, 8, "", ""},
                                 {"weight_in_kilograms", false, 8, "Weight", "8.2"},
                                 {"b", false, 8, "", ""},
                                 {"c", false, 8, "", ""}};

std::vector<Var> join(std::vector<Var> aHead, const std::vector<Var>& aTail) {
  aHead.insert(aHead.end(), aTail.begin(), aTail.end());
  return aHead;
}

TEST(OutputDefinitions, EachDataSetHasItsVariablesInOrder) {
  const struct {
    const char* zName;
    std::function<void(TestNode&)> build;
    VuSlot kSlot;
    std::vector<Var> want;
    std::string zType;
    std::string zLabel;
  } kCases[] = {
      {"outWithImputations", [](TestNode& n) { n.number(kSlotNImpute, 2); }, kSlotOut,
       join({kImputation}, kDataVars), "        ", "USER.O8 (Imputed Data)"},
      // NIMPUTE=PCTMISSING leaves nImpute at -1 at set-up: the imputation number is there too.
      {"outPctMissing", [](TestNode& n) { n.flag(kFlagPctMissing); }, kSlotOut,
       join({kImputation}, kDataVars), "        ", "USER.O8 (Imputed Data)"},
      {"outSingleImputation", [](TestNode& n) { n.number(kSlotNImpute, 1); }, kSlotOut, kDataVars,
       "        ", "USER.O8 (Imputed Data)"},
      {"outest", [](TestNode& n) { n.number(kSlotNImpute, 2).ints(kSlotBy, {2}); }, kSlotOutest,
       join({kByG, kImputation, kType, kName}, kEstimateVars), "EST     ",
       "USER.O9 (Parameter Estimates of Each Imputation)"},
      {"outestWithoutBy", [](TestNode& n) { n.number(kSlotNImpute, 2); }, kSlotOutest,
       join({kImputation, kType, kName}, kEstimateVars), "EST     ",
       "USER.O9 (Parameter Estimates of Each Imputation)"},
      {"outiterMcmc", [](TestNode& n) { n.number(kSlotNImpute, 2).ints(kSlotBy, {2}); },
       kSlotOutiter, join({kByG, kImputation, kIteration, kType, kName}, kEstimateVars), "COV     ",
       "USER.O10 (Iteration History)"},
      {"emOutiter", [](TestNode& n) { n.flag(kFlagEm).ints(kSlotBy, {2}); }, kSlotEmOutiter,
       join({kByG, kIteration, kType, kName}, kEstimateVars), "COV     ",
       "USER.O29 (EM Iteration History)"},
      {"outem", [](TestNode& n) { n.flag(kFlagEm); }, kSlotEmOutem,
       join({kType, kName}, kEstimateVars), "COV     ", "USER.O30 (EM Estimates)"},
      {"emOut", [](TestNode& n) { n.flag(kFlagEm).number(kSlotNImpute, 5); }, kSlotEmOut, kDataVars,
       "        ", "USER.O31 (Data with EM Conditional Expectations)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.zName);
    run_setup(c.build, {c.kSlot}, [&](record::RunState& rs) {
      const host::Handle h = c.kSlot == kSlotOut         ? rs.sets.outSet
                             : c.kSlot == kSlotOutest    ? rs.sets.outestSet
                             : c.kSlot == kSlotOutiter   ? rs.sets.outiterSet
                             : c.kSlot == kSlotEmOutiter ? rs.sets.emOutiterSet
                             : c.kSlot == kSlotEmOutem   ? rs.sets.emOutemSet
                                                         : rs.sets.emOutSet;
      ASSERT_NE(h, 0u);
      const Defined d = defined(h);
      EXPECT_EQ(d.aVar, c.want);
      EXPECT_EQ(d.zType, c.zType);
      EXPECT_EQ(d.zNameLabel, c.zLabel);
    });
  }
}

}  // namespace
