// Tests of runtime/numeric/trees.h (The host's balanced trees (vector 10): height-balanced binary
// search trees of caller-owned nodes with the shared node header, so that the module's in-order
// walks read them): HostTrees.
#include "runtime/numeric/trees.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/services.h"
#include "numeric/balanced_tree.h"
#include "tests/support/host_fixture.h"

namespace {

using Node = host::BalancedTreeNode;

// A level node as the levelization makes them: header, then an 8-byte formatted value.
constexpr int64_t kWidth = 8;
struct TextNode {
  Node header;
  char key[kWidth];
};
constexpr int64_t kTextKey = offsetof(TextNode, key);

struct NumberNode {
  Node header;
  double key;
};
constexpr int64_t kNumberKey = offsetof(NumberNode, key);

std::string text_of(const Node* p) {
  return std::string(reinterpret_cast<const TextNode*>(p)->key, kWidth);
}

// Height of the subtree, checking the balance fields the module's insertion relies on.
int check_balance(const Node* p) {
  if (p == nullptr) return 0;
  const int hl = check_balance(p->left);
  const int hr = check_balance(p->right);
  EXPECT_EQ(p->balance, hr - hl);
  EXPECT_LE(std::abs(hr - hl), 1);
  return 1 + std::max(hl, hr);
}

// The services are called through the host's calling convention, inside a step.
class HostTrees : public ::testing::Test {
 protected:
  void in_step(const std::function<void()>& body) { EXPECT_FALSE(host_.in_step(body)); }
  vutest::HostFixture host_;
};

std::string random_text(std::mt19937& rng) {
  std::string z(kWidth, ' ');
  const int n = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) z[i] = "AbZ9 \x7f\x80"[rng() % 7];
  return z;
}

TEST_F(HostTrees, RandomisedAgainstStdMapAndListedInKeyOrder) {
  in_step([] {
    std::mt19937 rng(4711);
    std::vector<std::unique_ptr<TextNode>> aNode;
    std::map<std::string, Node*> model;  // std::string compares as unsigned bytes
    void* pRoot = nullptr;
    for (int iOp = 0; iOp < 2000; ++iOp) {
      auto pNode = std::make_unique<TextNode>();
      const std::string zKey = random_text(rng);
      std::memcpy(pNode->key, zKey.data(), kWidth);
      std::memset(&pNode->header, 0x5A, sizeof(Node));
      void* pGot = host::ztrebld(&pRoot, pNode.get(), kWidth, kTextKey);
      const auto [it, bNew] = model.emplace(zKey, &pNode->header);
      EXPECT_EQ(pGot, it->second);
      if (bNew) {
        aNode.push_back(std::move(pNode));
      } else {
        // The refused node's header is untouched.
        const auto* pBytes = reinterpret_cast<const unsigned char*>(&pNode->header);
        EXPECT_TRUE(
            std::all_of(pBytes, pBytes + sizeof(Node), [](unsigned char b) { return b == 0x5A; }));
      }
      TextNode probe{};
      const std::string zProbe = random_text(rng);
      std::memcpy(probe.key, zProbe.data(), kWidth);
      const auto itProbe = model.find(zProbe);
      EXPECT_EQ(host::ztrefnd(&pRoot, &probe, kWidth, kTextKey),
                itProbe == model.end() ? nullptr : itProbe->second);
    }
    check_balance(static_cast<Node*>(pRoot));

    host::ztrelst(&pRoot);
    std::vector<std::string> aGot, aWant;
    for (const Node* p = static_cast<Node*>(pRoot); p != nullptr; p = p->left) {
      aGot.push_back(text_of(p));
      EXPECT_EQ(p->right, nullptr);
    }
    for (const auto& [zKey, pNode] : model) aWant.push_back(zKey);
    EXPECT_EQ(aGot, aWant);
  });
}

TEST_F(HostTrees, EmptyTreesAndDoubleKeys) {
  in_step([] {
    void* pRoot = nullptr;
    host::ztrelst(&pRoot);
    EXPECT_EQ(pRoot, nullptr);
    NumberNode probe{{}, 1.0};
    EXPECT_EQ(host::ztrefnd(&pRoot, &probe, 0, kNumberKey), nullptr);
    // Key length 0 orders doubles numerically: -2 before 0.5 before 3.
    NumberNode n[3] = {{{}, 3.0}, {{}, -2.0}, {{}, 0.5}};
    for (NumberNode& node : n) EXPECT_EQ(host::ztrebld(&pRoot, &node, 0, kNumberKey), &node);
    EXPECT_EQ(host::ztrefnd(&pRoot, &n[2], -8, kNumberKey), &n[2]);
    host::ztrelst(&pRoot);
    const auto* p = static_cast<const NumberNode*>(pRoot);
    EXPECT_EQ(p->key, -2.0);
    p = reinterpret_cast<const NumberNode*>(p->header.left);
    EXPECT_EQ(p->key, 0.5);
    p = reinterpret_cast<const NumberNode*>(p->header.left);
    EXPECT_EQ(p->key, 3.0);
    EXPECT_EQ(p->header.left, nullptr);
  });
}

TEST_F(HostTrees, AHostBuiltTreeIsWalkedAndExtendedByTheLibrary) {
  in_step([] {
    std::vector<NumberNode> n(300);
    void* pRoot = nullptr;
    std::mt19937 rng(8);
    std::vector<double> aKey;
    for (NumberNode& node : n) {
      node.key = static_cast<double>(rng() % 1000);
      if (host::ztrebld(&pRoot, &node, 0, kNumberKey) == &node) aKey.push_back(node.key);
    }
    std::sort(aKey.begin(), aKey.end());
    auto* pTree = static_cast<Node*>(pRoot);
    const Node saved = *pTree;

    std::vector<double> aWalk;
    for (Node* p = numeric::ztreord(pTree); p != nullptr; p = numeric::ztreord(pTree)) {
      aWalk.push_back(reinterpret_cast<NumberNode*>(p)->key);
    }
    EXPECT_EQ(aWalk, aKey);
    EXPECT_EQ(pTree->left, saved.left);
    EXPECT_EQ(pTree->balance, saved.balance);

    // The library's insertion keeps the host-built tree balanced, and the host finds its nodes.
    std::vector<NumberNode> extra(200);
    for (size_t i = 0; i < extra.size(); ++i) {
      NumberNode& node = extra[i];
      node.key = 1000.5 + static_cast<double>(i);  // ascending: a rotation at every other step
      numeric::ztrebdf(&pTree, &node.header, 0, kNumberKey, nullptr);
    }
    check_balance(pTree);
    void* pAsHost = pTree;
    EXPECT_EQ(host::ztrefnd(&pAsHost, &extra[17], 0, kNumberKey), &extra[17]);
    EXPECT_NE(host::ztrefnd(&pAsHost, &n[3], 0, kNumberKey), nullptr);
  });
}

}  // namespace
