// Tests of numeric/newton.h (The Newton-Raphson minimiser: ridged Newton iterations with a step
// search under a sufficient-decrease test, with simple bounds or linear equality and inequality
// constraints held by an active set (Householder reflections of the active rows)): Householder,
// NewtonRaphson.
#include "numeric/newton.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "numeric/utilities.h"

namespace {

using namespace numeric;

constexpr double kNoBound = 1.7976931348623157e308;

// One minimisation problem: the records the minimiser works on, the caller's routines as
// std::functions, and a log of what the minimiser asked for.
struct Problem {
  int64_t n;
  std::vector<double> x, savedX, gradient, projGradient, hessian, scratch, lower, upper, conRows,
      conRhs;
  NewtonWork work{};
  NewtonControl control{};
  double ridge = -1.0;
  std::function<double(const std::vector<double>&)> value;
  // Gradient and packed Hessian at x.
  std::function<void(const std::vector<double>&, double*, double*)> derivatives;
  // Default: converged once no parameter moved by 1e-10 in the iteration.
  std::function<int(Problem&)> converge = [](Problem& p) {
    for (int64_t i = 0; i < p.n; ++i) {
      if (std::fabs(p.x[i] - p.savedX[i]) > 1e-10) return 1;
    }
    return 0;
  };
  int nObjective = 0, nDerivative = 0, nConvergence = 0;
  std::vector<double> aRidgeSeen;  // the ridge at each convergence call

  Problem(int64_t nParm, std::vector<double> start, int64_t nEqual = 0, int64_t nInequal = 0,
          bool bBounds = false)
      : n(nParm),
        x(std::move(start)),
        savedX(n),
        gradient(n),
        projGradient(n),
        hessian(n * (n + 1) / 2),
        scratch(newton_scratch_bytes(n, nEqual + nInequal, bBounds, true) / 8 + 1),
        lower(n, -kNoBound),
        upper(n, kNoBound) {
    // The logistic fitter's tuning.
    control = {n, 0, nEqual, nInequal, bBounds ? 1 : 0, 0, 40, 0, 1, 1e-10, 4096.0, 0.0625, 16.0};
  }

  static double objective_entry(void* pUser) {
    auto& p = *static_cast<Problem*>(pUser);
    ++p.nObjective;
    return p.value(p.x);
  }
  static void derivative_entry(void* pUser) {
    auto& p = *static_cast<Problem*>(pUser);
    ++p.nDerivative;
    p.derivatives(p.x, p.gradient.data(), p.hessian.data());
  }
  static int convergence_entry(void* pUser) {
    auto& p = *static_cast<Problem*>(pUser);
    ++p.nConvergence;
    p.aRidgeSeen.push_back(p.ridge);
    return p.converge(p);
  }

  int run() {
    work.scratch = scratch.data();
    work.hessian = hessian.data();
    work.gradient = gradient.data();
    work.projGradient = projGradient.data();
    work.savedX = savedX.data();
    work.x = x.data();
    work.conRows = conRows.empty() ? nullptr : conRows.data();
    work.conRhs = conRhs.empty() ? nullptr : conRhs.data();
    work.lower = lower.data();
    work.upper = upper.data();
    return znewrap(this, &work, &control, &ridge, &objective_entry, &derivative_entry,
                   &convergence_entry);
  }
};

// A quadratic 1/2 (x - a)' H (x - a) with H given packed.
void set_quadratic(Problem& p, const std::vector<double>& a, const std::vector<double>& h) {
  p.value = [a, h, n = p.n](const std::vector<double>& x) {
    double s = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      for (int64_t j = 0; j < n; ++j) {
        const int64_t k = std::max(i, j) * (std::max(i, j) + 1) / 2 + std::min(i, j);
        s += 0.5 * (x[i] - a[i]) * h[k] * (x[j] - a[j]);
      }
    }
    return s;
  };
  p.derivatives = [a, h, n = p.n](const std::vector<double>& x, double* g, double* hOut) {
    for (int64_t i = 0; i < n; ++i) {
      g[i] = 0.0;
      for (int64_t j = 0; j < n; ++j) {
        const int64_t k = std::max(i, j) * (std::max(i, j) + 1) / 2 + std::min(i, j);
        g[i] += h[k] * (x[j] - a[j]);
      }
    }
    std::copy(h.begin(), h.end(), hOut);
  };
}

