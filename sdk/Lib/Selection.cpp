/*
 * Edits a list of frame indices and a separate focus frame, which need not be selected itself.
 * Each edit leaves the list sorted, unique and non-negative, because the lookups use binary search
 * and toString() finds runs by comparing neighbours.
 */
#include "Lib/Selection.h"

#include <algorithm>

namespace Tessarin {

Selection::Selection(std::vector<int> indices, int focus) : m_indices(std::move(indices)) {
  std::erase_if(m_indices, [](int i) { return i < 0; });
  // Sorting has to precede unique(), which merges only neighbours: {3, -1, 1, 3} ends as {1, 3}.
  std::sort(m_indices.begin(), m_indices.end());
  m_indices.erase(std::unique(m_indices.begin(), m_indices.end()), m_indices.end());
  setFocus(focus);
}

Selection Selection::fromAll(int count) {
  Selection s;
  s.setAll(count);
  return s;
}

Selection Selection::fromFirstLastSkip(int first, int last, int skip) {
  Selection s;
  s.setFirstLastSkip(first, last, skip);
  return s;
}

void Selection::setAll(int count) {
  m_indices.clear();
  for (int i = 0; i < count; ++i) m_indices.push_back(i);
}

void Selection::setSingle(int index) {
  m_indices.clear();
  if (index >= 0) m_indices.push_back(index);
  setFocus(index);
}

void Selection::setFirstLastSkip(int first, int last, int skip) {
  m_indices.clear();
  first = std::max(first, 0);
  int const step = std::max(skip, 0) + 1;
  // The 64-bit counter can step past a last index near the int maximum without overflowing. First
  // 2, last 9, skip 2 gives 2, 5, 8.
  for (long long i = first; i <= last; i += step) m_indices.push_back(static_cast<int>(i));
}

void Selection::setSelected(int index, bool selected) {
  if (index < 0) return;
  // The position found is also where a new index belongs, so inserting there keeps the order.
  auto it = std::lower_bound(m_indices.begin(), m_indices.end(), index);
  bool const present = it != m_indices.end() && *it == index;
  if (selected && !present) m_indices.insert(it, index);
  else if (!selected && present) m_indices.erase(it);
}

bool Selection::isSelected(int index, NonePolicy policy) const {
  if (index < 0) return false;
  if (m_indices.empty()) {
    switch (policy) {
      case EmptyIsAll: return true;
      case EmptyIsFocus: return index == m_focus;
      default: return false;
    }
  }
  return std::binary_search(m_indices.begin(), m_indices.end(), index);
}

std::vector<int> Selection::indices(int count, NonePolicy policy) const {
  std::vector<int> out;
  for (int i = 0; i < count; ++i)
    if (isSelected(i, policy)) out.push_back(i);
  return out;
}

void Selection::onInserted(int index) {
  for (int& i : m_indices)
    if (i >= index) ++i;
  if (m_focus >= index) ++m_focus;  // the owner clamps afterwards
}

void Selection::onRemoved(int index) {
  // The removed index has to go before the shift: with {2, 3} and frame 2 removed, 3 becomes 2 and
  // would otherwise be there twice.
  std::erase(m_indices, index);
  for (int& i : m_indices)
    if (i > index) --i;
  // When frame 0 has the focus and is removed, the focus stays 0 and so passes to the frame that
  // moves into its place.
  if (m_focus > index || (m_focus == index && m_focus > 0)) --m_focus;
}

void Selection::clampTo(int count) {
  std::erase_if(m_indices, [count](int i) { return i >= count; });
  // With a count of 0 the focus becomes 0, not -1.
  if (m_focus >= count) m_focus = std::max(count - 1, 0);
}

std::string Selection::toString() const {
  std::string out;
  std::size_t i = 0;
  while (i < m_indices.size()) {
    std::size_t j = i;
    while (j + 1 < m_indices.size() && m_indices[j + 1] == m_indices[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(m_indices[i]);
    // A run of two is written as a range as well: 4 and 5 give "4-5".
    if (j > i) out += '-' + std::to_string(m_indices[j]);
    i = j + 1;
  }
  return out;
}

}  // namespace Tessarin
