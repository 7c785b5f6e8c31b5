// Tests of numeric/avl_tree.h (Intrusive threaded AVL trees: empty links are threads to the
// in-order neighbours, so a tree is walked in key order without a stack or parent links):
// ThreadedAvlTree.
#include "numeric/avl_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace numeric;

// The AvlNode header is the first member, so a node's address and its header's address are the
// same. key_of relies on this when it casts a header back to an IntNode.
struct IntNode {
  AvlNode header;
  int32_t key;
};
// This is the byte offset of the int32 key from the start of the node. It is passed as keyOffset
// to every integer-keyed call.
constexpr int64_t kIntKey = offsetof(IntNode, key);

constexpr size_t kByteKeyLength = 4;
// The four key bytes are compared as unsigned bytes by both the tchra and chra names of the
// byte-string operations.
struct ByteNode {
  AvlNode header;
  unsigned char key[kByteKeyLength];
};
constexpr int64_t kByteKey = offsetof(ByteNode, key);

// Bit 0 set means the link is a thread to an in-order neighbour rather than a child.
bool is_thread(uintptr_t link) {
  return (link & 1u) != 0;
}
// Clearing bit 0 gives the linked node. A bare thread of value 1 becomes null, which is how a
// missing neighbour at either end reads.
AvlNode* target(uintptr_t link) {
  return reinterpret_cast<AvlNode*>(link & ~uintptr_t{1});
}
// Valid only for nodes that are IntNodes. check_tree therefore runs only on integer-keyed trees.
int32_t key_of(const AvlNode* p) {
  return reinterpret_cast<const IntNode*>(p)->key;
}

// In-order position of every node, found by following the threads from the first node.
using Positions = std::unordered_map<const AvlNode*, size_t>;

// Checks the subtree at p: balance fields equal to the height differences and within -1..1, and
// every thread pointing at the in-order neighbour. Returns the height.
int check_subtree(const AvlNode* p, const std::vector<const AvlNode*>& aInOrder,
                  const Positions& position) {
  // at() throws for a node that the thread walk from the first node never reached, so a node
  // linked into the structure but skipped by the threads fails the test.
  const size_t i = position.at(p);
  int heights[2] = {0, 0};
  const uintptr_t links[2] = {p->left, p->right};
  for (int side = 0; side < 2; ++side) {
    if (is_thread(links[side])) {
      // The node at position i must have its left thread on node i-1 and its right thread on node
      // i+1, or null at either end. In the tree 1,2,3 rooted at 2, node 1 has a null left thread
      // and a right thread to node 2.
      const AvlNode* pWant = side == 0 ? (i == 0 ? nullptr : aInOrder[i - 1])
                                       : (i + 1 == aInOrder.size() ? nullptr : aInOrder[i + 1]);
      EXPECT_EQ(target(links[side]), pWant) << "thread of key " << key_of(p);
    } else {
      // A thread side contributes height 0; a child side contributes the child's recursively
      // checked height.
      heights[side] = check_subtree(target(links[side]), aInOrder, position);
    }
  }
  EXPECT_EQ(p->balance, heights[1] - heights[0]) << "balance of key " << key_of(p);
  EXPECT_LE(std::abs(heights[1] - heights[0]), 1);
  // A node with two threads has height 1.
  return 1 + std::max(heights[0], heights[1]);
}

// The walk uses only zavl_first_node and the threads followed by zavl_next_node, with no stack.
std::vector<const AvlNode*> walk(AvlNode* pRoot) {
  std::vector<const AvlNode*> a;
  for (AvlNode* p = zavl_first_node(pRoot); p != nullptr; p = zavl_next_node(p)) a.push_back(p);
  return a;
}

// The whole tree: keys strictly ascending along the threads, then the structure from the root.
void check_tree(AvlNode* pRoot) {
  if (pRoot == nullptr) return;
  const std::vector<const AvlNode*> aInOrder = walk(pRoot);
  Positions position;
  for (size_t i = 0; i < aInOrder.size(); ++i) {
    position[aInOrder[i]] = i;
    if (i > 0) {
      // The comparison is strict, so a duplicate key reaching the tree also fails here.
      EXPECT_LT(key_of(aInOrder[i - 1]), key_of(aInOrder[i]));
    }
  }
  check_subtree(pRoot, aInOrder, position);
}

