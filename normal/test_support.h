#pragma once
// Shared pieces of the normal-model tests: a host session for the sweep service, the model of a
// small data set and the air-quality data.

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "normal/model.h"
#include "normal/pattern_data.h"
#include "numeric/packed.h"
#include "tests/support/host_fixture.h"

namespace normal::testing {

inline constexpr double kNa = std::numeric_limits<double>::quiet_NaN();

// A model of nVar variables over the records of `data`, unit scale, Jeffreys prior, W and D from
// the records' weights.
inline NormalModel model_for(const MemoryRecordStream& data, int32_t* pReturnCode,
                             int32_t* pSingular, numeric::RandomStream* pStream) {
  NormalModel m;
  m.nVar = data.n_var();
  double w = 0;
  for (int32_t g = 0; g < data.group_count(); ++g) w += data.group(g).freqSum;
  m.usedWeight = w;
  m.varDivisor = w - 1;
  m.pReturnCode = pReturnCode;
  m.pSingularReported = pSingular;
  m.pStepSingular = pSingular;
  m.pStream = pStream;
  return m;
}

// Ozone, Solar_R, Wind and Temp of the air-quality data (153 rows, NaN where missing).
inline std::vector<double> air_quality() {
  std::ifstream in(vutest::source_dir() + "/normal/testdata/airquality.csv");
  std::string line;
  std::getline(in, line);
  std::vector<double> a;
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string cell;
    for (int i = 0; i < 4 && std::getline(ss, cell, ','); ++i) {
      a.push_back(cell.empty() ? kNa : std::stod(cell));
    }
  }
  return a;
}

inline double cov_at(const std::vector<double>& aCov, int i, int j) {
  return aCov[numeric::zisub(i, j)];
}

}  // namespace normal::testing
