// The effect parser end to end: effect lists of FCS method specifications parsed by the engine
// with zeffect, checked by the names of the effects listed, in order, and the messages.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "effects/effect.h"
#include "effects/parser_state.h"
#include "effects/test_support.h"
#include "host/instance.h"

namespace effects {
namespace {

using testing::EffectParse;

std::string joined(const std::vector<std::string>& a) {
  std::string z;
  for (const std::string& s : a) z += (z.empty() ? "" : " ") + s;
  return z;
}

struct ListResult {
  std::optional<int> exitCode;
  std::string log;
  std::string names;       // effects of the first specification, in list order
  std::string continuous;  // slot 1 after the parse
};

ListResult parse_list(const std::string& zEffects, const std::string& zVuOptions = "") {
  EffectParse parse;
  ListResult result;
  const testing::ParseRun run =
      parse.run("VU data=x" + zVuOptions + "; CLASS c d; FCS reg(y = " + zEffects + ");",
                [&](host::ProcInstance& instance) {
                  const auto aNode = testing::method_nodes(instance);
                  if (!aNode.empty()) result.names = joined(testing::effect_names(*aNode[0]));
                  result.continuous = joined(testing::list_names(instance, 1));
                });
  result.exitCode = run.exitCode;
  result.log = run.log;
  return result;
}

// Effect lists with CLASS c d and numeric a, b, x: the effects listed, or the message that ends
// the parse (exit code 2000). Expected names follow the naming rule: continuous factors, then
// crossed, then nesting ones, each in list order.
TEST(EffectParser, ListsNamesAndMessages) {
  struct Case {
    const char* zName;
    const char* zEffects;
    const char* zOptions;
    const char* zWant;     // effect names in list order (empty after an error)
    int exitCode;          // 0: the parse goes on
    const char* zMessage;  // a text the log must hold ("" for none)
  };
  const Case kCases[] = {
      {"repeatListedOnce", "a b a", "", "a b", 0, ""},
      {"namePrefix", "pre:", "", "pre1 pre2", 0, ""},
      {"prefixAfterStar", "a*pre:", "", "", 2000, "name prefix"},
      {"prefixInBarItem", "a | pre:", "", "", 2000, "name prefix"},
      {"colonAlone", ":", "", "", 2000, "name prefix"},
      {"numberedRange", "x1-x3", "", "x1 x2 x3", 0, ""},
      {"positionalRange", "a--d", "", "a b c d", 0, ""},
      {"twoRanges", "x1-x3-x5", "", "", 2000, "only one variable-list operator"},
      {"rangeWithBar", "a | b - c", "", "", 2000, "only one variable-list operator"},
      {"rangeEndpointCrossed", "a*b - c", "", "", 2000, "must be a single variable"},
      {"limitWithoutOperator", "a @2", "", "a", 0, "@ limit is ignored"},
      {"nestedNotClass", "c(a)", "", "", 2000, "nested variable a is not a CLASS"},
      {"characterNotClass", "g", "", "", 2000, "character variable g"},
      {"allCharacterNotClass", "_character_", "", "", 2000, "character variable g"},
      {"unknownName", "nosuch", "", "", 2000, "Variable nosuch not found"},
      {"threeBars", "a|b|x", "", "a b a*b x a*x b*x a*b*x", 0, ""},
      {"threeBarsLimit1", "a|b|x @1", "", "a b x", 0, ""},
      {"limitTruncated", "a|b @2.5", "", "a b a*b", 0, ""},
      {"limitNegative", "a|b @-1", "", "", 2000, "@ limit -1"},
      {"limitHuge", "a|b @3000000000", "", "", 2000, "@ limit 3000000000"},
      {"firstOperandOverLimit", "a*b*c|x @2", "", "x", 0, ""},
      {"classSquareIsMain", "c*c x*x", "", "c x*x", 0, ""},
      {"crossedAndNestingDiscarded", "c(d)|d", "", "c(d) d", 0, ""},
      {"namedInListOrder", "d*x*c", "", "x*c*d", 0, ""},
      {"nestedNamesInParentheses", "a*c(d)", "", "a*c(d)", 0, ""},
      {"widestShortenedFirst", "alphabetagamma*deltaepsilon*z", " namelen=20",
       "alphabet*deltaepsi*z", 0, ""},
      {"seventeenFactors", "v1*v2*v3*v4*v5*v6*v7*v8*v9*v10*v11*v12*v13*v14*v15*v16*v17",
       " namelen=200", "LONGNAME EFFECT", 0, "LONGNAME EFFECT"},
      {"nameLiteral", "'a'n*b", "", "a*b", 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    const ListResult r = parse_list(c.zEffects, c.zOptions);
    if (c.exitCode == 0) {
      EXPECT_FALSE(r.exitCode.has_value()) << r.log;
      EXPECT_EQ(r.names, c.zWant) << r.log;
    } else {
      EXPECT_EQ(r.exitCode, c.exitCode) << r.log;
    }
    if (*c.zMessage != '\0') {
      EXPECT_NE(r.log.find(c.zMessage), std::string::npos) << r.log;
    }
  }
}

// Continuous factors gather in slot 1 in order of first use, once each; range endpoints are not
// left behind twice.
TEST(EffectParser, ContinuousListInOrderOfFirstUse) {
  EXPECT_EQ(parse_list("x1-x3").continuous, "x1 x2 x3");
  EXPECT_EQ(parse_list("b a*x c a").continuous, "b a x");
  EXPECT_EQ(parse_list("x2 x1-x3").continuous, "x2 x1 x3");
}

// A range whose endpoints were gathered by an earlier statement keeps them where they are: the
// earlier statement's effects refer to them by position (cutting the list back made x3 and x1
// of the first statement point at other variables).
TEST(EffectParser, RangeKeepsEndpointsOfEarlierStatements) {
  EffectParse parse;
  std::string zContinuous;
  std::vector<std::string> aFirst;
  parse.expect_parse(
      "VU data=x; CLASS c; FCS reg(y1 = x3 x1); FCS reg(y2 = x1-x3);",
      [&](host::ProcInstance& instance) {
        zContinuous = joined(testing::list_names(instance, 1));
        const auto aNode = testing::method_nodes(instance);
        ASSERT_EQ(aNode.size(), 2u);
        const host::OptionSlot& list = aNode[0]->aSlot[5];
        for (int i = 0; i < list.value.nCount; ++i) {
          const Effect* p = static_cast<Effect* const*>(list.pData)[i];
          aFirst.push_back(
              testing::list_names(instance, 1).at(static_cast<size_t>(p->contList[0])));
        }
      });
  EXPECT_EQ(zContinuous, "x3 x1 x2");
  EXPECT_EQ(joined(aFirst), "x3 x1");
}

// Two specifications of one statement naming the same effects share them; the second lists them
// in its own order.
TEST(EffectParser, SpecificationsOfOneStatementShareEffects) {
  EffectParse parse;
  parse.expect_parse("VU data=x; CLASS c; FCS reg(y1 = a b) reg(y2 = b a);",
                     [&](host::ProcInstance& instance) {
                       const auto aNode = testing::method_nodes(instance);
                       ASSERT_EQ(aNode.size(), 2u);
                       EXPECT_EQ(joined(testing::effect_names(*aNode[0])), "a b");
                       EXPECT_EQ(joined(testing::effect_names(*aNode[1])), "b a");
                       auto item = [](const host::StatementNode* p, int i) {
                         return static_cast<Effect* const*>(p->aSlot[5].pData)[i];
                       };
                       EXPECT_EQ(item(aNode[0], 0), item(aNode[1], 1));
                       EXPECT_EQ(item(aNode[0], 1), item(aNode[1], 0));
                     });
}

// The terms of a bar item are the terms another modelling package expands the crossing into.
// Reference: R 4.2.2, sort(attr(terms(f), "term.labels")) with ":" written "*":
//   y ~ a*b*x           -> a a:b a:b:x a:x b b:x x
//   y ~ (a+b+x)^2       -> a a:b a:x b b:x x
//   y ~ (a+b+c+d)^3     -> a a:b a:b:c a:b:d a:c a:c:d a:d b b:c b:c:d b:d c c:d d
// (with a and b continuous and c, d CLASS our names put continuous factors first, so factor
// names are compared as sets).
TEST(EffectParser, BarTermsMatchTheTermsOfAnotherPackage) {
  struct Case {
    const char* zEffects;
    const char* zReference;
  };
  const Case kCases[] = {
      {"a|b|x", "a a:b a:b:x a:x b b:x x"},
      {"a|b|x @2", "a a:b a:x b b:x x"},
      {"a|b|c|d @3", "a a:b a:b:c a:b:d a:c a:c:d a:d b b:c b:c:d b:d c c:d d"},
  };
  auto factor_sets = [](const std::string& zTerms, char separator) {
    std::set<std::set<std::string>> aTerm;
    std::istringstream in(zTerms);
    std::string zTerm;
    while (in >> zTerm) {
      std::set<std::string> aFactor;
      std::istringstream parts(zTerm);
      std::string zFactor;
      while (std::getline(parts, zFactor, separator)) aFactor.insert(zFactor);
      aTerm.insert(aFactor);
    }
    return aTerm;
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zEffects);
    const ListResult r = parse_list(c.zEffects);
    ASSERT_FALSE(r.exitCode.has_value()) << r.log;
    EXPECT_EQ(factor_sets(r.names, '*'), factor_sets(c.zReference, ':'));
  }
}

// With DEBUG=SEM each term end and each effect added is traced.
TEST(EffectParser, SemTraceShowsTermsAndEffects) {
  EffectParse parse;
  parse.host().session().set_option("DEBUG", "SEM");
  const std::string zLog = parse.expect_parse("VU data=x; CLASS c; FCS reg(y = a*c);");
  EXPECT_NE(zLog.find(" Cont  vars:    0"), std::string::npos) << zLog;
  EXPECT_NE(zLog.find(" Cross vars:    0"), std::string::npos) << zLog;
  EXPECT_NE(zLog.find("ADDEFF: Search the effect chain:"), std::string::npos) << zLog;
  EXPECT_NE(zLog.find("Effect a*c"), std::string::npos) << zLog;
}

// A name the kernel cannot measure (not valid in the session encoding) is measured in bytes,
// so the effect still gets a name (it used to stay empty).
TEST(EffectParser, UnmeasurableNamesFallBackToBytes) {
  EffectParse parse;
  parse.expect_parse("VU data=x; FCS reg(y = a);", [&](host::ProcInstance&) {
    static const char kName[] =
        "ab\xFF\xFE"
        "cd";
    static host::HostVariableRecord record{};
    record.zName = kName;
    record.nameLength = 6;
    EffectParseState* pState = parse_state();
    ASSERT_NE(pState, nullptr);
    pState->nameByNumber = [](int) { return &record; };
    for (int budget : {20, 4}) {
      SCOPED_TRACE(budget);
      pState->nameLength = budget;
      Effect* pEffect = new_effect(*pState, true);
      InsertElemInList(0, pEffect, 1, nullptr);
      FillEffName(*pState, pEffect);
      ASSERT_NE(pEffect->name, nullptr);
      EXPECT_EQ(std::string(pEffect->name, pEffect->nameLength),
                std::string(kName, budget == 20 ? 6 : 4));
    }
  });
}

}  // namespace
}  // namespace effects
