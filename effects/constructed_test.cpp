// Constructed effects from EFFECT statement nodes built by hand (this procedure's grammar has no
// EFFECT statement): polynomial terms and labels, spline options and their notes and errors,
// lag, membership and collection checks, and the class- and continuous-list helpers.

#include "effects/constructed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "effects/effects.h"
#include "effects/lev_model.h"
#include "effects/test_support.h"

namespace effects {
namespace {

using S = EffectSlot;
using F = EffectFlag;

// Variable numbers of USER.X (test_support.cpp).
constexpr int kA = 1, kB = 2, kC = 3, kD = 4, kX1 = 9, kX2 = 10, kX3 = 11, kG = 37;

// An EFFECT statement node with its slots and flags, owning its storage.
class EffectNode {
 public:
  // Builds a node whose slot array is this object's own aSlot_, with the statement name as a
  // one-name list in slot kName and the type in slot kType. Because node_ and every slot's pData
  // point into members, the object must not be copied or moved while its node() is linked into a
  // parse.
  EffectNode(const std::string& zName, int type) {
    // Copies exactly eight bytes, the keyword padded with blanks, without a terminator.
    std::memcpy(node_.aKeyword, "EFFECT  ", 8);
    node_.aSlot = aSlot_;
    node_.nSlot = 30;
    // Zeroed room for the block plus the name and one spare byte. aName[0] holds the name's length
    // as a single byte, and the name's bytes follow it.
    aNameList_.assign(sizeof(host::NameListBlock) + zName.size() + 1, 0);
    auto* pBlock = reinterpret_cast<host::NameListBlock*>(aNameList_.data());
    pBlock->iLastName = 0;
    pBlock->aName[0] = static_cast<uint8_t>(zName.size());
    std::memcpy(pBlock->aName + 1, zName.data(), zName.size());
    // The name slot is marked 9, not the 1 that number, vars and text use.
    aSlot_[1].bGiven = 9;
    aSlot_[1].pData = pBlock;
    // Cases that pass type 0 set the real type later through number(S::kType, ...), which
    // overwrites this slot.
    number(S::kType, type);
  }
  // Each setter marks one slot given, stores its value and returns the node so options chain.
  // Setting a slot twice keeps the last value.
  EffectNode& number(S s, double d) {
    host::OptionSlot& slot = aSlot_[static_cast<int>(s)];
    slot.bGiven = 1;
    slot.value.dValue = d;
    return *this;
  }
  // Each list sits in its own heap vector, so the data pointer stored in the slot stays valid when
  // aaInt_ grows and reallocates its unique_ptrs.
  EffectNode& vars(S s, std::vector<int32_t> a) {
    aaInt_.push_back(std::make_unique<std::vector<int32_t>>(std::move(a)));
    host::OptionSlot& slot = aSlot_[static_cast<int>(s)];
    slot.bGiven = 1;
    slot.value.nCount = static_cast<int32_t>(aaInt_.back()->size());
    slot.pData = aaInt_.back()->data();
    return *this;
  }
  // Marks the slot with ListKind::kNumbers instead of 1. An empty list gives count 0, as the
  // empty-percentile spline case needs.
  EffectNode& list(S s, std::vector<double> a) {
    aaDouble_.push_back(std::make_unique<std::vector<double>>(std::move(a)));
    host::OptionSlot& slot = aSlot_[static_cast<int>(s)];
    slot.bGiven = static_cast<uint8_t>(host::ListKind::kNumbers);
    slot.value.nCount = static_cast<int32_t>(aaDouble_.back()->size());
    slot.pData = aaDouble_.back()->data();
    return *this;
  }
  // The count includes the terminator, so "" gives 1 and "ab" gives 3. The string is held through
  // unique_ptr because relocating a short string inside a growing vector may move its characters.
  EffectNode& text(S s, const std::string& z) {
    aText_.push_back(std::make_unique<std::string>(z));
    host::OptionSlot& slot = aSlot_[static_cast<int>(s)];
    slot.bGiven = 1;
    slot.value.nCount = static_cast<int32_t>(z.size()) + 1;
    slot.pData = aText_.back()->data();
    return *this;
  }
  // Flags are set on the node itself, not in the slot array.
  EffectNode& flag(F f) {
    host::set_node_flag(node_, static_cast<int>(f));
    return *this;
  }
  host::StatementNode* node() { return &node_; }

