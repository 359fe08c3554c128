// Reading a configuration of many keys and checking which were read, as `tessarin run --config` does: the XML
// text parsed into a property tree, every key marked unread, a few keys read, the unread ones listed. Reported
// per key and as the ratio against a plain pass over the same text that collects the key names into a hash
// set (the floor of any reader). The ratio stays flat from 30,000 to 300,000 keys when the reader is linear;
// a reader that searches its keys for each new one falls behind by the factor of keys.
#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/PropertiesIO.h"
#include "BenchSize.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_set>

namespace {

using namespace Tessarin;

std::string document(int keys) {
  std::string xml = "<?xml version=\"1.0\"?>\n<properties name=\"SheppLogan\">\n";
  for (int i = 0; i < keys; ++i) xml += "  <param name=\"key" + std::to_string(i) + "\" value=\"1\" />\n";
  xml += "</properties>\n";
  return xml;
}

/// Seconds of a pass that finds every name="..." and keeps it in a hash set (best of three).
double floorSeconds(std::string const& xml) {
  double best = 1e30;
  for (int run = 0; run < 3; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    std::unordered_set<std::string_view> names;
    for (std::size_t at = xml.find("name=\""); at != std::string::npos; at = xml.find("name=\"", at)) {
      at += 6;
      std::size_t const end = xml.find('"', at);
      names.insert(std::string_view(xml).substr(at, end - at));
    }
    benchmark::DoNotOptimize(names.size());
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void BM_ReadConfigurationAndListUnreadKeys(benchmark::State& state) {
  Log::g_globalLevel = Log::Error;
  int const keys = Tessarin::Bench::size(static_cast<int>(state.range(0)), 300);
  std::string const xml = document(keys);
  double const reference = floorSeconds(xml);
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto tree = PropertiesIO::loadFromString(xml, "bench");
    if (!tree) state.SkipWithError("the configuration does not parse");
    tree->clearReadMarks();
    int dim = 0;
    tree->param("key1", dim);
    tree->param("dim", dim);
    auto unread = tree->unreadKeys();
    benchmark::DoNotOptimize(unread.size());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  double const perRun = seconds / double(state.iterations());
  state.counters["ns_per_key"] = perRun * 1e9 / keys;
  state.counters["vs_name_scan"] = reference / perRun;
}

}  // namespace

BENCHMARK(BM_ReadConfigurationAndListUnreadKeys)->Arg(30000)->Arg(300000)->Unit(benchmark::kMillisecond);
