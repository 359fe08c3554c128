#include "Lib/DataLogger.h"

#include "Lib/SharedImageSet.h"

#include <atomic>
#include <mutex>

namespace Tessarin {

namespace {

struct LogState {
  std::atomic<bool> enabled{false};
  std::mutex mutex;
  std::vector<DataLogger::Entry> entries;
};

LogState& state() {
  static LogState s;
  return s;
}

void store(std::string const& name, std::unique_ptr<SharedImageSet> images) {
  if (!images) return;
  if (!name.empty()) images->setName(name);
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  s.entries.push_back({name, std::move(images)});
}

}  // namespace

void DataLogger::setEnabled(bool enabled) { state().enabled = enabled; }

bool DataLogger::isEnabled() { return state().enabled; }

void DataLogger::addImage(SharedImageSet const& images, std::string const& name) {
  if (!isEnabled()) return;
  store(name, images.clone(SharedImageSet::CloneAll));
}

void DataLogger::addImage(SharedImage const& image, std::string const& name) {
  if (!isEnabled()) return;
  std::unique_ptr<SharedImage> copy = image.clone();
  if (!copy) return;
  store(name, std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(std::move(copy))));
}

std::size_t DataLogger::size() {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  return s.entries.size();
}

std::vector<DataLogger::Entry> DataLogger::takeEntries() {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  return std::exchange(s.entries, {});
}

void DataLogger::clear() { takeEntries(); }

}  // namespace Tessarin
