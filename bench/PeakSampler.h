#pragma once
// The process's resident memory and its largest value while a sampler lives (read every 5 ms from
// /proc/self/statm): "peak_MiB" and "added_MiB" (the peak over what the process held when the sampler started).
// The start is taken after the allocator has given back what it kept of freed memory: kept pages count at the
// start but are reused by the run, so "added_MiB" followed the allocator's state (the same run read 147 or 490).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <malloc.h>
#include <unistd.h>

namespace Tessarin::Bench {

inline long residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE) / (1 << 20);
}

/// The largest resident memory while it lives.
class PeakSampler {
public:
  PeakSampler() : m_before((malloc_trim(0), residentMiB())), m_peak(m_before), m_thread([this] {
    while (!m_stop) {
      m_peak = std::max(m_peak.load(), residentMiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }) {}
  ~PeakSampler() { stop(); }
  PeakSampler(PeakSampler const&) = delete;
  PeakSampler& operator=(PeakSampler const&) = delete;

  void stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    m_peak = std::max(m_peak.load(), residentMiB());
  }
  /// MiB over what the process held at the start.
  long added() {
    stop();
    return m_peak - m_before;
  }
  void report(benchmark::State& state) {
    stop();
    state.counters["peak_MiB"] = double(m_peak);
    state.counters["added_MiB"] = double(m_peak - m_before);
  }

private:
  long m_before;
  std::atomic<long> m_peak;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace Tessarin::Bench
