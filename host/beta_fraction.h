#pragma once
// Private to the special and probability routines: the symmetry switch and continued fraction of
// the incomplete beta function shared by zibeta and the log-scale beta evaluator.

namespace host::detail {

// The problem the continued fraction is run on for I_x(a, b). When x lies more than two standard
// deviations above the mean a / (a + b), or past the bound that keeps the fraction converging
// fast, the shapes swap and y = 1 - x: the fraction then gives the upper tail.
struct BetaSwitch {
  bool bSwitch;  // shapes swapped, the fraction's result is the upper tail
  double p;      // first shape of the problem solved (b when switched)
  double q;      // second shape (a when switched)
  double y;      // x, or 1 - x when switched
  double pp;     // p, raised by 1 when below 1 (the fraction's first shape)
};
BetaSwitch beta_symmetry_switch(double x, double a, double b);

// K = 1/(1 + c1/(1 + c2/(1 + ...))) for first shape pp (already raised by 1 when below 1), second
// shape q and w = y / (1 - y), by the forward recurrence of numerators and denominators with
// power-of-two rescaling. True when converged within 399 passes (*pK set either way).
bool beta_continued_fraction(double pp, double q, double y, double* pK);

// The factor 0.5641895835477563 - z R(z), z = 1/y^2, of Cody's large-argument form
// erfc(y) = (e^(-y^2) / y) times the factor, for y > 4.
double erfc_tail_factor(double y);

}  // namespace host::detail
