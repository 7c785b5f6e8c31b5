#pragma once
// The statistical half of the numerical library, for other subsystems: random numbers,
// probability functions and quantiles, special functions, the Newton-Raphson minimiser, the two
// kinds of search trees and the small numeric utilities.

#include "numeric/avl_tree.h"       // IWYU pragma: export
#include "numeric/balanced_tree.h"  // IWYU pragma: export
#include "numeric/newton.h"         // IWYU pragma: export
#include "numeric/probability.h"    // IWYU pragma: export
#include "numeric/random.h"         // IWYU pragma: export
#include "numeric/special.h"        // IWYU pragma: export
#include "numeric/utilities.h"      // IWYU pragma: export
