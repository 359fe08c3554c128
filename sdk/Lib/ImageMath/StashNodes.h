#pragma once
// Non-template halves of the stash node: a per-thread cache of one pixel's channel values, and the GPU
// text that evaluates the expensive operand once into a local variable the cheap one reads.
#include "Lib/ImageMath/ExprInterface.h"
#include "Lib/ImageMath/GlExprInterface.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Tessarin::ImageMath::internal {

/// The channel values of the pixel a thread evaluated last. One entry per OpenMP thread, allocated once;
/// a thread numbered beyond the entries (nested or resized teams) gets a thread-local entry instead, so no
/// thread ever reads another's.
class StashCache {
public:
  struct Entry {
    std::int64_t pixel = -1;
    double* values = nullptr;
  };

  explicit StashCache(int channels);
  StashCache(StashCache const&) = delete;
  StashCache& operator=(StashCache const&) = delete;

  int channels() const { return m_channels; }
  /// The calling thread's entry.
  Entry& entry() const;

  /// GPU: the local variable holding the stashed value; empty where the consumer passes it as "varval".
  std::string const& glslName() const { return m_glslName; }
  void setGlslName(std::string name) const { m_glslName = std::move(name); }

private:
  int m_channels;
  std::uint64_t m_id;
  std::vector<double> m_values;
  mutable std::vector<Entry> m_entries;
  mutable std::string m_glslName;
};

/// CPU side of stash nodes: the two operands.
class StashBase : public ExprInterface {
public:
  virtual GlExprInterface const* expensiveOperand() const = 0;
  virtual GlExprInterface const* cheapOperand() const = 0;
  virtual StashCache const& cache() const = 0;
};

/// GPU half of stash nodes: "<type> stashN = <expensive>;" among the variable definitions, then the cheap
/// text, whose stash variables read stashN.
class StashGl : public CompositeGl {
public:
  std::string evalString(bool assignNames = false) const override;
  void tagAndAssignNames(TagMap& tags, CounterMap& counters, std::string const& prefix) const override;
  void getVariableDefinitionList(std::string& out, std::vector<int> const& indices,
                                 std::string const& prefix) const override;
  std::vector<GlExprInterface const*> children() const override;
  /// The expensive operand is read per pixel in its own channel layout.
  ChildLayout childLayout(GlExprInterface const& child) const override;

private:
  StashBase const& node() const;
};

/// GPU half of stash variables: the stash's local variable, or the consumer's "varval" when unbound.
class StashVariableGl : public PlainLeafGl {
public:
  std::string evalString(bool assignNames = false) const override;

protected:
  virtual StashCache const* boundCache() const = 0;
};

}  // namespace Tessarin::ImageMath::internal
