/*
 * Stores a computed value so that another expression can reuse it, as a GLSL local on the GPU and
 * as per-thread entries on the CPU. StashGl writes the expensive operand once into a local, and
 * StashVariableGl writes that local's name wherever the value is read. The name is kept in the
 * cache object, so naming must run before any text is produced.
 */
#include "Lib/ImageMath/StashNodes.h"

#include "Lib/ImageMath/Runtime.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>

namespace Tessarin::ImageMath::internal {

namespace {

// Relaxed increments are enough, since only the uniqueness of an id matters and no other data is
// published through it.
std::atomic<std::uint64_t> g_nextCacheId{1};

/// Entries of threads numbered beyond a cache's entries, keyed by cache id (ids are never reused).
struct OverflowEntry {
  StashCache::Entry entry;
  std::vector<double> values;
};
// Elements of an unordered_map keep their address when it rehashes, so a reference to an entry
// survives later insertions.
thread_local std::unordered_map<std::uint64_t, OverflowEntry> t_overflow;

// A cache line per entry's pixel number keeps threads from sharing lines on the hot path.
constexpr std::size_t kStride = 8;

}  // namespace

StashCache::StashCache(int channels)
    : m_channels(std::max(channels, 0)), m_id(g_nextCacheId.fetch_add(1, std::memory_order_relaxed)) {
  std::size_t const threads = static_cast<std::size_t>(std::max({omp_get_max_threads(), omp_get_num_procs(), 1}));
  // At least one value is reserved even for zero channels, so each entry points at real storage.
  std::size_t const perEntry = std::max<std::size_t>(static_cast<std::size_t>(m_channels), 1);
  // Each thread's values are rounded up to a multiple of 8 doubles: 3 channels take 8, 9 channels
  // take 16.
  m_values.assign(threads * ((perEntry + kStride - 1) / kStride) * kStride, 0.0);
  m_entries.resize(threads * kStride);
  // Only every eighth entry is used. Its pointer leads into m_values, which must therefore not be
  // reallocated afterwards.
  for (std::size_t t = 0; t < threads; ++t)
    m_entries[t * kStride].values = m_values.data() + t * ((perEntry + kStride - 1) / kStride) * kStride;
}

StashCache::Entry& StashCache::entry() const {
  std::size_t const t = static_cast<std::size_t>(omp_get_thread_num());
  // With 8 threads there are 64 entries: thread 7 uses entry 56, while thread 8 would need entry
  // 64 and goes to the overflow map.
  if (t * kStride < m_entries.size()) return m_entries[t * kStride];
  // Nothing else shrinks this map, so past 64 caches it starts over; references handed out earlier
  // on this thread end here.
  if (t_overflow.size() > 64) t_overflow.clear();
  OverflowEntry& o = t_overflow[m_id];
  // Empty values mark an entry just created by the lookup. Assigning at least one value makes this
  // setup run once per entry.
  if (o.values.empty()) {
    o.values.assign(std::max(m_channels, 1), 0.0);
    o.entry.values = o.values.data();
  }
  return o.entry;
}

StashBase const& StashGl::node() const { return dynamic_cast<StashBase const&>(*this); }

std::string StashGl::evalString(bool assignNames) const {
  if (assignNames) tagAndAssignNamesHelper(*this, "");
  return node().cheapOperand()->evalString(false);
}

void StashGl::tagAndAssignNames(TagMap& tags, CounterMap& counters, std::string const& prefix) const {
  node().expensiveOperand()->tagAndAssignNames(tags, counters, prefix);
  // Counted after the expensive operand is named, so a stash nested in it takes the lower number:
  // inner stash0, outer stash1.
  int& count = counters[typeid(StashGl)];
  node().cache().setGlslName(prefix + "stash" + std::to_string(count++));
  node().cheapOperand()->tagAndAssignNames(tags, counters, prefix);
}

void StashGl::getVariableDefinitionList(std::string& out, std::vector<int> const& indices,
                                        std::string const& prefix) const {
  GlExprInterface const* expensive = node().expensiveOperand();
  // The order matters because GLSL needs declarations before use: first what the expensive operand
  // needs, then the local holding its value, then the cheap operand's definitions, which may read
  // that local.
  expensive->getVariableDefinitionList(out, indices, prefix);
  std::string const type = glslType(node().cache().channels());
  // An empty type (more than four channels) leaves a text that does not build: the GPU declines.
  out += "  " + type + " " + node().cache().glslName() + " = " + type + "(" + expensive->evalString(false) + ");\n";
  node().cheapOperand()->getVariableDefinitionList(out, indices, prefix);
}

std::vector<GlExprInterface const*> StashGl::children() const {
  return {node().expensiveOperand(), node().cheapOperand()};
}

ChildLayout StashGl::childLayout(GlExprInterface const& child) const {
  return &child == node().expensiveOperand() ? ChildLayout::OwnChannels : ChildLayout::Inherited;
}

std::string StashVariableGl::evalString(bool) const {
  StashCache const* cache = boundCache();
  std::string base = cache && !cache->glslName().empty() ? cache->glslName() : "varval";
  int const n = exprInterface()->imgDesc().channels();
  // Without a named cache the fallback variable counts as having four channels. A read of 2
  // channels from 4 adds a swizzle, whereas a one-channel store is a scalar and keeps its plain
  // name.
  int const stored = cache && !cache->glslName().empty() ? cache->channels() : 4;
  if (n == stored) return base;
  return n >= 1 && n <= 4 && stored > 1 ? base + glslSwizzle(n) : base;
}

}  // namespace Tessarin::ImageMath::internal
