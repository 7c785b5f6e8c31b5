// Effect containment: the two comparison rules over class sets and continuous and constructed
// multisets, and zlevhier's lists and counts with the intercept left out, the mode that computes
// nothing, the caller's allocator and its failure.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "effects/lev_model.h"
#include "host/services.h"
#include "levelize/levelize.h"
#include "levelize/test_support.h"
#include "levelize/test_support_constructed.h"
#include "tests/support/host_fixture.h"

namespace {

using levtest::LevModel;
using levtest::ModelBuilder;

class ContainmentTest : public ::testing::Test {
 protected:
  vutest::HostFixture host_;
};

// Intercept, A, B, A*B, x, x*x, A(B), x*A, then a term x^2 of a split polynomial in x.
struct Effects {
  ModelBuilder builder;
  int a = builder.add_class("A", false);
  int b = builder.add_class("B", false);
  int x = builder.add_cont("x");
  effects::PolynomialSpec poly{};
  std::vector<int32_t> aTermVar = {0, -1, 0, 0};  // terms x and x^2 of degree 2
  Effects() {
    builder.add_effect("Intercept", {}, {}, {});  // 0
    builder.add_effect("A", {}, {a}, {});         // 1
    builder.add_effect("B", {}, {b}, {});         // 2
    builder.add_effect("A*B", {}, {a, b}, {});    // 3
    builder.add_effect("x", {x}, {}, {});         // 4
    builder.add_effect("x*x", {x, x}, {}, {});    // 5
    builder.add_effect("A(B)", {}, {a}, {b});     // 6
    builder.add_effect("x*A", {x}, {a}, {});      // 7
    poly.oneEffect = 0;
    poly.degree = 2;
    poly.termCount = 2;
    poly.termVars = aTermVar.data();
    effects::ConstructedEffect term =
        levtest::constructed(builder, effects::kConstructedPolynomial, "p", {x}, {});
    term.polynomial = &poly;
    term.partOfSplit = 1;
    term.partIndex = 1;
    builder.add_constructed_effect("p2", {builder.add_constructed(term)});  // 8: x^2
  }
};

TEST_F(ContainmentTest, ComparisonRules) {
  EXPECT_EQ(host_.in_step([&] {
    Effects d;
    LevModel& model = d.builder.build(effects::kLevFullRank);
    const std::vector<levelize::EffectSummary> aSummary = levelize::effect_summaries(model);
    EXPECT_EQ(aSummary[8].aCont, (std::vector<int32_t>{d.x, d.x})) << "x^2 counts x twice";
    EXPECT_TRUE(aSummary[8].aConstructed.empty());
    struct Case {
      const char* zName;
      int i;
      int j;
      int all;
      int byClass;
    };
    const Case kCases[] = {
        {"A*B contains A", 3, 1, 1, 1},
        {"A inside A*B", 1, 3, -1, -1},
        {"A and B", 1, 2, 999, 999},
        {"x*x contains x", 5, 4, 1, 999},
        {"x inside x*x", 4, 5, -1, 999},
        {"an effect and itself", 4, 4, 0, 0},
        {"A(B) and A*B: the same class set", 6, 3, 0, 0},
        {"x*A contains A", 7, 1, 1, 1},
        {"x*A and x*x: more class, less continuous", 7, 5, 999, 999},
        {"x*A contains x", 7, 4, 1, 1},
        {"the term x^2 is x*x", 8, 5, 0, 999},
        {"the term x^2 contains x", 8, 4, 1, 999},
    };
    for (const Case& c : kCases) {
      EXPECT_EQ(levelize::levefc_all(c.i, c.j, aSummary), c.all) << c.zName;
      EXPECT_EQ(levelize::levefc_class(c.i, c.j, aSummary), c.byClass) << c.zName;
    }
  }),
            std::nullopt);
}

struct Lists {
  std::vector<int32_t> aContaining;
  std::vector<int32_t> aContained;
  std::vector<int32_t*> apContaining;
  std::vector<int32_t*> apContained;
  explicit Lists(int n) : aContaining(n), aContained(n), apContaining(n), apContained(n) {}
  void bind(levelize::HierarchyRequest& r) {
    r.aContainingCount = aContaining.data();
    r.aContainedCount = aContained.data();
    r.aContaining = apContaining.data();
    r.aContained = apContained.data();
  }
  static std::vector<int32_t> list(const int32_t* p, int32_t n) {
    return p == nullptr ? std::vector<int32_t>() : std::vector<int32_t>(p, p + n);
  }
  std::vector<int32_t> contained(int e) const {
    return list(apContained[static_cast<size_t>(e)], aContained[static_cast<size_t>(e)]);
  }
  std::vector<int32_t> containing(int e) const {
    return list(apContaining[static_cast<size_t>(e)], aContaining[static_cast<size_t>(e)]);
  }
};

// All variables: A*B and A(B) contain A and B, x*x and x*A and the term x^2 contain x, x*A
// contains A, and x*x and x^2 are the same; the intercept's counts stay as supplied. The class
// rule sets the effects without class variables apart (x*A still contains x).
TEST_F(ContainmentTest, ListsOfContainedAndContainingEffects) {
  struct Case {
    const char* zName;
    int32_t mode;
    std::vector<std::vector<int32_t>> aContained;
    std::vector<std::vector<int32_t>> aContaining;
  };
  const Case kCases[] = {
      {"all variables",
       1,
       {{}, {}, {}, {1, 2}, {}, {4}, {1, 2}, {1, 4}, {4}},
       {{}, {3, 6, 7}, {3, 6}, {}, {5, 7, 8}, {}, {}, {}, {}}},
      {"class rule",
       2,
       {{}, {}, {}, {1, 2}, {}, {}, {1, 2}, {1, 4}, {}},
       {{}, {3, 6, 7}, {3, 6}, {}, {7}, {}, {}, {}, {}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    EXPECT_EQ(host_.in_step([&] {
      Effects d;
      LevModel& model = d.builder.build(effects::kLevFullRank);
      levelize::LevelizeInput input{};
      input.pModel = &model;
      host::MemoryPool* pPool = host::xmpoolc(nullptr, 1024, 0x1002);
      Lists lists(9);
      lists.aContaining[0] = 5;  // the intercept's counts stay as supplied
      levelize::HierarchyRequest request{};
      request.pInput = &input;
      request.pPool = pPool;
      request.usePool = 1;
      request.mode = c.mode;
      lists.bind(request);
      ASSERT_EQ(levelize::zlevhier(&request), 0);
      for (int e = 0; e < 9; ++e) {
        EXPECT_EQ(lists.contained(e), c.aContained[static_cast<size_t>(e)]) << "effect " << e;
        if (e > 0) {
          EXPECT_EQ(lists.containing(e), c.aContaining[static_cast<size_t>(e)]) << "effect " << e;
        }
      }
      EXPECT_EQ(lists.aContaining[0], 5);
      EXPECT_EQ(lists.apContaining[0], nullptr);
      host::xmpoold(pPool);
    }),
              std::nullopt);
  }
}

// Mode 0 computes only for hypothesis code 3; the caller's allocator serves the lists, and its
// refusal fails the request; a model without effects fails it.
TEST_F(ContainmentTest, ModesAllocatorAndFailures) {
  EXPECT_EQ(host_.in_step([&] {
    Effects d;
    LevModel& model = d.builder.build(effects::kLevFullRank);
    levelize::LevelizeInput input{};
    input.pModel = &model;

    struct Allocator : levelize::HierarchyAllocator {
      std::vector<std::vector<int32_t>> aBlock;
      int nLeft = 100;
    } allocator;
    allocator.allocate = [](levelize::HierarchyAllocator* pSelf, int64_t nBytes, int) -> void* {
      auto& self = static_cast<Allocator&>(*pSelf);
      if (self.nLeft-- <= 0) return nullptr;
      return self.aBlock.emplace_back(static_cast<size_t>(nBytes / 4)).data();
    };

    for (int32_t hypothesis : {1, 3}) {
      Lists lists(9);
      levelize::HierarchyRequest request{};
      request.pInput = &input;
      request.pAllocator = &allocator;
      request.mode = 0;
      request.hypothesis = hypothesis;
      lists.bind(request);
      ASSERT_EQ(levelize::zlevhier(&request), 0);
      EXPECT_EQ(lists.contained(3),
                hypothesis == 3 ? (std::vector<int32_t>{1, 2}) : std::vector<int32_t>{})
          << "hypothesis " << hypothesis;
    }

    allocator.nLeft = 1;
    Lists lists(9);
    levelize::HierarchyRequest request{};
    request.pInput = &input;
    request.pAllocator = &allocator;
    request.mode = 1;
    lists.bind(request);
    EXPECT_EQ(levelize::zlevhier(&request), -2);

    ModelBuilder empty;
    LevModel& none = empty.build(0);
    input.pModel = &none;
    EXPECT_EQ(levelize::zlevhier(&request), -2);
  }),
            std::nullopt);
}

}  // namespace
