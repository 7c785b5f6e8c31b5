// Readers of the name lists and COV pair lists of a statement node. Defines what
// record/statement_lists.h declares.
#include "record/statement_lists.h"

namespace record {

int zgetnmr(const host::NameList* pList, int64_t n, const char** pzText, int* pnLen) {
  if (pList == nullptr || n < 0) return 1;
  int64_t iFirst = 0;
  const host::NameListBlock* pBlock = pList;
  // Each block's iLastName is the index of its last name, so iFirst becomes the index of the next
  // block's first name. With last indexes 2, 3 and 5, n = 4 skips two blocks and starts at 4 in
  // the third.
  while (pBlock != nullptr && pBlock->iLastName < n) {
    iFirst = pBlock->iLastName + 1;
    pBlock = pBlock->pNext;
  }
  if (pBlock == nullptr) return 1;
  const uint8_t* p = pBlock->aName;
  // Names are stored as a length byte followed by that many bytes, with no terminator. This skips
  // n - iFirst of them.
  for (int64_t i = iFirst; i < n; ++i) p += 1 + *p;
  *pzText = reinterpret_cast<const char*>(p + 1);
  *pnLen = *p;
  return 0;
}

int zparmn(const host::OptionSlot& slot) {
  // A slot that was not given reports no tokens even if pData and nCount are set.
  if (!slot.bGiven || slot.pData == nullptr) return 0;
  return slot.value.nCount;
}

int zparm(const host::OptionSlot& slot, int i, const char** pzText, int* pnLen) {
  // Checking against zparmn means an absent or ungiven slot makes every i out of range.
  if (i < 0 || i >= zparmn(slot)) return 1;
  const host::PairToken& token = static_cast<const host::PairToken*>(slot.pData)[i];
  *pzText = token.zText;
  *pnLen = token.nLen;
  return 0;
}

}  // namespace record
