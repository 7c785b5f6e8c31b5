#pragma once
// Position of element (i, j) of a packed symmetric matrix (lower triangle row by row), the
// indexes in either order; inline for the inner loops of the normal-model steps.

#include <cstdint>

namespace normal {

inline int64_t pk(int64_t i, int64_t j) {
  return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i;
}

}  // namespace normal
