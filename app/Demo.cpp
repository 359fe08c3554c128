// `tessarin demo`: a simulated circular cone-beam scan of a 3-D Shepp-Logan head phantom and its FDK
// reconstruction, all inside the host: the CT plug-in is reached only through the algorithm factory and the
// data-component factory, and everything runs on the headless OpenGL context.
#include "Commands.h"
#include "Interrupt.h"
#include "PngWriter.h"
#include "ProgressBar.h"

#include "Core/Filesystem.h"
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
  std::fprintf(stderr, "tessarin demo: %s\n", message.c_str());
  return 1;
}

/// Computes the algorithm with a progress bar and Ctrl-C cancellation; its status.
int computeWithProgress(Algorithm& algorithm) {
  Progress progress;
  ProgressBar bar;
  progress.addListener(&bar);
  algorithm.setProgress(&progress);
  {
    InterruptCancels interrupt(progress);
    algorithm.compute();
  }
  bar.finish();
  algorithm.setProgress(nullptr);
  progress.removeListener(&bar);
  return progress.isCancelled() ? Algorithm::Cancelled : algorithm.status();
}

std::unique_ptr<SharedImageSet> takeImageSet(Algorithm& algorithm) {
  OwningDataList out = algorithm.takeOutput();
  return out.extractFirstImage();
}

