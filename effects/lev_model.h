#pragma once
// The levelization model of one imputation model: its classification and continuous variables
// (LevVariable), its effects in design form (GlmEffect, the intercept first) and its constructed
// effects with their spline, polynomial and lag specifications. The effects subsystem makes and
// fills them (zlevmod, zlevglm); the levelization finds levels, lays out the design and fills
// its own fields; the sequential methods and the model tables read them.
// Fields the levelization owns are zero when a model is handed over. All storage comes from the
// host task's pool and lives as long as the run. Offsets are pinned: both subsystems read them.

#include <cstddef>
#include <cstdint>

#include "effects/effect.h"
#include "host/data.h"

namespace levelize {
// Records of the levelization, defined there: a classification variable's levels, the
// per-observation cell of one effect, the record of the variables a model uses, a lag table.
struct LevelList;
struct EffectCell;
struct UsageMask;
struct LagTable;
}  // namespace levelize

namespace effects {

struct LevModel;

// Bytes of one per-observation EffectCell (one per GlmEffect, zero-filled by zlevmodef).
inline constexpr int kEffectCellBytes = 16;

// LevModel::flags.
inline constexpr uint8_t kLevNoParameterNames = 0x01;
inline constexpr uint8_t kLevAcrossByGroups = 0x02;  // also: no lag tables
inline constexpr uint8_t kLevNoOrderDiffers = 0x04;
inline constexpr uint8_t kLevTupleNoResponse = 0x08;  // effect-tuple pass: no response/weight/freq
inline constexpr uint8_t kLevFullRank = 0x10;
inline constexpr uint8_t kLevRawContinuous = 0x20;
inline constexpr uint8_t kLevNoIntercept = 0x40;
// LevModel::flags2.
inline constexpr uint8_t kLevZeroWeightsAllowed = 0x10;
inline constexpr uint8_t kLevOwnAvailableValues = 0x40;
inline constexpr uint8_t kLevUniqueParameterNames = 0x80;

// Class-variable defaults set by zlevmod.
inline constexpr int32_t kOrderMixed = 'M';  // LevModel::defaultOrder
inline constexpr int32_t kOrderUndecided =
    'U';                                       // LevVariable::order until the levelization decides
inline constexpr int32_t kReferenceLast = -2;  // LevModel::defaultReference: the last level

// Continuous LevVariable::levelCount (status).
inline constexpr int32_t kContNoValue = 0;
inline constexpr int32_t kContConstant = 1;
inline constexpr int32_t kContRangeKnown = 2;

// One classification, continuous or response variable of a model.
struct LevVariable {
  // 0: the host's description of the variable (a copy in the task pool, its varNumber set);
  // null for an empty slot.
  host::HostVariableRecord* descriptor;
  int32_t levelCount;  // 8: class: number of levels; continuous: status (kCont*)
  uint8_t reserved0[4];
  double centre;                // 16: continuous: BY-group midrange (data scale)
  double halfRange;             // 24: continuous: BY-group half range
  levelize::LevelList* levels;  // 32: class: the levels (the levelization's)
  int32_t width;                // 40: formatted width; 0 means 16, -1 the variable's own width
  int32_t labelWidth;           // 44: level-label width
  int32_t rawWidth;             // 48: raw-value width
  int32_t keyOffset;            // 52: offset of the formatted value in the combined level key
  int32_t order;                // 56: ORDER letter; kOrderUndecided until decided
  int32_t keepLeadingBlanks;    // 60
  int32_t orderDiffers;         // 64
  int32_t widthWarned;          // 68
  int32_t warnSet;              // 72: message of the width warning; 0 and 0 for 172/14
  int32_t warnNumber;           // 76
  int32_t paramCode;            // 80: parameterization, 0 effect coding
  int32_t missingLevel;         // 84: missing is a level
  int32_t missingTolerated;     // 88
  uint8_t reserved1[4];
  char* referenceText;           // 96: the reference level's text, or null
  int32_t reference;             // 104: reference mode (kReferenceLast ...)
  int32_t savedReference;        // 108
  int32_t keepReferenceInPlace;  // 112
  int32_t descending;            // 116: DESCENDING
  int32_t namePrefixLength;      // 120: -1 unless set
  int32_t labelPrefixLength;     // 124: -1 unless set
  int32_t omitFromLabels;        // 128
  uint8_t reserved2[4];
};
static_assert(offsetof(LevVariable, levelCount) == 8);
static_assert(offsetof(LevVariable, centre) == 16);
static_assert(offsetof(LevVariable, halfRange) == 24);
static_assert(offsetof(LevVariable, levels) == 32);
static_assert(offsetof(LevVariable, width) == 40);
static_assert(offsetof(LevVariable, keyOffset) == 52);
static_assert(offsetof(LevVariable, order) == 56);
static_assert(offsetof(LevVariable, warnSet) == 72);
static_assert(offsetof(LevVariable, paramCode) == 80);
static_assert(offsetof(LevVariable, missingTolerated) == 88);
static_assert(offsetof(LevVariable, referenceText) == 96);
static_assert(offsetof(LevVariable, reference) == 104);
static_assert(offsetof(LevVariable, descending) == 116);
static_assert(offsetof(LevVariable, namePrefixLength) == 120);
static_assert(offsetof(LevVariable, labelPrefixLength) == 124);
static_assert(offsetof(LevVariable, omitFromLabels) == 128);
static_assert(sizeof(LevVariable) == 136);

// One effect in design form. Positions are indexes of the model's classVars (class lists) and
// contVars (continuous list) once the caller has remapped them; zlevglm copies the parse's list
// positions.
struct GlmEffect {
  char* name;            // 0: NUL-terminated; "Intercept" for the intercept
  char* label;           // 8: name used when effects are matched by name; null for the intercept
  int32_t firstColumn;   // 16: design columns (the levelization)
  int32_t columnCount;   // 20
  int32_t classColumns;  // 24: columns of the class part
  int32_t contCount;     // 28: continuous factors
  int32_t* contList;     // 32
  int32_t crossCount;    // 40: crossed classification factors (a view into classArray)
  uint8_t reserved0[4];
  int32_t* crossList;  // 48
  int32_t nestCount;   // 56: nesting classification factors (a view into classArray)
  uint8_t reserved1[4];
  int32_t* nestList;         // 64
  int32_t constructedCount;  // 72: constructed-effect factors (indexes of constructedEffects)
  uint8_t reserved2[4];
  int32_t* constructedList;  // 80
  int32_t classCount;        // 88: crossCount + nestCount
  uint8_t reserved3[4];
  int32_t* classArray;    // 96: crossed then nesting positions, room for 2 x classCount
  int32_t* classScratch;  // 104: the second half of classArray
  // The levelization's: level combinations of models that are not of full rank, naming tuples,
  // the column-level table and the column means.
  int32_t levelComboCount;  // 112
  uint8_t reserved4[4];
  int32_t* levelTuples;       // 120
  int32_t* tupleMultipliers;  // 128
  int32_t* observedCombos;    // 136
  int32_t* fullRankCombos;    // 144
  int32_t* namingTuples;      // 152
  int32_t namingRowWidth;     // 160
  uint8_t reserved5[4];
  int32_t* columnLevels;         // 168
  int32_t columnLevelRowLength;  // 176
  uint8_t reserved6[4];
  double* columnMeans;       // 184
  int32_t effectClassCount;  // 192: class factors including those of constructed factors
  uint8_t reserved7[4];
  int32_t* effectClassList;   // 200
  uint8_t allMembersMissing;  // 208
  uint8_t continuation;       // 209
  uint8_t reserved8[6];
  LevModel* model;  // 216: the owning model; null for the intercept
  Effect* source;   // 224: the parsed effect it was made from; null for the intercept
};
static_assert(offsetof(GlmEffect, label) == 8);
static_assert(offsetof(GlmEffect, firstColumn) == 16);
static_assert(offsetof(GlmEffect, columnCount) == 20);
static_assert(offsetof(GlmEffect, classColumns) == 24);
static_assert(offsetof(GlmEffect, contCount) == 28);
static_assert(offsetof(GlmEffect, contList) == 32);
static_assert(offsetof(GlmEffect, crossCount) == 40);
static_assert(offsetof(GlmEffect, crossList) == 48);
static_assert(offsetof(GlmEffect, nestCount) == 56);
static_assert(offsetof(GlmEffect, nestList) == 64);
static_assert(offsetof(GlmEffect, constructedCount) == 72);
static_assert(offsetof(GlmEffect, constructedList) == 80);
static_assert(offsetof(GlmEffect, classCount) == 88);
static_assert(offsetof(GlmEffect, classArray) == 96);
static_assert(offsetof(GlmEffect, classScratch) == 104);
static_assert(offsetof(GlmEffect, levelComboCount) == 112);
static_assert(offsetof(GlmEffect, levelTuples) == 120);
static_assert(offsetof(GlmEffect, namingRowWidth) == 160);
static_assert(offsetof(GlmEffect, columnLevels) == 168);
static_assert(offsetof(GlmEffect, columnLevelRowLength) == 176);
static_assert(offsetof(GlmEffect, columnMeans) == 184);
static_assert(offsetof(GlmEffect, effectClassCount) == 192);
static_assert(offsetof(GlmEffect, effectClassList) == 200);
static_assert(offsetof(GlmEffect, allMembersMissing) == 208);
static_assert(offsetof(GlmEffect, continuation) == 209);
static_assert(offsetof(GlmEffect, model) == 216);
static_assert(offsetof(GlmEffect, source) == 224);
static_assert(sizeof(GlmEffect) == 232);

// Sums of the continuous variables that polynomials standardize with (one unweighted and one
// weighted record per model, each optional).
struct MomentAccumulator {
  double* sums;             // 0: indexed by continuous variable
  double* sumsOfSquares;    // 8
  double frequencyTotal;    // 16
  double observationCount;  // 24
  double weightTotal;       // 32
  int32_t varCount;         // 40: the continuous variables constructed effects use
  uint8_t reserved0[4];
  int32_t* varList;  // 48
};
static_assert(offsetof(MomentAccumulator, frequencyTotal) == 16);
static_assert(offsetof(MomentAccumulator, varCount) == 40);
static_assert(offsetof(MomentAccumulator, varList) == 48);

// Spline knot methods and bases.
inline constexpr int32_t kSplineBasisBSpline = 1;
inline constexpr int32_t kSplineBasisTruncatedPower = 2;

// The options of one spline (one per spline constructed effect, or per part of a split one).
struct SplineSpec {
  uint8_t naturalCubic;  // 0
  uint8_t perVariable;   // 1: one effect per variable
  uint8_t extension;     // 2: boundary flag (an option that excludes explicit knot bounds)
  uint8_t perColumn;     // 3: one effect per column (split)
  uint8_t reserved0[4];
  int32_t knotMethod;          // 8: 1 .. 6
  int32_t basis;               // 12: kSplineBasis*
  int32_t polynomialPart;      // 16: 2 all, 1 one column less, 0 none
  int32_t lowestLevel;         // 20: method 2
  int32_t highestLevel;        // 24: method 2
  int32_t knotCount;           // 28: default 3
  int32_t totalKnots;          // 32: written by the levelization
  int32_t partLevel;           // 36: the level (scale) of a part, method 2
  int32_t* knotsPerVariable;   // 40
  int32_t degree;              // 48: default 3
  int32_t columnsPerVariable;  // 52: written by the levelization
  double* oneVariableScratch;  // 56
  double lowerBound;           // 64: missing when not given
  double upperBound;           // 72: missing when not given
  int32_t knotListCount;       // 80
  uint8_t reserved1[4];
  double* knotList;         // 88: ascending
  double* degreeScratch;    // 96: 2 x degree doubles
  double** variableKnots;   // 104: knot arrays per variable (written)
  int32_t percentileCode;   // 112: 2 = equally spaced (a count), else a list
  int32_t percentileCount;  // 116
  double* percentiles;      // 120: in 0 .. 100
};
static_assert(offsetof(SplineSpec, knotMethod) == 8);
static_assert(offsetof(SplineSpec, knotCount) == 28);
static_assert(offsetof(SplineSpec, knotsPerVariable) == 40);
static_assert(offsetof(SplineSpec, degree) == 48);
static_assert(offsetof(SplineSpec, lowerBound) == 64);
static_assert(offsetof(SplineSpec, knotList) == 88);
static_assert(offsetof(SplineSpec, percentileCode) == 112);
static_assert(offsetof(SplineSpec, percentiles) == 120);

// The options and term tables of one polynomial.
struct PolynomialSpec {
  uint8_t oneEffect;   // 0: 1 all terms in one effect; 0 each term a separate one-column effect
  uint8_t namePrefix;  // 1: term names prefixed with the effect's name and "_"
  uint8_t reserved0[2];
  int32_t standardize;        // 4: 0 none, 1 centre, 2 scale, 3 both
  int32_t labelStyle;         // 8: 0 power form, 1 repeated-product form
  int32_t momentSource;       // 12: 1 unweighted, 2 weighted MomentAccumulator, 3 own centre/range
  int32_t varCount;           // 16
  int32_t degree;             // 20
  int32_t maxPower;           // 24: highest power of one variable in a term
  int32_t termCount;          // 28
  int32_t* termStarts;        // 32: per degree (1 .. degree), index of the first term
  int32_t* termEnds;          // 40: per degree, one past the last term
  int32_t* termVars;          // 48: degree entries per term: the term's variable indexes (0-based
                              //     in the effect's variable list), -1 beyond the term's degree
  int32_t* termColumns;       // 56: per term, its column
  double* centres;            // 64: per variable (optional)
  double* scales;             // 72
  double* standardized;       // 80: scratch of standardized values
  char* varPrefix;            // 88: "s_"
  int32_t varPrefixLength;    // 96
  int32_t powerMarkerLength;  // 100
  char* powerMarker;          // 104: "^"
  char* productSeparator;     // 112: "*"
  int32_t productSeparatorLength;  // 120
  uint8_t reserved1[4];
};
static_assert(offsetof(PolynomialSpec, standardize) == 4);
static_assert(offsetof(PolynomialSpec, termStarts) == 32);
static_assert(offsetof(PolynomialSpec, centres) == 64);
static_assert(offsetof(PolynomialSpec, varPrefix) == 88);
static_assert(offsetof(PolynomialSpec, powerMarker) == 104);
static_assert(sizeof(PolynomialSpec) == 128);

// The options of one lag effect and the levelization's state for it.
struct LagSpec {
  int32_t distance;       // 0: lag distance
  int32_t withinCount;    // 4: grouping class variables
  int32_t* withinList;    // 8: their class positions
  int32_t laggedClass;    // 16: class position of the lagged variable
  int32_t periodClass;    // 20: class position of the time variable
  int32_t periodCount;    // 24: number of periods (written)
  int32_t indicatorCont;  // 28: continuous index of the optional variable, -1 none
  int32_t currentLevel;   // 32: current lag level, -1 not computed
  uint8_t flag;           // 36: flag 1 of the statement
  uint8_t unusable;       // 37
  uint8_t reserved0[2];
  double* work;                     // 40: work buffer when the continuous variable is given
  char* keyBuffer;                  // 48
  levelize::LagTable* table;        // 56: its own table
  levelize::LagTable* alternative;  // 64: optional
  levelize::LagTable* fixed;        // 72: optional
};
static_assert(offsetof(LagSpec, withinList) == 8);
static_assert(offsetof(LagSpec, laggedClass) == 16);
static_assert(offsetof(LagSpec, indicatorCont) == 28);
static_assert(offsetof(LagSpec, currentLevel) == 32);
static_assert(offsetof(LagSpec, work) == 40);
static_assert(offsetof(LagSpec, table) == 56);
static_assert(sizeof(LagSpec) == 80);

// ConstructedEffect::type.
inline constexpr int32_t kConstructedMultimember = 1;
inline constexpr int32_t kConstructedCollection = 2;
inline constexpr int32_t kConstructedSpline = 3;
inline constexpr int32_t kConstructedPolynomial = 4;
inline constexpr int32_t kConstructedLag = 5;

// One effect whose columns are computed from several variables by a rule of its own (one per
// EFFECT statement, or per part or term of a split one). This procedure's parser makes none.
struct ConstructedEffect {
  char* name;                   // 0: the part's generated name, else the statement's name
  int32_t nameLength;           // 8
  int32_t statementNameLength;  // 12
  char* statementName;          // 16: the name as the statement gave it
  int32_t type;                 // 24: kConstructed*
  int32_t contCount;            // 28
  int32_t* contList;            // 32: indexes on the model's continuous list
  int32_t classCount;           // 40
  uint8_t reserved0[4];
  int32_t* classList;         // 48: positions on the model's class list
  int32_t columnCount;        // 56: design columns (written by the levelization)
  int32_t modelColumnCount;   // 60: the model's count for it
  int32_t valueBufferLength;  // 64: written by the levelization
  int32_t statementVarCount;  // 68: continuous variables of the whole statement
  double* values;             // 72: value buffer (type 1: one per member)
  double weightSum;           // 80
  int32_t maxLabelLength;     // 88: longest term label (one-effect polynomial)
  uint8_t reserved1[4];
  int32_t* labelLengths;       // 96
  char** labels;               // 104: term labels (one-effect polynomial)
  int32_t statementColumns;    // 112: total columns of the statement
  int32_t partIndex;           // 116: running index of the part
  int32_t partCount;           // 120: parts of the statement
  int32_t headIndex;           // 124
  uint8_t partOfSplit;         // 128
  uint8_t continuation;        // 129: a later part
  uint8_t firstPart;           // 130
  uint8_t separatorGiven;      // 131
  uint8_t allMissingOption;    // 132: type 1 options
  uint8_t weightingOption;     // 133
  uint8_t evaluated;           // 134: evaluated for this observation
  uint8_t sharesColumns;       // 135
  int32_t sharedIndex;         // 136: the constructed effect whose columns it shares
  int32_t separator;           // 140: level-label separator character (blank)
  double* sharedValues;        // 144: into the statement's shared value buffer (polynomial)
  int32_t** memberLevelMaps;   // 152: per class variable an int32 array (multimember)
  int32_t* memberInverse;      // 160: member-level inverse table (multimember)
  int32_t* classLevels;        // 168: class-level table (collection)
  SplineSpec* spline;          // 176: only the one of its type
  PolynomialSpec* polynomial;  // 184
  LagSpec* lag;                // 192
};
static_assert(offsetof(ConstructedEffect, statementName) == 16);
static_assert(offsetof(ConstructedEffect, type) == 24);
static_assert(offsetof(ConstructedEffect, contList) == 32);
static_assert(offsetof(ConstructedEffect, classList) == 48);
static_assert(offsetof(ConstructedEffect, columnCount) == 56);
static_assert(offsetof(ConstructedEffect, values) == 72);
static_assert(offsetof(ConstructedEffect, labels) == 104);
static_assert(offsetof(ConstructedEffect, partOfSplit) == 128);
static_assert(offsetof(ConstructedEffect, sharedIndex) == 136);
static_assert(offsetof(ConstructedEffect, spline) == 176);
static_assert(sizeof(ConstructedEffect) == 200);

// One imputation model as the levelization sees it. zlevmod fills the variables, the effects and
// the defaults; everything else is the levelization's.
struct LevModel {
  int32_t columnCount;  // 0: design columns (the levelization)
  uint8_t flags;        // 4: kLev* first flag byte
  uint8_t flags2;       // 5: kLev* second flag byte
  uint8_t reserved0[2];
  int32_t classVarCount;  // 8
  uint8_t reserved1[4];
  LevVariable* classVars;  // 16: indexed by CLASS index
  int32_t contVarCount;    // 24
  uint8_t reserved2[4];
  LevVariable* contVars;              // 32
  LevVariable* freq;                  // 40: the FREQ variable, or null
  double freqValue;                   // 48: the current FREQ value
  int32_t constructedStatementCount;  // 56: EFFECT statements processed into constructedEffects
  int32_t constructedCount;           // 60
  int32_t skipEffectStatements;       // 64: set once the EFFECT statements are processed
  uint8_t reserved3[4];
  ConstructedEffect* constructedEffects;  // 72
  int32_t parsedEffectCount;              // 80: effects of the parsed list
  uint8_t reserved4[4];
  int32_t* expansionCounts;       // 88: GlmEffects each parsed effect yields (1 here)
  int32_t* effectStatementPairs;  // 96: per EFFECT statement its first index and count
  int32_t glmEffectCount;         // 104
  uint8_t reserved5[4];
  GlmEffect* glmEffects;              // 112: the intercept first when present
  levelize::EffectCell* effectCells;  // 120: kEffectCellBytes each, one per GlmEffect
  levelize::UsageMask* usageMask;     // 128
  int32_t defaultOrder;               // 136: kOrderMixed
  int32_t defaultParam;               // 140: 0 effect coding
  int32_t defaultMissingLevel;        // 144
  int32_t defaultReference;           // 148: kReferenceLast
  int32_t defaultDescending;          // 152
  int32_t widthMode;   // 156: 0 every class variable 16 wide, > 0 that width, -1 own width
  int32_t maxWidth;    // 160: largest formatted width of the class variables
  int32_t keyLength;   // 164: sum of their widths (the combined level key)
  int32_t nameLength;  // 168: effect-name length (NAMELEN=, 20 without a parser state)
  uint8_t reserved6[4];
  char** paramNames;            // 176: one per design column
  char** paramLabels;           // 184
  int32_t maxParamNameLength;   // 192
  int32_t maxParamLabelLength;  // 196
  uint8_t namingScheme;         // 200
  uint8_t genericNames;         // 201
  uint8_t reserved7[6];
  char* genericPrefix;     // 208
  int32_t separator;       // 216: component separator (32 blank)
  int32_t levelSeparator;  // 220: level separator character of labels (0: a blank)
  uint8_t noUniqueNames;   // 224
  uint8_t reserved8[7];
  MomentAccumulator* unweightedMoments;  // 232: optional
  MomentAccumulator* weightedMoments;    // 240: optional
  int32_t lagSpecCount;                  // 248: lag effects in the model's lag table
  uint8_t reserved9[4];
  LagSpec** lagSpecs;      // 256
  uint8_t lagTablesReady;  // 264
  uint8_t reserved10[7];
  void* levelIndexArg;  // 272: level-index callback argument
  void* provider;       // 280: source of additional variables; null here
  int32_t returnCode;   // 288: worst levelization status, only raised
  uint8_t reserved11[4];
  // Parameter names (the levelization's naming schemes): the text put between the components
  // of a column's name and label under the class-name scheme, with its length plus one (0: none,
  // " * " is used), and the field width of genericPrefix plus one (0: no prefix, "_X" is used).
  char* componentSeparator;          // 296
  int32_t componentSeparatorLength;  // 304
  int32_t genericPrefixWidth;        // 308
};
static_assert(offsetof(LevModel, flags) == 4);
static_assert(offsetof(LevModel, flags2) == 5);
static_assert(offsetof(LevModel, classVarCount) == 8);
static_assert(offsetof(LevModel, classVars) == 16);
static_assert(offsetof(LevModel, contVarCount) == 24);
static_assert(offsetof(LevModel, contVars) == 32);
static_assert(offsetof(LevModel, freq) == 40);
static_assert(offsetof(LevModel, freqValue) == 48);
static_assert(offsetof(LevModel, constructedCount) == 60);
static_assert(offsetof(LevModel, skipEffectStatements) == 64);
static_assert(offsetof(LevModel, constructedEffects) == 72);
static_assert(offsetof(LevModel, parsedEffectCount) == 80);
static_assert(offsetof(LevModel, expansionCounts) == 88);
static_assert(offsetof(LevModel, effectStatementPairs) == 96);
static_assert(offsetof(LevModel, glmEffectCount) == 104);
static_assert(offsetof(LevModel, glmEffects) == 112);
static_assert(offsetof(LevModel, effectCells) == 120);
static_assert(offsetof(LevModel, usageMask) == 128);
static_assert(offsetof(LevModel, defaultOrder) == 136);
static_assert(offsetof(LevModel, defaultReference) == 148);
static_assert(offsetof(LevModel, defaultDescending) == 152);
static_assert(offsetof(LevModel, widthMode) == 156);
static_assert(offsetof(LevModel, maxWidth) == 160);
static_assert(offsetof(LevModel, keyLength) == 164);
static_assert(offsetof(LevModel, nameLength) == 168);
static_assert(offsetof(LevModel, paramNames) == 176);
static_assert(offsetof(LevModel, maxParamNameLength) == 192);
static_assert(offsetof(LevModel, namingScheme) == 200);
static_assert(offsetof(LevModel, genericPrefix) == 208);
static_assert(offsetof(LevModel, separator) == 216);
static_assert(offsetof(LevModel, levelSeparator) == 220);
static_assert(offsetof(LevModel, noUniqueNames) == 224);
static_assert(offsetof(LevModel, unweightedMoments) == 232);
static_assert(offsetof(LevModel, lagSpecs) == 256);
static_assert(offsetof(LevModel, lagTablesReady) == 264);
static_assert(offsetof(LevModel, levelIndexArg) == 272);
static_assert(offsetof(LevModel, provider) == 280);
static_assert(offsetof(LevModel, returnCode) == 288);
static_assert(offsetof(LevModel, componentSeparator) == 296);
static_assert(offsetof(LevModel, genericPrefixWidth) == 308);
static_assert(sizeof(LevModel) == 312);

}  // namespace effects
