// Coverage study of MONOTONE REG and REGPMM imputation (not run in CI): 1,000 replications of
// n = 200 rows (x, z, y) from a trivariate normal with known coefficients, z missing at random
// given x (about 25 %), y missing wherever z is and, besides, at random given x (about 40 % in
// all: a monotone pattern), each imputed m = 20 times by the procedure (MONOTONE REG or REGPMM
// with K=5) and the coefficient of z in the regression of y on x and z combined by Rubin's rules.
// Prints, per method, the share of nominal 95 % intervals that cover the true coefficient; the
// goal is [0.936, 0.964].
// Usage: coverage_monotone_reg [replications] [seed]

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/module_session.h"
#include "frame/entry.h"
#include "numeric/probability.h"
#include "runtime/module.h"
#include "runtime/run/program.h"
#include "runtime/session.h"

namespace {

constexpr int kRows = 200;
constexpr int kImputations = 20;
// y = 1 + 0.5 x + 0.8 z + e, e ~ N(0, 1); z = 0.6 x + u, u ~ N(0, 1); x ~ N(0, 1).
constexpr double kTrue = 0.8;

double logistic(double x) {
  return 1.0 / (1.0 + std::exp(-x));
}

// The least-squares coefficients of y on (1, x, z) and the variance of the z coefficient.
void ols(const std::vector<double>& x, const std::vector<double>& z, const std::vector<double>& y,
         double* pCoef, double* pVar) {
  const size_t n = y.size();
  double a[3][3] = {}, b[3] = {};
  for (size_t i = 0; i < n; ++i) {
    const double r[3] = {1, x[i], z[i]};
    for (int j = 0; j < 3; ++j) {
      b[j] += r[j] * y[i];
      for (int k = 0; k < 3; ++k) a[j][k] += r[j] * r[k];
    }
  }
  // Inverse of the 3 x 3 crossproducts by cofactors.
  double inv[3][3];
  const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                     a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                     a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
      inv[i][j] = (a[r0][c0] * a[r1][c1] - a[r0][c1] * a[r1][c0]) / det;
    }
  }
  double beta[3];
  for (int i = 0; i < 3; ++i) beta[i] = inv[i][0] * b[0] + inv[i][1] * b[1] + inv[i][2] * b[2];
  double rss = 0;
  for (size_t i = 0; i < n; ++i) {
    const double e = y[i] - beta[0] - beta[1] * x[i] - beta[2] * z[i];
    rss += e * e;
  }
  *pCoef = beta[2];
  *pVar = rss / static_cast<double>(n - 3) * inv[2][2];
}

}  // namespace

int main(int argc, char** argv) {
  const int nRep = argc > 1 ? std::atoi(argv[1]) : 1000;
  const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20261213;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vu-coverage-monotone-" + std::to_string(seed));
  std::filesystem::create_directories(dir);
  bench::ModuleSession host(dir.string());
  rt::Session& session = host.session();

  std::mt19937_64 gen(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform;
  const char* aMethod[] = {"reg(y z)", "regpmm(y z / k=5)"};
  int aCovered[2] = {}, nDone[2] = {};
  double aWidth[2] = {}, aBias[2] = {}, sumMissing = 0;
  for (int iRep = 0; iRep < nRep; ++iRep) {
    std::ofstream out(dir / "d.csv");
    out.precision(17);
    out << "x,z,y\n";
    int nMissing = 0;
    for (int i = 0; i < kRows; ++i) {
      const double x = normal(gen);
      const double z = 0.6 * x + normal(gen);
      const double y = 1 + 0.5 * x + kTrue * z + normal(gen);
      const bool bZ = uniform(gen) < logistic(-1.3 + 0.8 * x);
      const bool bY = bZ || uniform(gen) < logistic(-1.2 + 0.8 * x);
      nMissing += bY;
      out << x << ',';
      if (!bZ) out << z;
      out << ',';
      if (!bY) out << y;
      out << '\n';
    }
    out.close();
    sumMissing += static_cast<double>(nMissing) / kRows;
    for (int k = 0; k < 2; ++k) {
      std::ostringstream program;
      program << "proc vu data=d nimpute=" << kImputations << " seed=" << (1000 + iRep)
              << " out=o noprint; var x z y; monotone " << aMethod[k] << "; run;";
      const rt::ProgramOutcome outcome = rt::run_program(session, program.str());
      if (outcome.status != 0) {
        std::fprintf(stderr, "replication %d (%s) failed:\n%s\n", iRep, aMethod[k],
                     host.log().c_str());
        return 1;
      }
      host.clear();
      std::ifstream in(dir / "o.csv");
      std::string line;
      std::getline(in, line);
      std::vector<std::vector<double>> aX(kImputations), aZ(kImputations), aY(kImputations);
      while (std::getline(in, line)) {
        int m;
        double x, z, y;
        if (std::sscanf(line.c_str(), "%d,%lf,%lf,%lf", &m, &x, &z, &y) != 4) continue;
        aX[m - 1].push_back(x);
        aZ[m - 1].push_back(z);
        aY[m - 1].push_back(y);
      }
      double sumQ = 0, sumU = 0, sumQ2 = 0;
      for (int m = 0; m < kImputations; ++m) {
        double q, u;
        ols(aX[m], aZ[m], aY[m], &q, &u);
        sumQ += q;
        sumQ2 += q * q;
        sumU += u;
      }
      const double M = kImputations;
      const double qBar = sumQ / M, uBar = sumU / M;
      const double b = (sumQ2 - M * qBar * qBar) / (M - 1);
      const double t = uBar + (1 + 1 / M) * b;
      const double r = (1 + 1 / M) * b / uBar;
      const double df = (M - 1) * (1 + 1 / r) * (1 + 1 / r);
      double tq = 1.959963984540054;
      if (std::isfinite(df)) numeric::zqt(&tq, 0.975, df);
      const double half = tq * std::sqrt(t);
      if (std::fabs(qBar - kTrue) <= half) ++aCovered[k];
      aWidth[k] += 2 * half;
      aBias[k] += qBar - kTrue;
      ++nDone[k];
    }
  }
  std::printf("rows %d, imputations %d, replications %d, mean share of y missing %.3f\n", kRows,
              kImputations, nRep, sumMissing / nRep);
  for (int k = 0; k < 2; ++k) {
    std::printf("%-18s coverage %.3f  mean width %.4f  mean bias %+.4f\n", aMethod[k],
                static_cast<double>(aCovered[k]) / nDone[k], aWidth[k] / nDone[k],
                aBias[k] / nDone[k]);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
