#pragma once
// The levelization library: per BY group, the ordered levels of a model's classification
// variables and the range of its continuous variables (zlevrgi), then per observation its
// reader (zlevrgd) and its coded design row (zlevrgx). The sequential methods drive it through
// one LevelizeInput per imputation model and the three data-access callbacks they install.
//
// Namespace `levelize`. This header holds the request records (`LevelizeInput`, `LevDataSource`,
// `FitPart`), the level list `LevelList`, `EffectCell`, `UsageMask`, the callback protocol and the
// entries. The model records (`LevModel`, `LevVariable`, `GlmEffect`) are the effects subsystem's
// (effects/lev_model.h); the levelization fills their levelization fields.
//
// The entries and their files. `zlevrgi` (driver.cpp), one model and one BY group: the level pass
// (level_pass.cpp: one read, a balanced tree of formatted values per class variable, extremes of
// the continuous variables), the level lists (level_lists.cpp: ORDER letters M I D F X Y Z with
// DESCENDING, reference modes, coding matrices, `zlevlwh` lookups, `zlevllm` ranges), work arrays,
// the effect-tuple pass of models not of full rank (tuples.cpp), label widths, design columns
// (`zlevedf`), unique parameter names and the fit part. `zlevrgd` (design.cpp) reads one
// observation (standardised continuous values, class levels, effect cells) and returns the status
// word (0x01 weight, 0x02 unusable, 0x04 response, 0x08 unmatched level, 0x10 continuous missing,
// 0x20 effect unavailable, 0x40 members missing), with `zlevwel`, `zlevCheckEftEXMISS` and the
// `UsageMask`. `zlevrgx` (rows.cpp) makes the design row, Kronecker products in place (`zlevpar`,
// `zlevflr`, `zlevCrossMultiply`, `zlevEffCrossMultiply`), with `zlevscp`. The per-effect services
// are in columns.cpp (`zlevGetEfCols`, `zlevGetEfNosepCols`, `zlevEfClassLevelTrue`,
// `zlevLenLevelLabel`, `zlevMapEftLevInverse`); the default readers in readers.cpp (`GetInit`,
// `GetInitAcrossBy`, `GetNext`, `GetNextAcrossBy`, `GetVals` over the data source's host data set,
// installed into empty callback slots; `zlevseci`). `zlevtrm` (teardown.cpp) releases by flag bit
// (levels, work arrays, callbacks, fit part, readers, pool, threads).
//
// Parameter names and labels (names.cpp, name_maker.cpp): `parameter_names` (the driver's naming
// step for a model levelized without names), `zlevEftVarLevNames`, `zlevLevelsAll` (naming tuples,
// full-rank level combinations), `zlevParmName` (effect-label scheme, or the class-name scheme
// through the name maker, name_maker.h). Names are made valid by the host's `zname` under
// VALIDVARNAME. Model queries (queries.cpp): `zlevchk` (172/398 for a single-level variable),
// `zlevGetEfClassLevels`, `zlevEfMeans` (per-effect totals, column means), `zlevLSMBylevel`,
// `zlevEftClValParm`, `zlevEftClValN`, `zlevEfClValN`, `zlevFindContVarInModel`. Effect containment
// (containment.cpp): `zlevhier` with the rules `levefc_all` and `levefc_class` over
// `effect_summaries`.
//
// Memory: work arrays and level lists come from the data source's pool and are made anew in each BY
// group whose pass runs, the previous group's released then, so that they do not accumulate over BY
// groups; the pass's trees live in a pool of their own deleted at the end of the pass; reader
// record buffers come from the host's general pool and go back to the pool they came from. A pool
// that refuses a block ends the run (39/2 naming the levelization, exit code 1016). Column counts
// are formed in 64 bits: `zlevedf` holds an effect's count at INT32_MAX, and `zlevrgi` answers
// `kLevDesignTooLarge` (no column laid out) for a design past the 32-bit counts, which the
// sequential set-up reports (172/405, exit code 1012).
//
// Edge cases, kept on purpose: a level outside 0..L-1 writes nothing (`zlevpar` -1, `zlevrgx` -1);
// a class variable without levels gives its effects 0 columns; reference texts are compared
// left-justified in the driver and in the ordering; reference mode 0 (the first level) is kept,
// "not saved yet" having its own flag; a continuous variable without a value in the group has
// status 0, no centre, and makes `zlevrgi` answer 1 (outside 0x40 mode); the reference index
// follows the reference level when it is moved to the end.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "effects/lev_model.h"
#include "host/anchor.h"
#include "host/codes.h"
#include "host/tree_node.h"
#include "host/types.h"

