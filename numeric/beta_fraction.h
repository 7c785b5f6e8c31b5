#pragma once
// Private to the special and probability routines: the continued fraction of the incomplete beta
// function shared by zibeta and the log-scale beta evaluator.

namespace numeric::detail {

// K = 1/(1 + c1/(1 + c2/(1 + ...))) for first shape pp (already raised by 1 when below 1), second
// shape q and w = y / (1 - y), by the forward recurrence of numerators and denominators with
// power-of-two rescaling. True when converged within 399 passes (*pK set either way).
bool beta_continued_fraction(double pp, double q, double y, double* pK);

// The factor 0.5641895835477563 - z R(z), z = 1/y^2, of Cody's large-argument form
// erfc(y) = (e^(-y^2) / y) times the factor, for y > 4.
double erfc_tail_factor(double y);

}  // namespace numeric::detail
