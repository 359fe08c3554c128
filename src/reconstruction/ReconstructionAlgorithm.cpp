#include "reconstruction/ReconstructionAlgorithm.h"

#include "reconstruction/Functional.h"
#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/LinearResidual.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/String.h"
#include "GL/GlImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "base/Factory.h"

#include <fmt/format.h>

#include <Eigen/LU>

#include <algorithm>
#include <cmath>

namespace Tessarin::CT {

namespace {

using ProblemFactory = Factory<OptimizationProblem, SharedImageSet&, std::unique_ptr<LinearOperator>, SharedImageSet&>;
using SolverFactory = Factory<Solver, OptimizationProblem&>;

/// "a, b, c", for messages.
std::string listed(std::vector<std::string> const& names) {
  std::string out;
  for (auto const& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

std::string joined(std::vector<std::string> const& names) {
  std::string out;
  for (auto const& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

// Size, channels, pixel type, spacing and intensity mapping, spacing and mapping within a small tolerance.
bool sameDescriptor(ImageDescriptorWorld const& a, ImageDescriptorWorld const& b) {
  return a.isApprox(b, ImageDescriptor::CompareAll) && a.matrixToWorld().isApprox(b.matrixToWorld(), 1e-12);
}

Eigen::Vector3d centerOf(ImageDescriptorWorld const& d) { return d.matrixToWorld().block<3, 1>(0, 3); }

// A grid farther out or of larger voxels is no scan's: its frame matrices overflow single precision and every
// frame ends up unusable, so such values are refused where they are read.
constexpr double kLargestCenter = 1e6;   // mm from the origin, per axis
constexpr double kLargestSpacing = 1e4;  // mm

/// Reads "center" of a descriptor block: true with `center` set when the block gives a usable one; a centre
/// not finite or out of reach is, when `report`, logged, marked refused and returned in `why` (the first
/// refusal kept).
bool readCenter(Properties const& block, Eigen::Vector3d& center, std::string& why, bool report = true) {
  if (!block.param("center", center)) return false;
  if ((center.array().abs() <= kLargestCenter).all()) return true;
  if (!report) return false;
  std::string const text = fmt::format("\"center\" {} {} {} in block '{}': the volume's centre must be three "
                                       "numbers from {} to {} (mm)",
                                       center[0], center[1], center[2], block.name(), -kLargestCenter, kLargestCenter);
  block.refuseParam("center", fmt::format("three numbers from {} to {}", -kLargestCenter, kLargestCenter));
  Log::error("CT.Reconstruction", "{}", text);
  if (why.empty()) why = text;
  return false;
}

}  // namespace

namespace detail {

std::string configureDescriptor(ImageDescriptor& d, Properties const& block, bool markRefused) {
  std::string refused;
  // The first refusal is the answer; every refused key is marked in the block so that a host refuses the
  // configuration before any work.
  auto refuse = [&](char const* key, std::string const& expected, std::string why) {
    if (markRefused) block.refuseParam(key, expected);
    if (refused.empty()) refused = std::move(why);
  };
  unsigned int type = static_cast<unsigned int>(d.pixelType());
  if (block.param("type", type)) {
    bool known = false;
    std::string codes;
    for (PixelType t : kAllPixelTypes) {
      known = known || static_cast<unsigned int>(t) == type;
      codes += (codes.empty() ? "" : ", ") + std::to_string(static_cast<unsigned int>(t));
    }
    if (known) d.setPixelType(static_cast<PixelType>(type));
    else
      refuse("type", "a pixel type code (" + codes + ")",
             fmt::format("\"type\" {} in block '{}': not a pixel type code ({})", type, block.name(), codes));
  }
  Eigen::Vector3i size = d.size();
  block.param("width", size[0]);
  block.param("height", size[1]);
  block.param("slices", size[2]);
  if ((size.array() >= 1).all()) {
    d.setDimensions(size);
  } else {
    std::string const why = fmt::format("\"width\", \"height\" and \"slices\" {} {} {} in block '{}': a volume needs at "
                                        "least one voxel along each axis",
                                        size[0], size[1], size[2], block.name());
    for (int a = 0; a < 3; ++a)
      if (size[a] < 1) refuse(a == 0 ? "width" : a == 1 ? "height" : "slices", "an integer of at least 1", why);
  }
  int channels = d.channels();
  if (block.param("channels", channels)) {
    if (channels >= 1 && channels <= 4) d.setChannels(channels);
    else
      refuse("channels", "an integer from 1 to 4",
             fmt::format("\"channels\" {} in block '{}': a voxel holds 1 to 4 values", channels, block.name()));
  }
  Eigen::Vector3d spacing = d.spacing();
  bool metric = d.isMetric();
  block.param("metric", metric);
  if (block.param("spacing", spacing) &&
      (!(spacing.array() > 0).all() || !(spacing.array() <= kLargestSpacing).all())) {
    refuse("spacing", fmt::format("three numbers above 0 and of at most {}", kLargestSpacing),
           fmt::format("\"spacing\" {} {} {} in block '{}': a voxel size must be above 0 and at most {} mm",
                       spacing[0], spacing[1], spacing[2], block.name(), kLargestSpacing));
    spacing = d.spacing();
  }
  d.setSpacing(spacing, metric);
  double shift = d.shift(), scale = d.scale();
  bool mapping = true;
  if (block.param("shift", shift) && !std::isfinite(shift)) {
    refuse("shift", "a finite number",
           fmt::format("\"shift\" {} in block '{}': the intensity shift must be a finite number", shift, block.name()));
    mapping = false;
  }
  if (block.param("scale", scale) && !(std::isfinite(scale) && scale != 0.0)) {
    refuse("scale", "a finite number other than 0",
           fmt::format("\"scale\" {} in block '{}': the intensity scale must be finite and not 0", scale,
                       block.name()));
    mapping = false;
  }
  if (mapping) d.setShiftAndScale(shift, scale);
  return refused;
}

void writeDescriptor(ImageDescriptor const& d, Properties& block) {
  block.setParam("type", static_cast<unsigned int>(d.pixelType()));
  block.setParam("width", d.width());
  block.setParam("height", d.height());
  block.setParam("slices", d.slices());
  block.setParam("channels", d.channels());
  block.setParam("spacing", d.spacing());
  block.setParam("shift", d.shift());
  block.setParam("scale", d.scale());
  block.setParam("metric", d.isMetric());
}

}  // namespace detail

ReconstructionAlgorithm::ReconstructionAlgorithm(SharedImageSet& projections, SharedImageSet* initialVolume)
    : m_projections(projections), m_initialVolume(initialVolume) {
  m_volumeDescriptor = ImageDescriptorWorld(ImageDescriptor(PixelType::Float, 512, 512, 512, 1));
  m_outerDescriptor = ImageDescriptorWorld(ImageDescriptor(PixelType::Float, 128, 128, 128, 1));
  m_volumeDescriptor.setSpacing(Eigen::Vector3d::Ones(), true);
  m_outerDescriptor.setSpacing(Eigen::Vector3d::Ones(), true);

  bool const useInitial = m_initialVolume && !m_initialVolume->empty();
  if (useInitial) m_volumeDescriptor = m_initialVolume->get(0)->descriptorWorld();

  // Reconstruction size: from the legacy geometry while it drives the frames, else the metadata's own value.
  double r = 512;
  if (ConeBeamMetadata* meta = Utils::getConeBeamMetadata(m_projections)) {
    if (meta->usingLegacyGeometry) {
      if (meta->geometry().reconSize == 0) meta->geometry().reconSize = 512;
      r = meta->geometry().reconSize;
    } else {
      if (meta->p_reconSize.value() == 0) meta->p_reconSize.setValue(512);
      r = meta->p_reconSize.value();
    }
    double const t = r / std::max(1, m_volumeDescriptor.width());
    if (useInitial) {
      if (m_initialVolume->size() == 2) {
        m_outerDescriptor = m_initialVolume->get(1)->descriptorWorld();
        p_regionOfInterestEnabled.setValue(true);
      }
    } else {
      m_volumeDescriptor.setSpacing(Eigen::Vector3d::Constant(t), true);
      if (meta->usingLegacyGeometry) {
        Eigen::Matrix4d const inv = meta->geometry().isoMatrix().inverse();
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m.col(3) = inv.col(3);
        m.row(3) = inv.row(3);
        m_volumeDescriptor.setMatrixToWorld(m);
      }
    }
    if (m_outerDescriptor.spacing() == Eigen::Vector3d::Ones()) {
      Eigen::Vector3d s;
      for (int a = 0; a < 3; ++a)
        s[a] = 2.0 * t * m_volumeDescriptor.size()[a] / std::max(1, m_outerDescriptor.size()[a]);
      m_outerDescriptor.setSpacing(s, true);
    }
  }

  if (!useInitial) m_defaultGrid = m_volumeDescriptor;
  m_ownedOutput = std::make_unique<SharedImageSet>();
  m_ownedOutput->setModality(Data::CT);
  m_output = m_ownedOutput.get();
  // A fresh algorithm is usually configured to its real size before it runs: the default 512^3 volume is
  // only made when still wanted (an initial volume is cloned at once).
  if (useInitial) updateVolume();
  else m_volumeDirty = true;

  p_problem.setParamType(9);
  p_problem.setAttribute("values", joined(Singleton<ProblemFactory>::instance().availableTypes()) + ",none");
  p_problem.signalValueChanged.connect(this, [this] { onProblemChanged(); });
  p_solver.setParamType(9);
  p_solver.setAttribute("values", joined(Singleton<SolverFactory>::instance().availableTypes()) + ",none");
  p_solver.signalValueChanged.connect(this, [this] { onSolverChanged(); });
  p_regionOfInterestEnabled.signalValueChanged.connect(this, [this] { onRegionOfInterestChanged(); });
  p_problem.setAttribute("tooltip", "the cost the solver minimises over the volume (it builds the projector "
                                    "between the volume and the projections); FDK needs LeastSquaresProblem");
  p_solver.setAttribute("tooltip", "how the volume is computed: FDK (filtered backprojection) or an iterative solver");
  p_regionOfInterestEnabled.setAttribute("tooltip", "also reconstruct a coarser outer volume (ROIVolumeDescriptor) "
                                                    "around the main one, for objects larger than the volume");
  p_shiftAndScale.setAttribute("tooltip", "shift and scale stored with an integer volume (real value = (stored + "
                                          "shift) * scale)");
  p_problem.setLabel("Problem");
  p_solver.setLabel("Solver");
  p_regionOfInterestEnabled.setLabel("ROI");
}

ReconstructionAlgorithm::~ReconstructionAlgorithm() {
  // The solver borrows the problem; the problem's projector borrows the output.
  m_solver.reset();
  m_problem.reset();
  m_ownedOutput.reset();
}

bool ReconstructionAlgorithm::createCompatible(DataList const& data, Algorithm** algorithm) {
  if (data.size() < 1 || data.size() > 2) return false;
  SharedImageSet* projections = data.getImage(Data::IMAGESET, Data::XRAY);
  if (!projections || !Utils::isConeBeamData(*projections)) return false;
  SharedImageSet* volume = nullptr;
  if (data.size() == 2) {
    Data* other = data[0] == projections ? data[1] : data[0];
    volume = dynamic_cast<SharedImageSet*>(other);
    // A volume with its outer region is a set of two volumes; a one-slice grid is a single 2-D image, as a
    // VolumeDescriptor of one slice makes it.
    if (!volume || (volume->kind() != Data::VOLUME && volume->kind() != Data::VOLUMESET &&
                    volume->kind() != Data::IMAGE) ||
        (volume->kind() == Data::IMAGE && Utils::isConeBeamData(*volume)))
      return false;
  }
  if (algorithm) *algorithm = new ReconstructionAlgorithm(*projections, volume);
  return true;
}

void ReconstructionAlgorithm::setSolverValueSilently(std::string const& name) {
  SignalBlocker block(p_solver.signalValueChanged);
  p_solver.setValue(name);
}

void ReconstructionAlgorithm::onProblemChanged() {
  p_solver.setValue("none");  // its handler drops the solver, which borrows the problem
  auto& solvers = Singleton<SolverFactory>::instance();
  std::string const name = p_problem.value();
  if (name == "none") {
    m_problem.reset();
    p_solver.setValue("none");
    p_solver.setAttribute("values", joined(solvers.availableTypes()) + ",none");
    return;
  }
  auto& problems = Singleton<ProblemFactory>::instance();
  if (!problems.hasType(name)) {
    // A stored configuration may name a problem this build does not have: no problem is better than a
    // dangling choice.
    m_badChoice = "Unknown optimization problem '" + name + "'";
    // Refused, not replaced: the run stops before it computes, so the log names what there is instead.
    Log::error("CT.Reconstruction", "{}; the problems are {}, none", m_badChoice, listed(problems.availableTypes()));
    m_problem.reset();
    SignalBlocker block(p_problem.signalValueChanged);
    p_problem.setValue("none");
    p_solver.setAttribute("values", joined(solvers.availableTypes()) + ",none");
    return;
  }

  auto projector = std::make_unique<GlCBCTProjector>(*m_output, m_projections);
  if (m_problem) {
    LinearResidual const* residual = m_problem->dataTerm().residual();
    if (residual && residual->A()) {
      Properties settings;
      residual->A()->configuration(&settings);
      projector->configure(&settings);
    }
  }
  std::unique_ptr<OptimizationProblem> problem = problems.create(name, *m_output, std::move(projector), m_projections);
  m_problem = std::move(problem);
  if (m_problem) m_badChoice.clear();

  std::vector<std::string> compatible;
  if (m_problem) compatible = solvers.compatibleTypes(*m_problem);
  compatible.push_back("none");
  if (std::find(compatible.begin(), compatible.end(), p_solver.value()) == compatible.end())
    p_solver.setValue(compatible.front());
  p_solver.setAttribute("values", joined(compatible));
}

void ReconstructionAlgorithm::onSolverChanged() {
  auto& solvers = Singleton<SolverFactory>::instance();
  std::string const name = p_solver.value();
  if (!m_problem || name == "none") {
    setSolverValueSilently("none");
    m_solver.reset();
    return;
  }
  if (!solvers.hasType(name)) {
    // Unlike an incompatible choice, a name this build does not know is a broken configuration.
    m_badChoice = "Unknown solver '" + name + "'";
    std::vector<std::string> compatible = solvers.compatibleTypes(*m_problem);
    compatible.push_back("none");
    Log::error("CT.Reconstruction", "{}; the solvers for this problem are {}", m_badChoice, listed(compatible));
    setSolverValueSilently("none");
    m_solver.reset();
    return;
  }
  if (solvers.isCompatible(name, *m_problem)) {
    m_solver.reset();
    m_solver = solvers.create(name, *m_problem);
    if (m_solver) {
      m_badChoice.clear();
      return;
    }
  }
  std::vector<std::string> compatible = solvers.compatibleTypes(*m_problem);
  compatible.push_back("none");
  setSolverValueSilently(compatible.front());
  m_solver.reset();
  if (compatible.front() != "none") m_solver = solvers.create(compatible.front(), *m_problem);
  if (m_solver) m_badChoice.clear();
  else setSolverValueSilently("none");
}

void ReconstructionAlgorithm::onRegionOfInterestChanged() {
  if (p_regionOfInterestEnabled.value()) {
    updateVolume();
    volumeGeometryChanged.emitSignal();
  } else if (m_output && m_output->size() > 1) {
    m_output->remove(1);
    m_output->setSelection(Selection::fromAll(m_output->size()));
  }
}

void ReconstructionAlgorithm::configure(Properties const* p) {
  if (!p) return;
  Eigen::Vector2d const mappingBefore = p_shiftAndScale.value();
  Configurable::configure(p);
  // A problem or solver this build does not have is a broken configuration: refused before anything runs, as
  // a value that does not parse is, instead of failing the compute.
  auto const refuseUnknown = [p](char const* key, auto const& factory) {
    std::string name;
    if (p->hasParam(key) && p->param(key, name) && name != "none" && !factory.hasType(name))
      p->refuseParam(key, "one of " + String::join(factory.availableTypes(), ", ") + ", none");
  };
  refuseUnknown("problem", Singleton<ProblemFactory>::instance());
  refuseUnknown("solver", Singleton<SolverFactory>::instance());
  m_badMapping.clear();
  if (Eigen::Vector2d const mapping = p_shiftAndScale.value();
      p->hasParam("shiftAndScale") && !(mapping.allFinite() && mapping[1] != 0.0)) {
    // A scale of 0 would make every voxel of an integer volume NaN.
    m_badMapping = fmt::format("\"shiftAndScale\" {} {} is refused: it must be a finite shift and a finite scale "
                               "other than 0", mapping[0], mapping[1]);
    p->refuseParam("shiftAndScale", "a finite shift and a finite scale other than 0");
    Log::error("CT.Reconstruction", "{}", m_badMapping);
    p_shiftAndScale.setValue(mappingBefore);
  }
  if (m_problem) m_problem->configure(p->subProperties("OptimizationProblem"));
  if (m_solver) m_solver->configure(p);

  bool changed = false;
  // A grid that cannot be built is refused at compute, naming the key, rather than replaced by the default.
  m_badGrid.clear();
  if (Properties const* block = p->subProperties("VolumeDescriptor")) {
    ImageDescriptorWorld copy = m_volumeDescriptor;
    m_badGrid = detail::configureDescriptor(copy, *block);
    if (!m_badGrid.empty()) Log::error("CT.Reconstruction", "{}", m_badGrid);
    if (!copy.isApprox(m_volumeDescriptor, ImageDescriptor::CompareAll)) {
      m_volumeDescriptor = copy;
      // Built by the next compute: the volume a user has (an earlier run's result, shown and saved) stays as it
      // is until a run replaces it.
      m_volumeDirty = true;
      changed = true;
    }
    Eigen::Vector3d center;
    // A NaN or far-out centre would surface frames later as "No usable projection matrix".
    if (readCenter(*block, center, m_badGrid) && center != centerOf(m_volumeDescriptor)) {
      Eigen::Matrix4d m = m_volumeDescriptor.matrixToWorld();
      m.block<3, 1>(0, 3) = center;
      m_volumeDescriptor.setMatrixToWorld(m);
      m_volumeDirty = true;
      changed = true;
    }
  }
  if (Properties const* block = p->subProperties("ROIVolumeDescriptor")) {
    ImageDescriptorWorld copy = m_outerDescriptor;
    // The outer region's block is written also while the region is off; only a used one can be refused.
    bool const used = p_regionOfInterestEnabled.value();
    std::string const bad = detail::configureDescriptor(copy, *block, used);
    if (!bad.empty() && used) Log::error("CT.Reconstruction", "{}", bad);
    if (m_badGrid.empty() && used) m_badGrid = bad;
    if (!copy.isApprox(m_outerDescriptor, ImageDescriptor::CompareAll)) {
      m_outerDescriptor = copy;
      if (p_regionOfInterestEnabled.value()) {
        updateRegionOfInterestVolume();
        changed = true;
      }
    }
    Eigen::Vector3d center;
    if (readCenter(*block, center, m_badGrid, used) && center != centerOf(m_outerDescriptor)) {
      Eigen::Matrix4d m = m_outerDescriptor.matrixToWorld();
      m.block<3, 1>(0, 3) = center;
      m_outerDescriptor.setMatrixToWorld(m);
      m_outerDirty = true;
      changed = true;
    }
  }
  if (changed) volumeGeometryChanged.emitSignal();
  signalParametersChanged.emitSignal();
}

void ReconstructionAlgorithm::writeDescriptorBlock(Properties& block, ImageDescriptorWorld const& d,
                                                   bool readOnly) const {
  detail::writeDescriptor(d, block);
  // + 0 turns a computed -0 into 0: the text reads back equal.
  block.setParam("center", Eigen::Vector3d(centerOf(d).array() + 0.0));
  for (char const* key : {"channels", "shift", "scale", "metric"}) block.setParamAttributes(key, "hidden: true");
  // The pixel type is stored as its code (5126 for float) and chosen by name.
  block.setParamType("type", PropertiesDetail::Enum);
  block.setParamAttributes("type", "values: 'signed 8-bit, unsigned 8-bit, signed 16-bit, unsigned 16-bit, signed 32-bit, "
                                   "unsigned 32-bit, 32-bit float, 64-bit float, 16-bit float', "
                                   "keys: '5120, 5121, 5122, 5123, 5124, 5125, 5126, 5130, 5131'");
  block.setParamType("metric", PropertiesDetail::Bool);
  for (char const* key : {"width", "height", "slices", "channels"}) block.setParamType(key, PropertiesDetail::Int);
  for (auto const& [key, meaning] : std::initializer_list<std::pair<char const*, char const*>>{
           {"type", "voxel type (stored as its code: 5121 unsigned 8-bit, 5123 unsigned 16-bit, 5126 float)"},
           {"width", "voxels along x"},
           {"height", "voxels along y"},
           {"slices", "voxels along z"},
           {"channels", "values per voxel"},
           {"spacing", "voxel size in mm (x y z)"},
           {"shift", "shift of stored values (integer types)"},
           {"scale", "scale of stored values (integer types)"},
           {"metric", "whether the spacing is in mm"},
           {"center", "world position of the volume's centre in mm"}})
    block.setParamAttribute(key, "tooltip", meaning);
  if (readOnly)
    for (char const* key : {"type", "width", "height", "slices", "spacing", "center"})
      block.setParamAttributes(key, "read-only: true");
}

void ReconstructionAlgorithm::configuration(Properties* p) const {
  if (!p) return;
  Configurable::configuration(p);
  if (m_problem) {
    Properties* block = p->subProperties("OptimizationProblem", true);
    m_problem->configuration(block);
    block->setAttribute("collapsible", "true");
  }
  if (m_solver) m_solver->configuration(p);
  writeDescriptorBlock(*p->subProperties("VolumeDescriptor", true), m_volumeDescriptor, m_initialVolume != nullptr);
  Properties* roi = p->subProperties("ROIVolumeDescriptor", true);
  writeDescriptorBlock(*roi, m_outerDescriptor, m_initialVolume && m_initialVolume->size() == 2);
  if (!p_regionOfInterestEnabled.value()) roi->setAttribute("hidden", "true");
}

void ReconstructionAlgorithm::compute() {
  m_computed = true;
  setStatus(Error);
  // Refusals come before the volume is made: a refused configuration allocates nothing.
  if (!m_badChoice.empty()) {
    Log::error("CT.Reconstruction", "{} in the configuration; nothing reconstructed", m_badChoice);
    setStatus(UnusableInput);
    return;
  }
  if (!m_badGrid.empty()) {
    Log::error("CT.Reconstruction", "{}; nothing reconstructed", m_badGrid);
    setStatus(UnusableInput);
    return;
  }
  if (!m_badMapping.empty()) {
    Log::error("CT.Reconstruction", "{}; nothing reconstructed", m_badMapping);
    setStatus(UnusableInput);
    return;
  }
  if (m_defaultGrid && sameDescriptor(*m_defaultGrid, m_volumeDescriptor)) {
    // The default grid is large; a run that forgot its grid should say so before it spends the time.
    ImageDescriptorWorld const& d = m_volumeDescriptor;
    double const mib = static_cast<double>(d.byteSize().value_or(0)) / (1 << 20);
    Log::info("CT.Reconstruction",
              "No grid given (block 'VolumeDescriptor'): reconstructing the default grid of {} x {} x {} voxels of "
              "{} x {} x {} mm, {:.0f} MiB",
              d.width(), d.height(), d.slices(), d.spacing()[0], d.spacing()[1], d.spacing()[2], mib);
  }
  if (!m_solver) {
    Log::log(Log::Error, "", "No solver set", __FILE__, __LINE__);
    return;
  }
  if (m_outerDirty && p_regionOfInterestEnabled.value()) updateRegionOfInterestVolume();
  if (m_volumeDirty) updateVolume();
  if (m_output->empty() || !m_output->get(0)->valid()) {
    Log::error("CT.Reconstruction", "The output volume could not be created ({})", m_volumeDescriptor.toString());
    setStatus(UnusableInput);
    return;
  }
  // Output images still over the initial volume's pixels get a copy of their own, unless nothing reads the
  // initial volume again: then they keep them, and it lets go of them. One whose GPU copy was written since
  // keeps that alone (a download must not land in the shared pixels).
  bool const expendable = inputsExpendable() && m_initialVolume && m_initialVolume != m_output;
  for (std::size_t i = 0; i < m_sharedStart.size() && int(i) < m_output->size(); ++i) {
    std::shared_ptr<MemImage> const shared = m_sharedStart[i].lock();
    SharedImage& out = *m_output->get(int(i));
    if (!shared) continue;
    if (out.memForUpload() != shared.get()) {
      if (out.hasMem() && out.isGlCurrent()) out.makeExclusive(Image::Gpu);
      continue;
    }
    if (expendable) continue;
    std::unique_ptr<MemImage> copy;
    try {
      copy = shared->clone();
    } catch (std::bad_alloc const&) {
    }
    if (!copy) {
      Log::error("CT.Reconstruction", "Cannot copy the initial volume {}", i);
      setStatus(Error);
      return;
    }
    std::shared_ptr<GpuImage> const gpu = out.isGlCurrent() ? out.sharedGpuImage() : nullptr;
    out.assign(std::shared_ptr<MemImage>(std::move(copy)));
    if (gpu) out.setGpuImage(gpu);
  }
  m_sharedStart.clear();
  // An initial volume nobody reads again lives on in the output: its own pixels go.
  if (expendable)
    for (int i = 0; i < m_initialVolume->size(); ++i) m_initialVolume->get(i)->assign(nullptr);
  m_solver->setProjectionsExpendable(inputsExpendable());
  CT::Status const s = m_solver->solve(progress());
  if (s == CT::Success) setStatus(Success);
  else if (s == CT::Cancelled) setStatus(Cancelled);
  else if (s == CT::WrongInput) setStatus(UnusableInput);
  m_output->setModality(Data::CT);
}

OwningDataList ReconstructionAlgorithm::takeOutput() {
  OwningDataList out;
  // A failed run hands nothing over; the volume stays here for the next attempt. Before any
  // run the (empty) volume is handed over, so a user interface can show it from the start.
  if (m_ownedOutput && (!m_computed || status() == Success)) out.add(std::move(m_ownedOutput));
  return out;
}

bool ReconstructionAlgorithm::survivesDataDeletion(Data const* data) const {
  // The projections and the grid volume are kept by reference, the output is written by every run.
  if (data && (data == m_output || data == &m_projections || data == m_initialVolume)) return false;
  return Algorithm::survivesDataDeletion(data);
}

void ReconstructionAlgorithm::setVolumeDescriptor(ImageDescriptorWorld const& d, bool deferred) {
  if (sameDescriptor(d, m_volumeDescriptor)) return;
  m_volumeDescriptor = d;
  if (deferred) m_volumeDirty = true;
  else updateVolume();
  signalParametersChanged.emitSignal();
}

void ReconstructionAlgorithm::setOuterRegionVolumeDescriptor(ImageDescriptorWorld const& d, bool deferred) {
  m_outerDescriptor = d;
  if (deferred) m_outerDirty = true;
  else updateRegionOfInterestVolume();
  signalParametersChanged.emitSignal();
}

void ReconstructionAlgorithm::outputPutBack() {
  // The pose is set from the grid at every compute; its pixel grid is what a rebuild would change.
  if (!m_output || m_output->empty() ||
      !m_output->get(0)->descriptor().isApprox(m_volumeDescriptor.descriptor(), ImageDescriptor::CompareAll))
    m_volumeDirty = true;
  if (p_regionOfInterestEnabled.value()) m_outerDirty = true;
}

void ReconstructionAlgorithm::updateVolume() {
  if (!m_output) {
    m_ownedOutput = std::make_unique<SharedImageSet>();
    m_ownedOutput->setModality(Data::CT);
    m_output = m_ownedOutput.get();
  }
  if (m_initialVolume && !m_initialVolume->empty()) {
    // A float start held on the CPU alone is not copied yet: the output starts over the same pixels, and a run
    // copies them then, or takes them when nothing reads the initial volume afterwards (a volume read for its
    // grid is then never held twice).
    bool const share = !isIntegerPixelType(m_volumeDescriptor.pixelType());
    if (m_output->empty()) {
      m_sharedStart.clear();
      for (int i = 0; i < m_initialVolume->size(); ++i) {
        SharedImage const& initial = *m_initialVolume->get(i);
        std::shared_ptr<SharedImage> start;
        if (share && initial.isMemCurrent() && !initial.hasGl()) {
          start = std::make_shared<SharedImage>(initial.sharedMem());
          start->setMatrixToWorld(initial.matrixToWorld());
          start->setMask(initial.mask());
          start->setDeformation(initial.deformation());
          m_sharedStart.resize(std::size_t(m_output->size()) + 1);
          m_sharedStart.back() = initial.sharedMem();
        } else if (auto c = initial.clone()) {
          start = std::shared_ptr<SharedImage>(std::move(c));
        }
        if (start) m_output->add(start);
      }
    }
  } else {
    auto gl = std::make_shared<GlImage>(m_volumeDescriptor.descriptor());
    if (!gl->valid()) Log::error("CT.Reconstruction", "Cannot create the volume ({})", m_volumeDescriptor.toString());
    if (!m_output->empty()) m_output->get(0)->assign(gl);
    else m_output->add(std::make_shared<SharedImage>(std::shared_ptr<GpuImage>(gl)));
  }
  if (!m_output->empty()) m_output->get(0)->setMatrixFromWorld(m_volumeDescriptor.matrixToWorld().inverse());

  if (p_regionOfInterestEnabled.value()) updateRegionOfInterestVolume();

  m_level = 0.0;
  m_window = 1.0;
  if (!m_output->empty() && isIntegerPixelType(m_volumeDescriptor.pixelType())) {
    if (GlImage* gl = m_output->gl(0)) {
      gl->setShiftAndScale(p_shiftAndScale.value()[0], p_shiftAndScale.value()[1]);
      m_output->get(0)->setDirtyGl();
    }
  }
  m_output->setSelection(Selection::fromAll(m_output->size()));
  m_volumeDirty = false;
}

void ReconstructionAlgorithm::updateRegionOfInterestVolume() {
  if (!p_regionOfInterestEnabled.value()) return;
  if (!m_output || m_output->empty()) updateVolume();
  if (m_initialVolume && m_initialVolume->size() == 2) return;
  if (m_output->empty()) return;

  Eigen::Vector3d const V = m_volumeDescriptor.extent();
  Eigen::Vector3d const c = centerOf(m_volumeDescriptor);
  Eigen::Vector3d const R = m_outerDescriptor.extent();
  Eigen::Vector3d const cr = centerOf(m_outerDescriptor);
  Eigen::Vector3d const s = m_outerDescriptor.spacing();
  Eigen::Vector3i n, lo, hi, size;
  Eigen::Vector3d spacing, mid;
  for (int a = 0; a < 3; ++a) {
    n[a] = std::max(1, static_cast<int>(std::ceil(V[a] / s[a])));
    spacing[a] = V[a] / n[a];
    lo[a] = std::max(0, static_cast<int>(std::ceil(((c[a] - V[a] / 2) - (cr[a] - R[a] / 2)) / spacing[a])));
    hi[a] = std::max(0, static_cast<int>(std::ceil(((cr[a] + R[a] / 2) - (c[a] + V[a] / 2)) / spacing[a])));
    double const lower = (c[a] - V[a] / 2) - lo[a] * spacing[a];
    double const upper = (c[a] + V[a] / 2) + hi[a] * spacing[a];
    size[a] = static_cast<int>(std::round((upper - lower) / spacing[a]));
    mid[a] = (lower + upper) / 2;
  }

  ImageDescriptor d = m_outerDescriptor.descriptor();
  d.setDimensions(size);
  d.setSpacing(spacing, true);
  // Zero-filled on the CPU; the first GPU use uploads it.
  std::shared_ptr<MemImage> zeros = MemImage::create(d);
  if (!zeros) {
    Log::error("CT.Reconstruction", "Cannot create the outer region ({})", d.toString());
    return;
  }
  auto image = std::make_shared<SharedImage>(zeros);
  if (m_output->size() == 1) m_output->add(image);
  else m_output->replace(1, image);
  image->setMask(std::make_shared<CroppingMask>(size, lo, (size - lo - n).eval(), true));
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 1>(0, 3) = mid;
  image->setMatrixToWorld(m);
  m_output->setSelection(Selection::fromAll(m_output->size()));
  m_outerDirty = false;
}

}  // namespace Tessarin::CT