TEST(ThreadedAvlTree, OneNodeTree) {
  // The header is filled with 7s to show that zavl_add_int writes the whole header. Both links
  // must become the bare thread 1, and the balance must become 0.
  IntNode n{{7, 7, 7}, 42};
  AvlNode* pRoot = nullptr;
  EXPECT_EQ(zavl_add_int(&pRoot, &n.header, kIntKey), &n.header);
  EXPECT_EQ(pRoot, &n.header);
  EXPECT_EQ(n.header.left, 1u);
  EXPECT_EQ(n.header.right, 1u);
  EXPECT_EQ(n.header.balance, 0);
  EXPECT_EQ(zavl_next_node(pRoot), nullptr);
  EXPECT_EQ(zavl_prev_node(pRoot), nullptr);
  EXPECT_EQ(zavl_first_node(pRoot), pRoot);
  EXPECT_EQ(zavl_last_node(pRoot), pRoot);
  // A null root or a null node yields null rather than a node.
  EXPECT_EQ(zavl_first_node(nullptr), nullptr);
  EXPECT_EQ(zavl_next_node(nullptr), nullptr);
}

TEST(ThreadedAvlTree, DuplicateKeyLeavesTheNewNodeUntouched) {
  // b's header holds marker values. Surviving the duplicate insertion shows the header is written
  // only when a node is actually linked in.
  IntNode a{{}, 5}, b{{0xA0, 0xB0, 3}, 5};
  AvlNode* pRoot = nullptr;
  zavl_add_int(&pRoot, &a.header, kIntKey);
  EXPECT_EQ(zavl_add_int(&pRoot, &b.header, kIntKey), &a.header);
  EXPECT_EQ(b.header.left, 0xA0u);
  EXPECT_EQ(b.header.right, 0xB0u);
  EXPECT_EQ(b.header.balance, 3);
}

// Ascending and descending orders need a single rotation at the third insertion, and 3,1,2 and
// 1,3,2 need a double one. Every order must end with 2 at the root, 1 and 3 as children, and
// balance 0.
TEST(ThreadedAvlTree, SingleAndDoubleRotationsGiveTheSameShape) {
  for (const auto& order : {std::vector<int32_t>{1, 2, 3}, std::vector<int32_t>{3, 1, 2},
                            std::vector<int32_t>{3, 2, 1}, std::vector<int32_t>{1, 3, 2}}) {
    IntNode n[3];
    AvlNode* pRoot = nullptr;
    for (int i = 0; i < 3; ++i) {
      n[i].key = order[i];
      zavl_add_int(&pRoot, &n[i].header, kIntKey);
    }
    EXPECT_EQ(key_of(pRoot), 2);
    EXPECT_EQ(pRoot->balance, 0);
    EXPECT_EQ(key_of(target(pRoot->left)), 1);
    EXPECT_EQ(key_of(target(pRoot->right)), 3);
    EXPECT_EQ(target(pRoot->left)->balance, 0);
    check_tree(pRoot);
  }
}

TEST(ThreadedAvlTree, RemovingTheOnlyNodeAndAnAbsentKey) {
  IntNode n{{}, 9};
  AvlNode* pRoot = nullptr;
  zavl_add_int(&pRoot, &n.header, kIntKey);
  const int32_t absent = 10;
  // An absent key leaves the root and the node untouched.
  EXPECT_EQ(zavl_rem_int(&pRoot, &absent, kIntKey), nullptr);
  EXPECT_EQ(pRoot, &n.header);
  const int32_t present = 9;
  EXPECT_EQ(zavl_rem_int(&pRoot, &present, kIntKey), &n.header);
  EXPECT_EQ(pRoot, nullptr);
  // The removed node comes back with both links zeroed.
  EXPECT_EQ(n.header.left, 0u);
  EXPECT_EQ(n.header.right, 0u);
  // Removing from the now empty tree returns null.
  EXPECT_EQ(zavl_rem_int(&pRoot, &present, kIntKey), nullptr);
}

