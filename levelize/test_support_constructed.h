#pragma once
// Test support of the constructed effects: records as an EFFECT statement would give them, on a
// model built directly, levelized over in-memory observations.

#include <deque>
#include <string>
#include <vector>

#include "effects/lev_model.h"
#include "levelize/levelize.h"
#include "levelize/test_support.h"

namespace levtest {

// The specifications the records point to, owned by the test.
struct Specs {
  std::deque<effects::SplineSpec> aSpline;
  std::deque<effects::PolynomialSpec> aPolynomial;
  std::deque<effects::LagSpec> aLag;
  std::deque<levelize::LagTable> aTable;
};

// A constructed effect of a type, name and variable lists (model indexes), the first record of
// its specification.
effects::ConstructedEffect constructed(ModelBuilder& builder, int type, const std::string& zName,
                                       std::vector<int32_t> aCont, std::vector<int32_t> aClass);

// A spline specification with the parser's defaults (degree 3, 3 knots, no limits) of basis and
// knot method.
effects::SplineSpec spline_spec(int basis, int method);

// One levelization request over in-memory observations with a data source pool of its own.
struct MemoryRun : MemoryInput {
  using MemoryInput::MemoryInput;
  // Reads observation i (0-based) and builds its design row; the reader's status to *pStatus.
  std::vector<double> row(int i, int32_t* pStatus = nullptr);
};

// An observation with continuous values and character class texts.
Row obs(std::vector<double> aCont, const std::vector<std::string>& aClass = {}, double f = 1,
        double w = 1);

}  // namespace levtest
