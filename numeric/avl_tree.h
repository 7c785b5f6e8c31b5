#pragma once
// Intrusive threaded AVL trees: empty links are threads to the in-order neighbours, so a tree is
// walked in key order without a stack or parent links. Keys are a signed 32-bit integer or a
// fixed-length byte string (unsigned byte order) at a caller-chosen offset in the node. The caller
// owns the nodes; the tree never allocates. Used by the effect parser's fast-lookup mode and by
// the levelization of classification variables.

#include <cstddef>
#include <cstdint>

namespace numeric {

// Header at the start of every node. A link with bit 0 clear is a child; with bit 0 set it is a
// thread to the in-order neighbour (the value 1 alone: no neighbour on that side).
struct AvlNode {
  uintptr_t left;
  uintptr_t right;
  int16_t balance;  // height(right) - height(left): -1, 0 or +1
};
static_assert(offsetof(AvlNode, left) == 0);
static_assert(offsetof(AvlNode, right) == 8);
static_assert(offsetof(AvlNode, balance) == 16);

// Longest insertion or removal path; no AVL tree that fits in memory is deeper.
inline constexpr int kAvlMaxDepth = 90;

// Inserts pNew (its header fully set here) keyed by the int32 at keyOffset. Returns pNew, or the
// node already holding an equal key (then nothing changes, not even pNew's header).
AvlNode* zavl_add_int(AvlNode** ppRoot, AvlNode* pNew, int64_t keyOffset);
// The node whose int32 key equals *pProbe, or null.
AvlNode* zavl_find_int(AvlNode* pRoot, const int32_t* pProbe, int64_t keyOffset);
// Unlinks the node whose key equals *pProbe and returns it with left = right = 0 (balance kept);
// null when absent (nothing changes).
AvlNode* zavl_rem_int(AvlNode** ppRoot, const int32_t* pProbe, int64_t keyOffset);

// The same with a byte-string key of keyLength bytes at keyOffset, compared as unsigned bytes.
AvlNode* zavl_add_tchra(AvlNode** ppRoot, AvlNode* pNew, int64_t keyOffset, int64_t keyLength);
AvlNode* zavl_find_tchra(AvlNode* pRoot, const void* pProbe, int64_t keyOffset, int64_t keyLength);
AvlNode* zavl_rem_tchra(AvlNode** ppRoot, const void* pProbe, int64_t keyOffset, int64_t keyLength);
// Second names of the byte-string operations (identical behaviour), used by the effect parser.
AvlNode* zavl_add_chra(AvlNode** ppRoot, AvlNode* pNew, int64_t keyOffset, int64_t keyLength);
AvlNode* zavl_find_chra(AvlNode* pRoot, const void* pProbe, int64_t keyOffset, int64_t keyLength);
AvlNode* zavl_rem_chra(AvlNode** ppRoot, const void* pProbe, int64_t keyOffset, int64_t keyLength);

// Smallest and largest node; null for an empty tree.
AvlNode* zavl_first_node(AvlNode* pRoot);
AvlNode* zavl_last_node(AvlNode* pRoot);
// In-order successor and predecessor; null after the last (before the first) and for null.
AvlNode* zavl_next_node(AvlNode* pNode);
AvlNode* zavl_prev_node(AvlNode* pNode);

// Dismantles the tree into a doubly linked list in key order and returns its first node (null for
// an empty tree): left = previous node | 1 (1 for the first), right = next node | 1 (1 for the
// last); balances untouched. The tree is gone afterwards.
AvlNode* zavl2list(AvlNode* pRoot);

}  // namespace numeric
