/*
 * Checks the breadth-first accessibility search with an in-memory tree. FakeElement logs each node
 * whose selected text is read, so the tests can assert visit order, the depth limit, the element
 * budget and that a password node is never read.
 */
#include "desktop-helpers/context-menu/AccessibilityTreeSearch.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace QuorvalenContextMenuHelper {
namespace {

// A tree of accessibles in memory; `examined` records each visit.
struct FakeNode {
  std::optional<std::string> selection;
  bool password = false;
  // Children are shared pointers, so a node built once can sit under a parent and also be changed
  // afterwards, as the password test does.
  std::vector<std::shared_ptr<FakeNode>> kids;
  std::string name;
};

struct FakeElement {
  std::shared_ptr<FakeNode> node;
  std::vector<std::string>* examined;

  // A node is logged only when its text is read. The search skips password nodes before this call,
  // so they never appear in examined.
  std::optional<std::string> selectedText() const {
    examined->push_back(node->name);
    return node->selection;
  }
  std::vector<FakeElement> children() const {
    std::vector<FakeElement> result;
    // Every child shares the parent's examined vector, so the whole search writes to one log.
    for (const auto& kid : node->kids) result.push_back({kid, examined});
    return result;
  }
  bool isPasswordText() const { return node->password; }
};

std::shared_ptr<FakeNode> node(std::string name, std::optional<std::string> selection = std::nullopt,
                               std::vector<std::shared_ptr<FakeNode>> kids = {}) {
  // Nodes start as non-password; a test sets password itself when it needs one.
  return std::make_shared<FakeNode>(FakeNode{std::move(selection), false, std::move(kids), std::move(name)});
}

// A chain root -> d1 -> ... -> d<depth>, the text at the bottom.
std::shared_ptr<FakeNode> chain(int depth, const std::string& text) {
  // The root is d0 and the text sits at d<depth>, which is exactly depth levels below the root.
  auto bottom = node("d" + std::to_string(depth), text);
  for (int d = depth - 1; d >= 0; --d) bottom = node("d" + std::to_string(d), std::nullopt, {bottom});
  return bottom;
}

TEST(AccessibilityTreeSearch, examinesDepthsUpToTheLimitAndNoFurther) {
  std::vector<std::string> examined;
  // With maxDepth 6, d6 is examined in chain(6). In chain(7), d6 is examined but not expanded, so
  // d7 is never reached.
  EXPECT_EQ(findSelectedTextInAccessibilityTree(FakeElement{chain(6, "deep"), &examined}, 6, 200), "deep");
  EXPECT_EQ(findSelectedTextInAccessibilityTree(FakeElement{chain(7, "deeper"), &examined}, 6, 200), "");
}

TEST(AccessibilityTreeSearch, walksBreadthFirstWithinTheBudget) {
  std::vector<std::string> examined;
  // b's selection trims to empty and is passed over. c is found at depth 1 before a1 at depth 2 is
  // reached, even though a1 also has text.
  auto tree = node("root", std::nullopt,
                   {node("a", std::nullopt, {node("a1", "inner")}), node("b", "  \n "), node("c", " found \n")});
  EXPECT_EQ(findSelectedTextInAccessibilityTree(FakeElement{tree, &examined}), "found");
  EXPECT_EQ(examined, (std::vector<std::string>{"root", "a", "b", "c"}));

  examined.clear();
  // A budget of 3 examines root, a and b, then stops before reaching c.
  EXPECT_EQ(findSelectedTextInAccessibilityTree(FakeElement{tree, &examined}, 8, 3), "");
  EXPECT_EQ(examined.size(), 3u);
  examined.clear();
  // Zero and negative budgets both examine nothing, so examined stays empty across both calls.
  EXPECT_EQ(findSelectedTextInAccessibilityTree(FakeElement{tree, &examined}, 8, 0), "");
  EXPECT_EQ(findSelectedTextInAccessibilityTree(FakeElement{tree, &examined}, 8, -5), "");
  EXPECT_TRUE(examined.empty());
}

TEST(AccessibilityTreeSearch, neverReadsAPasswordEntry) {
  std::vector<std::string> examined;
  // The secret node comes before later in breadth-first order. It is still skipped, and its text
  // is never read.
  auto secret = node("secret", "hunter2");
  secret->password = true;
  auto tree = node("root", std::nullopt, {secret, node("later", "visible")});
  EXPECT_EQ(findSelectedTextInAccessibilityTree(FakeElement{tree, &examined}), "visible");
  EXPECT_EQ(std::count(examined.begin(), examined.end(), "secret"), 0);
}

}  // namespace
}  // namespace QuorvalenContextMenuHelper
