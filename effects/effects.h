#pragma once
// What other subsystems call of the model effects: the effect parser's set-up and action routine
// (the parse front end), the levelization-model builders (the sequential set-up), the list
// utilities (the levelization) and the constructed-effect processing of EFFECT statements.

#include <cstdint>
#include <string>

#include "effects/effect.h"
#include "effects/lev_model.h"
#include "host/parse.h"
#include "host/types.h"

namespace effects {

struct EffectParseState;

// ---- Effect parser -------------------------------------------------------------------------

// Starts the effect parser of one MONOTONE or FCS statement: a zero-filled state from the host
// task's pool, set up by zefprss and hung on the ProcInstance (replacing an earlier one).
// `nameLength` is NAMELEN= truncated (20 when not given), `defaultList` the option slot that
// receives variables found in neither list (1). No memory: exit code 1012.
EffectParseState* zefprsi(int nameLength, int defaultList);
// Resets a state (null is left alone): name length and default list, empty chains, cleared item
// words; then zefprsf. Returns the state.
EffectParseState* zefprss(int nameLength, int defaultList, EffectParseState* pState);
// Installs zeffect as the ProcInstance's effect action when none is installed. Returns 0.
int zefprsf(host::ProcInstance* pInstance);
// The effect action routine of the parse engine (action code 39): performs sub-action
// pAction->action with value pAction->value on the term `pToken` is the look-ahead of. Failures
// write a message of set 174 and set the ProcInstance's parseStatus (2000, 1012 without a data
// set to resolve names in); does nothing once parseStatus is non-zero.
void zeffect(host::ParserControl* pControl, host::Token* pToken, const host::ActionRecord* pAction);

// The statement's chain of distinct effects, in order of first appearance (null without a state).
const Effect* effect_chain(const EffectParseState* pState);

// ---- Levelization models -------------------------------------------------------------------

// Fills `pModel` from the parse result: with contSlot/classSlot >= 0 its continuous and class
// LevVariables from those option slots of the first statement node (variable descriptors through
// xvname of `dataSet`), then its GlmEffects from the effect list in slot `effectSlot` of `pNode`
// (none for -1), the intercept first unless `noIntercept`, flag 0x10 from `fullRank`. Returns 0
// (or the non-zero status of the EFFECT-statement processing).
int zlevmod(LevModel* pModel, host::Handle dataSet, int contSlot, int classSlot,
            const host::StatementNode* pNode, int effectSlot, int noIntercept, int fullRank);
// Builds the GlmEffects of `pModel` from the effect list in slot `effectSlot` of `pNode`, in list
// order; with effectSlot < 0 only refreshes every GlmEffect's effect-class list. Returns 0.
int zlevmodef(LevModel* pModel, host::Handle dataSet, const host::StatementNode* pNode,
              int effectSlot, int contCount, int noIntercept, int fullRank);
// Fills one GlmEffect from one Effect (lists copied, crossed then nesting positions in one array,
// the name copied; a name equal to "Intercept" in any case is stored as "Intercept"). Returns the
// new name.
const char* zlevglm(GlmEffect* pGlm, Effect* pEffect);
// A readable dump of a model for the DEBUG trace and tests: flags, the class variables with
// widths and key offsets, the continuous variables, and the effects in order with their factors.
std::string dump_lev_model(const LevModel& model);

// ---- List utilities --------------------------------------------------------------------------
// Items are runs of `size` bytes compared bytewise.

// Index of the first item equal to pItem; nItems when none.
int32_t zlstmem(const void* aItems, int32_t nItems, const void* pItem, int32_t size);
// Set comparison: with m the items of a (with repeats) that occur in b: m == na gives -1 when
// m < nb (a inside b), else 0 (the same items); m < na gives 1 when m >= nb (b inside a), else
// 999.
int32_t zlstcmp(const void* aA, int32_t nA, const void* aB, int32_t nB, int32_t size);
// How often pItem occurs in the items.
int32_t zlstmul(const void* aItems, int32_t nItems, const void* pItem, int32_t size);
// As zlstcmp, counting as m the items of a whose multiplicity in a equals that in b.
int32_t zlstcmpMul(const void* aA, int32_t nA, const void* aB, int32_t nB, int32_t size);
// Index of the first name of a NameList with that length and bytes; nNames when none.
int32_t zlstmel(const host::NameList* pList, int32_t nNames, const char* pText, int32_t nText);
// Appends to ia and ib (each when not null) the index pairs (j, k) with a[j] equal to b[k], in
// the order j, then k; returns the number of pairs.
int32_t zlstjn(const void* aA, int32_t nA, int32_t* ia, const void* aB, int32_t nB, int32_t* ib,
               int32_t size);

}  // namespace effects
