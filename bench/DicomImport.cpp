// Frames per second of the DICOM import of cone-beam projections at a real detector size (1024 x 1024 uint16),
// as a folder of single-frame DX files and as one multi-frame XA file, with the ratio against reading the same
// files' bytes into memory in the same process (the floor any import stands on). Also the shallow objects of many
// items that a walk by index made quadratic: a flat sequence of 300,000 empty items and 1,000 RLE frames of four
// fragments each (runs per second and the same ratio).
#include "Dicom/DicomImport.h"
#include "Lib/SharedImageSet.h"
#include "plugin/Registration.h"

#include "Core/Log.h"

#include <benchmark/benchmark.h>

#include "support/DicomFixture.h"
#include "support/DicomHostile.h"
#include "BenchSize.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Tessarin;
namespace fs = std::filesystem;

int const kSide = Tessarin::Bench::size(1024, 64), kFrames = Tessarin::Bench::size(48, 4);

void writeFile(fs::path const& path, char const* uid, int frames, int first) {
  test::DicomFixture f(uid, kSide, kSide, frames);
  f.set(DCM_InstanceNumber, std::to_string(first + 1)).set(DCM_PositionerPrimaryAngle, std::to_string(first * 2.0));
  if (frames > 1) f.set(DCM_PositionerPrimaryAngleIncrement, "2");
  f.set(DCM_ImagerPixelSpacing, "0.3\\0.3").set(DCM_DistanceSourceToDetector, "1200")
      .set(DCM_DistanceSourceToPatient, "800");
  f.save(path.string());
}

struct Scans {
  fs::path root = fs::temp_directory_path() / "tessarin-bench-dicom";
  fs::path folder = root / "dx", multi = root / "xa.dcm";
  Scans() {
    fs::remove_all(root);
    fs::create_directories(folder);
    for (int k = 0; k < kFrames; ++k)
      writeFile(folder / ("p" + std::to_string(k) + ".dcm"), "1.2.840.10008.5.1.4.1.1.1.1", 1, k);
    writeFile(multi, "1.2.840.10008.5.1.4.1.1.12.1", kFrames, 0);
    CT::Registration::registerDicomComponents();
  }
  ~Scans() { fs::remove_all(root); }
};

Scans& scans() {
  static Scans s;
  return s;
}

/// Seconds to read every byte of the files into memory that is kept until all are read, as an import keeps
/// its frames (best of three).
double readSeconds(std::vector<fs::path> const& files) {
  double best = 1e30;
  for (int run = 0; run < 3; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<char[]>> kept;
    std::size_t total = 0;
    for (auto const& f : files) {
      std::ifstream in(f, std::ios::binary);
      auto const size = static_cast<std::size_t>(fs::file_size(f));
      kept.emplace_back(new char[size]);
      in.read(kept.back().get(), static_cast<std::streamsize>(size));
      total += static_cast<std::size_t>(in.gcount());
    }
    benchmark::DoNotOptimize(total);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void runImport(benchmark::State& state, fs::path const& input, std::vector<fs::path> const& files,
               int frames = kFrames) {
  Log::g_globalLevel = Log::Error;
  double const reference = readSeconds(files);
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    Dicom::ImportResult r = Dicom::DicomImport::load({input.string()});
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r.ok() || r.series[0].set->size() != frames) state.SkipWithError("import failed");
  }
  double const perRun = seconds / double(state.iterations());
  state.counters["frames_per_s"] = frames / perRun;
  state.counters["vs_reading_bytes"] = reference / perRun;
}

void BM_ImportFolderOfSingleFrames(benchmark::State& state) {
  Scans& s = scans();
  std::vector<fs::path> files;
  for (auto const& e : fs::directory_iterator(s.folder)) files.push_back(e.path());
  runImport(state, s.folder, files);
}

void BM_ImportMultiFrameFile(benchmark::State& state) {
  Scans& s = scans();
  runImport(state, s.multi, {s.multi});
}

void BM_ImportFlatSequence(benchmark::State& state) {
  Scans& s = scans();
  fs::path const file = s.root / "flat.dcm";
  if (!fs::exists(file)) test::flatSequenceFile(file.string(), std::uint32_t(Tessarin::Bench::size(300000, 3000)));
  runImport(state, file, {file}, 1);
}

void BM_ImportFramesOfFourFragments(benchmark::State& state) {
  Scans& s = scans();
  fs::path const file = s.root / "fragments.dcm";
  int const frames = Tessarin::Bench::size(1000, 50);
  if (!fs::exists(file)) test::fragmentedRleFile(file.string(), frames, 4);
  runImport(state, file, {file}, frames);
}

}  // namespace

// A smoke run only shows that they run.
BENCHMARK(BM_ImportFlatSequence)->Unit(benchmark::kMillisecond)->MinTime(Tessarin::Bench::size(1.0, 0.01));
BENCHMARK(BM_ImportFramesOfFourFragments)->Unit(benchmark::kMillisecond)->MinTime(Tessarin::Bench::size(1.0, 0.01));
BENCHMARK(BM_ImportFolderOfSingleFrames)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ImportMultiFrameFile)->Unit(benchmark::kMillisecond)->MinTime(1.0);
