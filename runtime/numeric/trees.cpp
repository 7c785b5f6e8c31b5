// The host's balanced trees (vector 10): height-balanced binary search trees of caller-owned nodes
// with the shared node header, so that the module's in-order walks read them. Defines what
// runtime/numeric/trees.h declares.
#include "runtime/numeric/trees.h"

#include <vector>

#include "runtime/base/services.h"

namespace rt::trees {

int KeyOrder::compare(const void* pA, const void* pB) const {
  return host::compare_tree_keys(pA, pB, nKeyLength, nKeyOffset);
}

namespace {

Node*& child(Node* p, int sign) {
  return sign < 0 ? p->left : p->right;
}

// Rotates so that the child of pTop on side `sign` rises; returns it.
Node* rotate(Node* pTop, int sign) {
  Node* pChild = child(pTop, sign);
  child(pTop, sign) = child(pChild, -sign);
  child(pChild, -sign) = pTop;
  return pChild;
}

}  // namespace

Node* insert(Node** ppRoot, Node* pNode, const KeyOrder& order) {
  // The path from the root: each node with the side taken (-1 left, +1 right).
  std::vector<std::pair<Node*, int>> aPath;
  for (Node* p = *ppRoot; p != nullptr;) {
    const int c = order.compare(pNode, p);
    if (c == 0) return p;
    const int sign = c < 0 ? -1 : 1;
    aPath.emplace_back(p, sign);
    p = child(p, sign);
  }
  pNode->left = nullptr;
  pNode->right = nullptr;
  pNode->balance = 0;
  if (aPath.empty()) {
    *ppRoot = pNode;
    return pNode;
  }
  child(aPath.back().first, aPath.back().second) = pNode;

  // Going up: a balanced node leans and the walk goes on; a node leaning away becomes balanced;
  // a node leaning the same way is rotated, which restores the subtree's height.
  for (size_t i = aPath.size(); i-- > 0;) {
    Node* p = aPath[i].first;
    const int sign = aPath[i].second;
    if (p->balance == 0) {
      p->balance = static_cast<int16_t>(sign);
      continue;
    }
    if (p->balance == -sign) {
      p->balance = 0;
      break;
    }
    Node* pChild = child(p, sign);
    Node* pTop;
    if (pChild->balance == sign) {
      pTop = rotate(p, sign);
      p->balance = 0;
      pChild->balance = 0;
    } else {
      Node* pGrand = child(pChild, -sign);
      child(p, sign) = rotate(pChild, -sign);
      pTop = rotate(p, sign);
      p->balance = pGrand->balance == sign ? static_cast<int16_t>(-sign) : int16_t{0};
      pChild->balance = pGrand->balance == -sign ? static_cast<int16_t>(sign) : int16_t{0};
      pGrand->balance = 0;
    }
    if (i == 0) {
      *ppRoot = pTop;
    } else {
      child(aPath[i - 1].first, aPath[i - 1].second) = pTop;
    }
    break;
  }
  return pNode;
}

Node* find(Node* pRoot, const void* pProbe, const KeyOrder& order) {
  for (Node* p = pRoot; p != nullptr;) {
    const int c = order.compare(pProbe, p);
    if (c == 0) return p;
    p = child(p, c);
  }
  return nullptr;
}

Node* to_list(Node* pRoot) {
  // In-order walk with an explicit stack, linking each visited node behind the previous one.
  std::vector<Node*> aStack;
  Node* pFirst = nullptr;
  Node* pPrevious = nullptr;
  Node* p = pRoot;
  while (p != nullptr || !aStack.empty()) {
    for (; p != nullptr; p = p->left) aStack.push_back(p);
    Node* pVisit = aStack.back();
    aStack.pop_back();
    p = pVisit->right;
    pVisit->right = nullptr;
    if (pPrevious == nullptr) {
      pFirst = pVisit;
    } else {
      pPrevious->left = pVisit;
    }
    pPrevious = pVisit;
  }
  if (pPrevious != nullptr) pPrevious->left = nullptr;
  return pFirst;
}

}  // namespace rt::trees

namespace rt::svc {

void* ztrebld(void** ppRoot, void* pNode, int64_t nKeyLength, int64_t nKeyOffset) {
  return trees::insert(reinterpret_cast<trees::Node**>(ppRoot), static_cast<trees::Node*>(pNode),
                       {nKeyLength, nKeyOffset});
}

void ztrelst(void** ppRoot) {
  auto** ppNode = reinterpret_cast<trees::Node**>(ppRoot);
  *ppNode = trees::to_list(*ppNode);
}

void* ztrefnd(void** ppRoot, const void* pProbe, int64_t nKeyLength, int64_t nKeyOffset) {
  return trees::find(*reinterpret_cast<trees::Node**>(ppRoot), pProbe, {nKeyLength, nKeyOffset});
}

}  // namespace rt::svc
