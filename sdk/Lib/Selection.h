#pragma once
// A selection of frames of an image set: a sorted set of selected indices plus the focus frame.
//
// An empty selection ("none") means different things to different callers, so `isSelected` takes a
// NonePolicy saying what an empty selection stands for: nothing (EmptyIsNone, 0), the focus frame only
// (EmptyIsFocus, 1) or every frame (EmptyIsAll, 2). A default-constructed Selection is empty with focus 0,
// so under EmptyIsAll it selects every frame.
// The selection-changed signal belongs to the image set that holds the selection
// (`SharedImageSet::signalSelectionChanged`). Tests: tests/sdk/Lib/SelectionTest.cpp.
#include <string>
#include <vector>

namespace Tessarin {

class Selection {
public:
  enum NonePolicy : int { EmptyIsNone = 0, EmptyIsFocus = 1, EmptyIsAll = 2 };

  Selection() = default;
  /// The given indices (negative ones dropped, duplicates merged).
  explicit Selection(std::vector<int> indices, int focus = 0);

  /// Every index from 0 to count - 1.
  static Selection fromAll(int count);
  /// first, first + skip + 1, ... up to last (both included); skip 0 takes every index.
  static Selection fromFirstLastSkip(int first, int last, int skip);

  void setAll(int count);
  void setNone() { m_indices.clear(); }
  /// Exactly one index, which also becomes the focus.
  void setSingle(int index);
  void setFirstLastSkip(int first, int last, int skip);
  void setSelected(int index, bool selected);

  /// Whether `index` takes part, with `policy` deciding for an empty selection.
  bool isSelected(int index, NonePolicy policy) const;
  bool isSelected(int index, int policy) const { return isSelected(index, static_cast<NonePolicy>(policy)); }
  bool isNone() const { return m_indices.empty(); }
  /// Number of explicitly selected indices.
  int size() const { return static_cast<int>(m_indices.size()); }
  /// Smallest and largest selected index; -1 when none.
  int firstSelected() const { return m_indices.empty() ? -1 : m_indices.front(); }
  int lastSelected() const { return m_indices.empty() ? -1 : m_indices.back(); }
  std::vector<int> const& selectedIndices() const { return m_indices; }
  /// The indices that take part among `count` frames under `policy`, ascending.
  std::vector<int> indices(int count, NonePolicy policy) const;

  int focus() const { return m_focus; }
  void setFocus(int index) { m_focus = index < 0 ? 0 : index; }

  /// Adjusts to a frame inserted at `index`: indices at or above it move up by one.
  void onInserted(int index);
  /// Adjusts to the frame at `index` being removed: it leaves the selection, indices above move down, and the
  /// focus stays on the same frame (or the one before when the focus itself went).
  void onRemoved(int index);
  /// Drops indices not below count and keeps the focus inside [0, count - 1].
  void clampTo(int count);

  /// "0-3,5,7" (focus not included); for log lines.
  std::string toString() const;

  bool operator==(Selection const& other) const = default;

private:
  std::vector<int> m_indices;  // sorted, unique, non-negative
  int m_focus = 0;
};

}  // namespace Tessarin
