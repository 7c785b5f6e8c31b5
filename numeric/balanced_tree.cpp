// Intrusive AVL trees without threads, ordered by a caller's compare routine (or, without one, by
// the key bytes or a double key), with an in-order walk that hands out one node per call. Defines
// what numeric/balanced_tree.h declares.
#include "numeric/balanced_tree.h"

#include <cstddef>
#include <cstring>

#include "host/services.h"

namespace numeric {

namespace {

using Node = BalancedTreeNode;

// The block of an open walk: the root's header (standing in for the root during the walk), a
// stack of node addresses whose bottom slot holds null, and the stack top.
constexpr int kWalkStackDepth = 960;
struct WalkBlock {
  Node rootCopy;
  Node* aStack[kWalkStackDepth + 1];
  Node** pTop;
};
static_assert(sizeof(WalkBlock) == 7720);
static_assert(offsetof(WalkBlock, aStack) == 24);

constexpr uint64_t kWalkBlockFlags = 0x2004;
constexpr uint64_t kReleaseFlags = 4;

int compare_records(const void* pA, const void* pB, int64_t keyLength, int64_t keyOffset,
                    TreeCompareFn compare) {
  if (compare != nullptr) return compare(pA, pB, keyLength, keyOffset);
  return host::compare_tree_keys(pA, pB, keyLength, keyOffset);
}

Node*& child(Node* p, int sign) {
  return sign < 0 ? p->left : p->right;
}

Node* invalid_compare() {
  host::xebug("ztrebld: invalid compare");
  return nullptr;
}

}  // namespace

BalancedTreeNode* ztrebdf(BalancedTreeNode** ppRoot, BalancedTreeNode* pNew, int64_t keyLength,
                          int64_t keyOffset, TreeCompareFn compare) {
  if (*ppRoot == nullptr) {
    pNew->left = nullptr;
    pNew->right = nullptr;
    pNew->balance = 0;
    *ppRoot = pNew;
    return pNew;
  }
  // Descend; S is the last node on the path with a nonzero balance (the rebalancing point), T its
  // parent (null for the root).
  Node* pT = nullptr;
  Node* pS = *ppRoot;
  Node* pP = *ppRoot;
  for (;;) {
    const int c = compare_records(pNew, pP, keyLength, keyOffset, compare);
    if (c == 0) return pP;
    Node*& next = child(pP, c);
    if (next == nullptr) {
      pNew->left = nullptr;
      pNew->right = nullptr;
      pNew->balance = 0;
      next = pNew;
      break;
    }
    if (next->balance != 0) {
      pT = pP;
      pS = next;
    }
    pP = next;
  }

  // Set the balances from S's child down to the new node.
  const int cS = compare_records(pNew, pS, keyLength, keyOffset, compare);
  if (cS == 0) return invalid_compare();
  const int16_t a = cS < 0 ? -1 : 1;
  Node* pR = child(pS, a);
  for (Node* pQ = pR; pQ != pNew;) {
    if (pQ == nullptr) return invalid_compare();
    const int c = compare_records(pNew, pQ, keyLength, keyOffset, compare);
    if (c == 0) return invalid_compare();
    pQ->balance = c < 0 ? -1 : 1;
    pQ = child(pQ, c);
  }

  if (pS->balance == 0) {
    pS->balance = a;
    return pNew;
  }
  if (pS->balance == -a) {
    pS->balance = 0;
    return pNew;
  }
  Node* pTop;
  if (pR->balance == a) {
    // Single rotation: R takes S's place.
    child(pS, a) = child(pR, -a);
    child(pR, -a) = pS;
    pS->balance = 0;
    pR->balance = 0;
    pTop = pR;
  } else {
    // Double rotation: P, R's child on side -a, takes S's place.
    Node* pPivot = child(pR, -a);
    child(pR, -a) = child(pPivot, a);
    child(pPivot, a) = pR;
    child(pS, a) = child(pPivot, -a);
    child(pPivot, -a) = pS;
    pS->balance = pPivot->balance == a ? static_cast<int16_t>(-a) : int16_t{0};
    pR->balance = pPivot->balance == -a ? a : int16_t{0};
    pPivot->balance = 0;
    pTop = pPivot;
  }
  if (pT == nullptr) {
    *ppRoot = pTop;
  } else if (pT->left == pS) {
    pT->left = pTop;
  } else {
    pT->right = pTop;
  }
  return pNew;
}

BalancedTreeNode* ztrefdf(BalancedTreeNode** ppRoot, const void* pProbe, int64_t keyLength,
                          int64_t keyOffset, TreeCompareFn compare) {
  Node* p = *ppRoot;
  while (p != nullptr) {
    const int c = compare_records(pProbe, p, keyLength, keyOffset, compare);
    if (c == 0) return p;
    p = child(p, c);
  }
  return nullptr;
}

BalancedTreeNode* ztreord(BalancedTreeNode* pRoot) {
  if (pRoot == nullptr) return nullptr;
  WalkBlock* pBlock;
  Node* pNode;
  if (pRoot->balance != host::kTreeWalkOpen) {
    host::MemoryPool* pPool = v_global_gcb_anchor->pGeneralPool;
    pBlock = static_cast<WalkBlock*>(pPool->allocate(pPool, sizeof(WalkBlock), kWalkBlockFlags));
    if (pBlock == nullptr) return nullptr;
    pBlock->rootCopy = *pRoot;
    pRoot->balance = host::kTreeWalkOpen;
    pRoot->left = reinterpret_cast<Node*>(pBlock);
    pBlock->aStack[0] = nullptr;
    pBlock->pTop = &pBlock->aStack[0];
    pNode = &pBlock->rootCopy;
  } else {
    pBlock = reinterpret_cast<WalkBlock*>(pRoot->left);
    Node* pLast = *pBlock->pTop;
    --pBlock->pTop;
    pNode = pLast->right;
  }
  for (; pNode != nullptr; pNode = pNode->left) {
    if (pBlock->pTop == &pBlock->aStack[kWalkStackDepth]) {
      host::xebug("ZTREORD: overflow stack");
      pBlock->pTop = &pBlock->aStack[0];
      break;
    }
    *++pBlock->pTop = pNode;
  }
  if (pBlock->pTop == &pBlock->aStack[0]) {
    ztreofx(pRoot);
    return nullptr;
  }
  Node* pTopNode = *pBlock->pTop;
  return pTopNode == &pBlock->rootCopy ? pRoot : pTopNode;
}

void ztreofx(BalancedTreeNode* pRoot) {
  if (pRoot == nullptr || pRoot->balance != host::kTreeWalkOpen) return;
  auto* pBlock = reinterpret_cast<WalkBlock*>(pRoot->left);
  pRoot->left = pBlock->rootCopy.left;
  pRoot->balance = pBlock->rootCopy.balance;
  host::MemoryPool* pPool = v_global_gcb_anchor->pGeneralPool;
  pPool->release(pPool, pBlock, -1, kReleaseFlags);
}

int ztrecc(const void* pA, const void* pB, int64_t keyLength, int64_t keyOffset) {
  if (keyLength <= 0) return 0;
  return std::memcmp(static_cast<const unsigned char*>(pA) + keyOffset,
                     static_cast<const unsigned char*>(pB) + keyOffset,
                     static_cast<size_t>(keyLength));
}

}  // namespace numeric