// Random additions, lookups and removals against std::set, checking the whole tree (order,
// balances, threads) after every change and walking it both ways.
TEST(ThreadedAvlTree, RandomisedAgainstStdSet) {
  // A fixed seed makes every run perform the same 3000 operations.
  std::mt19937 rng(12345);
  // Only 601 keys are possible, so over 3000 operations duplicates and removals of present keys
  // are frequent.
  std::uniform_int_distribution<int32_t> keyDist(-300, 300);
  std::vector<std::unique_ptr<IntNode>> aNode;
  std::set<int32_t> model;
  AvlNode* pRoot = nullptr;
  for (int iOp = 0; iOp < 3000; ++iOp) {
    const int32_t key = keyDist(rng);
    // About two operations in three add a node, and the rest remove one.
    if (rng() % 3 != 0) {
      auto pNode = std::make_unique<IntNode>();
      pNode->key = key;
      AvlNode* pGot = zavl_add_int(&pRoot, &pNode->header, kIntKey);
      // Only a new key keeps its node alive in aNode. For a duplicate, pNode is freed at the end
      // of the iteration, which is harmless because the tree never linked it.
      if (model.insert(key).second) {
        EXPECT_EQ(pGot, &pNode->header);
        aNode.push_back(std::move(pNode));
      } else {
        EXPECT_EQ(key_of(pGot), key);
        EXPECT_NE(pGot, &pNode->header);
      }
    } else {
      // Removed nodes stay owned by aNode, so the pointer returned here stays valid for the checks
      // that follow.
      AvlNode* pGot = zavl_rem_int(&pRoot, &key, kIntKey);
      if (model.erase(key) == 1) {
        ASSERT_NE(pGot, nullptr);
        EXPECT_EQ(key_of(pGot), key);
        EXPECT_EQ(pGot->left, 0u);
        EXPECT_EQ(pGot->right, 0u);
      } else {
        EXPECT_EQ(pGot, nullptr);
      }
    }
    const int32_t probe = keyDist(rng);
    AvlNode* pFound = zavl_find_int(pRoot, &probe, kIntKey);
    EXPECT_EQ(pFound != nullptr, model.count(probe) == 1);
    if (pFound != nullptr) {
      EXPECT_EQ(key_of(pFound), probe);
    }
    // Order, balances and threads are verified after every single change.
    check_tree(pRoot);
  }
  std::vector<int32_t> forward, backward;
  for (AvlNode* p = zavl_first_node(pRoot); p != nullptr; p = zavl_next_node(p)) {
    forward.push_back(key_of(p));
  }
  for (AvlNode* p = zavl_last_node(pRoot); p != nullptr; p = zavl_prev_node(p)) {
    backward.push_back(key_of(p));
  }
  EXPECT_EQ(forward, std::vector<int32_t>(model.begin(), model.end()));
  EXPECT_EQ(backward, std::vector<int32_t>(model.rbegin(), model.rend()));

  // Remove everything left, in random order.
  std::vector<int32_t> aLeft(model.begin(), model.end());
  // The same generator shuffles, so the removal order is reproducible too.
  std::shuffle(aLeft.begin(), aLeft.end(), rng);
  for (int32_t key : aLeft) {
    ASSERT_NE(zavl_rem_int(&pRoot, &key, kIntKey), nullptr);
    check_tree(pRoot);
  }
  // Removing every key must bring the root back to null.
  EXPECT_EQ(pRoot, nullptr);
}

TEST(ThreadedAvlTree, ByteKeysCompareAsUnsignedBytes) {
  // 0x80 sorts first as a signed char but last as an unsigned byte. The expected order is
  // therefore c (0x00…), then b (0x7F…), then a (0x80…).
  ByteNode a{{}, {0x80, 0, 0, 0}}, b{{}, {0x7F, 0xFF, 0xFF, 0xFF}}, c{{}, {0x00, 1, 2, 3}};
  AvlNode* pRoot = nullptr;
  for (ByteNode* p : {&a, &b, &c}) zavl_add_tchra(&pRoot, &p->header, kByteKey, kByteKeyLength);
  AvlNode* pFirst = zavl_first_node(pRoot);
  EXPECT_EQ(pFirst, &c.header);
  EXPECT_EQ(zavl_next_node(pFirst), &b.header);
  EXPECT_EQ(zavl_last_node(pRoot), &a.header);
  const unsigned char probe[kByteKeyLength] = {0x7F, 0xFF, 0xFF, 0xFF};
  // A tree built with zavl_add_tchra is searched and edited here through the chra names, so both
  // names work on one tree.
  EXPECT_EQ(zavl_find_chra(pRoot, probe, kByteKey, kByteKeyLength), &b.header);
  EXPECT_EQ(zavl_rem_chra(&pRoot, probe, kByteKey, kByteKeyLength), &b.header);
  EXPECT_EQ(zavl_find_tchra(pRoot, probe, kByteKey, kByteKeyLength), nullptr);
  // The effect parser's name for insertion: the same order, an equal key finds the node holding it.
  ByteNode d{{}, {0x7F, 0xFF, 0xFF, 0xFE}}, aAgain{{}, {0x80, 0, 0, 0}};
  // d differs from the removed b only in its last byte, so it takes b's place between c and a.
  EXPECT_EQ(zavl_add_chra(&pRoot, &d.header, kByteKey, kByteKeyLength), &d.header);
  EXPECT_EQ(zavl_add_chra(&pRoot, &aAgain.header, kByteKey, kByteKeyLength), &a.header);
  EXPECT_EQ(walk(pRoot), (std::vector<const AvlNode*>{&c.header, &d.header, &a.header}));
}

