#pragma once
// The node header of the balanced trees with compare routine, shared by the module's tree
// routines and the host's tree services (vector 10), so that either side can walk a tree the
// other built. The key lies at a caller-given byte offset from the node start.

#include <cstddef>
#include <cstdint>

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

}  // namespace host
