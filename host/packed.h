#pragma once
// The layout of a packed symmetric matrix as it crosses the boundary: its lower triangle row by
// row, element (i, j), j <= i, at i(i+1)/2 + j (0-based). The module's matrix routines and the
// host's sweep and table services read the same arrays, so both take positions from here.

#include <cstdint>

namespace host {

// Position of element (i, j) of packed storage, the indexes in either order: m(m+1)/2 + min(i, j)
// with m = max(i, j), formed in 64-bit arithmetic from 64-bit indexes (no product overflows).
// Inline: the Newton passes take it per row, the normal-model steps per element.
inline int64_t zisub(int64_t i, int64_t j) {
  return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i;
}

}  // namespace host