/// Empty projection frames carrying the circular trajectory: `frames` views evenly over a full turn.
std::unique_ptr<SharedImageSet> makeScan(DemoOptions const& o, std::string& error) {
  double const detSize = kFieldOfView * kExtent * kSourceDetector / kSourceAxis;
  auto set = std::make_unique<SharedImageSet>();
  // The frames live on the GPU only: the forward projection writes them there and FDK reads them there,
  // so a CPU copy of every frame would only double the memory (the files are written frame by frame).
  ImageDescriptor frame(PixelType::Float, o.detector, o.detector, 1, 1);
  frame.setSpacing(Eigen::Vector3d(detSize / o.detector, detSize / o.detector, 1.0), true);
  for (int f = 0; f < o.frames; ++f) {
    auto gpu = std::make_shared<GlImage>(frame);
    if (!gpu->valid()) {
      error = "cannot allocate the projection frames";
      return nullptr;
    }
    set->add(std::make_shared<SharedImage>(std::shared_ptr<GpuImage>(std::move(gpu))));
  }
  set->setName("projections");
  set->setModalityOverride(Data::XRAY);
  set->properties()->setParam("topDown", true);

  auto metadata = DataComponentFactory::get().create("ConeBeamMetadata");
  if (!metadata) {
    error = "the CT plug-in is not loaded (no ConeBeamMetadata component)";
    return nullptr;
  }
  Properties config;
  config.setParam("usingLegacyGeometry", true);
  Properties* g = config.subProperties("Geometry", true);
  g->setParam("sourceDetDistance", kSourceDetector);
  g->setParam("sourcePatDistance", kSourceAxis);
  g->setParam("detSizeX", detSize);
  g->setParam("detSizeY", detSize);
  g->setParam("angleStart", 0.0);
  // Frame i is at angleRange * i / (frames - 1): stop one step short of 360 so no view repeats.
  g->setParam("angleRange", o.frames > 1 ? 360.0 * (o.frames - 1) / o.frames : 0.0);
  g->setParam("useMatrices", false);
  metadata->configure(&config);
  set->components().add(std::move(metadata));
  return set;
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
/// last two with the top slice on the first row.
int writeCentralSlices(SharedImageSet const& volume, std::string const& dir, std::string const& stem,
                       std::vector<std::string>& written) {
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
    std::string const path = (std::filesystem::path(dir) / (stem + "_" + p.name + ".png")).string();
    if (writeGreyPng(path, p.cols, p.rows, pixels)) written.push_back(path);
    else ++failures;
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
  if (o.size < 8 || o.size > 1024) return fail("--size must be between 8 and 1024");
  if (o.frames < 2 || o.frames > 4096) return fail("--frames must be between 2 and 4096");
  if (o.detector < 8 || o.detector > 4096) return fail("--detector must be between 8 and 4096");
  std::string const dir = o.outputDir.empty() ? std::string("demo-output") : o.outputDir;

  auto& registry = FactoryRegistry::get();
  for (char const* id : {"CT.SheppLogan", "CT.ConeBeamForward", "CT.Reconstruction"})
    if (!registry.algorithmDescriptor(id))
      return fail(std::string("algorithm ") + id + " is not registered; is the CT plug-in in the plug-in folder?");

  auto context = GL::Context::create();
  if (!context) return fail("no OpenGL context; the projector and FDK need one");
  if (!Filesystem::createDirectories(dir)) return fail("cannot create output folder " + dir);

  std::printf("Shepp-Logan phantom %d^3, %d views over 360 degrees, detector %dx%d\n", o.size, o.frames, o.detector,
              o.detector);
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
  if (int s = computeWithProgress(*shepp); s != Algorithm::Success)
    return fail("the phantom failed with status " + std::to_string(s));
  auto phantom = takeImageSet(*shepp);
  if (!phantom) return fail("the phantom algorithm handed over no volume");
  phantom->setName("phantom");
  step("phantom", t.getPassedMsAndReset());

  // 2. Projections along the circular trajectory.
  std::string error;
  auto scan = makeScan(o, error);
  if (!scan) return fail(error);
  auto forward = registry.instantiateAlgorithm("CT.ConeBeamForward", DataList{scan.get(), phantom.get()});
  if (!forward) return fail("CT.ConeBeamForward does not accept the phantom and the scan");
  {
    // Into the scan's own frames: a new set would hold every frame twice.
    Properties p;
    p.setParam("createNew", false);
    forward->configure(&p);
  }
  if (int s = computeWithProgress(*forward); s != Algorithm::Success)
    return fail("the forward projection failed with status " + std::to_string(s));
  forward.reset();
  auto projections = std::move(scan);
  // The phantom is read on the CPU from here on (RMSE, files): its GPU copy goes.
  phantom->get(0)->makeExclusive(Image::Memory);
  step("forward projection", t.getPassedMsAndReset());

  // 3. FDK into a volume with the phantom's grid and placement.
  std::unique_ptr<SharedImageSet> volume;
  bool haveFdk = false;
  {
    auto grid = phantom->clone(SharedImageSet::CloneAll);
    if (!grid || !grid->mem(0)) return fail("cannot copy the phantom grid");
    MemImage* g = grid->mem(0);
    for (std::size_t k = 0; k < g->pixelCount(); ++k) g->setElementFromDouble(k, 0.0);
    grid->get(0)->setDirtyMem();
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
    if (haveFdk) {
      if (int s = computeWithProgress(*recon); s != Algorithm::Success)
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

  // 4. Files.
  std::vector<std::string> written;
  int failures = 0;
  auto save = [&](SharedImageSet const& set, char const* name) {
    std::string const path = (std::filesystem::path(dir) / name).string();
    if (auto r = IO::saveImageSet(set, path)) {
      written.push_back(path);
    } else {
      std::fprintf(stderr, "tessarin demo: cannot save %s\n", r.message.c_str());
      ++failures;
    }
  };
  save(*phantom, "phantom.nrrd");
  // Frame by frame from the GPU to the CPU, so that no frame is held twice.
  for (int f = 0; f < projections->size(); ++f) projections->get(f)->makeExclusive(Image::Memory);
  save(*projections, "projections.nrrd");
  failures += writeCentralSlices(*phantom, dir, "phantom", written);
  if (writeProjectionPreview(*projections, (std::filesystem::path(dir) / "projection_middle.png").string()))
    written.push_back((std::filesystem::path(dir) / "projection_middle.png").string());
  else
    ++failures;
  if (volume) {
    save(*volume, "volume.nrrd");
    failures += writeCentralSlices(*volume, dir, "volume", written);
  }
  step("writing files", t.getPassedMsAndReset());
  step("total", total.getPassedMs());
  for (auto const& path : written) std::printf("wrote %s\n", path.c_str());

  if (volume) {
    double const e = rmse(*volume, *phantom);
    if (!std::isfinite(e)) return fail("the volume and the phantom cannot be compared");
    std::printf("RMSE of the volume against the phantom: %.6f (phantom values 0 to 1)\n", e);
  }
  if (failures) return fail(std::to_string(failures) + " file(s) could not be written");
  return haveFdk ? 0 : 3;
}

}  // namespace Tessarin::App
