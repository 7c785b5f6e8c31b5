#pragma once
// Constructed effects of EFFECT statements (multiple membership, collection, spline, polynomial,
// lag): zlevmod calls zlevProcessEffectStatements once per model before its effect list is
// turned into GlmEffects. This procedure's grammar has no EFFECT statement, so on its road the
// routine finds none; the rest serves statement nodes that a grammar with the statement makes.

#include <cstdint>

#include "effects/lev_model.h"
#include "host/parse.h"
#include "host/types.h"

namespace effects {

// Turns every EFFECT statement of the parse result into ConstructedEffects on `pModel`, sets the
// model's processed flag (skipEffectStatements) and, when `paStatement` is given, stores there the
// model's per-statement table (first index and count per statement). 0 when done (also without
// EFFECT statements); non-zero after an error, with the model's return code raised.
int zlevProcessEffectStatements(LevModel* pModel, host::Handle dataSet, int32_t** paStatement);

}  // namespace effects
