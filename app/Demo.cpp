// `tessarin demo`: a simulated circular cone-beam scan of a 3-D Shepp-Logan head phantom and its FDK
// reconstruction, all inside the host: the CT plug-in is reached only through the algorithm factory and the
// data-component factory, and everything runs on the headless OpenGL context.
#include "AvailableMemory.h"
#include "Commands.h"
#include "Interrupt.h"
#include "PngWriter.h"
#include "RunSupport.h"
#include "ScanGeometry.h"

#include "Core/Filesystem.h"
#include "Core/LogPaths.h"
#include "Core/String.h"
#include "Core/Properties.h"
#include "Core/Timer.h"
#include "GL/Context.h"
#include "GL/GlImage.h"
#include "Lib/AlgorithmFactory.h"
#include "Lib/DataComponent.h"
#include "Lib/DataList.h"
#include "Lib/IO/ImageFile.h"
#include "Lib/Progress.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Tessarin::App {

namespace {

// Scan layout, in millimetres: the phantom's x-y field is kExtent wide; source 1000 mm from the detector and
// 500 mm from the rotation axis (magnification 2); the detector sees kFieldOfView times the field at the axis.
constexpr double kExtent = 256.0;
constexpr double kSourceDetector = 1000.0;
constexpr double kSourceAxis = 500.0;
constexpr double kFieldOfView = 1.5;
// Display window of the slice images, in phantom units (shell 1.0, brain 0.2, features 0 to 0.3).
constexpr double kWindowLow = 0.0, kWindowHigh = 0.4;

int fail(std::string const& message) {
  // A file is named where it was to go, never inside the run's staging folder.
  std::fprintf(stderr, "tessarin demo: %s\n", Log::withShownPaths(message).c_str());
  return 1;
}

std::unique_ptr<SharedImageSet> takeImageSet(Algorithm& algorithm) {
  OwningDataList out = algorithm.takeOutput();
  return out.extractFirstImage();
}

/// The demo's circular trajectory: `frames` views evenly over a full turn.
CircularScan scanOf(DemoOptions const& o) {
  CircularScan scan;
  scan.frames = o.frames;
  scan.pixels = o.detector;
  scan.sourceDetector = kSourceDetector;
  scan.sourceAxis = kSourceAxis;
  scan.detectorSize = kFieldOfView * kExtent * kSourceDetector / kSourceAxis;
  return scan;
}

/// Bytes the demo holds at its peak: phantom, reconstruction grid and volume (a CPU and a GPU copy each), the
/// projections (CPU and GPU) and the filtered projections of FDK.
double estimatedBytes(DemoOptions const& o) {
  double const volume = std::pow(static_cast<double>(o.size), 3) * sizeof(float);
  double const projections = static_cast<double>(o.frames) * o.detector * o.detector * sizeof(float);
  return 6 * volume + 4 * projections;
}

double rmse(SharedImageSet const& a, SharedImageSet const& b) {
  MemImage const* ma = a.mem(0);
  MemImage const* mb = b.mem(0);
  if (!ma || !mb || ma->pixelCount() != mb->pixelCount() || ma->pixelCount() == 0) return NAN;
  double sum = 0;
  for (std::size_t k = 0; k < ma->pixelCount(); ++k) {
    double const d = ma->elementAsDouble(k) - mb->elementAsDouble(k);
    sum += d * d;
  }
  return std::sqrt(sum / static_cast<double>(ma->pixelCount()));
}

std::uint8_t grey(double v, double low, double high) {
  if (!(high > low) || !std::isfinite(v)) return 0;
  return static_cast<std::uint8_t>(std::lround(std::clamp((v - low) / (high - low), 0.0, 1.0) * 255.0));
}

/// The three central slices of a volume: axial (x-y at the middle z), coronal (x-z) and sagittal (y-z), the
/// last two with the top slice on the first row. Staged in `writer`; the number of slices that failed.
int writeCentralSlices(SharedImageSet const& volume, OutputWriter& writer, std::string const& stem) {
  MemImage const* m = volume.mem(0);
  if (!m) return 3;
  int const w = m->width(), h = m->height(), d = m->slices();
  auto at = [&](int x, int y, int z) { return grey(m->valueAt(x, y, z), kWindowLow, kWindowHigh); };
  struct Plane {
    char const* name;
    int cols, rows;
    std::function<std::uint8_t(int, int)> pixel;
  } const planes[] = {
      {"axial", w, h, [&](int c, int r) { return at(c, r, d / 2); }},
      {"coronal", w, d, [&](int c, int r) { return at(c, h / 2, d - 1 - r); }},
      {"sagittal", h, d, [&](int c, int r) { return at(w / 2, c, d - 1 - r); }},
  };
  int failures = 0;
  for (auto const& p : planes) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(p.cols) * p.rows);
    for (int r = 0; r < p.rows; ++r)
      for (int c = 0; c < p.cols; ++c) pixels[static_cast<std::size_t>(r) * p.cols + c] = p.pixel(c, r);
    if (!writer.saveFile(stem + "_" + p.name + ".png",
                         [&](std::string const& path) { return writeGreyPng(path, p.cols, p.rows, pixels); }))
      ++failures;
  }
  return failures;
}

