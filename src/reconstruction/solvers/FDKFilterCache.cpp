#include "reconstruction/solvers/FDK.h"

#include "Core/Log.h"
#include "Lib/SharedImageSet.h"

#include <iterator>

namespace Tessarin::CT {

struct FDKFilterCache::Entry : SignalReceiver {
  SharedImageSet const* key = nullptr;  // null once the set is gone: such an entry never matches
  std::vector<SharedImage const*> frames;
  std::string settings;
  std::unique_ptr<SharedImageSet> result;
  bool valid = true;

  bool matches(SharedImageSet const& set) const {
    if (!key || key != &set || int(frames.size()) != set.size()) return false;
    for (int i = 0; i < set.size(); ++i)
      if (frames[i] != set.get(i)) return false;
    return true;
  }
  void watch(SharedImageSet const& set) {
    auto invalidate = [this] {
      valid = false;
      disconnectAll();
    };
    set.signalFramesChanged.connect(this, invalidate);
    set.signalTransformationChanged.connect(this, invalidate);
    // A later set may be allocated at the same address; it must not find this result.
    set.signalDeleted.connect(this, [this](Data const*) {
      valid = false;
      key = nullptr;
      disconnectAll();
    });
  }
};

FDKFilterCache::FDKFilterCache() = default;
FDKFilterCache::~FDKFilterCache() = default;

void FDKFilterCache::setCapacity(int n) {
  if (n < 1) {
    Log::error("", "Nonpositive cache size requested, using 1 instead");
    n = 1;
  }
  m_capacity = n;
  trim();
}

SharedImageSet const* FDKFilterCache::find(SharedImageSet const& set, std::string const& settings) {
  purge();
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
    if (!(*it)->matches(set)) continue;
    m_entries.splice(m_entries.begin(), m_entries, it);
    Entry& e = *m_entries.front();
    if (e.valid && e.settings == settings) {
      Log::info("CT.Pipeline.LRUCacheDecoratorBlock", "Found result in cache");
      return e.result.get();
    }
    Log::info("CT.Pipeline.LRUCacheDecoratorBlock", "Overriding outdated result");
    return nullptr;
  }
  return nullptr;
}

SharedImageSet const* FDKFilterCache::insert(SharedImageSet const& set, std::string const& settings,
                                             std::unique_ptr<SharedImageSet> result) {
  Log::info("CT.Pipeline.LRUCacheDecoratorBlock", "Adding result to cache");
  purge();
  // An outdated result of the same set is replaced, not evicted.
  std::list<std::unique_ptr<Entry>> outdated;
  for (auto it = m_entries.begin(); it != m_entries.end();) {
    auto next = std::next(it);
    if ((*it)->key == &set) outdated.splice(outdated.end(), m_entries, it);
    it = next;
  }
  auto e = std::make_unique<Entry>();
  e->key = &set;
  for (int i = 0; i < set.size(); ++i) e->frames.push_back(set.get(i));
  e->settings = settings;
  e->result = std::move(result);
  e->watch(set);
  SharedImageSet const* r = e->result.get();
  m_entries.push_front(std::move(e));
  trim();
  return r;
}

bool FDKFilterCache::contains(SharedImageSet const& set) const {
  for (auto const& e : m_entries)
    if (e->matches(set) && e->valid) return true;
  return false;
}

void FDKFilterCache::purge() {
  m_entries.remove_if([](auto const& e) { return e->key == nullptr; });
}

void FDKFilterCache::trim() {
  while (int(m_entries.size()) > m_capacity) {
    // Detach first: the observers and the result's destructor see the cache without it.
    std::unique_ptr<Entry> last = std::move(m_entries.back());
    m_entries.pop_back();
    SharedImageSet const* key = last->key;
    last.reset();
    signalEvicted.emitSignal(key);
  }
}

void FDKFilterCache::clear() {
  // The list is emptied before the results are destroyed, so a destructor that looks at the cache sees
  // it empty. Clearing is no eviction: nothing is signalled.
  std::list<std::unique_ptr<Entry>> old;
  old.swap(m_entries);
  old.clear();
}

}  // namespace Tessarin::CT
