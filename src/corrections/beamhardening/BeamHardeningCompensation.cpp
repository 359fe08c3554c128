#include "corrections/beamhardening/BeamHardeningCompensation.h"

#include "corrections/beamhardening/BeamHardeningKernels.h"
#include "geometry/ConeBeamUtils.h"
#include "reconstruction/SparseSharedImageSet.h"

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "GL/GlReduction.h"
#include "ImageMath/ScaledKernels.h"
#include "Lib/GlUtils.h"
#include "Lib/IO/AtomicFileWriter.h"
#include "Lib/MorphologicalOperationsAlgorithm.h"
#include "Lib/OptimizerNL.h"
#include "Lib/Progress.h"
#include "Lib/SharedImageSet.h"
#include "Seg/HistogramIntensityClusteringAlgorithm.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>

namespace Tessarin::CT {

namespace {
constexpr char kCategory[] = "CT.BeamHardeningCompensation";
}

BeamHardeningCompensation::BeamHardeningCompensation(SharedImageSet& projections)
    : AlgorithmReconstructionDecorator<OptimizingAlgorithm>(projections) {
  for (ParameterBase* p : std::initializer_list<ParameterBase*>{
           &p_debugOutput, &p_mode, &p_lowerThreshold, &p_upperThreshold, &p_N, &p_lambda, &p_useThirdOrder,
           &p_sliceRatio, &p_edgeThreshold, &p_ignoreMixedTerms, &p_outputFile, &p_inPlace, &p_downsample})
    registerParameter(p);
  p_mode.setAttribute("values", "SingleMaterial,DualMaterial");
  p_outputFile.setParamType(10);
  // The monomial volumes: 128 x 128 x 50 voxels over the reconstruction's width.
  if (ReconstructionAlgorithm* recon = getReconAlgorithm()) {
    ImageDescriptorWorld d = recon->volumeDescriptor();
    double const scale = double(std::max(1, d.width())) / 128.0;
    Eigen::Vector3d spacing = d.spacing() * scale;
    d.setDimensions(128, 128, 50);
    d.setPixelType(PixelType::Float);
    d.setSpacing(spacing, true);
    recon->setVolumeDescriptor(d, true);
  }
}

BeamHardeningCompensation::~BeamHardeningCompensation() = default;

bool BeamHardeningCompensation::createCompatible(DataList const& data, Algorithm** algorithm) {
  if (data.size() != 1) return false;
  SharedImageSet* projections = data.getImage(Data::IMAGESET, Data::XRAY);
  if (!projections || !Utils::isConeBeamData(*projections)) return false;
  if (algorithm) *algorithm = new BeamHardeningCompensation(*projections);
  return true;
}

std::shared_ptr<Optimizer> BeamHardeningCompensation::createDefaultOptimizer() const {
  int const n = p_N.value();
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back("c_" + std::to_string(i));
  auto opt = std::make_shared<OptimizerNL>(n, OptimizerNL::kDefaultAlgorithm, nullptr, names);
  opt->initialStep.setValue(0.01);
  opt->relTolF.setValue(1e-10);
  return opt;
}

std::unique_ptr<SharedImageSet> BeamHardeningCompensation::reconstructProjections(SharedImageSet& set) {
  ReconstructionAlgorithm* recon = getReconAlgorithm();
  SharedImageSet& input = projections();
  if (!recon || set.size() != input.size()) return nullptr;
  std::vector<std::shared_ptr<SharedImage>> original;
  for (int i = 0; i < input.size(); ++i) {
    original.push_back(input.getShared(i));
    input.replace(i, set.getShared(i));
  }
  recon->compute();
  for (int i = 0; i < input.size(); ++i) input.replace(i, original[std::size_t(i)]);
  if (recon->status() != Success || !recon->reconstruction()) return nullptr;
  return recon->reconstruction()->clone();
}

bool BeamHardeningCompensation::segment() {
  SharedImageSet& reference = *m_volumes[1];
  HistogramIntensityClusteringAlgorithm clustering(&reference);
  clustering.compute();
  OwningDataList out = clustering.takeOutput();
  auto* labels = out.size() ? dynamic_cast<SharedImageSet*>(out[0]) : nullptr;
  if (!labels || !labels->img(0)) {
    Log::error(kCategory, "Intensity clustering failed!");
    return false;
  }
  std::vector<int> const& l = clustering.clusterLabels();
  if (l.size() < 2) {
    Log::error(kCategory, "Less than 2 clusters detected!");
    return false;
  }
  int const air = std::min(l[0], l[1]), phantom = std::max(l[0], l[1]);
  Log::info(kCategory, "Air label: {}", air);
  Log::info(kCategory, "Phantom label: {}", phantom);
  Eigen::Vector3i const size = reference.img(0)->descriptor().size();
  m_airMask = std::make_unique<ExplicitMask>(size, 0);
  m_phantomMask = std::make_unique<ExplicitMask>(size, 0);
  ImageMath::Array<SharedImage const, std::uint8_t> L(*labels->img(0));
  ImageMath::Array<SharedImage> airImage(*m_airMask->maskImage()), phantomImage(*m_phantomMask->maskImage());
  airImage = L <= double(air);
  phantomImage = L == double(phantom);
  // Partial-volume voxels at the phantom's rim are not beam hardening: left out, they would steer the fit.
  MorphologicalOperationsAlgorithm::apply(*m_phantomMask->maskImage()->mem(), MorphologicalOperationsAlgorithm::Erosion,
                                          5);
  m_phantomMask->maskImage()->setDirtyMem();

  SharedImage const& image = *reference.img(0);
  ImageDescriptor const d = image.descriptor();
  auto average = [&](ExplicitMask const& mask) {
    std::vector<double> a = GlAverageReduction::get() ? GlAverageReduction::get()->reduce(image, &mask)
                                                      : std::vector<double>{};
    if (a.empty()) return std::numeric_limits<double>::quiet_NaN();
    return GlUtils::normalizedToStorage(d, a[0]) / d.scale() - d.shift();
  };
  m_phantomValue = average(*m_phantomMask);
  double const airValue = average(*m_airMask);
  if (!std::isfinite(m_phantomValue)) {
    Log::error(kCategory, "The phantom mask is empty");
    return false;
  }
  Log::info(kCategory, "Average phantom value: {}", m_phantomValue);
  Log::info(kCategory, "Air value: {}", airValue);
  return true;
}

double BeamHardeningCompensation::evaluate(int n, double const* x, double*) {
  if (m_volumes.empty() || !m_phantomMask || n < 2 || n > int(m_volumes.size())) {
    Log::error(kCategory, "No reconstruction have been created previously!");
    return std::numeric_limits<double>::infinity();
  }
  SharedImage const* v0 = m_volumes[0]->img(0);
  if (!m_candidate || !m_candidate->img(0) || m_candidate->img(0)->descriptor().size() != v0->descriptor().size())
    m_candidate = m_volumes[0]->clone();
  {
    ImageMath::Array<SharedImageSet> C(*m_candidate);
    C = ImageMath::scaledCopy(x[0], *m_volumes[0]);
  }
  for (int i = 1; i < n; ++i) ImageMath::accumulateScaled(*m_candidate, x[i], *m_volumes[std::size_t(i)]);
  double cost = BeamHardening::maskedSquaredDeviation(*m_candidate, m_phantomValue, *m_phantomMask->maskImage()).sum()[0];
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += x[i];
  double const lambda = p_lambda.value();
  return cost + lambda * (sum - 1) * (sum - 1) + lambda * (x[1] - 1) * (x[1] - 1);
}

bool BeamHardeningCompensation::writeCoefficientFile(Eigen::VectorXd const& c, double sum) const {
  std::string path = p_outputFile.value();
  if (path.empty()) return true;
  path = std::filesystem::absolute(path).string();
  std::ostringstream text;
  text.precision(std::numeric_limits<double>::max_digits10);
  for (Eigen::Index i = 0; i < c.size(); ++i) text << c[i] << ' ';
  text << '\n' << 1.0 / sum;
  IO::AtomicFileWriter writer(path);
  if (!writer.open() || !writer.write(text.str()) || !writer.commit()) {
    Log::error(kCategory, "Cannot write the output file {}: {}", path, writer.error());
    return false;
  }
  return true;
}

void BeamHardeningCompensation::compute() {
  setStatus(Error);
  m_output.reset();
  m_outputIsInput = false;
  int const N = p_N.value();
  if (p_mode.value() != SingleMaterial) {
    Log::error(kCategory, "Dual-material compensation is not available");
    setStatus(UnusableInput);
    return;
  }
  if (N != 4 && N != 6) {
    Log::error(kCategory, "Only order 4 and 6 are supported");
    setStatus(UnusableInput);
    return;
  }
  if (p_downsample.value()) {
    Log::error(kCategory, "\"downsample\" is not available");
    setStatus(UnusableInput);
    return;
  }
  SharedImageSet& input = projections();
  if (!getReconAlgorithm() || input.size() == 0 || !Utils::isConeBeamData(input)) {
    Log::error(kCategory, "The projections are no cone-beam data");
    setStatus(UnusableInput);
    return;
  }
  Progress::Task task(progress(), 12, "Beam hardening compensation ...");
  auto cancelled = [&] {
    if (!task.wasCanceled()) return false;
    setStatus(Cancelled);
    return true;
  };

  m_volumes.clear();
  m_candidate.reset();
  Log::info(kCategory, "Executing single material correction");
  std::unique_ptr<SharedImageSet> monomial = detail::cloneContainer(input, PixelType::Float, 0);
  if (!monomial) return;
  task.setCurrentStep(3);
  for (int k = 0; k < N; ++k) {
    if (k == 0) {
      ImageMath::Array<SharedImageSet> W(*monomial);
      W = 1.0;
    } else if (!BeamHardening::writeMonomial(BeamHardening::Monomial::ProjectionTimes, *monomial, input, *monomial)) {
      return;
    }
    auto volume = reconstructProjections(*monomial);
    if (!volume) {
      Log::error(kCategory, "Reconstruction failed!");
      return;
    }
    Log::info(kCategory, "Adding f^{}", k);
    m_volumes.push_back(std::move(volume));
    task.setCurrentStep(12 * (k + 1) / (3 * N + 3));
    if (cancelled()) return;
  }
  if (!segment()) return;
  task.setCurrentStep(6);

  // Fit: c0 stays 0, c1 starts at 1.
  std::shared_ptr<Optimizer> opt = optimizer();
  if (!opt) return;
  opt->setProgress(progress());
  opt->setProgressText("Optimizing parameters...");
  opt->setCostFunction(this);
  std::vector<bool> selection = opt->selection();
  opt->setDimension(N);
  std::vector<std::string> names;
  for (int i = 0; i < N; ++i) names.push_back("c_" + std::to_string(i));
  opt->setParamNames(names);
  if (int(selection.size()) != N) selection.assign(std::size_t(N), true);
  selection[0] = false;
  opt->setSelection(selection);
  Eigen::VectorXd c = Eigen::VectorXd::Zero(N);
  c[1] = 1.0;
  opt->execute(c);
  if (cancelled()) return;
  task.setCurrentStep(9);
  double const s = c.sum();
  if (!(std::abs(s) > 0) || !std::isfinite(s)) {
    Log::error(kCategory, "The fitted coefficients sum to {}: no correction", s);
    setStatus(UnusableInput);
    return;
  }
  c /= s;
  Log::info(kCategory, "Normalization factor: {}", 1.0 / s);
  std::ostringstream params;
  for (Eigen::Index i = 0; i < c.size(); ++i) params << c[i] << ' ';
  Log::info(kCategory, "Params: {}", params.str());

  // Correction at the input's resolution.
  SharedImageSet* out = &input;
  std::unique_ptr<SharedImageSet> owned;
  if (!p_inPlace.value()) {
    owned = detail::cloneContainer(input, PixelType::Float, 0);
    if (!owned) return;
    out = owned.get();
  }
  if (!BeamHardening::writeSingleMaterialCorrection(*out, input, c)) return;
  if (!writeCoefficientFile(c, s)) return;
  m_coefficients = c;
  m_output = std::move(owned);
  m_outputIsInput = p_inPlace.value();
  task.setCurrentStep(12);
  setStatus(Success);
}

OwningDataList BeamHardeningCompensation::takeOutput() {
  OwningDataList out;
  if (status() != Success) return out;
  if (p_debugOutput.value())
    for (auto& v : m_volumes)
      if (v) out.add(std::move(v));
  if (m_output) out.add(std::move(m_output));
  return out;
}

}  // namespace Tessarin::CT