namespace levelize {

using effects::GlmEffect;
using effects::LevModel;
using effects::LevVariable;

struct LevelizeInput;
struct LevThreadCtl;  // the worker threads of the level pass (threaded level pass)
struct FitCache;      // one cached result of the fit services

// ---------------------------------------------------------------------------------------------
// Records of a class variable's levels, the per-observation cell of an effect and the mask of
// the items a model uses.

// The raw value of one level: a numeric variable's value, or a character variable's bytes.
struct LevelRaw {
  double value;  // numeric: the smallest raw value seen that formats to the level
  char* pText;   // character: the smallest raw bytes seen (pool copy), nLength bytes
  int32_t nLength;
};

// The levels of one class variable (LevVariable::levels), made by the level lists from the
// level pass's tree. The record is made once per variable in the data source's pool and kept
// between BY groups; its arrays are made anew in every BY group whose level pass runs, and the
// previous group's arrays are released then.
struct LevelList {
  int32_t nLevel;         // levels of the arrays below; 0 when none
  int32_t nWidth;         // bytes of each level text (the variable's formatted width)
  char** aText;           // level order: texts of nWidth bytes, blank-padded
  char** aSorted;         // the same texts, ascending bytewise (lookups by text)
  int32_t* aSortedLevel;  // the level index of each sorted text
  LevelRaw* aRaw;         // level order
  int64_t* aFrequency;    // level order: the sum of the truncated FREQ values (1 each without)
  int32_t iReference;     // reference level index
  double* aCoding;        // nLevel x (nLevel - 1), row i for level i; null unless a matrix code
  // The reference mode given before the first run, and whether it was kept: "not kept yet" has
  // its own flag, so that a given mode of 0 (the first level) survives as 0.
  int32_t savedReference;
  bool bReferenceSaved;
  // Storage of the arrays, released together (data source pool).
  char* pTextBytes;
  char* pRawBytes;
};

// The work cell of one GlmEffect for the current observation (LevModel::effectCells).
struct EffectCell {
  double product;      // product of the effect's continuous values (standardised); 1 without
  int64_t levelIndex;  // not of full rank: the observation's level combination, -1 none
};
static_assert(sizeof(EffectCell) == effects::kEffectCellBytes);

// Which items a model uses ('1') or not ('0'), built by zlevrgd on the first unmatched level of
// a model of full rank. An item is skipped only when `active` is '1', which nothing sets.
struct UsageMask {
  char active;
  char* aEffect;       // one per GlmEffect
  char* aConstructed;  // one per ConstructedEffect
  char* aCont;         // one per continuous variable
  char* aClass;        // one per class variable
};

// The group-by-period table of a lag effect (effects::LagSpec: its own table, an alternative one
// for the observations whose indicator value is 0, or a fixed one supplied by the caller). Cells,
// nodes and the record made by the levelization live in the data source's pool and are made anew
// in every levelization.
struct LagTable {
  int32_t nGroup;   // groups: tuples of grouping levels, or the levels of the one grouping variable
  int32_t nPeriod;  // periods (the row length of aCell)
  int32_t* aCell;   // nGroup x nPeriod, row-major by group: the lagged level + 1, 0 when none
  host::BalancedTreeNode* pTree;  // the group tuples (LagGroupNode); null when groups are levels
};

// One group tuple of a lag table's tree: the group number, how many observations it has, and the
// key: one int32 level per grouping variable.
struct LagGroupNode {
  host::BalancedTreeNode header;
  int32_t group;
  int32_t frequency;
  int32_t aLevel[1];  // withinCount levels
};
inline constexpr int64_t kLagKeyOffset = offsetof(LagGroupNode, aLevel);
// Bytes of a group node with n grouping levels.
inline constexpr int64_t lag_node_bytes(int32_t n) {
  return kLagKeyOffset + 4 * static_cast<int64_t>(n < 1 ? 1 : n);
}

// ---------------------------------------------------------------------------------------------
// The data-access callbacks of a LevelizeInput. The host-callable handle of a routine is the
// routine itself (vir2g), so the slots hold routine pointers.

// A "b" out-area entry: a buffer and its length (the variable's raw length).
struct LevRawText {
  char* pText;
  int32_t nLength;
};

// init(input): rewinds to the first observation. next(input): 1 when an observation was read,
// 0 at the end.
using LevInitFn = int (*)(LevelizeInput* pInput);
using LevNextFn = int (*)(LevelizeInput* pInput);
// values(input, request, out-areas): `zRequest` is a NUL-terminated text of letters, and
// aOut[i] the out-area of the i-th recognised letter (null: not wanted, leave it alone):
//   "z" double[continuous count]   continuous values, model order
//   "c" char*[class count]         formatted class values, each the formatted width, blank-padded
//   "u" double[numeric class count] raw values of the numeric class variables, model order
//   "b" LevRawText[character class count] raw bytes of the character class variables
//   "y" double[response count]     responses
//   "w" double                     the weight
//   "f" double                     the frequency
// Returns non-zero.
using LevValuesFn = int (*)(LevelizeInput* pInput, const char* zRequest, void* const* aOut);
// level-index(flags, argument, input): may clear entries of the per-class-variable flags (the
// level pass then does not take that variable's value); 0 drops the observation.
using LevLevelIndexFn = int (*)(int32_t* aFlag, void* pArgument, LevelizeInput* pInput);
// Called by zlevrgx before a row is built (no caller of the procedure sets it).
using LevRowHookFn = void (*)(LevelizeInput* pInput);
// Fit callbacks: the responses, or the weight, of the current observation; 1 when usable.
using FitGetYFn = int (*)(LevelizeInput* pInput, double* aResponse);
using FitGetWFn = int (*)(LevelizeInput* pInput, double* pWeight);

// The host data set and the memory pool of a request (zero-filled by its maker).
struct LevDataSource {
  host::Handle dataSet;              // the open data set; 0 when the input has no host data set
  host::Handle formattedDescriptor;  // value-access descriptor with formatted class values
  host::Handle plainDescriptor;      // the same without them
  char* pFormattedRecord;            // one observation as the formatted descriptor lays it out
  char* pPlainRecord;
  int64_t nFormattedRecord;  // bytes of each record buffer (host general pool)
  int64_t nPlainRecord;
  host::MemoryPool* pPool;  // work arrays of the inputs and the level lists
};

// The fit part of an input: the cache of the fit services and their callbacks.
struct FitPart {
  FitCache* pHead;    // first cached result, null when none
  double* aResponse;  // nResponse doubles (data source pool), null when 0
  int32_t nResponse;
  int32_t* aColumnMap;  // optional: per design column its position in the fit, < 0 dropped
  int32_t p;            // design columns of the fit (set by the crossproducts)
  void* pGetArgument;   // handed to FitGetY and FitGetW
  uint32_t options;     // 1 sweep in place, 2 apply the minimum pivot tolerance
  double minTolerance;
  double weightThreshold;  // a weight at or below it counts as 0
  FitGetYFn getY;
  FitGetWFn getW;
  void* aOperation[6];  // GetXpX, GetR, GetBeta, GetSSE, GetSST, Test (installed by zlevfx)
};

// One levelization request (allocated zero-filled by its maker, one per imputation model).
struct LevelizeInput {
  LevDataSource* pSource;
  int32_t nResponse;
  LevVariable* aResponse;   // nResponse records
  LevVariable* aWeight;     // nWeight records, or null
  LevVariable* pFreq;       // the FREQ variable, or null
  LevVariable* apExtra[3];  // further variables, each optional (default readers only)
  double aExtraValue[3];    // their current values (default readers)
  int32_t nWeight;
  LevModel* pModel;
  LevThreadCtl* pThreadCtl;  // kept between runs
  int32_t nMaxLevel;         // largest level count of the class variables
  int32_t nRowsAccumulated;  // rows added by the fit services
  // Work arrays, made by the driver from the data source's pool anew in every run (the
  // previous run's are released then).
  int32_t* aClassLevel;       // per class variable: the current observation's level, -1 none
  double** aLevelWeight;      // optional per class variable: a weight per level (caller's)
  int32_t** apResponseLevel;  // per response: its entry of aClassLevel when it is a class var
  double* aContValue;         // per continuous variable: the current value (standardised)
  double* aLevelScratch;      // nMaxLevel doubles: a level's code while a row is built
  char** azClassValue;        // per class variable: its formatted value (formatted width)
  char* pClassValueBytes;     // storage of the formatted values
  FitPart fit;
  // What the constructed-effect set-up makes (value buffers, labels, knots, lag tables): a pool
  // of its own, made anew in every levelization of a model with constructed effects.
  host::MemoryPool* pConstructedPool;
  void* pUserData;           // passed through to the callbacks (the procedure: its RunState)
  int32_t threaded;          // 1: the level pass may use worker threads
  uint8_t bFormattedWanted;  // the values callback must deliver "c"
  LevInitFn init;
  LevNextFn next;
  LevValuesFn values;
  LevLevelIndexFn levelIndex;
  void* pAfterLevelIndex;  // reserved callback slot, cleared with the others
  LevRowHookFn rowHook;
};

// ---------------------------------------------------------------------------------------------
// Results and status bits.

// zlevrgi.
inline constexpr int kLevReady = 0;
inline constexpr int kLevNoData = 1;            // a class variable without levels, or no range
inline constexpr int kLevReferenceMissing = 2;  // a reference text that is not a level
inline constexpr int kLevConstructedFailed = 6;
inline constexpr int kLevTuplesFailed = 7;  // the level combinations (not of full rank) failed
// The design has more columns than its 32-bit counts hold (an effect or the whole model): no
// column is laid out, and the caller ends the run (the design is too large for any matrix).
inline constexpr int kLevDesignTooLarge = 8;

// zlevrgd status word.
inline constexpr int32_t kObsWeightInvalid = 0x01;
inline constexpr int32_t kObsUnusable = 0x02;
inline constexpr int32_t kObsResponseMissing = 0x04;
inline constexpr int32_t kObsClassUnmatched = 0x08;
inline constexpr int32_t kObsContinuousMissing = 0x10;
inline constexpr int32_t kObsEffectUnavailable = 0x20;
inline constexpr int32_t kObsMembersAllMissing = 0x40;
inline constexpr int32_t kObsNotFittable = 0x27;  // a fit uses an observation with none of these

// zlevtrm flag bits.
inline constexpr int kTrmLevels = 0x01;
inline constexpr int kTrmWorkArrays = 0x02;
inline constexpr int kTrmCallbacks = 0x04;
inline constexpr int kTrmFit = 0x08;
inline constexpr int kTrmReaders = 0x10;
inline constexpr int kTrmPool = 0x20;
inline constexpr int kTrmThreads = 0x40;

// ---------------------------------------------------------------------------------------------
// Entries.

// Levelizes pInput's model for the current BY group: levels of the class variables (when the
// first has level count 0), ranges of the continuous variables (when the first has status 0),
// work arrays, design columns. Returns kLev*; kLevReferenceMissing after message 172/394 with
// the model's return code raised to 112. Ends the run (exit 3000) on a multimember effect whose
// members disagree on missing-is-a-level (174/85). The caller sets the callbacks (or leaves
// them empty for the default readers), the data source, and every level count to 0.
int zlevrgi(LevelizeInput* pInput);
// What the last zlevrgi of pInput asks its caller to raise the run's return code to: kWarning
// when a worker thread of its passes failed (174/66 and the worker's message are written; the
// level pass was redone on the calling thread, or the effect-tuple pass failed), else kOk. The
// run record is the caller's: the levelization raises no run code itself.
host::ReturnCode levelization_return_code(const LevelizeInput& input);

// Reads the next values of the current observation into the input's work arrays (continuous
// values standardised unless the model has 0x20, class levels, effect cells) and returns the
// status word (kObs*). y (nResponse doubles), w and f may be null: then not read or tested.
int32_t zlevrgd(LevelizeInput* pInput, double* y, double* w, double* f);

// Builds the design row of the current observation into aRow (the model's column count).
// aCont and aLevel, when given, are first copied into the input's arrays. Returns the number
// of effects, or -1 when a class level of an effect lies outside 0..L-1 (an observation whose
// status has 0x08: the row is then undefined and that effect's columns stay 0).
int zlevrgx(LevelizeInput* pInput, const double* aCont, const int32_t* aLevel, double* aRow);

// Columns of effect `iEffect` (also stores its class-part column count). The counts are formed
// in 64 bits; a count beyond the 32-bit counts gives INT32_MAX (the driver refuses such a
// design, kLevDesignTooLarge).
int32_t zlevedf(LevModel* pModel, int iEffect);

// The level index of a formatted text of class variable `var`, -1 when it is not a level. The
// text (the variable's formatted width) is left-justified in place unless the variable keeps
// leading blanks.
int32_t zlevlwh(const LevDataSource* pSource, const LevVariable* pVar, char* pText);

// Level index of a tuple of class levels within an effect of a model not of full rank: 0..N-1,
// N when the tuple is not in the effect's table, 0 without class variables, -1 without table.
int32_t zlevwel(const GlmEffect* pEffect, const int32_t* aLevel);

// 1 when every constructed part of effect `iEffect` can be evaluated for the current
// observation, else 0 (0x22 or-ed into *pStatus, 0x40 for a multimember part all missing).
int zlevCheckEftEXMISS(int32_t* pStatus, LevelizeInput* pInput, LevModel* pModel, int iEffect);

// Writes the class-and-continuous part of effect `iEffect` from aSegment (its first column).
// 0 when nothing was written (a crossed variable with one level, a not-full-rank index out of
// range), -1 when a class level lies outside 0..L-1 (nothing written), else 1.
int zlevpar(LevelizeInput* pInput, int iEffect, double* aSegment);

// The n-column code of `level` of class variable `var` times `scale` into aOut (zero-filled
// first). Returns 1; 0 and nothing written when n <= 0 or the level lies outside 0..L-1.
int zlevflr(const LevVariable* pVar, double* aOut, int32_t level, int32_t n, double scale);

// In place: the first `width` values of aSegment become segment x vector (width x count
// values, segment element i times vector element j at i x count + j).
void zlevCrossMultiply(double* aSegment, int64_t width, const double* aVector, int64_t count);
// In place: the first `width` values become vector x segment (count x width values, vector
// element j times segment element i at j x width + i).
void zlevEffCrossMultiply(double* aSegment, int64_t width, const double* aVector, int64_t count);

// Adds weight x r r' to the packed crossproducts matrix of order (columns + nExtra), r the
// current observation's design row followed by the nExtra values. 1 added, 0 not.
int zlevscp(LevelizeInput* pInput, double* aMatrix, int nExtra, const double* aExtra,
            double weight);

// Per-effect services (for programs that name and inspect design columns; the procedure calls
// none of them).
// Writes the columns of one effect for the current observation into its range of aRow (zero-
// filled first; nothing else touched). 1 when the effect is exactly one constructed effect.
int zlevGetEfCols(LevelizeInput* pInput, int iEffect, double* aRow);
// The columns of nEffect consecutive effects from iEffect (0: the effect and the following ones
// that continue it), all built with the first effect's cell. The number of columns written.
int zlevGetEfNosepCols(LevelizeInput* pInput, int iEffect, int nEffect, double* aRow, int width);
// The true level behind a column's level tuple (constructed parts' levels, then the combined
// class variables'): per combined class variable i, a coded label ("POLY3" ...) or the raw
// character bytes into azText[i] (at least 32 bytes and the variable's raw length), or the raw
// numeric value into aValue[i].
void zlevEfClassLevelTrue(const LevModel* pModel, int iEffect, const int32_t* aTuple, char** azText,
                          double* aValue);
// Length of a column's level label, one separator per component included.
int32_t zlevLenLevelLabel(const LevModel* pModel, int iEffect, const int32_t* aTuple);
// Member-level inverse tables (multimember) and class-level tables (collection) of the
// constructed effects, from pPool (the anchor's scratch pool when null). 0 done; 1 when a table
// would be empty or cannot be allocated.
int zlevMapEftLevInverse(host::MemoryPool* pPool, LevModel* pModel);

// ---------------------------------------------------------------------------------------------
// Parameter names and labels of the design columns. The driver makes them unless the model has
// kLevNoParameterNames; a caller that levelized with that flag (as the procedure's models do)
// and wants the names of a model's columns afterwards calls parameter_names.
//
// The naming scheme is chosen by LevModel::namingScheme: 0 the class-name scheme (a column is
// named from its class variables' names and levels and its continuous variables' names: "Aa1",
// "x", "Aa1Bb2", label "A a1 * B b2"; the first column of a model with intercept "Intercept");
// 1 the effect-label scheme with the level part aligned after the longest effect name; other
// values the effect-label scheme (label: the effect name, then the levels of the column's
// constructed parts and class variables, "A*B a1 b1"; name: the label made a valid name, or
// "_X1", "_X2" ... per effect with LevModel::genericNames). Level labels follow the
// parameterization code: the level's formatted text, or "OEFF3" (1), "OREF3" (3), "POLY3" (4),
// "OPOLY3" (5), "OORD3" (8), "OBATH3" (10). Names are at most the host's longest variable name
// and made valid by the host's zname (VALIDVARNAME); labels at most 256 characters in the
// class-name scheme.

// The driver's naming step on a levelized input: level names of the constructed effects, naming
// tuples, names and labels (LevModel::paramNames, paramLabels: one NUL-terminated text per
// design column from the data source's pool, the longest lengths in maxParamNameLength and
// maxParamLabelLength), then unique names unless the model has noUniqueNames. 0 done, 1 when
// the model has no design columns (no arrays then).
int parameter_names(LevelizeInput* pInput);
// Level names of the columns of the listed constructed effects (all when nEffect is 0), one text
// per column in ConstructedEffect::labels, labelLengths, maxLabelLength, unless the effect has
// them already: a collection's continuous names then "var:level"; a spline's column numbers
// ("var:j" with several variables; none for a split spline); an empty name for a term of a split
// polynomial; a lag's lagged levels. In a model of full rank a collection or lag names all but
// the last level. From the input's constructed-effect pool. Returns 0.
int zlevEftVarLevNames(LevelizeInput* pInput, int nEffect, const int32_t* aEffect);
void zlevEftVarParmLevName(LevelizeInput* pInput, int iConstructed);
// Naming tuples of the listed effects (all when nEffect is 0): GlmEffect::namingTuples, one row
// of namingRowWidth levels per design column of the effect: the column of each constructed part
// (when the model has constructed effects and the effect has parts; the first part varies
// slowest), then the levels of its crossed, then its nested class variables. A model of full
// rank also gets GlmEffect::fullRankCombos (non-reference levels of the crossed variables, all
// levels of the nested ones, the nested outer and the last variable fastest); otherwise the class
// levels come from the observed level combinations. From the data source's pool. Returns 0.
int zlevLevelsAll(LevelizeInput* pInput, int nEffect, const int32_t* aEffect);
// The full-rank level combinations of effect iEffect, one row per design column in the design's
// order: the nested combinations outer and within each the crossed ones, the last variable
// fastest; a row holds the levels (0-based) of the effect's classArray order, crossed then
// nested. A crossed variable runs over its levels but the reference (codes 0, 2 and 7), a nested
// one or the indicator-coded first variable of a model without intercept over all of them.
// full_rank_rows gives the row count; aTable holds rows x GlmEffect::classCount ints.
int64_t full_rank_rows(const LevModel& model, int iEffect);
void full_rank_levels(const LevModel& model, int iEffect, int32_t* aTable);
// Names and labels of the listed effects' columns (the class-name scheme names all columns) by
// the model's naming scheme; the arrays are made anew. Expects zlevLevelsAll. Returns 0.
int zlevParmName(LevelizeInput* pInput, int nEffect, const int32_t* aEffect);
// The label of level k of a class variable by its parameterization code (above).
std::string class_level_label(const LevVariable& var, int32_t k);
// The width labels of the variable's levels take: trunc(log10(L + 0.5)) + 5 for codes 1, 3, 4
// and 8, + 6 for codes 5 and 10, else the longest level text without trailing blanks.
int32_t class_label_width(const LevVariable& var);

// ---------------------------------------------------------------------------------------------
// Model queries (for programs that inspect a levelized model; the procedure calls none of them).

// Writes message 172/398 (name, formatted width, the level) for every class variable with
// exactly one level. Returns 0.
int zlevchk(LevelizeInput* pInput);
// The levels behind row iRow of the effect's column-level table (GlmEffect::columnLevels; the
// naming tuples when it has none): per constructed part of the effect, a multimember part's level
// of each member (from the member-level inverse table, -1 for a member without that level), a
// collection's level of each class variable (from its class-level table, -1 elsewhere), nothing
// for other parts; then the row's class levels. aOut must hold them all. Returns the effect's
// combined class count.
int32_t zlevGetEfClassLevels(const GlmEffect* pEffect, int32_t iRow, int32_t* aOut);
// aValue holds one value per design column. aMean[e] := scale x the sum of effect e's values,
// divided by aDivisor[e] when aDivisor is given and that divisor neither missing nor 0. An effect
// with spline, polynomial or collection parts (with continuous variables) also gets its mean
// vector (GlmEffect::columnMeans, one per column, from the data source's pool): per column the
// mean its kind of part gives (the column itself, its block's sum, the mean of the columns with
// the same spline columns), times scale. Nothing without aValue or aMean.
void zlevEfMeans(LevelizeInput* pInput, const double* aValue, double* aMean, const double* aDivisor,
                 double scale);
// The columns of constructed effect iConstructed the current observation occupies: a lag its
// current lag level in aOut[0] (result 1; -1 when it has none); a multimember effect the distinct
// member levels of its members with a level, each once in member order (aOut, one per member,
// and aMark, one byte per column when given, cleared first; result their count); a collection
// per class variable with a level: its continuous count + the level counts of the class
// variables before + the level (result their count); other kinds -1.
int32_t zlevLSMBylevel(LevelizeInput* pInput, int iConstructed, int32_t* aOut, char* aMark);
// Which level or column of part `part` of an effect (0-based over its constructed parts; the
// constructed count means the class part) the NUL-terminated texts name, compared without
// leading and trailing blanks: the class part the first observed level combination
// (GlmEffect::levelTuples, models not of full rank) whose levels have the texts (count at least
// the class count); a multimember or lag part the first column whose level name is azText[0]; a
// collection the column of the one non-empty text among its class variables. -1 when none.
int32_t zlevEftClValParm(const GlmEffect* pEffect, int part, const char* const* azText, int count);
// How many texts name one level of the part: the class part its class count, a multimember or
// lag part 1, a collection its class count, other parts 0; zlevEfClValN: the sum over all parts.
int32_t zlevEftClValN(const GlmEffect* pEffect, int part);
int32_t zlevEfClValN(const GlmEffect* pEffect);
// A name argument: its length and text (not terminated).
struct LevName {
  int64_t nLength;
  const char* pText;
};
// Finds a continuous variable of the model by name (trailing blanks aside, through the host's
// collating table) among the continuous variables of each effect's constructed parts, then the
// effect's own, effect by effect: its continuous index into *pOut (when given) and the absolute
// value of its host variable number; -1 when not found and some effect has a continuous
// variable, else 0; 0 at once for an empty name.
int32_t zlevFindContVarInModel(const LevModel* pModel, const LevName* pName, int32_t* pOut);

// ---------------------------------------------------------------------------------------------
// Effect containment.

// One effect's variables for the containment rules: its combined class list (a set), its
// continuous variables with those of the terms of a split polynomial (a multiset, sorted when
// such terms take part) and its other constructed parts (a multiset, sorted).
struct EffectSummary {
  std::vector<int32_t> aClass;
  std::vector<int32_t> aCont;
  std::vector<int32_t> aConstructed;
};
std::vector<EffectSummary> effect_summaries(const LevModel& model);
// Containment of effect j in effect i: 0 the same variables (or i = j), 1 i contains j, -1 j
// contains i, 999 unrelated. levefc_class sets effects without class variables apart: two of
// them are unrelated.
int levefc_all(int i, int j, const std::vector<EffectSummary>& aSummary);
int levefc_class(int i, int j, const std::vector<EffectSummary>& aSummary);

// An allocator object of the caller: allocate(object, bytes, 0).
struct HierarchyAllocator {
  void* (*allocate)(HierarchyAllocator* pSelf, int64_t nBytes, int flags);
};
// The request of zlevhier.
struct HierarchyRequest {
  LevelizeInput* pInput;
  host::MemoryPool* pPool;  // the lists' storage when usePool is non-zero
  int32_t usePool;
  HierarchyAllocator* pAllocator;  // otherwise
  int32_t mode;  // 2 the class rule; 0 nothing unless hypothesis is 3; else all variables
  int32_t hypothesis;
  // Per effect: the counts (zero-filled by the caller) and the lists of the effects containing
  // it and of those it contains.
  int32_t* aContainingCount;
  int32_t* aContainedCount;
  int32_t** aContaining;
  int32_t** aContained;
};
// Which effects contain which, in ascending effect order (the intercept left out): per effect
// the effects it contains and those containing it, with their counts. 0 done (also when mode 0
// computes nothing); -2 when the temporary pool cannot be made, the model has no effect or a
// list cannot be allocated.
int zlevhier(HierarchyRequest* pRequest);

// Prepares an input for reading through the default readers without levelizing it: a data
// source from pPool when it has none, the work arrays, the default callbacks. 1 without model.
int zlevseci(LevelizeInput* pInput, host::MemoryPool* pPool);

// Releases, by flag bit (kTrm*), what a levelization left in the input and its model. 0.
int zlevtrm(LevelizeInput* pInput, int flags);
// Clears every link of the input and its model into the data source's pool (the levels, level
// tuples, column means, design names, usage mask, work arrays and responses), releasing nothing:
// before the pool is deleted, or in a copy of the input that levelizes anew into a pool of its
// own.
void forget_pool_links(LevelizeInput& input);

}  // namespace levelize
