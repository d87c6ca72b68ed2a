#pragma once
// The breadth-first search for selected text below an accessible element, bounded in
// depth and in the number of elements examined. Password entries are passed over:
// their text never leaves the application.
//
//   auto text = findSelectedTextInAccessibilityTree(focused, 6, 200);

#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "desktop-helpers/context-menu/HelperMessages.h"

namespace QuorvalenContextMenuHelper {

// `Element` offers selectedText() -> optional<string>, children() -> range of Element,
// isPasswordText() -> bool. Depths 0 to maxDepth are examined, elements at maxDepth
// are not expanded; the budget counts examined elements (a negative one counts as 0).
template <class Element>
std::string findSelectedTextInAccessibilityTree(const Element& root, int maxDepth = 8, int maxElements = 350) {
  int budget = maxElements < 0 ? 0 : maxElements;
  std::deque<std::pair<Element, int>> queue;
  queue.emplace_back(root, 0);
  while (budget > 0 && !queue.empty()) {
    auto [element, depth] = std::move(queue.front());
    queue.pop_front();
    --budget;
    if (element.isPasswordText()) continue;
    if (const std::optional<std::string> selected = element.selectedText()) {
      std::string text = trimmed(*selected);
      if (!text.empty()) return text;
    }
    if (depth < maxDepth) {
      for (auto& child : element.children()) queue.emplace_back(std::move(child), depth + 1);
    }
  }
  return {};
}

}  // namespace QuorvalenContextMenuHelper
