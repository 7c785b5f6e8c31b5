#pragma once
// The host's balanced trees (vector 10): height-balanced binary search trees of caller-owned nodes
// with the shared node header, so that the module's in-order walks read them. The services
// rt::svc::ztrebld, ztrelst and ztrefnd wrap these functions. The nodes carry the shared header of
// host/tree_node.h; without a compare routine the key order is that header's compare_tree_keys,
// as in the module.

#include <cstdint>

#include "host/tree_node.h"

namespace rt::trees {

using Node = host::BalancedTreeNode;

// How two records compare: bytes (length above 0) or a double (length 0 or below) at the offset.
struct KeyOrder {
  int64_t nKeyLength;
  int64_t nKeyOffset;
  // Negative, 0 or positive as record a's key sorts before, equal to or after record b's.
  int compare(const void* pA, const void* pB) const;
};

// Inserts pNode (AVL insertion along a remembered path); returns it, or the node with an equal key.
Node* insert(Node** ppRoot, Node* pNode, const KeyOrder& order);
// The node whose key equals the probe record's, or null.
Node* find(Node* pRoot, const void* pProbe, const KeyOrder& order);
// Relinks the tree into a list in key order through `left`; returns the first node.
Node* to_list(Node* pRoot);

}  // namespace rt::trees