/// The middle projection frame, windowed to its own range.
bool writeProjectionPreview(SharedImageSet const& projections, std::string const& path) {
  MemImage const* m = projections.mem(projections.size() / 2);
  if (!m) return false;
  double lo = INFINITY, hi = -INFINITY;
  for (std::size_t k = 0; k < m->pixelCount(); ++k) {
    lo = std::min(lo, m->elementAsDouble(k));
    hi = std::max(hi, m->elementAsDouble(k));
  }
  std::vector<std::uint8_t> pixels(m->pixelCount());
  for (std::size_t k = 0; k < m->pixelCount(); ++k) pixels[k] = grey(m->elementAsDouble(k), lo, hi);
  return writeGreyPng(path, m->width(), m->height(), pixels);
}

void step(char const* what, double ms) { std::printf("%-34s %10.1f ms\n", what, ms); }

}  // namespace

int runDemo(PluginManager const&, DemoOptions const& o) {
  // Sizes out of range are a bad command line, as a size that is no number is.
  auto usage = [](char const* message) {
    fail(message);
    return static_cast<int>(UsageError);
  };
  if (o.size < 8 || o.size > 1024) return usage("--size must be between 8 and 1024");
  if (o.frames < 2 || o.frames > 4096) return usage("--frames must be between 2 and 4096");
  if (o.detector < 8 || o.detector > 4096) return usage("--detector must be between 8 and 4096");
  std::string const dir = o.outputDir.empty() ? std::string("demo-output") : o.outputDir;

  auto& registry = FactoryRegistry::get();
  for (char const* id : {"CT.SheppLogan", "CT.ConeBeamForward", "CT.Reconstruction"})
    if (!registry.algorithmDescriptor(id))
      return fail(std::string("algorithm ") + id + " is not registered; is the CT plug-in in the plug-in folder?");

  if (double const need = estimatedBytes(o), have = availableMemoryBytes(); have > 0 && need > have)
    return fail("--size " + std::to_string(o.size) + " --frames " + std::to_string(o.frames) + " --detector " +
                std::to_string(o.detector) + " needs about " + std::to_string(std::lround(need / (1 << 20))) +
                " MiB, but only " + std::to_string(std::lround(have / (1 << 20))) + " MiB of memory are available");
  if (!GL::Context::current()) return fail("no OpenGL context; the projector and FDK need one");
  std::string folderError;
  OutputFolder folder;
  if (!folder.prepare(dir, folderError)) return fail(folderError);
  auto cancelled = [] { return report(Interrupted, "the demo was cancelled; nothing was saved"); };

  CircularScan const geometry = scanOf(o);
  std::printf("Shepp-Logan phantom %d^3, %d views over 360 degrees, detector %dx%d\n", o.size, o.frames, o.detector,
              o.detector);
  std::printf("Scan geometry: source to detector %g mm, source to rotation axis %g mm (magnification %g)\n",
              geometry.sourceDetector, geometry.sourceAxis, geometry.sourceDetector / geometry.sourceAxis);
  std::printf("               detector %g x %g mm, pixels %.4g mm; volume %g mm wide, voxels %.4g mm\n",
              geometry.detectorSize, geometry.detectorSize, geometry.pixelSize(), kExtent, kExtent / o.size);
  Timer total;
  Timer t;

  // 1. Phantom.
  auto shepp = registry.instantiateAlgorithm("CT.SheppLogan", DataList{});
  if (!shepp) return fail("cannot create CT.SheppLogan");
  {
    Properties p;
    p.setParam("mode", 0);
    p.setParam("type", 5126);
    p.setParam("dim", o.size);
    p.setParam("extent", kExtent);
    shepp->configure(&p);
  }
  int s = computeWithProgress(*shepp);
  if (s == Algorithm::Cancelled) return cancelled();
  if (s != Algorithm::Success)
    return fail("the phantom failed with status " + std::to_string(s));
  auto phantom = takeImageSet(*shepp);
  if (!phantom) return fail("the phantom algorithm handed over no volume");
  phantom->setName("phantom");
  step("phantom", t.getPassedMsAndReset());

  // 2. Projections along the circular trajectory.
  std::string error;
  auto scan = circularScanFrames(scanOf(o), error);
  if (!scan) return fail(error);
  // The scan's frames only give the geometry and the frame size: the forward projection makes new frames on
  // the GPU, renders them in place and brings them to the CPU one at a time, so no frame is held twice.
  auto forward = registry.instantiateAlgorithm("CT.ConeBeamForward", DataList{scan.get(), phantom.get()});
  if (!forward) return fail("CT.ConeBeamForward does not accept the phantom and the scan");
  {
    Properties p;
    p.setParam("createNew", true);
    forward->configure(&p);
  }
  forward->setInputsExpendable(true);
  s = computeWithProgress(*forward);
  if (s == Algorithm::Cancelled) return cancelled();
  if (s != Algorithm::Success)
    return fail("the forward projection failed with status " + std::to_string(s));
  auto projections = takeImageSet(*forward);
  forward.reset();
  if (!projections) return fail("the forward projection handed over no projections");
  scan.reset();
  // The phantom is read on the CPU from here on (RMSE, files): its GPU copy goes.
  phantom->get(0)->makeExclusive(Image::Memory);
  step("forward projection", t.getPassedMsAndReset());

  // 3. FDK into a volume with the phantom's grid and placement.
  std::unique_ptr<SharedImageSet> volume;
  bool haveFdk = false;
  {
    // A zero volume on the GPU only (FDK works there): no CPU copy to fill and to clone.
    auto grid = phantom->clone(SharedImageSet::NoImages);
    auto zeros = std::make_shared<GlImage>(phantom->get(0)->descriptor());
    if (!grid || !zeros->valid()) return fail("cannot make the reconstruction grid");
    zeros->texture().clear();
    auto gridImage = std::make_shared<SharedImage>(std::shared_ptr<GpuImage>(std::move(zeros)));
    gridImage->setMatrixToWorld(phantom->get(0)->matrixToWorld());
    grid->add(std::move(gridImage));
    auto recon = registry.instantiateAlgorithm("CT.Reconstruction", DataList{projections.get(), grid.get()});
    if (!recon) return fail("CT.Reconstruction does not accept the projections");
    Properties choice;
    choice.setParam("problem", std::string("LeastSquaresProblem"));
    recon->configure(&choice);
    Properties solver;
    solver.setParam("solver", std::string("FDK"));
    recon->configure(&solver);
    Properties now;
    recon->configuration(&now);
    haveFdk = now.get<std::string>("solver") == "FDK";
    if (Properties const* filter = now.subProperties("Filter"); haveFdk && filter) {
      int const mode = filter->get<int>("Kernel mode", -1);
      auto names = String::split(filter->paramAttribute("Kernel mode", "values").value_or(""), ",");
      std::string const name = mode >= 0 && mode < static_cast<int>(names.size()) ? String::trim(names[mode])
                                                                                   : std::to_string(mode);
      std::printf("               FDK ramp filter: %s kernel\n", name.c_str());
    }
    if (haveFdk) {
      s = computeWithProgress(*recon);
      if (s == Algorithm::Cancelled) return cancelled();
      if (s != Algorithm::Success)
        return fail("the FDK reconstruction failed with status " + std::to_string(s));
      volume = takeImageSet(*recon);
      if (!volume) return fail("the reconstruction handed over no volume");
      volume->get(0)->makeExclusive(Image::Memory);
      volume->setName("volume");
      step("FDK reconstruction", t.getPassedMsAndReset());
    }
  }
  if (!haveFdk)
    std::printf("FDK is not available in this build: no reconstruction was made, so no RMSE is printed\n");

  // 4. Files, staged and moved into the folder together: a failure or a cancel leaves what an earlier run
  // wrote there as it was.
  OutputWriter writer(dir);
  int failures = 0;
  auto save = [&](SharedImageSet const& set, char const* name) {
    bool const ok = writer.saveFile(name, [&](std::string const& path) {
      auto r = IO::saveImageSet(set, path);
      if (!r && !interrupted()) std::fprintf(stderr, "tessarin demo: cannot save %s\n", Log::withShownPaths(r.message).c_str());
      return static_cast<bool>(r);
    });
    if (!ok) ++failures;
  };
  save(*phantom, "phantom.nrrd");
  // Frame by frame from the GPU to the CPU, so that no frame is held twice.
  for (int f = 0; f < projections->size() && !interrupted(); ++f) projections->get(f)->makeExclusive(Image::Memory);
  save(*projections, "projections.nrrd");
  save(*projections, "projections.tsr");  // with its scan geometry, so `tessarin run` can reconstruct it
  // The scan's projection matrices as text, as other tools hand them over with their projections.
  if (auto matrices = registry.instantiateAlgorithm("CT.ProjectionMatrixIoAlgorithm", DataList{projections.get()})) {
    bool const ok = writer.saveFile("P_CV.txt", [&](std::string const& path) {
      Properties p;
      p.setParam("mode", 1);  // save
      p.setParam("path", std::filesystem::path(path).parent_path().string());
      p.setParam("matrixFormat", 0);  // "P_CV.txt": 3x4 pixel matrices
      matrices->configure(&p);
      matrices->compute();
      // Through the staging folder's descriptor, as the algorithm wrote it: its path may lead elsewhere by now.
      return matrices->status() == Algorithm::Success && Filesystem::isFile(path);
    });
    if (!ok) ++failures;
  }
  failures += writeCentralSlices(*phantom, writer, "phantom");
  if (!writer.saveFile("projection_middle.png",
                       [&](std::string const& path) { return writeProjectionPreview(*projections, path); }))
    ++failures;
  if (volume) {
    save(*volume, "volume.nrrd");
    failures += writeCentralSlices(*volume, writer, "volume");
  }
  if (interrupted()) return cancelled();
  if (failures) return fail(std::to_string(failures) + " file(s) could not be written; nothing was saved");
  if (!writer.commit()) return fail("the files could not be moved into " + dir + "; nothing was saved");
  step("writing files", t.getPassedMsAndReset());
  step("total", total.getPassedMs());

  if (volume) {
    double const e = rmse(*volume, *phantom);
    if (!std::isfinite(e)) return fail("the volume and the phantom cannot be compared");
    std::printf("RMSE of the volume against the phantom: %.6f (phantom values 0 to 1)\n", e);
  }
  folder.keep();
  return haveFdk ? 0 : 3;
}

}  // namespace Tessarin::App