// Logistic regression on 12 observations with an intercept and two covariates, written as the
// sequential methods' fitter writes it: -ln F(eta) for y = 1 and -ln(1 - F(eta)) for y = 0 with
// zprbllg, derivatives in eta with zprbwlg.
TEST(NewtonRaphson, LogisticLikelihoodMatchesAnIndependentFit) {
  const double aX1[] = {0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0, 4.5, 5.0, 5.5, 6.0};
  const double aX2[] = {1.2, -0.3, 0.8, 0.1, -1.0, 0.4, 2.0, -0.5, 0.0, 1.1, -0.7, 0.3};
  const int aY[] = {0, 0, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1};
  Problem p(3, {0.0, 0.0, 0.0});
  auto eta = [&](const std::vector<double>& b, int i) {
    return b[0] + b[1] * aX1[i] + b[2] * aX2[i];
  };
  p.value = [&](const std::vector<double>& b) {
    double s = 0.0;
    for (int i = 0; i < 12; ++i) {
      const double arg[2] = {eta(b, i), 0.0};
      double r = 0.0;
      zprbllg(aY[i] == 1 ? kLogisticLower : kLogisticUpper, arg, nullptr, &r);
      s += r;
    }
    return s;
  };
  p.derivatives = [&](const std::vector<double>& b, double* g, double* h) {
    std::fill(g, g + 3, 0.0);
    std::fill(h, h + 6, 0.0);
    for (int i = 0; i < 12; ++i) {
      const double arg[2] = {eta(b, i), 0.0};
      double d[2] = {0.0, 0.0};
      zprbwlg(aY[i] == 1 ? kLogisticLower : kLogisticUpper, arg, nullptr, d);
      const double row[3] = {1.0, aX1[i], aX2[i]};
      for (int j = 0; j < 3; ++j) {
        g[j] += d[0] * row[j];
        for (int k = 0; k <= j; ++k) h[j * (j + 1) / 2 + k] += d[1] * row[j] * row[k];
      }
    }
  };
  EXPECT_EQ(p.run(), kNewtonConverged);
  // Independent fit: iteratively reweighted least squares in 40-digit arithmetic (mpmath),
  // giving -ln L = 4.2089910663719007 at the maximum.
  EXPECT_NEAR(p.x[0], -4.7499219389701855, 1e-8);
  EXPECT_NEAR(p.x[1], 1.3630355836141295, 1e-8);
  EXPECT_NEAR(p.x[2], 1.4344716334595253, 1e-8);
  EXPECT_NEAR(p.work.f, 4.2089910663719007, 1e-12);
  EXPECT_EQ(p.ridge, 0.0);
  EXPECT_EQ(p.control.nActive, 0);
}

TEST(NewtonRaphson, IdentityQuadraticTakesOneFullStep) {
  Problem p(2, {0.0, 0.0});
  set_quadratic(p, {1.5, -2.0}, {1.0, 0.0, 1.0});
  int nObjectiveAtFirstCheck = -1;
  p.converge = [&](Problem& q) {
    if (q.nConvergence == 1) {
      nObjectiveAtFirstCheck = q.nObjective;
      EXPECT_EQ(q.x[0], 1.5);  // step 1 lands on the minimum
      EXPECT_EQ(q.x[1], -2.0);
      return 1;
    }
    return 0;  // asked again after a zero step
  };
  EXPECT_EQ(p.run(), kNewtonConverged);
  EXPECT_EQ(nObjectiveAtFirstCheck, 2);  // the start, then the accepted first trial
  EXPECT_EQ(p.nConvergence, 2);
  EXPECT_EQ(p.nObjective, 2);  // the second iteration's direction is below the size test
  EXPECT_EQ(p.work.prevF, p.work.f);
}