TEST(ThreadedAvlTree, RandomisedByteKeysAgainstStdMap) {
  std::mt19937 rng(777);
  std::vector<std::unique_ptr<ByteNode>> aNode;
  std::map<std::string, ByteNode*> model;
  AvlNode* pRoot = nullptr;
  for (int iOp = 0; iOp < 2000; ++iOp) {
    unsigned char key[kByteKeyLength];
    // Each byte is one of 0, 50, …, 250, giving 6^4 = 1296 possible keys. Bytes above 127 exercise
    // the unsigned order.
    for (unsigned char& k : key) k = static_cast<unsigned char>(rng() % 6 * 50);
    // std::string compares through char_traits<char>, which orders characters as unsigned char.
    // The model's order therefore matches the tree's.
    const std::string zKey(reinterpret_cast<char*>(key), kByteKeyLength);
    if (rng() % 4 != 0) {
      auto pNode = std::make_unique<ByteNode>();
      std::memcpy(pNode->key, key, kByteKeyLength);
      AvlNode* pGot = zavl_add_tchra(&pRoot, &pNode->header, kByteKey, kByteKeyLength);
      // emplace never replaces an existing entry. For a duplicate, it->second is the node already
      // stored, which the tree must also return.
      const auto [it, bNew] = model.emplace(zKey, pNode.get());
      EXPECT_EQ(pGot, &it->second->header);
      if (bNew) aNode.push_back(std::move(pNode));
    } else {
      AvlNode* pGot = zavl_rem_tchra(&pRoot, key, kByteKey, kByteKeyLength);
      const auto it = model.find(zKey);
      // Removal must return exactly the node the model holds for that key, or null when the model
      // has none.
      EXPECT_EQ(pGot, it == model.end() ? nullptr : &it->second->header);
      if (it != model.end()) model.erase(it);
    }
  }
  std::vector<const AvlNode*> aWant;
  aWant.reserve(model.size());
  for (const auto& [zKey, pNode] : model) aWant.push_back(&pNode->header);
  EXPECT_EQ(walk(pRoot), aWant);
}

TEST(ThreadedAvlTree, DismantlesIntoADoublyLinkedList) {
  constexpr int kCount = 40;
  IntNode n[kCount];
  AvlNode* pRoot = nullptr;
  std::vector<int> aOrder(kCount);
  for (int i = 0; i < kCount; ++i) aOrder[i] = i + 1;
  // Shuffled insertion gives the tree an irregular shape to dismantle.
  std::shuffle(aOrder.begin(), aOrder.end(), std::mt19937(3));
  for (int i = 0; i < kCount; ++i) {
    n[i].key = aOrder[i];
    zavl_add_int(&pRoot, &n[i].header, kIntKey);
  }
  AvlNode* p = zavl2list(pRoot);
  ASSERT_NE(p, nullptr);
  // The first list node's left link is the bare 1, meaning no previous node.
  EXPECT_EQ(p->left, 1u);
  AvlNode* pPrevious = nullptr;
  for (int want = 1; want <= kCount; ++want) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(key_of(p), want);
    EXPECT_EQ(target(p->left), pPrevious);
    pPrevious = p;
    // The last node's right link is the bare 1, so target gives null and the loop stops after
    // kCount nodes.
    p = target(p->right);
  }
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(zavl2list(nullptr), nullptr);
}

}  // namespace
