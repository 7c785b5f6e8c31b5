#pragma once
// Private to the levelization: the read state of the level pass (one pass over a BY group's
// observations collecting the levels of each class variable and the range of each continuous
// variable) and the level lists built from it. The driver (driver.cpp) runs them.

#include <cstdint>
#include <string>

#include "host/anchor.h"
#include "host/tree_node.h"
#include "levelize/levelize.h"

namespace levelize {

struct LevReadState;

// The read state's own data-access routines; the driver replaces them by forwarders to the
// input's callbacks.
using ReadInitFn = int (*)(LevReadState* pState, LevModel* pModel);
using ReadNextFn = int (*)(LevReadState* pState, LevModel* pModel);
using ReadValuesFn = int (*)(LevReadState* pState, LevModel* pModel);
using ReadLevelIndexFn = int (*)(LevReadState* pState);

// One distinct formatted value of a class variable: a node of the variable's level tree, keyed
// by the formatted value exactly as the values callback delivered it.
struct LevelNode {
  host::BalancedTreeNode header;
  double rawValue;     // numeric: the smallest raw value (a missing value once seen stays)
  char* pRawText;      // character: the smallest raw bytes (read state pool)
  int32_t nRawLength;  // character: their length
  int64_t frequency;   // sum of the truncated FREQ values
  int64_t firstSeen;   // the variable's level count when the level was made (first appearance)
  // The key (the formatted width) follows.
};
inline constexpr int32_t kLevelKeyOffset = static_cast<int32_t>(sizeof(LevelNode));

// The state of one level pass, in a pool of its own: deleting the pool frees the state, its
// trees and every node.
struct LevReadState {
  host::MemoryPool* pPool;
  int32_t keyOffset;               // kLevelKeyOffset
  int32_t nodeSize;                // key offset + the largest formatted width
  int32_t* aLevelCount;            // per class variable: levels found so far
  host::BalancedTreeNode** aTree;  // per class variable: its level tree
  LevThreadCtl* pThreadCtl;        // worker threads of the pass, when they run
  double* aMin;                    // per continuous variable, from +DBL_MAX
  double* aMax;                    // per continuous variable, from -DBL_MAX
  int32_t nNumeric;                // numeric class variables
  int32_t nCharacter;              // character class variables
  int32_t* aNumeric;               // their model indexes, model order
  int32_t* aCharacter;
  int32_t* aKindIndex;    // per class variable: its index among the numeric or character ones
  int32_t* aTake;         // per class variable: 1 take its value (a level-index callback may clear)
  double* aCont;          // "z" out-area
  char** azFormatted;     // "c" out-area: per class variable its formatted width
  double* aRawNumeric;    // "u" out-area
  LevRawText* aRawText;   // "b" out-area
  LevelizeInput* pInput;  // back link (zlevini stores the data set handle's input later)
  host::Handle dataSet;
  uint8_t bFormattedWanted;
  ReadInitFn init;
  ReadNextFn next;
  ReadValuesFn values;
  ReadLevelIndexFn levelIndex;
};

// The largest double: the empty range of a continuous variable.
inline constexpr double kNoMinimum = 1.7976931348623157e308;

// Makes the read state in a new pool (null when no pool or memory can be had); settles each
// class variable's formatted width and key offset and the model's key length and largest width.
LevReadState* zlevini(host::Handle dataSet, LevModel* pModel);
// Runs the pass over every observation (calling thread).
void zlevadd(host::Handle dataSet, LevReadState* pState, LevModel* pModel);
// Inserts one observation; 0 when it was dropped. *ppSpare carries an unused node between calls.
int zlevad1(host::Handle dataSet, LevReadState* pState, LevModel* pModel, LevelNode** ppFound,
            LevelNode** ppSpare);

// The values of the current observation into the read state's buffers: through its values
// routine, or by reading the data set directly when it has none.
void read_values(LevReadState* pState, LevModel* pModel);
// Whether the observation is complete: every strict class variable (neither missing-is-a-level
// nor missing-tolerated) and every continuous variable has a value.
bool observation_complete(const LevReadState& state, const LevModel& model);
// The continuous variables' extremes take the observation's values that are not missing.
void update_ranges(LevReadState& state, const LevModel& model);

// The forwarders the driver installs: they reach the input through the back link.
int LevGetInit(LevReadState* pState, LevModel* pModel);
int LevGetNext(LevReadState* pState, LevModel* pModel);
int LevGetVals(LevReadState* pState, LevModel* pModel);
int LevGetLevIndex(LevReadState* pState);

// Builds class variable k's level list from its tree (the tree is consumed); returns the level
// count. Arrays come from pPool; the previous arrays of the list are released first.
int32_t zlevlls(host::MemoryPool* pPool, LevReadState* pState, LevModel* pModel, int k,
                LevelList* pList);
// Orders the levels of class variable k (ORDER letter, DESCENDING), sets the reference index
// and the coding matrix. `walk` 'L' takes the nodes from the listed tree, 'T' walks the tree.
// Ends the run (exit 3000) when a reference text is not a level (172/394), (exit 1012) when the
// coding matrix is too large (172/405).
void zlevror(host::MemoryPool* pPool, LevReadState* pState, LevModel* pModel, int k,
             LevelList* pList, char walk);
// Range of continuous variable k: its status (0 no value, 1 constant, 2 range); centre and
// half range written, missing when no value was seen.
int32_t zlevllm(host::MemoryPool* pPool, LevReadState* pState, LevModel* pModel, int k,
                LevVariable* pVar);

// Releases the arrays of a level list (nLevel becomes 0); the record stays.
void release_level_arrays(host::MemoryPool* pPool, LevelList* pList);
// The level list record of a class variable, made in pPool on first use; null when none can be
// had.
LevelList* level_list_of(host::MemoryPool* pPool, LevVariable* pVar);

// The effect-tuple pass of a model not of full rank (driver step 12): every effect's level
// combinations. 0 done, kLevTuplesFailed when it could not be made.
int effect_tuple_pass(LevelizeInput* pInput);

// Links each response to the class variable with the same variable number (its entry of the
// class level indexes), or clears its slot.
void FindYonClass(LevelizeInput* pInput);
// Releases the input's work arrays (class levels, continuous values, formatted class values,
// level scratch, response slots) to the data source's pool.
void release_work_arrays(LevelizeInput* pInput);
// Makes the work arrays anew (the previous ones released first): false when memory refused.
bool make_work_arrays(LevelizeInput* pInput);

// Step 5 of a design row for one effect at aSegment (its first column): the class-and-
// continuous part crossed with its constructed parts. zlevpar's result (-1: a level out of
// range, nothing written for that part).
int build_effect_columns(LevelizeInput* pInput, int iEffect, double* aSegment);

// Makes the model's parameter names unique (step 16 of the driver): a repeated name gets the
// count of its occurrences so far ("A", "A2", "A3") at its end, or over its last characters when
// the limit min(longest name allowed, longest name + digits of the column count + 1) leaves no
// room. Sets 0x80 of the second flag byte when a name changed; longer names come from pPool.
void make_names_unique(LevModel& model, host::MemoryPool* pPool);

// A level or reference text prepared for comparison: left-justified unless `bKeepLeading`,
// trailing blanks dropped.
std::string prepared_text(const char* pText, int nText, bool bKeepLeading);

}  // namespace levelize