// The ridge and step cases, as a table. Each builds its problem, runs it and checks the result,
// the ridge left behind and the parameters.
TEST(NewtonRaphson, RidgeAndStepCases) {
  struct Case {
    const char* zName;
    std::function<Problem()> make;
    int want;
    std::function<void(const Problem&)> check;
  };
  auto negative_curvature = [] {
    // f = -x^2/2 from x = 1 with the defaults: the factorisation fails (tol 0), the ridge 0.3125
    // leaves the pivot -0.6875, the ridge 1.25 gives 0.25, so d = 4 and x = 5.
    Problem p(1, {1.0});
    p.control.useDefaults = 1;
    set_quadratic(p, {0.0}, {-1.0});
    p.converge = [](Problem&) { return 0; };
    return p;
  };
  const Case kCases[] = {
      {"negativeCurvatureNeedsTwoRidges", negative_curvature,
       // Converged by the routine's word, but the full Hessian's pivot -1 fails: result 4.
       kNewtonPivotFailed,
       [](const Problem& p) {
         EXPECT_EQ(p.aRidgeSeen.at(0), 1.25);
         EXPECT_EQ(p.x[0], 5.0);
       }},
      {"ridgeLimitBelowFirstRidge",
       [] {
         Problem p(1, {1.0});
         set_quadratic(p, {0.0}, {-1.0});
         p.control.ridgeLimit = 0.01;
         return p;
       },
       kNewtonRidgeLimit,
       [](const Problem& p) {
         EXPECT_EQ(p.x[0], 1.0);  // restored to the start of the iteration
         EXPECT_EQ(p.nConvergence, 0);
       }},
      {"zeroHessianGetsAnIncrementOfOne",
       [] {
         // f = x: the scaled increment ridge * 0 is below the criterion, so 1.0 is added and the
         // step is d = -1 (the ridge value 0.3125 alone would give -3.2).
         Problem p(1, {0.0});
         p.control.useDefaults = 1;
         p.value = [](const std::vector<double>& x) { return x[0]; };
         p.derivatives = [](const std::vector<double>&, double* g, double* h) {
           g[0] = 1.0;
           h[0] = 0.0;
         };
         p.converge = [](Problem&) { return 0; };
         return p;
       },
       kNewtonPivotFailed,
       [](const Problem& p) {
         EXPECT_EQ(p.x[0], -1.0);
         EXPECT_EQ(p.aRidgeSeen.at(0), 0.3125);
       }},
      // Regression: with a criterion of 0 the pivot tolerance is 0, and a test of the factor's
      // square-rooted diagonal against it never failed; a singular Hessian at the solution was
      // reported as converged. The failed pivot now gives 4.
      {"singularHessianWithCriterionZero",
       [] {
         Problem p(2, {1.0, 0.0});
         set_quadratic(p, {0.0, 0.0}, {1.0, 1.0, 1.0});  // (x1 + x2)^2 / 2
         p.control.criterion = 0.0;
         p.converge = [](Problem&) { return 0; };
         return p;
       },
       kNewtonPivotFailed, [](const Problem& p) { EXPECT_GT(p.aRidgeSeen.at(0), 0.0); }},
      {"positiveDefiniteWithRidgeConverges",
       [] {
         // The first iteration needs a ridge (pivot 0), yet the Hessian at the end is positive
         // definite: the final check passes.
         Problem p(1, {2.0});
         p.value = [](const std::vector<double>& x) { return std::pow(x[0] - 1.0, 4) + x[0]; };
         p.derivatives = [](const std::vector<double>& x, double* g, double* h) {
           g[0] = 4.0 * std::pow(x[0] - 1.0, 3) + 1.0;
           h[0] = x[0] == 2.0 ? 0.0 : 12.0 * std::pow(x[0] - 1.0, 2);
         };
         p.converge = [](Problem&) { return 0; };
         return p;
       },
       kNewtonConverged, [](const Problem& p) { EXPECT_GT(p.aRidgeSeen.at(0), 0.0); }},
      {"moreThanNPlusOneZeroSteps",
       [] {
         // The Newton direction 1e-8 is below 1.11e-13 |x| at x = 1e6: every step is 0.
         Problem p(1, {1e6});
         set_quadratic(p, {1e6 + 1e-8}, {1.0});
         p.converge = [](Problem&) { return 1; };
         return p;
       },
       kNewtonIterationLimit, [](const Problem& p) { EXPECT_EQ(p.nConvergence, 2); }},
      {"iterationLimit",
       [] {
         Problem p(1, {0.0});
         set_quadratic(p, {4.0}, {1.0});
         p.control.maxIter = 3;
         p.converge = [](Problem&) { return 1; };
         return p;
       },
       kNewtonIterationLimit, [](const Problem& p) { EXPECT_EQ(p.nConvergence, 3); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zName);
    Problem p = c.make();
    EXPECT_EQ(p.run(), c.want);
    c.check(p);
  }
}

TEST(NewtonRaphson, DefaultsAreWrittenBack) {
  Problem p(1, {0.0});
  set_quadratic(p, {1.0}, {2.0});
  p.control.useDefaults = 1;
  p.control.maxIter = 3;
  p.control.noExpansion = 0;
  p.control.finalDerivatives = 1;
  EXPECT_EQ(p.run(), kNewtonConverged);
  EXPECT_EQ(p.control.maxIter, 50);
  EXPECT_EQ(p.control.criterion, 1e-6);
  EXPECT_EQ(p.control.ridgeLimit, 1024.0);
  EXPECT_EQ(p.control.firstRidge, 0.3125);
  EXPECT_EQ(p.control.ridgeFactor, 4.0);
  EXPECT_EQ(p.control.finalDerivatives, 0);
  EXPECT_EQ(p.control.noExpansion, 1);
}

TEST(NewtonRaphson, InfeasibleStarts) {
  Problem bound(2, {0.0, 3.0}, 0, 0, true);
  set_quadratic(bound, {0.0, 0.0}, {1.0, 0.0, 1.0});
  bound.upper[1] = 2.0;
  EXPECT_EQ(bound.run(), kNewtonInfeasible);
  EXPECT_EQ(bound.nObjective, 1);
  EXPECT_EQ(bound.nConvergence, 0);

  // Equality a'x = b violated by more than 1e-12 max(1, |a'x|); within it the start is accepted.
  for (double offset : {1e-9, 1e-13}) {
    SCOPED_TRACE(offset);
    Problem eq(2, {1.0, 0.0}, 1, 0);
    set_quadratic(eq, {0.0, 0.0}, {1.0, 0.0, 1.0});
    eq.conRows = {1.0, 1.0};
    eq.conRhs = {1.0 + offset};
    const int r = eq.run();
    if (offset > 1e-12) {
      EXPECT_EQ(r, kNewtonInfeasible);
    } else {
      EXPECT_EQ(r, kNewtonConverged);
    }
  }

  Problem ineq(2, {1.0, 0.0}, 0, 1);
  set_quadratic(ineq, {0.0, 0.0}, {1.0, 0.0, 1.0});
  ineq.conRows = {0.0, 1.0};
  ineq.conRhs = {0.5};  // x2 >= 0.5 is violated at the start
  EXPECT_EQ(ineq.run(), kNewtonInfeasible);
}

TEST(NewtonRaphson, ABoundNearTheStartBecomesActiveWithoutASearch) {
  // The minimum (2e-6, 2) lies beyond the bound x1 <= 1e-11, reached at step 5e-6 along
  // d = (2e-6, 2). (The bound parameter's share of f is kept tiny: the step search refuses
  // improvements below 1.11e-13 |f|, which would otherwise stop the free parameter early.)
  Problem p(2, {0.0, 0.0}, 0, 0, true);
  set_quadratic(p, {2e-6, 2.0}, {1.0, 0.0, 1.0});
  p.upper[0] = 1e-11;
  EXPECT_EQ(p.run(), kNewtonConverged);
  EXPECT_EQ(p.control.nActive, 1);
  EXPECT_EQ(p.work.activeList[0], 0);
  EXPECT_EQ(p.work.activeList[1], -1);
  EXPECT_NEAR(p.x[0], 1e-11, 1e-24);
  EXPECT_NEAR(p.x[1], 2.0, 1e-12);  // the later iterations move only the free parameter
  EXPECT_EQ(p.nDerivative, p.nConvergence + 1);  // none in the iteration that added the bound
}

TEST(NewtonRaphson, AReleasedBoundLetsTheParameterMoveAgain) {
  Problem p(1, {0.0}, 0, 0, true);
  set_quadratic(p, {3.0}, {1.0});
  p.upper[0] = 1.0;
  p.converge = [](Problem& q) {
    if (q.nConvergence == 1) {
      EXPECT_EQ(q.control.nActive, 1);  // the step stopped at the bound and held it
      EXPECT_EQ(q.x[0], 1.0);
      q.upper[0] = 10.0;  // the caller relaxes the bound, then asks to release it
      return -1;
    }
    return std::fabs(q.x[0] - q.savedX[0]) > 1e-12 ? 1 : 0;
  };
  EXPECT_EQ(p.run(), kNewtonConverged);
  EXPECT_EQ(p.control.nActive, 0);
  EXPECT_EQ(p.work.activeList[0], -1);
  EXPECT_NEAR(p.x[0], 3.0, 1e-12);
}

TEST(NewtonRaphson, LinearConstraints) {
  // Minimise |x - a|^2 / 2 subject to x1 + x2 + x3 = 1: x = a - (sum(a) - 1)/3 (Lagrange).
  Problem eq(3, {1.0, 0.0, 0.0}, 1, 0);
  set_quadratic(eq, {2.0, -1.0, 0.5}, {1.0, 0.0, 1.0, 0.0, 0.0, 1.0});
  eq.conRows = {1.0, 1.0, 1.0};
  eq.conRhs = {1.0};
  EXPECT_EQ(eq.run(), kNewtonConverged);
  const double shift = (2.0 - 1.0 + 0.5 - 1.0) / 3.0;
  EXPECT_NEAR(eq.x[0], 2.0 - shift, 1e-12);
  EXPECT_NEAR(eq.x[1], -1.0 - shift, 1e-12);
  EXPECT_NEAR(eq.x[2], 0.5 - shift, 1e-12);
  EXPECT_EQ(eq.control.nActive, 1);

  // An inequality x1 - x2 >= 3 that the unconstrained minimum (0, 0) violates: the step search
  // stops at it and adds it; the solution is the projection (1.5, -1.5).
  Problem ineq(2, {4.0, 0.0}, 0, 1);
  set_quadratic(ineq, {0.0, 0.0}, {1.0, 0.0, 1.0});
  ineq.conRows = {1.0, -1.0};
  ineq.conRhs = {3.0};
  EXPECT_EQ(ineq.run(), kNewtonConverged);
  EXPECT_EQ(ineq.control.nActive, 1);
  EXPECT_NEAR(ineq.x[0], 1.5, 1e-12);
  EXPECT_NEAR(ineq.x[1], -1.5, 1e-12);
}

TEST(NewtonRaphson, ConstraintsAreAddedInTurnAndReleasedOnRequest) {
  // Minimise |x|^2 / 2 from (2, 1) under x1 >= 2 (row 0) and x2 >= 1 (row 1), both binding at
  // the start. The step search adds one blocking constraint per iteration (moving it to the front
  // of the active part); once both hold, the caller relaxes x2 >= 1 to x2 >= -10 and asks to
  // release it: x2 then moves to its free minimum 0.
  Problem p(2, {2.0, 1.0}, 0, 2);
  set_quadratic(p, {0.0, 0.0}, {1.0, 0.0, 1.0});
  p.conRows = {1.0, 0.0, 0.0, 1.0};
  p.conRhs = {2.0, 1.0};
  bool bReleased = false;
  p.converge = [&bReleased](Problem& q) {
    if (!bReleased && q.control.nActive == 2) {
      bReleased = true;
      for (int64_t i = 0; i < 2; ++i) {
        if (q.work.activeList[i] == 1) {
          q.conRhs[i] = -10.0;
          return -static_cast<int>(i) - 1;
        }
      }
    }
    return std::fabs(q.x[1] - q.savedX[1]) > 1e-12 ? 1 : 0;
  };
  EXPECT_EQ(p.run(), kNewtonConverged);
  EXPECT_TRUE(bReleased);
  EXPECT_EQ(p.control.nActive, 1);
  EXPECT_EQ(p.work.activeList[0], 0);  // x1 >= 2 is the one still active
  EXPECT_NEAR(p.x[0], 2.0, 1e-12);
  EXPECT_NEAR(p.x[1], 0.0, 1e-12);
}

TEST(Householder, ReflectionMapsTheVectorOntoItsFirstAxis) {
  // Reflection 1 of a length-4 problem from (., 3, 0, 4): the part below position 1 has norm 5.
  double v[4] = {9.0, 3.0, 0.0, 4.0};
  double aVectors[10] = {};
  double scalar = 0.0;
  ASSERT_EQ(zhh1(v, aVectors, &scalar, 1, 1, 4), 0);
  EXPECT_EQ(v[0], 9.0);
  EXPECT_NEAR(v[1], -5.0, 1e-15);
  EXPECT_EQ(v[2], 0.0);
  EXPECT_EQ(v[3], 0.0);
  double w[4] = {9.0, 3.0, 0.0, 4.0};
  ASSERT_EQ(zhh2(w, aVectors, 1, 1, 4, scalar), 0);
  EXPECT_NEAR(w[1], -5.0, 1e-15);
  EXPECT_NEAR(w[3], 0.0, 1e-15);
  double zero[3] = {1.0, 0.0, 0.0};
  EXPECT_EQ(zhh1(zero, aVectors, &scalar, 1, 1, 3), 1);
  EXPECT_EQ(scalar, 0.0);
  EXPECT_EQ(zhh2(w, aVectors, 1, 1, 4, 0.0), 1);
}

}  // namespace
