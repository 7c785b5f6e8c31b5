#pragma once
// The parse result the host's parse engine builds and the module reads: statement nodes with
// their flags and option slots, and name lists. Layouts are shared with the engine, so offsets
// are pinned.

#include <cstddef>
#include <cstdint>

#include "host/types.h"

namespace host {

// One option of a node (slot k at 24 k of the node's slot array).
struct OptionSlot {
  uint8_t bGiven;    // 0: non-zero when the option was given
  uint8_t bLibrary;  // 1: for the library part of a two-level name, non-zero when written
  uint8_t reserved[6];
  // 8: a double (number or choice value), a 32-bit count (list) or length (text), a 64-bit data
  // set handle, or a name of up to 8 characters (blank-padded).
  union {
    double dValue;
    int32_t nCount;
    Handle hDataSet;
    char aName[8];
  } value;
  // 16: the list's values, the text's characters, a NameList, or one part of a two-level name.
  void* pData;
};
static_assert(sizeof(OptionSlot) == 24);
static_assert(offsetof(OptionSlot, value) == 8);
static_assert(offsetof(OptionSlot, pData) == 16);

// A node of the parse result: the first node carries the VU statement and all top-level
// options; sub-nodes carry method specifications, MNAR items and TRANSFORM items.
struct StatementNode {
  StatementNode* pNext;  // 0: null ends the list
  char aKeyword[8];      // 8: upper case, blank-padded ("VU      ", "REG     ", "MODEL   ")
  uint8_t reserved0[24];
  uint8_t aFlag[10];  // 40: flag n is bit 7 - n % 8 of byte n / 8
  uint8_t reserved1[30];
  OptionSlot* aSlot;  // 80: 80 slots for the first node, 20, 40 or 50 for sub-nodes
  int32_t nSlot;      // 88: how many slots aSlot holds
  uint8_t reserved2[4];
};
static_assert(offsetof(StatementNode, aKeyword) == 8);
static_assert(offsetof(StatementNode, aFlag) == 40);
static_assert(offsetof(StatementNode, aSlot) == 80);

inline bool node_flag(const StatementNode& node, int n) {
  return (node.aFlag[n / 8] >> (7 - n % 8)) & 1;
}
inline void set_node_flag(StatementNode& node, int n) {
  node.aFlag[n / 8] |= static_cast<uint8_t>(1u << (7 - n % 8));
}

// A block of a name list (option values of list kind 9): names one after another, each a length
// byte and its characters.
struct NameListBlock {
  uint8_t reserved0[8];
  NameListBlock* pNext;  // 8: null at the end
  uint8_t reserved1[8];
  int64_t iLastName;  // 24: index over the whole list of this block's last name
  uint8_t aName[1];   // 32: the names (the block is allocated longer)
};
static_assert(offsetof(NameListBlock, pNext) == 8);
static_assert(offsetof(NameListBlock, iLastName) == 24);
static_assert(offsetof(NameListBlock, aName) == 32);
using NameList = NameListBlock;

}  // namespace host