 private:
  host::StatementNode node_{};
  // Indexed by EffectSlot value (1 .. 25), so slot 0 is never written here.
  host::OptionSlot aSlot_[30] = {};
  // Raw bytes of the NameListBlock that slot kName points to.
  std::vector<uint8_t> aNameList_;
  std::vector<std::unique_ptr<std::vector<int32_t>>> aaInt_;
  std::vector<std::unique_ptr<std::vector<double>>> aaDouble_;
  std::vector<std::unique_ptr<std::string>> aText_;
};

// Holds everything process reads out of the model while the parse step is still running, so tests
// compare plain values afterwards.
struct ModelResult {
  int status = 0;
  int returnCode = 0;
  std::vector<std::string> aName;   // constructed effects in order
  std::vector<std::string> aLabel;  // labels of the first one (one-effect polynomial)
  SplineSpec spline{};              // of the first effect, when a spline
  std::vector<double> aKnot;        // its knot list
  std::string classes;              // the model's class list
  std::vector<int> aParam;          // their parameterization codes
  std::vector<int> aPair;           // per statement: first effect, effect count
  // The continuous variables of the moment accumulators; "none" when the model has none.
  std::string unweighted = "none";
  std::string weighted = "none";
  std::string log;
};

// Gives the continuous-list positions of an accumulator, separated by blanks. A null accumulator
// gives "none", one with no variables an empty string.
std::string moment_vars(const MomentAccumulator* p) {
  if (p == nullptr) return "none";
  std::string z;
  for (int i = 0; i < p->varCount; ++i) z += (i ? " " : "") + std::to_string(p->varList[i]);
  return z;
}

// Runs the EFFECT statements through zlevmod for a model of the parse "CLASS c d" and reports.
ModelResult process(std::vector<EffectNode*> aNode) {
  testing::EffectParse parse;
  ModelResult result;
  // expect_parse runs the callback inside the parse step and returns the step's log, which carries
  // the notes and errors the tests search for.
  const std::string zLog =
      parse.expect_parse("VU data=x; CLASS c d;", [&](host::ProcInstance& instance) {
        // Walks to the end of the parsed chain and appends the hand-made nodes in the given order,
        // so statement k of the per-statement table is aNode[k].
        host::StatementNode* pLast = instance.firstNode;
        while (pLast->pNext != nullptr) pLast = pLast->pNext;
        for (EffectNode* p : aNode) {
          pLast->pNext = p->node();
          pLast = p->node();
        }
        LevModel model{};
        // status is zlevmod's own result. The model's return code, raised by notes and errors, is
        // read separately.
        result.status = zlevmod(&model, instance.nameDataSet, 1, 2, instance.firstNode, -1, 0, 0);
        result.returnCode = model.returnCode;
        for (int i = 0; i < model.constructedCount; ++i) {
          const ConstructedEffect& e = model.constructedEffects[i];
          // A constructed effect without a name is recorded as "?".
          result.aName.push_back(e.name == nullptr ? "?" : std::string(e.name, e.nameLength));
        }
        if (model.constructedCount > 0) {
          const ConstructedEffect& e = model.constructedEffects[0];
          // labels is tested before polynomial is dereferenced, so an effect without labels never
          // touches polynomial.
          for (int i = 0; e.labels != nullptr && i < e.polynomial->termCount; ++i) {
            result.aLabel.push_back(std::string(e.labels[i], e.labelLengths[i]));
          }
          // The copy keeps knotList pointing into the callback-local model, so the knot values are
          // copied into aKnot and only the copy's scalar fields are read later.
          if (e.spline != nullptr) {
            result.spline = *e.spline;
            result.aKnot.assign(e.spline->knotList, e.spline->knotList + e.spline->knotListCount);
          }
        }
        // The class list starts with the CLASS statement's variables, followed by whatever the
        // EFFECT statements added.
        for (int i = 0; i < model.classVarCount; ++i) {
          const host::HostVariableRecord* p = model.classVars[i].descriptor;
          result.classes += (i ? " " : "") + std::string(p->zName, p->nameLength);
          result.aParam.push_back(model.classVars[i].paramCode);
        }
        // Two entries per statement (first effect, count). Stays empty when the model has no
        // table.
        for (int i = 0;
             model.effectStatementPairs != nullptr && i < 2 * model.constructedStatementCount;
             ++i) {
          result.aPair.push_back(model.effectStatementPairs[i]);
        }
        result.unweighted = moment_vars(model.unweightedMoments);
        result.weighted = moment_vars(model.weightedMoments);
        // Cut the hand-made nodes off before the step ends.
        for (host::StatementNode* p = instance.firstNode; p != nullptr; p = p->pNext) {
          if (p->pNext == aNode.front()->node()) p->pNext = nullptr;
        }
      });
  result.log = zLog;
  return result;
}

std::string joined(const std::vector<std::string>& a) {
  std::string z;
  // Puts single blanks between entries. An empty first entry suppresses the blank before the
  // second.
  for (const std::string& s : a) z += (z.empty() ? "" : " ") + s;
  return z;
}

// Per degree d and n variables the polynomial has C(n + d, d) - 1 terms (every monomial of
// degree 1 .. d), each its own effect named by its label, grouped by degree.
TEST(ConstructedEffects, PolynomialTermCounts) {
  struct Case {
    std::vector<int32_t> aVar;
    int degree;
    size_t want;  // C(n + d, d) - 1
  };
  // Worked: one variable at degree 5 gives C(6,5) - 1 = 5; two at degree 2 give C(4,2) - 1 = 5;
  // two at degree 4 give C(6,4) - 1 = 14; three at degree 3 give C(6,3) - 1 = 19.
  const Case kCases[] = {
      {{kX1}, 5, 5},
      {{kX1, kX2}, 2, 5},
      {{kX1, kX2}, 4, 14},
      {{kX1, kX2, kX3}, 3, 19},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.degree);
    EffectNode node("p", kConstructedPolynomial);
    node.vars(S::kVariables, c.aVar).number(S::kPolyDegree, c.degree);
    const ModelResult r = process({&node});
    EXPECT_EQ(r.status, 0) << r.log;
    // The count of names is the count of constructed effects, since each term is its own effect.
    EXPECT_EQ(r.aName.size(), c.want);
  }
}

TEST(ConstructedEffects, PolynomialLabels) {
  struct Case {
    const char* zName;
    std::function<void(EffectNode&)> options;
    const char* zWant;
    const char* zMessage;
  };
  // Every case uses x1 and x2 at degree 2, so the default names run degree 1 first, then degree 2
  // in variable order. A highest power of 1 drops the squares, both label styles fall back to the
  // power form with a note, and the name prefix goes only before a term's first factor.
  const Case kCases[] = {
      {"powerForm", [](EffectNode&) {}, "x1 x2 x1^2 x1*x2 x2^2", ""},
      {"highestPowerOne", [](EffectNode& n) { n.number(S::kMaxPower, 1); }, "x1 x2 x1*x2", ""},
      {"productForm", [](EffectNode& n) { n.flag(F::kProductForm); }, "x1 x2 x1*x1 x1*x2 x2*x2",
       ""},
      {"bothForms", [](EffectNode& n) { n.flag(F::kProductForm).flag(F::kPowerForm); },
       "x1 x2 x1^2 x1*x2 x2^2", "Both label styles"},
      {"standardized", [](EffectNode& n) { n.flag(F::kStandardize); },
       "s_x1 s_x2 s_x1^2 s_x1*s_x2 s_x2^2", ""},
      {"standardizedNoPrefix",
       [](EffectNode& n) { n.flag(F::kStandardize).flag(F::kNoStandardPrefix); },
       "x1 x2 x1^2 x1*x2 x2^2", ""},
      {"ownMarkers",
       [](EffectNode& n) { n.text(S::kPowerMarker, "**").text(S::kProductSeparator, "_"); },
       "x1 x2 x1**2 x1_x2 x2**2", ""},
      {"noSeparator", [](EffectNode& n) { n.flag(F::kNoProductSeparator); }, "x1 x2 x1^2 x1x2 x2^2",
       ""},
      {"namePrefix", [](EffectNode& n) { n.flag(F::kNamePrefix); },
       "p_x1 p_x2 p_x1^2 p_x1*x2 p_x2^2", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    EffectNode node("p", kConstructedPolynomial);
    node.vars(S::kVariables, {kX1, kX2}).number(S::kPolyDegree, 2);
    c.options(node);
    const ModelResult r = process({&node});
    EXPECT_EQ(joined(r.aName), c.zWant) << r.log;
    // An empty message means the log is not searched.
    if (*c.zMessage != '\0') {
      EXPECT_NE(r.log.find(c.zMessage), std::string::npos) << r.log;
    }
  }
}

// With kOneEffect the statement yields one effect named "p", whose labels are the names the split
// form gives its terms.
TEST(ConstructedEffects, OneEffectPolynomialCarriesTermLabels) {
  EffectNode node("p", kConstructedPolynomial);
  node.vars(S::kVariables, {kX1, kX2}).number(S::kPolyDegree, 2).flag(F::kOneEffect);
  const ModelResult r = process({&node});
  EXPECT_EQ(joined(r.aName), "p");
  EXPECT_EQ(joined(r.aLabel), "x1 x2 x1^2 x1*x2 x2^2");
}

// Two polynomial statements: the per-statement table gives each statement's first effect and
// count, and each moment source that a standardizing polynomial names gets one accumulator over
// every continuous variable the constructed effects use (x1 x2 x3 at positions 0 1 2).
TEST(ConstructedEffects, StatementTableAndMomentAccumulators) {
  struct Case {
    const char* zName;
    bool bStandardize;
    int sourceP;
    int sourceQ;
    const char* zUnweighted;
    const char* zWeighted;
  };
  // Per the expectations, sources 1 and 1 give only an unweighted accumulator, 2 and 1 give one of
  // each, and 3 and 3 give none. Without kStandardize, no accumulator is made whatever the
  // sources.
  const Case kCases[] = {
      {"bothUnweighted", true, 1, 1, "0 1 2", "none"},
      {"oneOfEach", true, 2, 1, "0 1 2", "0 1 2"},
      {"otherSource", true, 3, 3, "none", "none"},
      {"notStandardized", false, 1, 2, "none", "none"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    EffectNode p("p", kConstructedPolynomial);
    p.vars(S::kVariables, {kX1, kX2}).number(S::kPolyDegree, 2).number(S::kMomentSource, c.sourceP);
    EffectNode q("q", kConstructedPolynomial);
    // q has one variable and no kPolyDegree, and yields a single effect.
    q.vars(S::kVariables, {kX3}).number(S::kMomentSource, c.sourceQ);
    if (c.bStandardize) {
      p.flag(F::kStandardize);
      q.flag(F::kStandardize);
    }
    const ModelResult r = process({&p, &q});
    EXPECT_EQ(r.status, 0) << r.log;
    // p's five terms occupy effects 0 .. 4, so q starts at 5 with a count of 1.
    EXPECT_EQ(r.aPair, (std::vector<int>{0, 5, 5, 1}));
    EXPECT_EQ(r.unweighted, c.zUnweighted);
    EXPECT_EQ(r.weighted, c.zWeighted);
  }
}

TEST(ConstructedEffects, PolynomialOfClassVariableFails) {
  EffectNode node("p", kConstructedPolynomial);
  // c is a CLASS variable of the parse, which makes the statement fail.
  node.vars(S::kVariables, {kX1, kC}).number(S::kPolyDegree, 2);
  const ModelResult r = process({&node});
  EXPECT_EQ(r.status, 1);
  // The error raises the return code to at least 1012, so only that lower bound is checked.
  EXPECT_GE(r.returnCode, 1012);
  EXPECT_NE(r.log.find("cannot have a CLASS variable"), std::string::npos) << r.log;
}

// Spline options: the notes (return code 4) and errors (return code 1012, result 1) in the order
// the options are read, and what the spline then holds.
TEST(ConstructedEffects, SplineOptions) {
  struct Case {
    const char* zName;
    std::function<void(EffectNode&)> options;
    int status;
    int returnCode;
    const char* zMessage;
    int basis, method, degree;  // what the spline holds (status 0)
  };
  // Defaults hold basis 1, knot method 1 and degree 3. kNaturalCubic alone switches to basis 2,
  // and the note cases show options that basis 2 replaces or ignores.
  const Case kCases[] = {
      {"defaults", [](EffectNode&) {}, 0, 0, "", 1, 1, 3},
      {"naturalAutomaticIsTruncatedPower", [](EffectNode& n) { n.flag(F::kNaturalCubic); }, 0, 0,
       "", 2, 1, 3},
      {"naturalBSpline", [](EffectNode& n) { n.flag(F::kNaturalCubic).number(S::kBasis, 1); }, 0, 4,
       "uses the truncated power basis", 2, 1, 3},
      {"truncatedPowerMethod2",
       [](EffectNode& n) { n.number(S::kBasis, 2).number(S::kKnotMethod, 2); }, 0, 4,
       "equal spacing is not available", 2, 1, 3},
      {"truncatedPowerBounds",
       [](EffectNode& n) { n.number(S::kBasis, 2).number(S::kLowerBound, 0); }, 0, 4,
       "Knot bounds are ignored for the truncated", 2, 1, 3},
      {"truncatedPowerBoundary", [](EffectNode& n) { n.number(S::kBasis, 2).flag(F::kBoundary); },
       0, 4, "boundary option is ignored", 2, 1, 3},
      {"truncatedPowerMethod6",
       [](EffectNode& n) {
         // With the truncated power basis, knot method 6 is replaced by method 3, which then uses
         // the given knot list.
         n.number(S::kBasis, 2).number(S::kKnotMethod, 6).list(S::kKnotList, {1, 2});
       },
       0, 4, "RANGEFRACTIONS is not available", 2, 3, 3},
      {"bSplineBoundaryWithBounds",
       [](EffectNode& n) { n.flag(F::kBoundary).number(S::kUpperBound, 9); }, 0, 4,
       "ignored with the boundary option", 1, 1, 3},
      {"bSplineMethod6WithBounds",
       [](EffectNode& n) {
         // Six knots meet the degree-3 minimum that the next case misses with three.
         n.number(S::kKnotMethod, 6)
             .number(S::kUpperBound, 9)
             .list(S::kKnotList, {1, 2, 3, 4, 5, 6});
       },
       0, 4, "ignored with knot method RANGEFRACTIONS", 1, 6, 3},
      {"bSplineMethod6TooFewKnots",
       [](EffectNode& n) {
         n.number(S::kKnotMethod, 6).list(S::kKnotList, {1, 2, 3});
       },
       1, 1012, "degree 3 needs at least 6 knots", 0, 0, 0},
      {"naturalDegree2",
       [](EffectNode& n) { n.flag(F::kNaturalCubic).number(S::kSplineDegree, 2); }, 0, 4,
       "has degree 3", 2, 1, 3},
      {"repeatedKnotThinned",
       [](EffectNode& n) {
         // Degree 1 with three 2s triggers the thinning note. The resulting list is checked in
         // ThinnedKnotsStaySorted.
         n.number(S::kKnotMethod, 3).number(S::kSplineDegree, 1).list(S::kKnotList, {5, 2, 2, 2});
       },
       0, 4, "repeated more than 2 times", 1, 3, 1},
      {"naturalEqualKnots",
       [](EffectNode& n) {
         // A natural cubic spline with knots 1, 1, 2 fails because its knots must differ.
         n.flag(F::kNaturalCubic).number(S::kKnotMethod, 3).list(S::kKnotList, {1, 1, 2});
       },
       1, 1012, "must differ", 0, 0, 0},
      {"levelsReversed",
       [](EffectNode& n) {
         // The levels run from 3 down to 1 and fail. The message names both values.
         n.number(S::kKnotMethod, 2).number(S::kLowLevel, 3).number(S::kHighLevel, 1);
       },
       1, 1012, "highest level 1 is below the lowest level 3", 0, 0, 0},
      {"percentilesEmpty", [](EffectNode& n) { n.number(S::kKnotMethod, 5).list(S::kKnots, {}); },
       0, 4, "No knot percentiles", 1, 5, 3},
      {"percentileOutOfRange",
       [](EffectNode& n) {
         // One percentile is in range and one above it, and the whole statement fails.
         n.number(S::kKnotMethod, 5).list(S::kKnots, {10, 120});
       },
       1, 1012, "percentile 120 is not between", 0, 0, 0},
      {"naturalFewKnots", [](EffectNode& n) { n.flag(F::kNaturalCubic).number(S::kKnots, 2); }, 0,
       4, "at least 3 knots", 2, 1, 3},
      {"noColumnsLeft", [](EffectNode& n) { n.flag(F::kNaturalCubic).flag(F::kDropPolynomial); }, 1,
       1012, "has no columns", 0, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    EffectNode node("sp", kConstructedSpline);
    node.vars(S::kVariables, {kX1});
    c.options(node);
    const ModelResult r = process({&node});
    EXPECT_EQ(r.status, c.status) << r.log;
    // The return code is compared exactly: 0 for clean cases, 4 after a note, 1012 after an error.
    EXPECT_EQ(r.returnCode, c.returnCode) << r.log;
    if (*c.zMessage != '\0') {
      EXPECT_NE(r.log.find(c.zMessage), std::string::npos) << r.log;
    }
    // The spline is read only when the statement succeeded.
    if (c.status == 0) {
      EXPECT_EQ(r.spline.basis, c.basis);
      EXPECT_EQ(r.spline.knotMethod, c.method);
      EXPECT_EQ(r.spline.degree, c.degree);
    }
  }
}

TEST(ConstructedEffects, ThinnedKnotsStaySorted) {
  EffectNode node("sp", kConstructedSpline);
  node.vars(S::kVariables, {kX1})
      .number(S::kKnotMethod, 3)
      .number(S::kSplineDegree, 1)
      .list(S::kKnotList, {5, 2, 2, 2});
  const ModelResult r = process({&node});
  // One of the three 2s is dropped and the list comes back ascending: {5, 2, 2, 2} gives {2, 2,
  // 5}.
  EXPECT_EQ(r.aKnot, (std::vector<double>{2, 2, 5}));
}

// Split splines: a part per variable, per level and per column, named by the effect's name and
// what tells the parts apart.
TEST(ConstructedEffects, SplitSplinePartNames) {
  struct Case {
    const char* zName;
    std::function<void(EffectNode&)> options;
    const char* zWant;
  };
  const Case kCases[] = {
      {"perVariable",
       [](EffectNode& n) {
         // Per variable, a part is named by the effect name, "_" and the variable name.
         n.vars(S::kVariables, {kX1, kX2}).flag(F::kPerVariable);
       },
       "sp_x1 sp_x2"},
      {"perColumn",
       [](EffectNode& n) {
         // One knot at degree 1 gives three columns, named by the effect name, ":" and the column
         // number counted from 1.
         n.vars(S::kVariables, {kX1})
             .flag(F::kPerColumn)
             .number(S::kKnots, 1)
             .number(S::kSplineDegree, 1);
       },
       "sp:1 sp:2 sp:3"},
      {"perLevel",
       [](EffectNode& n) {
         // With knot method 2 and levels 0 to 1, the parts are named by level after "_S" rather
         // than by variable.
         n.vars(S::kVariables, {kX1})
             .flag(F::kPerVariable)
             .number(S::kKnotMethod, 2)
             .number(S::kLowLevel, 0)
             .number(S::kHighLevel, 1);
       },
       "sp_S0 sp_S1"},
      {"unsplit",
       [](EffectNode& n) {
         // Two variables without a split flag stay one effect, named "sp".
         n.vars(S::kVariables, {kX1, kX2});
       },
       "sp"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    EffectNode node("sp", kConstructedSpline);
    c.options(node);
    const ModelResult r = process({&node});
    EXPECT_EQ(joined(r.aName), c.zWant) << r.log;
  }
}

// Lag, membership and collection statements: their checks, and the class list they leave.
TEST(ConstructedEffects, LagMembershipAndCollection) {
  struct Case {
    const char* zName;
    std::function<void(EffectNode&)> options;
    int status;
    const char* zMessage;
    const char* zClasses;  // the model's class list afterwards (status 0)
  };
  const Case kCases[] = {
      {"lag",
       [](EffectNode& n) {
         // Time variable b is not on the parse's CLASS list, so it is appended after c d. WITHIN=
         // d is already there.
         n.number(S::kType, kConstructedLag)
             .vars(S::kVariables, {kC})
             .vars(S::kTime, {kB})
             .vars(S::kWithin, {kD});
       },
       0, "", "c d b"},
      {"lagNoTime",
       [](EffectNode& n) {
         n.number(S::kType, kConstructedLag).vars(S::kVariables, {kC}).vars(S::kWithin, {kD});
       },
       1, "needs a time variable", ""},
      {"lagNoWithin",
       [](EffectNode& n) {
         n.number(S::kType, kConstructedLag).vars(S::kVariables, {kC}).vars(S::kTime, {kB});
       },
       1, "WITHIN= variable", ""},
      {"lagOfContinuous",
       [](EffectNode& n) {
         // a is not a CLASS variable of the parse, so it cannot be lagged.
         n.number(S::kType, kConstructedLag)
             .vars(S::kVariables, {kA})
             .vars(S::kTime, {kB})
             .vars(S::kWithin, {kD});
       },
       1, "lagged variable a of effect e is not a CLASS", ""},
      {"membership",
       [](EffectNode& n) {
         // One weight variable per member variable. The mismatch case below gives one weight for
         // two variables.
         n.number(S::kType, kConstructedMultimember)
             .vars(S::kVariables, {kC, kD})
             .vars(S::kWeights, {kX1, kX2});
       },
       0, "", "c d"},
      {"membershipNotClass",
       [](EffectNode& n) {
         n.number(S::kType, kConstructedMultimember).vars(S::kVariables, {kC, kA});
       },
       1, "Variable a of effect e is not a CLASS", ""},
      {"membershipWeightsMismatch",
       [](EffectNode& n) {
         n.number(S::kType, kConstructedMultimember)
             .vars(S::kVariables, {kC, kD})
             .vars(S::kWeights, {kX1});
       },
       1, "weight list of effect e", ""},
      {"collection",
       [](EffectNode& n) {
         // The continuous a and the repeat of c add nothing to the class list, which stays "c d".
         n.number(S::kType, kConstructedCollection).vars(S::kVariables, {kC, kA, kC});
       },
       0, "", "c d"},
      {"collectionCharacter",
       [](EffectNode& n) {
         // g is a character variable, which a collection rejects.
         n.number(S::kType, kConstructedCollection).vars(S::kVariables, {kC, kG});
       },
       1, "Variable g of effect e is not numeric", ""},
      {"noVariables", [](EffectNode& n) { n.number(S::kType, kConstructedCollection); }, 1,
       "Effect e has no variables", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    // Type 0 here, since each case sets the type through its options.
    EffectNode node("e", 0);
    c.options(node);
    const ModelResult r = process({&node});
    EXPECT_EQ(r.status, c.status) << r.log;
    if (*c.zMessage != '\0') {
      EXPECT_NE(r.log.find(c.zMessage), std::string::npos) << r.log;
    }
    if (c.status == 0) {
      EXPECT_EQ(r.classes, c.zClasses);
    }
  }
}

// Class variables a lag statement adds get parameterization code 2; the others keep 0.
TEST(ConstructedEffects, LagAddedClassVariablesUseCode2) {
  EffectNode node("e", kConstructedLag);
  node.vars(S::kVariables, {kC}).vars(S::kTime, {kB}).vars(S::kWithin, {kD});
  const ModelResult r = process({&node});
  // c and d come from the CLASS statement and keep 0. b, added by the lag statement, gets 2.
  EXPECT_EQ(r.aParam, (std::vector<int>{0, 0, 2}));
}

TEST(ConstructedEffects, SeparatorOption) {
  struct Case {
    const char* zText;
    const char* zMessage;
  };
  // An empty separator and a multi-character one give notes, not errors. "-" is accepted silently,
  // so its return code is not checked.
  const Case kCases[] = {{"", "empty separator"}, {"ab", "first character"}, {"-", ""}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zText);
    EffectNode node("e", kConstructedCollection);
    node.vars(S::kVariables, {kA}).flag(F::kSeparatorGiven).text(S::kSeparator, c.zText);
    const ModelResult r = process({&node});
    EXPECT_EQ(r.status, 0) << r.log;
    if (*c.zMessage != '\0') {
      EXPECT_NE(r.log.find(c.zMessage), std::string::npos) << r.log;
      EXPECT_EQ(r.returnCode, 4);
    }
  }
}

TEST(ConstructedEffects, ListHelpers) {
  struct Case {
    std::vector<int> aIn;
    std::vector<int> aWant;
  };
  // Later repeats are removed and first appearances keep their order: {3, 1, 3, 2, 1} gives {3, 1,
  // 2}.
  const Case kCases[] = {{{}, {}}, {{3, 1, 3, 2, 1}, {3, 1, 2}}, {{5, 5, 5}, {5}}};
  for (const Case& c : kCases) {
    std::vector<int> a = c.aIn;
    a.resize(static_cast<size_t>(zlevEliminateListDups(a.data(), static_cast<int>(a.size()))));
    EXPECT_EQ(a, c.aWant);
  }
  testing::EffectParse parse;
  parse.expect_parse("VU data=x; CLASS c d;", [&](host::ProcInstance& instance) {
    for (int widthMode : {-1, 0, 5}) {
      SCOPED_TRACE(widthMode);
      LevModel model{};
      model.widthMode = widthMode;
      int c = kC;
      int g = kG;
      // The result is the variable's position on the class list. Adding c again returns its
      // position 0 without growing the list.
      EXPECT_EQ(zlevAddToClassList(instance.nameDataSet, &model, 1, &c), 0);
      EXPECT_EQ(zlevAddToClassList(instance.nameDataSet, &model, 1, &g), 1);
      EXPECT_EQ(zlevAddToClassList(instance.nameDataSet, &model, 1, &c), 0) << "already there";
      ASSERT_EQ(model.classVarCount, 2);
      // Mode -1: a number without a format is 12 wide, a character variable its length (8);
      // mode 0: 16; a positive mode is the width.
      const int wantC = widthMode == -1 ? 12 : (widthMode == 0 ? 16 : 5);
      const int wantG = widthMode == -1 ? 8 : (widthMode == 0 ? 16 : 5);
      EXPECT_EQ(model.classVars[0].width, wantC);
      EXPECT_EQ(model.classVars[1].width, wantG);
      EXPECT_EQ(model.classVars[1].keyOffset, wantC);
      EXPECT_EQ(model.keyLength, wantC + wantG);
      EXPECT_EQ(zlevPosOnClassList(&model, kG), 1);
      EXPECT_EQ(zlevPosOnClassList(&model, kA), -1);
      const int aNone[] = {kA, kB};
      const int aSome[] = {kA, kC};
      EXPECT_EQ(zlevIsOnClassList(&model, 2, aNone), 0);
      EXPECT_EQ(zlevIsOnClassList(&model, 2, aSome), 1);
    }
    // A fresh model, so the continuous list starts empty.
    LevModel model{};
    int aVar[] = {kX1, kX2, kX1};
    int aIndex[3] = {-1, -1, -1};
    // The repeated x1 gets the index it got first. All three numbers are cleared because each one
    // was placed.
    EXPECT_EQ(zlevAddContVars(instance.nameDataSet, &model, 3, aVar, aIndex), 0);
    EXPECT_EQ(std::vector<int>(aIndex, aIndex + 3), (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(std::vector<int>(aVar, aVar + 3), (std::vector<int>{0, 0, 0}));
    int aMixed[] = {kG, kX2};
    int aMixedIndex[2] = {-1, -1};
    // g is not numeric, so the result is 1. x2 is already at position 1, and the list stays at two
    // entries.
    EXPECT_EQ(zlevAddContVars(instance.nameDataSet, &model, 2, aMixed, aMixedIndex), 1);
    EXPECT_EQ(aMixed[0], kG) << "a character variable stays for the caller's message";
    EXPECT_EQ(aMixedIndex[1], 1);
    EXPECT_EQ(model.contVarCount, 2);
  });
}

// An Effect over caller-owned lists.
struct TestEffect {
  // The Effect points into these members, so a TestEffect must not be copied or moved once built.
  std::vector<int32_t> aCont, aCross, aNest;
  std::string zName;
  Effect effect{};
  TestEffect(std::vector<int32_t> cont, std::vector<int32_t> cross, std::vector<int32_t> nest,
             std::string name)
      : aCont(std::move(cont)),
        aCross(std::move(cross)),
        aNest(std::move(nest)),
        zName(std::move(name)) {
    effect.contCount = static_cast<int32_t>(aCont.size());
    effect.contList = aCont.data();
    effect.crossCount = static_cast<int32_t>(aCross.size());
    effect.crossList = aCross.data();
    effect.nestCount = static_cast<int32_t>(aNest.size());
    effect.nestList = aNest.data();
    effect.name = zName.data();
    effect.nameLength = static_cast<int32_t>(zName.size());
  }
};

TEST(ConstructedEffects, EqualEffectsAndMatching) {
  TestEffect a({0}, {1}, {}, "a*c");
  TestEffect same({0}, {1}, {}, "other");
  TestEffect nested({0}, {}, {1}, "a(c)");
  TestEffect b({1}, {}, {}, "b");
  // Equality ignores names: a and same differ only in their names.
  EXPECT_EQ(zlevEqualGlmEfs(a.effect, same.effect), 1);
  // Moving c from the crossed list to the nesting list makes the effects differ.
  EXPECT_EQ(zlevEqualGlmEfs(a.effect, nested.effect), 0);
  EXPECT_EQ(zlevEqualGlmEfs(a.effect, b.effect), 0);
  // Effects: b (from an Effect), a*c twice (from Effects), then one named "a*c" without a source
  // after a miss.
  std::string zNamed = "a*c";
  std::string zB = "b";
  // Entries 3 and 4 have no source, so they can match only by name bytes.
  GlmEffect aGlm[5] = {};
  aGlm[0].source = &b.effect;
  aGlm[1].source = &a.effect;
  aGlm[2].source = &same.effect;
  aGlm[3].name = zB.data();
  aGlm[4].name = zNamed.data();
  LevModel model{};
  model.glmEffects = aGlm;
  model.glmEffectCount = 5;
  int32_t index = -1;
  int32_t count = -1;
  // Without aSelect, entry 0 misses and entry 1 matches and gives the index. Entry 2 is the second
  // selectable match and ends the walk, so entry 4 is never reached.
  EXPECT_EQ(zlevMatchGLMEfToEf(a.effect, model, nullptr, &index, &count), 1);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(count, 2) << "the walk ends at the second selectable match";
  const int32_t aSelect[5] = {0, 0, 1, 0, 1};
  // Entry 1 matches but has select 0, and entry 2 matches with 1 and gives the index. Entry 3
  // misses, which ends the run of consecutive matches before entry 4.
  EXPECT_EQ(zlevMatchGLMEfToEf(a.effect, model, aSelect, &index, &count), 1);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(count, 2) << "matches stop at the first miss after a match";
  TestEffect byName({5}, {}, {}, "b");
  // byName's lists differ from b's, so entry 0 misses. Entry 3, which has no source, matches by
  // the name "b".
  EXPECT_EQ(zlevMatchGLMEfToEf(byName.effect, model, nullptr, &index, &count), 1);
  EXPECT_EQ(index, 3);
  TestEffect none({7}, {}, {}, "zz");
  // No entry matches, so the result is 0 and the count is 0.
  EXPECT_EQ(zlevMatchGLMEfToEf(none.effect, model, nullptr, &index, &count), 0);
  EXPECT_EQ(count, 0);
}

// Constructed effect k coded -(10000000 + k) among the class entries moves to the constructed
// list, as statement k's first ConstructedEffect.
TEST(ConstructedEffects, AddLaterMovesConstructedEntries) {
  testing::EffectParse parse;
  parse.expect_parse("VU data=x;", [&](host::ProcInstance&) {
    // -10000001 codes constructed effect k = 1, while 2 stays an ordinary class entry.
    TestEffect e({0}, {-10000001, 2}, {3}, "intercept ");
    // Statement 0 starts at effect 0 with count 2; statement 1 starts at effect 2 with count 1.
    int32_t aPairs[4] = {0, 2, 2, 1};
    LevModel model{};
    model.effectStatementPairs = aPairs;
    model.constructedStatementCount = 2;
    GlmEffect glm{};
    EXPECT_EQ(zlevglmAddLater(&model, &glm, &e.effect), 0);
    EXPECT_STREQ(glm.name, "Intercept");
    EXPECT_EQ(glm.model, &model);
    EXPECT_EQ(glm.source, &e.effect);
    ASSERT_EQ(glm.constructedCount, 1);
    // Worked: k = 1 reads pairs[2 * 1] = 2, statement 1's first effect.
    EXPECT_EQ(glm.constructedList[0], 2);
    ASSERT_EQ(glm.crossCount, 1);
    EXPECT_EQ(glm.crossList[0], 2);
    ASSERT_EQ(glm.nestCount, 1);
    EXPECT_EQ(glm.nestList[0], 3);
    EXPECT_EQ(glm.classCount, 2);
    EXPECT_EQ(glm.effectClassCount, 2);
  });
}

}  // namespace
}  // namespace effects
