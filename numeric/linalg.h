#pragma once
// The numerical library's linear algebra, as other subsystems call it: packed symmetric storage
// and vector kernels, the BLAS-backed kernels, packed matrix products, Cholesky factors and
// solves, eigenvalues, orthogonalisation and quadratic forms. The sweep operator is a host
// service (host::zsweep), not part of this library.

#include "numeric/blas_kernels.h"  // IWYU pragma: export
#include "numeric/cholesky.h"      // IWYU pragma: export
#include "numeric/eigen.h"         // IWYU pragma: export
#include "numeric/orthogonal.h"    // IWYU pragma: export
#include "numeric/packed.h"        // IWYU pragma: export
#include "numeric/products.h"      // IWYU pragma: export
