#pragma once
// Intrusive AVL trees without threads, ordered by a caller's compare routine (or, without one, by
// the key bytes or a double key), with an in-order walk that hands out one node per call. The
// caller owns the nodes; an open walk holds one block from the host task's pool. The host's tree
// services build trees of the same nodes, which these walks read. Used by the levelization of
// classification variables.
//
// `ztrebdf`, `ztrefdf` and `ztrecc` build and search; `ztreord` / `ztreofx` walk one node per call
// (the walk block from the host task's pool). The node header is `host::BalancedTreeNode`
// (host/tree_node.h), shared with the host's tree services `ztrebld`, `ztrelst`, `ztrefnd` (vector
// 10, runtime/numeric/trees.cpp), and so is the key order used without a compare routine
// (`host::compare_tree_keys`). A bad compare code or an overflowing walk stack calls the host's
// `xebug` ("ztrebld: invalid compare", "ZTREORD: overflow stack").

#include <cstdint>

#include "host/tree_node.h"

namespace numeric {

using BalancedTreeNode = host::BalancedTreeNode;

// Compares the keys of records a and b: negative, 0 or positive as a sorts before, equal to or
// after b. The tree always passes the new or probe record as a.
using TreeCompareFn = int (*)(const void* pA, const void* pB, int64_t keyLength, int64_t keyOffset);

// Inserts pNew (header set to null links and balance 0) and returns it; returns the node holding an
// equal key instead (tree and pNew untouched). Without a compare routine a key length above 0
// compares that many bytes at the offset as unsigned bytes, and a length of 0 or below a double at
// the offset numerically. Returns null after writing "ztrebld: invalid compare" to the host's debug
// log when the compare routine contradicts itself (the tree is then unreliable).
BalancedTreeNode* ztrebdf(BalancedTreeNode** ppRoot, BalancedTreeNode* pNew, int64_t keyLength,
                          int64_t keyOffset, TreeCompareFn compare);

// The node whose key equals the probe record's key, or null.
BalancedTreeNode* ztrefdf(BalancedTreeNode** ppRoot, const void* pProbe, int64_t keyLength,
                          int64_t keyOffset, TreeCompareFn compare);

// In-order walk, one node per call on the same root: the first call opens a walk (a 7,720-byte
// block from the host task's pool; the root's balance becomes 17 and its left the block) and
// returns the smallest node; each further call the next; after the last node the walk is closed
// and null returned. Null for a null root or when the block cannot be obtained. While a walk is
// open the tree must not be searched, extended or walked again.
BalancedTreeNode* ztreord(BalancedTreeNode* pRoot);

// Closes an open walk early: restores the root's left and balance and releases the block. No
// effect when no walk is open.
void ztreofx(BalancedTreeNode* pRoot);

// A ready-made compare routine: the key bytes of a and b compared as unsigned bytes.
int ztrecc(const void* pA, const void* pB, int64_t keyLength, int64_t keyOffset);

}  // namespace numeric
