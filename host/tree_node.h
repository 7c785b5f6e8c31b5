#pragma once
// The node header of the balanced trees with compare routine, shared by the module's tree
// routines and the host's tree services (vector 10), so that either side can walk a tree the
// other built. The key lies at a caller-given byte offset from the node start.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace host {

struct BalancedTreeNode {
  BalancedTreeNode* left;   // left child, null when none
  BalancedTreeNode* right;  // right child, null when none
  int16_t balance;          // height(right) - height(left); kTreeWalkOpen on a root being walked
};
static_assert(offsetof(BalancedTreeNode, left) == 0);
static_assert(offsetof(BalancedTreeNode, right) == 8);
static_assert(offsetof(BalancedTreeNode, balance) == 16);
static_assert(sizeof(BalancedTreeNode) == 24);

// The root's balance while an in-order walk is open (its left then holds the walk block).
inline constexpr int16_t kTreeWalkOpen = 17;

// The key order of both sides' trees when no compare routine is given: keyLength bytes at
// keyOffset in byte order when keyLength is above 0, otherwise a double at keyOffset (a NaN
// compares equal to every key). Negative, 0 or positive as record a's key sorts before, equal to
// or after record b's.
inline int compare_tree_keys(const void* pA, const void* pB, int64_t keyLength, int64_t keyOffset) {
  const auto* pKeyA = static_cast<const unsigned char*>(pA) + keyOffset;
  const auto* pKeyB = static_cast<const unsigned char*>(pB) + keyOffset;
  if (keyLength > 0) return std::memcmp(pKeyA, pKeyB, static_cast<size_t>(keyLength));
  double a = 0.0, b = 0.0;
  std::memcpy(&a, pKeyA, sizeof a);
  std::memcpy(&b, pKeyB, sizeof b);
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace host
