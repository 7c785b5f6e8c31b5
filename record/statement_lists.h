#pragma once
// Readers of the lists that the parse leaves in a statement node's option slots: the names of a
// name list, and the tokens of a COV pair list. Set-up, the effect parser and the MNAR statement
// read their slots through them.

#include <cstdint>

#include "host/parse.h"

namespace record {

// Name n (from 0) of a NameList: result 0 with its text and length, or 1 (outputs untouched)
// when the list is null or has no name n. The blocks are searched by their last-name indexes.
int zgetnmr(const host::NameList* pList, int64_t n, const char** pzText, int* pnLen);
// Number of tokens of a COV pair list (a token-list slot); 0 for an empty or absent list.
int zparmn(const host::OptionSlot& slot);
// Token i (from 0) of a COV pair list: a name or "*", as written. 0 with text and length, or 1
// (outputs untouched) when there is no token i.
int zparm(const host::OptionSlot& slot, int i, const char** pzText, int* pnLen);

}  // namespace record
