#pragma once
// Constructed effects of EFFECT statements (multiple membership, collection, spline, polynomial,
// lag): zlevmod calls zlevProcessEffectStatements once per model before its effect list is
// turned into GlmEffects. This procedure's grammar has no EFFECT statement, so on its road the
// routine finds none and only sets the model's processed flag; the rest serves the statement
// nodes of a grammar that has the statement (keyword "EFFECT ", option slots and flags below).

#include <cstdint>
#include <string>
#include <type_traits>

#include "effects/lev_model.h"
#include "host/parse.h"
#include "host/slot_reader.h"
#include "host/types.h"

namespace effects {

// Option slots and flags of an EFFECT statement node.
enum class EffectSlot : int {
  kName = 1,
  kType = 2,
  kVariables = 3,
  kWeights = 4,
  kSplineDegree = 5,
  kLowerBound = 6,
  kUpperBound = 7,
  kKnots = 8,
  kKnotList = 9,
  kBasis = 10,
  kLowLevel = 11,
  kHighLevel = 12,
  kKnotMethod = 13,
  kSeparator = 14,
  kPolyDegree = 15,
  kStandardize = 16,
  kVarPrefix = 17,
  kPowerMarker = 18,
  kProductSeparator = 19,
  kMomentSource = 20,
  kMaxPower = 21,
  kLagDistance = 22,
  kWithin = 23,
  kTime = 24,
  kLagContinuous = 25,
};
enum class EffectFlag : int {
  kNaturalCubic = 1,
  kPerVariable = 2,
  kPerColumn = 3,
  kSeparatorGiven = 4,
  kDropOneColumn = 5,
  kDropPolynomial = 6,
  kBoundary = 7,
  kMemberOption1 = 8,
  kMemberOption2 = 9,
  kOneEffect = 20,
  kStandardize = 21,
  kNoStandardPrefix = 22,
  kPowerForm = 23,
  kProductForm = 24,
  kNamePrefix = 25,
  kNoProductSeparator = 26,
};

}  // namespace effects

// The EFFECT statement's slots and flags, for the statement reader.
template <>
struct host::IsSlotName<effects::EffectSlot> : std::true_type {};
template <>
struct host::IsFlagName<effects::EffectFlag> : std::true_type {};

namespace effects {

// The name an EFFECT statement gives its effects (slot kName), empty when it gives none.
std::string effect_statement_name(const host::StatementNode& node);

// Turns every EFFECT statement of the parse result into ConstructedEffects on `pModel`, sets the
// model's processed flag (skipEffectStatements) and, when `paStatement` is given, stores there the
// per-statement table (first index and count per statement, also kept in effectStatementPairs).
// 0 when done (also without EFFECT statements); 1 (or 3) after an error of a statement, with its
// message of set 174 and the model's return code raised to at least 1012 or 3000; notes raise
// it to at least 4.
int zlevProcessEffectStatements(LevModel* pModel, host::Handle dataSet, int32_t** paStatement);

// Fills the spline options of one statement (variables nVars) into *pSpec, with their notes;
// 0, 1 after an error, 3 after a percentile out of range.
int zlevParseSpline(LevModel* pModel, SplineSpec* pSpec, int nVars,
                    const host::StatementNode* pNode, const char* pName, int nName);
// Names a polynomial term effect (a one-column effect without a name) or labels the terms of a
// one-effect polynomial. Returns 0.
int zlevPolyLabel(LevModel* pModel, ConstructedEffect* pEffect, const char* pName, int nName);

// Appends variable *pVariable to the model's class list unless it is there (width from the
// model's width mode: -1 the format width, a character variable's length, else 12; 0: 16; else
// the mode); returns its position.
int zlevAddToClassList(host::Handle dataSet, LevModel* pModel, int n, const int* pVariable);
// Position of a variable on the model's class list, -1 when absent.
int zlevPosOnClassList(const LevModel* pModel, int variable);
// 1 when any of the n variables is on the class list.
int zlevIsOnClassList(const LevModel* pModel, int n, const int* aVariable);
// Gives each variable its index on the model's continuous list in aIndex, appending new ones
// (a placed variable's number is cleared); 1 when a new one is not numeric (its number stays),
// else 0.
int zlevAddContVars(host::Handle dataSet, LevModel* pModel, int n, int* aVariable, int* aIndex);
// Removes later repeats from a list, keeping the order; returns the new count.
int zlevEliminateListDups(int* aList, int n);
// Name of a GlmEffect that refers to constructed effects: continuous variables, constructed
// effects and crossed CLASS variables joined by "*", nested ones in parentheses; cut to the
// model's name length.
std::string zlevMakeEffectName(const LevModel& model, const GlmEffect& effect);

// Routines of the family that this procedure does not call.
// Fills a GlmEffect from an Effect after the model is set up, as zlevglm does, with the links to
// the model and the Effect; class entries coded below -9999999 (constructed effect k coded
// -(10000000 + k)) move to the constructed list, mapped through the model's per-statement table
// (statement k's first ConstructedEffect). Returns 0.
int zlevglmAddLater(LevModel* pModel, GlmEffect* pGlm, Effect* pEffect);
// 1 when two effects have the same continuous, crossed, nesting and nested-by-value lists.
int zlevEqualGlmEfs(const Effect& a, const Effect& b);
// Finds the GlmEffect of `effect` in the model: one made from an Effect matches when
// zlevEqualGlmEfs says so, another when its name has the Effect's name bytes. Matches must be
// consecutive; *pCount gets their number. The first selectable match (every one without
// aSelect, else one whose entry is positive) gives *pIndex; a second selectable one ends the
// walk. Returns 1 when an index was found.
int zlevMatchGLMEfToEf(const Effect& effect, const LevModel& model, const int32_t* aSelect,
                       int32_t* pIndex, int32_t* pCount);

}  // namespace effects
