// Intrusive threaded AVL trees: empty links are threads to the in-order neighbours, so a tree is
// walked in key order without a stack or parent links. Defines what numeric/avl_tree.h declares.
#include "numeric/avl_tree.h"

#include <cstring>

namespace numeric {

namespace {

constexpr uintptr_t kThreadBit = 1;

bool is_thread(uintptr_t link) {
  return (link & kThreadBit) != 0;
}
AvlNode* as_node(uintptr_t link) {
  return reinterpret_cast<AvlNode*>(link & ~kThreadBit);
}
uintptr_t as_child(AvlNode* p) {
  return reinterpret_cast<uintptr_t>(p);
}
uintptr_t as_thread(AvlNode* p) {
  return reinterpret_cast<uintptr_t>(p) | kThreadBit;
}

// Link of side iSide (0 left, 1 right).
uintptr_t& link(AvlNode* p, int iSide) {
  return iSide == 0 ? p->left : p->right;
}
int16_t side_sign(int iSide) {
  return iSide == 0 ? -1 : 1;
}

// How keys compare: an int32 or keyLength bytes at keyOffset.
struct KeyOrder {
  int64_t keyOffset;
  int64_t keyLength;  // 0: an int32 key
  // Negative, 0 or positive as the probe key sorts before, equal to or after the node's key.
  int compare(const void* pProbeKey, const AvlNode* pNode) const {
    const auto* pKey = reinterpret_cast<const unsigned char*>(pNode) + keyOffset;
    if (keyLength == 0) {
      int32_t a = 0, b = 0;
      std::memcpy(&a, pProbeKey, sizeof a);
      std::memcpy(&b, pKey, sizeof b);
      return a < b ? -1 : (a > b ? 1 : 0);
    }
    return std::memcmp(pProbeKey, pKey, static_cast<size_t>(keyLength));
  }
  const void* key_of(const AvlNode* pNode) const {
    return reinterpret_cast<const unsigned char*>(pNode) + keyOffset;
  }
};

struct PathEntry {
  AvlNode* pNode;
  int iSide;  // the side taken from this node
};

// Rotates the subtree at pTop towards side 1 - iSide: its child on side iSide rises. A link that
// loses its child becomes a thread to the node now above it. Returns the new subtree root.
AvlNode* rotate(AvlNode* pTop, int iSide) {
  AvlNode* pChild = as_node(link(pTop, iSide));
  const uintptr_t inner = link(pChild, 1 - iSide);
  link(pTop, iSide) = is_thread(inner) ? as_thread(pChild) : inner;
  link(pChild, 1 - iSide) = as_child(pTop);
  return pChild;
}

// Restores balance at pTop, which leans two levels to side iSide. Returns the new subtree root
// and whether the subtree's height is unchanged by the rotation (only a removal around a
// balanced child).
AvlNode* rebalance(AvlNode* pTop, int iSide, bool* pbHeightKept) {
  const int16_t sign = side_sign(iSide);
  AvlNode* pChild = as_node(link(pTop, iSide));
  *pbHeightKept = false;
  if (pChild->balance == sign) {
    pTop->balance = 0;
    pChild->balance = 0;
    return rotate(pTop, iSide);
  }
  if (pChild->balance == 0) {
    pTop->balance = sign;
    pChild->balance = static_cast<int16_t>(-sign);
    *pbHeightKept = true;
    return rotate(pTop, iSide);
  }
  AvlNode* pGrand = as_node(link(pChild, 1 - iSide));
  if (pGrand->balance == sign) {
    pTop->balance = static_cast<int16_t>(-sign);
    pChild->balance = 0;
  } else if (pGrand->balance == -sign) {
    pChild->balance = sign;
    pTop->balance = 0;
  } else {
    pTop->balance = 0;
    pChild->balance = 0;
  }
  pGrand->balance = 0;
  link(pTop, iSide) = as_child(rotate(pChild, 1 - iSide));
  return rotate(pTop, iSide);
}

// Points the parent's link (or the root) at a new subtree root.
void replace_in_parent(AvlNode** ppRoot, const PathEntry* aPath, int iParent, AvlNode* pNew) {
  if (iParent < 0) {
    *ppRoot = pNew;
  } else {
    link(aPath[iParent].pNode, aPath[iParent].iSide) = as_child(pNew);
  }
}

AvlNode* find(AvlNode* pRoot, const void* pProbeKey, const KeyOrder& order) {
  AvlNode* p = pRoot;
  while (p != nullptr) {
    const int c = order.compare(pProbeKey, p);
    if (c == 0) return p;
    const uintptr_t next = c < 0 ? p->left : p->right;
    if (is_thread(next)) return nullptr;
    p = as_node(next);
  }
  return nullptr;
}

AvlNode* add(AvlNode** ppRoot, AvlNode* pNew, const KeyOrder& order) {
  if (*ppRoot == nullptr) {
    pNew->left = kThreadBit;
    pNew->right = kThreadBit;
    pNew->balance = 0;
    *ppRoot = pNew;
    return pNew;
  }
  const void* pKey = order.key_of(pNew);
  PathEntry aPath[kAvlMaxDepth];
  int nPath = 0;
  AvlNode* p = *ppRoot;
  for (;;) {
    const int c = order.compare(pKey, p);
    if (c == 0) return p;
    const int iSide = c < 0 ? 0 : 1;
    aPath[nPath++] = {p, iSide};
    const uintptr_t next = link(p, iSide);
    if (is_thread(next)) break;
    p = as_node(next);
  }
  // Link as a leaf: its thread on the same side inherits the parent's, the other points back.
  const int iSide = aPath[nPath - 1].iSide;
  link(pNew, iSide) = link(p, iSide);
  link(pNew, 1 - iSide) = as_thread(p);
  pNew->balance = 0;
  link(p, iSide) = as_child(pNew);

  for (int i = nPath - 1; i >= 0; --i) {
    AvlNode* pNode = aPath[i].pNode;
    const int16_t sign = side_sign(aPath[i].iSide);
    if (pNode->balance == 0) {
      pNode->balance = sign;
      continue;
    }
    if (pNode->balance == -sign) {
      pNode->balance = 0;
      break;
    }
    bool bHeightKept = false;
    replace_in_parent(ppRoot, aPath, i - 1, rebalance(pNode, aPath[i].iSide, &bHeightKept));
    break;
  }
  return pNew;
}

AvlNode* remove(AvlNode** ppRoot, const void* pProbeKey, const KeyOrder& order) {
  PathEntry aPath[kAvlMaxDepth];
  int nPath = 0;
  AvlNode* pDel = *ppRoot;
  while (pDel != nullptr) {
    const int c = order.compare(pProbeKey, pDel);
    if (c == 0) break;
    const int iSide = c < 0 ? 0 : 1;
    const uintptr_t next = link(pDel, iSide);
    if (is_thread(next)) return nullptr;
    aPath[nPath++] = {pDel, iSide};
    pDel = as_node(next);
  }
  if (pDel == nullptr) return nullptr;

  const bool bLeftChild = !is_thread(pDel->left);
  const bool bRightChild = !is_thread(pDel->right);
  if (!bLeftChild && !bRightChild) {
    // A leaf: the parent's link takes the leaf's thread on that side.
    if (nPath == 0) {
      *ppRoot = nullptr;
    } else {
      const PathEntry& parent = aPath[nPath - 1];
      link(parent.pNode, parent.iSide) = link(pDel, parent.iSide);
    }
  } else if (bLeftChild != bRightChild) {
    // One child, a leaf: it takes the node's place and inherits its thread on the empty side.
    const int iSide = bLeftChild ? 0 : 1;
    AvlNode* pChild = as_node(link(pDel, iSide));
    link(pChild, 1 - iSide) = link(pDel, 1 - iSide);
    replace_in_parent(ppRoot, aPath, nPath - 1, pChild);
  } else {
    // Two children: the in-order predecessor (balance -1 or 0) or successor (+1) replaces it.
    const int a = pDel->balance <= 0 ? 0 : 1;
    const int b = 1 - a;
    const int iDel = nPath;
    aPath[nPath++] = {pDel, a};
    AvlNode* pRep = as_node(link(pDel, a));
    while (!is_thread(link(pRep, b))) {
      aPath[nPath++] = {pRep, b};
      pRep = as_node(link(pRep, b));
    }
    if (nPath - 1 != iDel) {
      // Unlink the replacement from deeper down: its other subtree (a leaf, if any) moves up,
      // or its parent's link becomes a thread to it (it stays that parent's neighbour).
      AvlNode* pParent = aPath[nPath - 1].pNode;
      link(pParent, b) = is_thread(link(pRep, a)) ? as_thread(pRep) : link(pRep, a);
      link(pRep, a) = link(pDel, a);
    }
    link(pRep, b) = link(pDel, b);
    pRep->balance = pDel->balance;
    replace_in_parent(ppRoot, aPath, iDel - 1, pRep);
    aPath[iDel].pNode = pRep;
    // The neighbour on the far side threaded to the removed node; it now threads to pRep.
    AvlNode* pFar = as_node(link(pRep, b));
    while (!is_thread(link(pFar, a))) pFar = as_node(link(pFar, a));
    link(pFar, a) = as_thread(pRep);
  }

  // Walk back up: the side taken at each entry lost one level.
  for (int i = nPath - 1; i >= 0; --i) {
    AvlNode* pNode = aPath[i].pNode;
    const int16_t sign = side_sign(aPath[i].iSide);
    if (pNode->balance == 0) {
      pNode->balance = static_cast<int16_t>(-sign);
      break;
    }
    if (pNode->balance == sign) {
      pNode->balance = 0;
      continue;
    }
    bool bHeightKept = false;
    replace_in_parent(ppRoot, aPath, i - 1, rebalance(pNode, 1 - aPath[i].iSide, &bHeightKept));
    if (bHeightKept) break;
  }
  pDel->left = 0;
  pDel->right = 0;
  return pDel;
}

// The extreme node of the subtree at p on side iSide.
AvlNode* extreme(AvlNode* p, int iSide) {
  if (p == nullptr) return nullptr;
  while (!is_thread(link(p, iSide))) p = as_node(link(p, iSide));
  return p;
}

// In-order neighbour of p on side iSide.
AvlNode* neighbour(AvlNode* p, int iSide) {
  if (p == nullptr) return nullptr;
  const uintptr_t next = link(p, iSide);
  if (is_thread(next)) return as_node(next);
  return extreme(as_node(next), 1 - iSide);
}

}  // namespace

AvlNode* zavl_add_int(AvlNode** ppRoot, AvlNode* pNew, int64_t keyOffset) {
  return add(ppRoot, pNew, {keyOffset, 0});
}
AvlNode* zavl_find_int(AvlNode* pRoot, const int32_t* pProbe, int64_t keyOffset) {
  return find(pRoot, pProbe, {keyOffset, 0});
}
AvlNode* zavl_rem_int(AvlNode** ppRoot, const int32_t* pProbe, int64_t keyOffset) {
  return remove(ppRoot, pProbe, {keyOffset, 0});
}

AvlNode* zavl_add_tchra(AvlNode** ppRoot, AvlNode* pNew, int64_t keyOffset, int64_t keyLength) {
  return add(ppRoot, pNew, {keyOffset, keyLength});
}
AvlNode* zavl_find_tchra(AvlNode* pRoot, const void* pProbe, int64_t keyOffset, int64_t keyLength) {
  return find(pRoot, pProbe, {keyOffset, keyLength});
}
AvlNode* zavl_rem_tchra(AvlNode** ppRoot, const void* pProbe, int64_t keyOffset,
                        int64_t keyLength) {
  return remove(ppRoot, pProbe, {keyOffset, keyLength});
}

AvlNode* zavl_add_chra(AvlNode** ppRoot, AvlNode* pNew, int64_t keyOffset, int64_t keyLength) {
  return zavl_add_tchra(ppRoot, pNew, keyOffset, keyLength);
}
AvlNode* zavl_find_chra(AvlNode* pRoot, const void* pProbe, int64_t keyOffset, int64_t keyLength) {
  return zavl_find_tchra(pRoot, pProbe, keyOffset, keyLength);
}
AvlNode* zavl_rem_chra(AvlNode** ppRoot, const void* pProbe, int64_t keyOffset, int64_t keyLength) {
  return zavl_rem_tchra(ppRoot, pProbe, keyOffset, keyLength);
}

AvlNode* zavl_first_node(AvlNode* pRoot) {
  return extreme(pRoot, 0);
}
AvlNode* zavl_last_node(AvlNode* pRoot) {
  return extreme(pRoot, 1);
}
AvlNode* zavl_next_node(AvlNode* pNode) {
  return neighbour(pNode, 1);
}
AvlNode* zavl_prev_node(AvlNode* pNode) {
  return neighbour(pNode, 0);
}

AvlNode* zavl2list(AvlNode* pRoot) {
  AvlNode* pFirst = zavl_first_node(pRoot);
  AvlNode* pPrevious = nullptr;
  for (AvlNode* p = pFirst; p != nullptr;) {
    AvlNode* pNext = zavl_next_node(p);
    p->left = pPrevious == nullptr ? kThreadBit : as_thread(pPrevious);
    p->right = pNext == nullptr ? kThreadBit : as_thread(pNext);
    pPrevious = p;
    p = pNext;
  }
  return pFirst;
}

}  // namespace numeric
