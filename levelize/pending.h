#pragma once
// Private to the levelization: the entries of its stages that other parts of the library build
// (worker threads of the level and effect-tuple passes, parameter names, fit operations). Until they land, each entry here answers with the calling-thread path or the
// empty path the procedure's models take, and a path that needs the missing stage says so
// (message 661/215) instead of pretending.

#include <cstdint>

#include "host/anchor.h"
#include "levelize/levelize.h"

namespace levelize {

// Parameter names and labels of the design columns (0 done).
int zlevEftVarLevNames(LevelizeInput* pInput, int nEffect, const int32_t* aEffect);
int zlevLevelsAll(LevelizeInput* pInput, int nEffect, const int32_t* aEffect);
int zlevParmName(LevelizeInput* pInput, int nEffect, const int32_t* aEffect);

}  // namespace levelize
