// Tests of numeric/balanced_tree.h (Intrusive AVL trees without threads, ordered by a caller's
// compare routine (or, without one, by the key bytes or a double key), with an in-order walk that
// hands out one node per call): BalancedTree.
#include "numeric/balanced_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/anchor.h"
#include "runtime/base/pool.h"
#include "tests/support/host_fixture.h"

// Declared here with C linkage so live_blocks can reach the host anchor's general pool.
extern "C" host::HostAnchor* v_global_gcb_anchor;

namespace {

using namespace numeric;

struct KeyNode {
  BalancedTreeNode header;
  double key;
};
// The key offset passed to every call. Key lengths of 0 or below make the tree compare the double
// found there numerically.
constexpr int64_t kKey = offsetof(KeyNode, key);

double key_of(const BalancedTreeNode* p) {
  return reinterpret_cast<const KeyNode*>(p)->key;
}

// Height of the subtree at p, checking order and balance fields on the way.
int check_subtree(const BalancedTreeNode* p, double lo, double hi) {
  if (p == nullptr) return 0;
  // The bounds narrow on each descent, so every key must lie strictly between those of its
  // ancestors. Strict bounds also reject duplicates.
  EXPECT_GT(key_of(p), lo);
  EXPECT_LT(key_of(p), hi);
  const int hl = check_subtree(p->left, lo, key_of(p));
  const int hr = check_subtree(p->right, key_of(p), hi);
  // The balance must equal the right height minus the left height.
  EXPECT_EQ(p->balance, hr - hl);
  return 1 + std::max(hl, hr);
}

// Comparing this count before and after a walk shows whether the walk block went back to the pool.
int64_t live_blocks() {
  return rt::Pool::from_object(v_global_gcb_anchor->pGeneralPool)->live_blocks();
}

// The walk takes its block from the task pool and logs through the host, so these run in a step.
class BalancedTree : public ::testing::Test {
 protected:
  void in_step(const std::function<void()>& body) { EXPECT_FALSE(host_.in_step(body)); }
  vutest::HostFixture host_;
};

// Calls ztreord on the same root until it returns null. The null result closes the walk, so a
// complete walk_keys leaves the root as it was.
std::vector<double> walk_keys(BalancedTreeNode* pRoot) {
  std::vector<double> a;
  for (BalancedTreeNode* p = ztreord(pRoot); p != nullptr; p = ztreord(pRoot))
    a.push_back(key_of(p));
  return a;
}

TEST_F(BalancedTree, InsertIntoEmptyAndEqualKeys) {
  // a's header holds nonzero markers, which insertion into an empty tree must overwrite with null
  // links and balance 0.
  KeyNode a{{reinterpret_cast<BalancedTreeNode*>(8), nullptr, 5}, 1.0};
  KeyNode b{{reinterpret_cast<BalancedTreeNode*>(16), reinterpret_cast<BalancedTreeNode*>(24), 9},
            1.0};
  BalancedTreeNode* pRoot = nullptr;
  EXPECT_EQ(ztrebdf(&pRoot, &a.header, 0, kKey, nullptr), &a.header);
  EXPECT_EQ(pRoot, &a.header);
  EXPECT_EQ(a.header.left, nullptr);
  EXPECT_EQ(a.header.right, nullptr);
  EXPECT_EQ(a.header.balance, 0);
  // b has an equal key, so a is returned and b's marker header stays as it was.
  EXPECT_EQ(ztrebdf(&pRoot, &b.header, 0, kKey, nullptr), &a.header);
  EXPECT_EQ(b.header.left, reinterpret_cast<BalancedTreeNode*>(16));
  EXPECT_EQ(b.header.balance, 9);
  // The probe is any record with the key at kKey. Here b itself serves as the probe.
  EXPECT_EQ(ztrefdf(&pRoot, &b, 0, kKey, nullptr), &a.header);
  const KeyNode probe{{}, 2.0};
  EXPECT_EQ(ztrefdf(&pRoot, &probe, 0, kKey, nullptr), nullptr);
}

TEST_F(BalancedTree, SingleAndDoubleRotations) {
  for (const auto& order : {std::vector<double>{1, 2, 3}, std::vector<double>{3, 1, 2},
                            std::vector<double>{3, 2, 1}, std::vector<double>{1, 3, 2}}) {
    KeyNode n[3];
    BalancedTreeNode* pRoot = nullptr;
    for (int i = 0; i < 3; ++i) {
      n[i].key = order[i];
      // A key length of -8 is 0 or below, so the keys compare as doubles exactly as with length 0.
      ztrebdf(&pRoot, &n[i].header, -8, kKey, nullptr);
    }
    EXPECT_EQ(key_of(pRoot), 2.0);
    EXPECT_EQ(pRoot->balance, 0);
    EXPECT_EQ(pRoot->left->balance, 0);
    EXPECT_EQ(pRoot->right->balance, 0);
  }
}

TEST_F(BalancedTree, WalksInOrderAndRestoresTheRoot) {
  in_step([] {
    std::vector<KeyNode> n(100);
    BalancedTreeNode* pRoot = nullptr;
    std::mt19937 rng(5);
    std::vector<double> aKey;
    for (KeyNode& node : n) {
      // Keys can repeat. Only the nodes the tree accepted contribute to aKey.
      node.key = static_cast<double>(rng() % 100000) - 50000.5;
      if (ztrebdf(&pRoot, &node.header, 0, kKey, nullptr) == &node.header) aKey.push_back(node.key);
    }
    std::sort(aKey.begin(), aKey.end());
    // A copy of the root header is taken because an open walk overwrites the root's left link and
    // balance.
    const BalancedTreeNode saved = *pRoot;
    const int64_t nBlocks = live_blocks();
    EXPECT_EQ(walk_keys(pRoot), aKey);
    EXPECT_EQ(pRoot->left, saved.left);
    EXPECT_EQ(pRoot->balance, saved.balance);
    EXPECT_EQ(live_blocks(), nBlocks);

    // A one-node tree: the root, then null.
    KeyNode one{{}, 4.0};
    BalancedTreeNode* pOne = nullptr;
    ztrebdf(&pOne, &one.header, 0, kKey, nullptr);
    // The first call returns the root itself rather than the walk block's copy of it. The second
    // call finds nothing more and closes the walk.
    EXPECT_EQ(ztreord(pOne), pOne);
    EXPECT_EQ(ztreord(pOne), nullptr);
    EXPECT_EQ(pOne->balance, 0);
    EXPECT_EQ(pOne->left, nullptr);
    EXPECT_EQ(ztreord(nullptr), nullptr);

    // Closing after two calls restores the root and releases the block; a new walk starts over.
    EXPECT_EQ(key_of(ztreord(pRoot)), aKey[0]);
    EXPECT_EQ(key_of(ztreord(pRoot)), aKey[1]);
    EXPECT_EQ(pRoot->balance, host::kTreeWalkOpen);
    EXPECT_EQ(live_blocks(), nBlocks + 1);
    ztreofx(pRoot);
    EXPECT_EQ(pRoot->left, saved.left);
    EXPECT_EQ(pRoot->balance, saved.balance);
    EXPECT_EQ(live_blocks(), nBlocks);
    ztreofx(pRoot);  // no walk open: nothing happens
    EXPECT_EQ(pRoot->left, saved.left);
    // A walk started after closing begins again at the smallest key.
    EXPECT_EQ(walk_keys(pRoot), aKey);
  });
}

TEST_F(BalancedTree, KeyKindsWithoutACompareRoutine) {
  // Doubles -1 < 0.5 < 2 numerically; as eight little-endian bytes 0.5 < 2 < -1 (the sign bit is
  // in the last byte, compared first only by a numeric order).
  in_step([] {
    for (int64_t keyLength : {int64_t{0}, int64_t{-8}, int64_t{8}}) {
      SCOPED_TRACE(keyLength);
      KeyNode n[3] = {{{}, 2.0}, {{}, -1.0}, {{}, 0.5}};
      BalancedTreeNode* pRoot = nullptr;
      for (KeyNode& node : n) ztrebdf(&pRoot, &node.header, keyLength, kKey, nullptr);
      std::vector<double> aKey = {2.0, -1.0, 0.5};
      if (keyLength > 0) {
        std::sort(aKey.begin(), aKey.end(),
                  // The tree orders these keys by their bytes, so the expected order does too.
                  // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
                  [](double a, double b) { return std::memcmp(&a, &b, sizeof(double)) < 0; });
      } else {
        std::sort(aKey.begin(), aKey.end());
      }
      EXPECT_EQ(walk_keys(pRoot), aKey);
    }
  });
}

// Returns -1 when a's key is larger, so larger keys sort first. The length and offset arguments
// are ignored.
int descending(const void* pA, const void* pB, int64_t, int64_t) {
  const double a = key_of(static_cast<const BalancedTreeNode*>(pA));
  const double b = key_of(static_cast<const BalancedTreeNode*>(pB));
  return a > b ? -1 : (a < b ? 1 : 0);
}

TEST_F(BalancedTree, CompareRoutinesDecideTheOrder) {
  in_step([] {
    KeyNode n[4] = {{{}, 1.0}, {{}, 4.0}, {{}, 3.0}, {{}, 2.0}};
    BalancedTreeNode* pRoot = nullptr;
    for (KeyNode& node : n) ztrebdf(&pRoot, &node.header, 0, kKey, &descending);
    EXPECT_EQ(walk_keys(pRoot), (std::vector<double>{4, 3, 2, 1}));
    const KeyNode probe{{}, 3.0};
    EXPECT_EQ(ztrefdf(&pRoot, &probe, 0, kKey, &descending), &n[2].header);

    // ztrecc: bytewise over the key length.
    KeyNode x{{}, 0.0}, y{{}, 0.0};
    // Every byte is 0x7F in x and 0x80 in y. Unsigned comparison puts x first, so ztrecc must be
    // negative.
    std::memset(&x.key, 0x7F, sizeof(double));
    std::memset(&y.key, 0x80, sizeof(double));
    EXPECT_LT(ztrecc(&x, &y, 8, kKey), 0);
    EXPECT_EQ(ztrecc(&x, &x, 8, kKey), 0);
  });
}

// A compare routine that answers "equal" from its second call on contradicts the first descent.
int gnCompareCalls = 0;
// The first call orders keys like descending. Every later call answers 0.
int forgetful(const void* pA, const void* pB, int64_t keyLength, int64_t keyOffset) {
  if (++gnCompareCalls > 1) return 0;
  return descending(pA, pB, keyLength, keyOffset);
}

TEST_F(BalancedTree, AContradictoryCompareIsReportedToTheDebugLog) {
  in_step([] {
    KeyNode a{{}, 1.0}, b{{}, 2.0};
    BalancedTreeNode* pRoot = nullptr;
    ztrebdf(&pRoot, &a.header, 0, kKey, nullptr);
    // The counter is reset before the second insertion. descending(b, a) gives -1, so b becomes
    // a's left child. The next call is the recheck against the rebalancing point, which now
    // answers 0, so ztrebdf logs and returns null.
    gnCompareCalls = 0;
    EXPECT_EQ(ztrebdf(&pRoot, &b.header, 0, kKey, &forgetful), nullptr);
  });
  // The debug log is read after in_step has returned.
  EXPECT_NE(host_.log().find("ztrebld: invalid compare"), std::string::npos);
}

TEST_F(BalancedTree, AMissingWalkBlockEndsTheWalkAtOnce) {
  in_step([] {
    KeyNode a{{}, 1.0};
    BalancedTreeNode* pRoot = nullptr;
    ztrebdf(&pRoot, &a.header, 0, kKey, nullptr);
    // When the walk block cannot be obtained, ztreord returns null without touching the root. The
    // root's header is changed only after the block is in hand.
    rt::fail_allocation_after(1);
    EXPECT_EQ(ztreord(pRoot), nullptr);
    rt::fail_allocation_after(0);
    EXPECT_EQ(pRoot->balance, 0);
    EXPECT_EQ(pRoot->left, nullptr);
  });
}

TEST_F(BalancedTree, AWalkDeeperThanTheStackEndsWithAMessage) {
  // Not an AVL tree: a left chain of 1000 nodes, as a corrupted tree could be.
  in_step([] {
    // Value-initialised nodes start with null links. The left chain of 1000 exceeds the walk
    // stack's 960 slots, so ztreord logs, empties its stack, closes the walk and returns null.
    std::vector<KeyNode> n(1000);
    for (size_t i = 0; i < n.size(); ++i) {
      // Keys run from 1000 down to 1, so each left child holds a smaller key.
      n[i].key = static_cast<double>(n.size() - i);
      n[i].header.left = i + 1 < n.size() ? &n[i + 1].header : nullptr;
    }
    BalancedTreeNode* pRoot = &n[0].header;
    const int64_t nBlocks = live_blocks();
    EXPECT_EQ(ztreord(pRoot), nullptr);
    EXPECT_EQ(pRoot->balance, 0);
    // The restored left link and the unchanged block count show the overflow path closed the walk.
    EXPECT_EQ(pRoot->left, &n[1].header);
    EXPECT_EQ(live_blocks(), nBlocks);
  });
  EXPECT_NE(host_.log().find("ZTREORD: overflow stack"), std::string::npos);
}

TEST_F(BalancedTree, RandomisedAgainstStdMap) {
  in_step([] {
    std::mt19937 rng(99);
    std::vector<std::unique_ptr<KeyNode>> aNode;
    std::map<double, BalancedTreeNode*> model;
    BalancedTreeNode* pRoot = nullptr;
    for (int iOp = 0; iOp < 3000; ++iOp) {
      auto pNode = std::make_unique<KeyNode>();
      // Keys are multiples of 1/8 between -125 and 125. They are exactly representable, so equal
      // keys compare exactly equal in the map and the tree.
      pNode->key = static_cast<double>(static_cast<int>(rng() % 2001) - 1000) / 8.0;
      BalancedTreeNode* pGot = ztrebdf(&pRoot, &pNode->header, 0, kKey, nullptr);
      const auto [it, bNew] = model.emplace(pNode->key, &pNode->header);
      // For a duplicate, emplace keeps the first node, which the tree must also return.
      EXPECT_EQ(pGot, it->second);
      if (bNew) aNode.push_back(std::move(pNode));
      const KeyNode probe{{}, static_cast<double>(static_cast<int>(rng() % 2001) - 1000) / 8.0};
      const auto itProbe = model.find(probe.key);
      EXPECT_EQ(ztrefdf(&pRoot, &probe, 0, kKey, nullptr),
                itProbe == model.end() ? nullptr : itProbe->second);
      // The structure is checked every 500 insertions and once more at the end.
      if (iOp % 500 == 0) check_subtree(pRoot, -1e300, 1e300);
    }
    check_subtree(pRoot, -1e300, 1e300);
    std::vector<double> aWant;
    aWant.reserve(model.size());
    for (const auto& [key, pNode] : model) aWant.push_back(key);
    EXPECT_EQ(walk_keys(pRoot), aWant);
  });
}

}  // namespace
