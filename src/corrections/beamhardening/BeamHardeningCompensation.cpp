/*
 * Reduces beam hardening in cone-beam projections with a polynomial whose coefficients are fitted
 * on reconstructed volumes. compute() forms monomials of the projections, reconstructs them into
 * m_volumes and starts the optimiser, which calls back into evaluate(). That cost combines the
 * stored volumes instead of reconstructing again, which relies on the reconstruction being linear.
 * Its masks come from segment() in single-material mode and from buildEdgeMask() in dual-material
 * mode, so these run before the fit. The fitted polynomial is then applied to the full-resolution
 * projections, and takeOutput() hands over the result after a successful run.
 */
#include "corrections/beamhardening/BeamHardeningCompensation.h"

#include "corrections/beamhardening/BeamHardeningKernels.h"
#include "geometry/ConeBeamUtils.h"
#include "reconstruction/Functional.h"
#include "reconstruction/LinearResidual.h"
#include "reconstruction/ScopedSelection.h"
#include "reconstruction/SparseSharedImageSet.h"

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "GL/GlFilterSet.h"
#include "GL/GlMask.h"
#include "GL/GlReduction.h"
#include "ImageMath/ScaledKernels.h"
#include "Lib/CroppingMask.h"
#include "Lib/AlgorithmUtils.h"
#include "Lib/GlUtils.h"
#include "Lib/ImageResamplingAlgorithm.h"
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
  p_mode.setParamType(8);
  p_N.setAttribute("min", "1");
  p_sliceRatio.setAttribute("min", "0.000000");
  p_sliceRatio.setAttribute("max", "0.500000");
  p_edgeThreshold.setAttribute("min", "0.000000");
  p_edgeThreshold.setAttribute("max", "1.000000");
  p_outputFile.setParamType(10);
  p_outputFile.setAttribute("type", "OpenFile");
  p_outputFile.setAttribute("filter", "Any files (*);;Text files (*.txt)");
  // Both handlers return at once while there is no optimiser, so changing a parameter does not
  // create one.
  p_mode.signalValueChanged.connect(nullptr, [this] { onModeChanged(); });
  p_N.signalValueChanged.connect(nullptr, [this] { onTermCountChanged(); });
  // The monomial volumes: 128 x 128 x 50 voxels over the reconstruction's width.
  if (ReconstructionAlgorithm* recon = getReconAlgorithm()) {
    ImageDescriptorWorld d = recon->volumeDescriptor();
    // A volume 512 voxels wide with a spacing of 0.5 gets scale 4 and spacing 2: 128 voxels then
    // span the same 256 units. The scale also applies to the slices, so 50 of them cover 100 units
    // whatever the former depth.
    double const scale = double(std::max(1, d.width())) / 128.0;
    Eigen::Vector3d spacing = d.spacing() * scale;
    d.setDimensions(128, 128, 50);
    d.setPixelType(PixelType::Float);
    d.setSpacing(spacing, true);
    recon->setVolumeDescriptor(d, true);
  }
}

BeamHardeningCompensation::~BeamHardeningCompensation() = default;

// Must agree with the number of volumes dualMaterialMonomials() pushes. With mixed terms these are
// 10, 01, 11, 02 and, for third order, 12, 21, 03, which makes 4 or 7. Without them 10, 02 and 03
// remain, which makes 2 or 3.
int BeamHardeningCompensation::dualMaterialTermCount(bool useThirdOrder, bool ignoreMixedTerms) {
  if (useThirdOrder) return ignoreMixedTerms ? 3 : 7;
  return ignoreMixedTerms ? 2 : 4;
}

// A ramp from 0 at lower to 1 at upper, times the value itself. With 100 and 300 as thresholds, 50
// gives 0, 200 gives 100 and 400 stays 400. It divides by upper - lower, so the two must differ.
double BeamHardeningCompensation::strongAbsorberValue(double v, double lower, double upper) {
  return ((std::min(std::max(v, lower), upper) - lower) / (upper - lower)) * v;
}

int BeamHardeningCompensation::croppedSlices(double sliceRatio, int d) {
  return int(float(sliceRatio) * float(d));
}

// Keeps coefficient 0 out of the fit in both modes. A selection of the wrong length is replaced by
// one that frees the remaining coefficients.
void BeamHardeningCompensation::applySelection(Optimizer& opt) const {
  int const n = p_N.value();
  std::vector<bool> selection = opt.selection();
  if (int(selection.size()) != n) selection.assign(std::size_t(std::max(n, 0)), true);
  if (!selection.empty()) selection[0] = false;
  opt.setSelection(selection);
}

void BeamHardeningCompensation::onModeChanged() {
  if (!hasOptimizer()) return;
  // In dual mode the term count follows from the two switches. Setting p_N to a new value can
  // itself run onTermCountChanged().
  if (p_mode.value() == DualMaterial) p_N.setValue(dualMaterialTermCount(p_useThirdOrder.value(), p_ignoreMixedTerms.value()));
  applySelection(*optimizer());
}

void BeamHardeningCompensation::onTermCountChanged() {
  if (!hasOptimizer()) return;
  prepareOptimizer(*optimizer());
}

void BeamHardeningCompensation::prepareOptimizer(Optimizer& opt) const {
  int const n = std::max(p_N.value(), 0);
  // Names and a new dimension reset the optimiser's selection: a selection set from outside is kept.
  std::vector<bool> const kept = opt.selection();
  if (opt.dimension() != n) opt.setDimension(n);
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back("c_" + std::to_string(i));
  opt.setParamNames(names);
  // A kept selection is restored only if its length still fits. Going from 4 to 7 terms drops it,
  // and applySelection() then works on what the optimiser holds after the change.
  if (int(kept.size()) == n) opt.setSelection(kept);
  applySelection(opt);
}

// Forward-projects the strongly absorbing part of a volume with the reconstruction's own linear
// operator. The caller owns the result, a float set shaped like the last argument. Null is
// returned when there is no such operator, the volume is empty, the thresholds do not rise or the
// projection fails.
std::unique_ptr<SharedImageSet> computeStrongAbsorbProj(ReconstructionAlgorithm const& reconstruction,
                                                        SharedImageSet const& volume, double lower, double upper,
                                                        SharedImageSet const& like) {
  std::unique_ptr<SharedImageSet> result = detail::cloneContainer(like, PixelType::Float, 0);
  OptimizationProblem const* problem = reconstruction.problem();
  LinearResidual const* residual =
      problem && problem->dataTermPtr() ? problem->dataTerm().residual() : nullptr;
  LinearOperator const* A = residual ? residual->A() : nullptr;
  if (!result || !A || volume.size() == 0 || !(upper > lower)) return nullptr;
  ImageMath::Array<SharedImageSet const> V(volume);
  // The ramp is never stored: the projector evaluates it while it samples the volume.
  auto strong = ((V.max(lower).min(upper) - lower) / (upper - lower)) * V;
  if (A->apply(strong, volume, *result, nullptr) != Status::Success) return nullptr;
  return result;
}

// With a null algorithm pointer this is a pure compatibility test. Otherwise the caller receives a
// new object and owns it.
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
  // No cost function is passed here; compute() installs this object as the cost before it runs the
  // optimiser.
  auto opt = std::make_shared<OptimizerNL>(n, OptimizerNL::kDefaultAlgorithm, nullptr, names);
  opt->initialStep.setValue(0.01);
  opt->relTolF.setValue(1e-10);
  return opt;
}

// The reconstruction algorithm reads the set it is bound to, so the frames of the given set are
// lent to the input for one run. Both sets need the same number of frames. Passing the input
// itself also works, since its frames then replace themselves.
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
  // The original frames go back before the status is looked at, so a failed reconstruction leaves
  // the input as it was too.
  for (int i = 0; i < input.size(); ++i) input.replace(i, original[std::size_t(i)]);
  if (recon->status() != Success || !recon->reconstruction()) return nullptr;
  // Cloned because the same algorithm object runs again for the next monomial, while this volume
  // must last through the fit.
  return recon->reconstruction()->clone();
}

bool BeamHardeningCompensation::segment() {
  // In single-material mode volume 0 belongs to the constant monomial, so volume 1, reconstructed
  // from the projections themselves, is the first that shows the object.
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
  // Labels {2, 1} give air 1 and phantom 2. Voxels labelled 0 or 1 then enter the air mask, those
  // labelled 2 the phantom mask, and a label 3 would enter neither.
  int const air = std::min(l[0], l[1]), phantom = std::max(l[0], l[1]);
  Log::info(kCategory, "Air label: {}", air);
  Log::info(kCategory, "Phantom label: {}", phantom);
  Eigen::Vector3i const size = reference.img(0)->descriptor().size();
  m_airMask = std::make_unique<ExplicitMask>(size, 0);
  m_phantomMask = std::make_unique<ExplicitMask>(size, 0);
  ImageMath::Array<SharedImage const, std::uint8_t> L(*labels->img(0));
  ImageMath::Array<SharedImage> airImage(*m_airMask->maskImage()), phantomImage(*m_phantomMask->maskImage());
  if (!(airImage = L <= double(air)) || !(phantomImage = L == double(phantom))) {
    Log::error(kCategory, "The air and phantom masks could not be written");
    return false;
  }
  // Partial-volume voxels at the phantom's rim are not beam hardening: left out, they would steer the fit.
  MorphologicalOperationsAlgorithm::apply(*m_phantomMask->maskImage()->mem(), MorphologicalOperationsAlgorithm::Erosion,
                                          5);
  // The erosion worked on the MemImage, so the mask is marked as changed there before the
  // reduction below reads it.
  m_phantomMask->maskImage()->setDirtyMem();

  SharedImage const& image = *reference.img(0);
  ImageDescriptor const d = image.descriptor();
  auto average = [&](ExplicitMask const& mask) {
    std::vector<double> a = GlAverageReduction::get() ? GlAverageReduction::get()->reduce(image, &mask)
                                                      : std::vector<double>{};
    if (a.empty()) return std::numeric_limits<double>::quiet_NaN();
    // The reduction yields a normalised value; this leads back to storage and then to image
    // values. A storage value of 100 with scale 2 and shift 10 becomes 40.
    return GlUtils::normalizedToStorage(d, a[0]) / d.scale() - d.shift();
  };
  m_phantomValue = average(*m_phantomMask);
  double const airValue = average(*m_airMask);
  // The phantom average is the target value of the single-material cost, so a NaN has to stop the
  // run here. The air average is merely logged.
  if (!std::isfinite(m_phantomValue)) {
    Log::error(kCategory, "The phantom mask is empty");
    return false;
  }
  Log::info(kCategory, "Average phantom value: {}", m_phantomValue);
  Log::info(kCategory, "Air value: {}", airValue);
  return true;
}

// Derives the region for the dual-material cost from the first volume: edge strength, scaling to
// the range inside the kept slices, threshold, erosion, cropping. The complement is written for
// the debug output and is not read by evaluate().
bool BeamHardeningCompensation::buildEdgeMask() {
  SharedImageSet& reference = *m_volumes[0];
  {
    GlFilterSet edges(&reference, GlFilterSet::EdgeStrength);
    edges.compute();
    OwningDataList out = edges.takeOutput();
    m_edgeImages = out.extractFirstImage();
    if (edges.status() != Success || !m_edgeImages || !m_edgeImages->img(0)) {
      m_edgeImages.reset();
      Log::error(kCategory, "The edge filter gave no edge image");
      return false;
    }
  }
  SharedImage& E = *m_edgeImages->get(0);
  Eigen::Vector3i const size = E.descriptor().size();
  // With 50 slices and a ratio of 0.25, 12 slices go at each end and 26 remain.
  int const k = croppedSlices(p_sliceRatio.value(), size[2]);
  CroppingMask crop(size);
  crop.setBorder(Eigen::Vector3i(0, 0, k), Eigen::Vector3i(0, 0, k));
  if (crop.empty()) {
    Log::error(kCategory, "\"sliceRatio\" {} leaves no slice of {}", p_sliceRatio.value(), size[2]);
    return false;
  }
  std::shared_ptr<SharedImage> cropImage = GlMask::createExplicitMaskGl(crop, E);
  GlMinReduction* minimum = GlMinReduction::get();
  GlMaxReduction* maximum = GlMaxReduction::get();
  std::vector<double> lo = minimum ? minimum->reduce(E, &crop) : std::vector<double>{};
  std::vector<double> hi = maximum ? maximum->reduce(E, &crop) : std::vector<double>{};
  if (!cropImage || lo.empty() || hi.empty()) {
    Log::error(kCategory, "The edge image cannot be measured inside the slices kept");
    return false;
  }
  ImageDescriptor const d = E.descriptor();
  double const eMin = GlUtils::normalizedToStorage(d, lo[0]) / d.scale() - d.shift();
  double const eMax = GlUtils::normalizedToStorage(d, hi[0]) / d.scale() - d.shift();
  // Written as a negation so that a NaN is rejected along with a flat image; the scaling below
  // needs a range above zero.
  if (!(eMax > eMin)) {
    Log::error(kCategory, "The edge image is flat inside the slices kept ({} to {}): no edge mask", eMin, eMax);
    return false;
  }
  // After this step the threshold parameter, limited to 0 to 1, is a fraction of the measured
  // range: with eMin = 20 and eMax = 220, an edge value of 120 counts as 0.5.
  if (!BeamHardening::normalise(*m_edgeImages, eMin, eMax - eMin)) return false;
  m_edgeMask = std::make_unique<ExplicitMask>(size, 0);
  if (!BeamHardening::writeThresholdMask(*m_edgeMask->maskImage(), E, float(p_edgeThreshold.value()))) return false;
  {
    SharedImageSet wrapped;
    // The mask keeps ownership of its image. The empty deleter lets the temporary set refer to it
    // without freeing it at the end of the block.
    wrapped.add(std::shared_ptr<SharedImage>(m_edgeMask->maskImage(), [](SharedImage*) {}));
    MorphologicalOperationsAlgorithm morphology(wrapped);
    morphology.setInPlace(true);
    morphology.setOpSize(2);
    morphology.setOpMode(MorphologicalOperationsAlgorithm::Erosion);
    morphology.compute();
    if (morphology.status() != Success) {
      Log::error(kCategory, "The edge mask cannot be eroded");
      return false;
    }
  }
  // The edge range was measured inside the kept slices alone, so the mask is limited to those same
  // slices.
  if (!BeamHardening::multiplyMask(*m_edgeMask->maskImage(), *cropImage)) return false;
  m_edgeComplement = std::make_unique<ExplicitMask>(size, 0);
  return BeamHardening::writeComplement(*m_edgeComplement->maskImage(), *m_edgeMask->maskImage());
}

// Leaves the monomial unchanged, so callers can go on using its buffer. The debug copy is needed
// because that buffer is overwritten by the next monomial.
bool BeamHardeningCompensation::addVolume(SharedImageSet& monomial, std::string const& name) {
  if (p_debugOutput.value()) {
    Log::info(kCategory, "Adding p_{}", name);
    m_copies.push_back(monomial.clone());
  }
  auto volume = reconstructProjections(monomial);
  if (!volume) {
    Log::error(kCategory, "Reconstruction failed!");
    return false;
  }
  Log::info(kCategory, "Adding f_{}", name);
  m_volumes.push_back(std::move(volume));
  return true;
}

// The order of the pushes fixes which coefficient belongs to which term, both in evaluate() and in
// the final correction. In the names the first digit is the power of the projection p and the
// second that of the strong-absorber projection f: "21" stands for p² f.
bool BeamHardeningCompensation::dualMaterialMonomials(SharedImageSet& fit, Progress::Task& task) {
  Log::info(kCategory, "Executing dual material correction");
  auto volume = reconstructProjections(fit);
  if (!volume) {
    Log::error(kCategory, "Reconstruction failed!");
    return false;
  }
  Log::info(kCategory, "Adding f_10");
  // Has to be stored before the next call, which derives the strong-absorber projection from
  // m_volumes[0].
  m_volumes.push_back(std::move(volume));
  m_bone = computeStrongAbsorbProj(*getReconAlgorithm(), *m_volumes[0], p_lowerThreshold.value(),
                                   p_upperThreshold.value(), fit);
  if (!m_bone) {
    Log::error(kCategory, "Creation of the bone projection failed!");
    return false;
  }
  task.setCurrentStep(2);
  SharedImageSet& f = *m_bone;
  // One scratch set serves all products. The strong-absorber projection keeps its own set, because
  // later terms read it again.
  std::unique_ptr<SharedImageSet> monomial = detail::cloneContainer(f, PixelType::Float, 0);
  if (!monomial) return false;
  using BeamHardening::Monomial;
  auto form = [&](Monomial which, char const* name) {
    return BeamHardening::writeMonomial(which, *monomial, fit, f) && addVolume(*monomial, name);
  };
  bool const mixed = !p_ignoreMixedTerms.value(), third = p_useThirdOrder.value();
  if (mixed && !addVolume(f, "01")) return false;
  if (mixed && !form(Monomial::ProjectionTimes, "11")) return false;
  task.setCurrentStep(3);
  if (!form(Monomial::Square, "02")) return false;
  task.setCurrentStep(6);
  if (third && mixed && (!form(Monomial::ProjectionTimesSquare, "12") || !form(Monomial::SquaredProjectionTimes, "21")))
    return false;
  if (third && !form(Monomial::Cube, "03")) return false;
  if (!buildEdgeMask()) return false;
  task.setCurrentStep(8);
  return true;
}

// Cost of one coefficient vector; no gradient is written. A failed step returns infinity, which
// compute() refuses as a final cost.
double BeamHardeningCompensation::evaluate(int n, double const* x, double*) {
  bool const dual = p_mode.value() == DualMaterial;
  if (m_volumes.empty() || n < 1 || n > int(m_volumes.size()) || (dual ? !m_edgeMask : (!m_phantomMask || n < 2))) {
    Log::error(kCategory, "No reconstruction have been created previously!");
    return std::numeric_limits<double>::infinity();
  }
  SharedImage const* v0 = m_volumes[0]->img(0);
  // The work volume is kept between evaluations and cloned anew only if it is missing or its size
  // has changed.
  if (!m_candidate || !m_candidate->img(0) || m_candidate->img(0)->descriptor().size() != v0->descriptor().size())
    m_candidate = m_volumes[0]->clone();
  {
    ImageMath::Array<SharedImageSet> C(*m_candidate);
    // Overwrites the whole candidate with the first scaled volume, so nothing of the previous
    // evaluation, including its smoothing, enters the sum below.
    if (!(C = ImageMath::scaledCopy(x[0], *m_volumes[0]))) return std::numeric_limits<double>::infinity();
  }
  for (int i = 1; i < n; ++i)
    if (!ImageMath::accumulateScaled(*m_candidate, x[i], *m_volumes[std::size_t(i)]))
      return std::numeric_limits<double>::infinity();
  if (dual) {
    if (!m_tv || !m_tv->img(0) || m_tv->img(0)->descriptor().size() != v0->descriptor().size()) {
      m_tv = m_volumes[0]->clone();
      m_tv->setName("monomial combination TV");
    }
    if (!m_costFilter) {
      m_costFilter = std::make_unique<GlFilterSet>(m_candidate.get(), GlFilterSet::Smoothing);
      m_costFilter->setHalfKernelSize(3);
      m_costFilter->setMetricMode(true);
      // Smoothing happens inside the candidate itself, which is acceptable because the next
      // evaluation rebuilds it.
      m_costFilter->setCreateNewImage(false);
    } else {
      // The candidate may have been cloned again since the filter was made, so the input is set
      // anew.
      m_costFilter->setInput(DataList{m_candidate.get()});
    }
    m_costFilter->compute();
    if (m_costFilter->status() != Success) return std::numeric_limits<double>::infinity();
    if (!BeamHardening::writeTotalVariation(*m_tv, *m_candidate, *m_edgeMask->maskImage()))
      return std::numeric_limits<double>::infinity();
    return ImageMath::Array<SharedImageSet const>(*m_tv).l1Norm()[0];
  }
  double cost = BeamHardening::maskedSquaredDeviation(*m_candidate, m_phantomValue, *m_phantomMask->maskImage()).sum()[0];
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += x[i];
  double const lambda = p_lambda.value();
  // Two penalties hold the coefficient sum and x[1] near 1. For x = (0, 1, 0.1, 0) and lambda = 10
  // the sum is 1.1, which adds 0.1, while the second penalty adds nothing. x[1] is the reason the
  // check at the top asks for n >= 2.
  return cost + lambda * (sum - 1) * (sum - 1) + lambda * (x[1] - 1) * (x[1] - 1);
}

// The first line holds the coefficients, the second the reciprocal of their sum before
// normalisation. A single-material fit of (0, 1, 0.25, 0) is written as 0 0.8 0.2 0 and then 0.8.
// An empty path counts as success, as no file was asked for.
bool BeamHardeningCompensation::writeCoefficientFile(Eigen::VectorXd const& c, double sum) const {
  std::string path = p_outputFile.value();
  if (path.empty()) return true;
  path = std::filesystem::absolute(path).string();
  std::ostringstream text;
  // 17 significant digits let a double be read back without loss.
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
  // Error is set first, so an early return without a status of its own counts as a failure;
  // Success is set as the very last step.
  setStatus(Error);
  m_output.reset();
  m_bone.reset();
  m_outputIsInput = false;
  bool const dual = p_mode.value() == DualMaterial;
  if (p_mode.value() != SingleMaterial && !dual) {
    Log::error(kCategory, "Unknown mode {}", p_mode.value());
    setStatus(UnusableInput);
    return;
  }
  // Overrides a term count set from outside, as it has to match the volumes formed later.
  if (dual) p_N.setValue(dualMaterialTermCount(p_useThirdOrder.value(), p_ignoreMixedTerms.value()));
  int const N = p_N.value();
  if (!dual && N != 4 && N != 6) {
    Log::error(kCategory, "Only order 4 and 6 are supported");
    setStatus(UnusableInput);
    return;
  }
  // The negated comparison also catches equal thresholds and NaN, for which the ramp would have no
  // valid slope.
  if (dual && !(p_upperThreshold.value() > p_lowerThreshold.value())) {
    Log::error(kCategory, "The strong-absorber thresholds must rise: lower {}, upper {}", p_lowerThreshold.value(),
               p_upperThreshold.value());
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

  // The fit may run on a 2 x 2 binned copy; the correction always reads the input itself.
  std::unique_ptr<SharedImageSet> binned;
  if (p_downsample.value()) {
    // Resampling works in place, hence on a clone. If cloning fails, binned stays null and the fit
    // uses the input at full resolution.
    binned = input.clone(SharedImageSet::CloneAll);
    if (binned) {
      Properties resampling;
      resampling.setParam("createNewImage", 0);
      resampling.setParam("interpolationMode", 1);
      resampling.setParam("reductionMode", 1);
      resampling.setParam("resamplingMode", 3);
      resampling.setParam("targetBinning", Eigen::Vector3i(2, 2, 2));
      AlgorithmUtils::execute<ImageResamplingAlgorithm>(DataList{binned.get()}, resampling);
    }
  }
  SharedImageSet& fit = binned ? *binned : input;
  m_copies.clear();
  // Coefficients are matched to volumes by index, so leftovers of an earlier run would shift the
  // assignment.
  m_volumes.clear();
  if (dual) {
    if (!dualMaterialMonomials(fit, task) || cancelled()) return;
  } else {
    Log::info(kCategory, "Executing single material correction");
    std::unique_ptr<SharedImageSet> monomial = detail::cloneContainer(fit, PixelType::Float, 0);
    if (!monomial) return;
    task.setCurrentStep(3);
    // The same buffer is multiplied by the projections in each round after the first: 1, p, p², p³
    // for N = 4.
    for (int k = 0; k < N; ++k) {
      if (k == 0) {
        ImageMath::Array<SharedImageSet> W(*monomial);
        if (!(W = 1.0)) {
          Log::error(kCategory, "The constant monomial could not be written");
          return;
        }
      } else if (!BeamHardening::writeMonomial(BeamHardening::Monomial::ProjectionTimes, *monomial, fit, *monomial)) {
        return;
      }
      if (p_debugOutput.value()) {
        Log::info(kCategory, "Adding p^{}", k);
        m_copies.push_back(monomial->clone());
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
  }
  task.setCurrentStep(6);

  // Fit: coefficient 0 stays at its start (single: c0 = 0, dual: 1 for p); single starts at c1 = 1.
  std::shared_ptr<Optimizer> opt = optimizer();
  if (!opt) return;
  opt->setProgress(progress());
  opt->setProgressText("Optimizing parameters...");
  opt->setCostFunction(this);
  // Brings the optimiser's dimension to N, the length of the start vector below, even if the
  // optimiser was supplied or changed from outside.
  prepareOptimizer(*opt);
  Eigen::VectorXd c = Eigen::VectorXd::Zero(N);
  // The start point is the identity: the coefficient of p is 1 and the others are 0.
  c[dual ? 0 : 1] = 1.0;
  double const cost = opt->execute(c);
  if (cancelled() || opt->runStatus() == Optimizer::Cancelled) {
    setStatus(Cancelled);
    return;
  }
  // A fit whose every evaluation failed leaves the start point: that is no correction.
  if (opt->runStatus() == Optimizer::Failed || !std::isfinite(cost)) {
    Log::error(kCategory, "The coefficient fit failed (optimiser status {}, cost {}): no correction", int(opt->runStatus()),
               cost);
    setStatus(Error);
    return;
  }
  task.setCurrentStep(9);
  double const s = c.sum();
  // Only the single-material branch divides by the sum, so a sum of zero is refused there and
  // allowed in dual mode.
  if (!c.allFinite() || (!dual && !(std::abs(s) > 0)) || !std::isfinite(s)) {
    Log::error(kCategory, "The fitted coefficients sum to {}: no correction", s);
    setStatus(UnusableInput);
    return;
  }
  if (!dual) {
    c /= s;
    Log::info(kCategory, "Normalization factor: {}", 1.0 / s);
  }
  std::ostringstream params;
  for (Eigen::Index i = 0; i < c.size(); ++i) params << c[i] << ' ';
  Log::info(kCategory, "Params: {}", params.str());

  // Correction at the input's resolution, of every frame: a frame selection chose what the fit looked at,
  // the coefficients hold for the whole set. The output keeps the input's selection.
  SharedImageSet* out = &input;
  std::unique_ptr<SharedImageSet> owned;
  if (!p_inPlace.value()) {
    owned = detail::cloneContainer(input, PixelType::Float, 0);
    if (!owned) return;
    out = owned.get();
  }
  // Read before the scoped selections below clear the frame selection; afterwards the information
  // would be gone.
  bool const partial = !input.selection().isNone();
  auto allInput = detail::scopedSelection(&input, Selection(), true, true);
  // When working in place both names mean the same set, whose selection the line above already
  // handles.
  auto allOutput = detail::scopedSelection(out == &input ? nullptr : out, Selection(), true, true);
  // The strong-absorber projection from the fit has the fit's resolution and frames. After binning
  // or with a frame selection it does not cover the full input and is projected again from the
  // same volume.
  if (dual && (binned || partial)) {
    m_bone = computeStrongAbsorbProj(*getReconAlgorithm(), *m_volumes[0], p_lowerThreshold.value(),
                                     p_upperThreshold.value(), input);
    if (!m_bone) {
      Log::error(kCategory, "Creation of the bone projection failed!");
      return;
    }
  }
  bool const corrected = dual ? BeamHardening::writeDualMaterialCorrection(*out, input, *m_bone, c)
                              : BeamHardening::writeSingleMaterialCorrection(*out, input, c);
  m_bone.reset();
  if (!corrected) return;
  // Coefficients and output are published after the file has been written; a failed write ends the
  // run with status Error.
  if (!writeCoefficientFile(c, s)) return;
  m_coefficients = c;
  m_output = std::move(owned);
  m_outputIsInput = p_inPlace.value();
  task.setCurrentStep(12);
  setStatus(Success);
}

InPlaceWrites BeamHardeningCompensation::writtenInPlace() const {
  if (!p_inPlace.value()) return {};
  return {{&projections()}, {}};
}

// Moves the results out, so a second call does not deliver them again. The corrected set comes
// last, behind any debug data; an in-place run without debug output gives an empty list.
OwningDataList BeamHardeningCompensation::takeOutput() {
  OwningDataList out;
  if (status() != Success) return out;
  if (p_debugOutput.value()) {
    // Points into the first volume, so the masks have to be exported before the volumes are moved
    // out below.
    SharedImage const* like = m_volumes.empty() || !m_volumes[0] ? nullptr : m_volumes[0]->img(0);
    for (ExplicitMask const* mask : {m_phantomMask.get(), m_airMask.get(), m_edgeComplement.get(), m_edgeMask.get()}) {
      if (!mask || !like) continue;
      std::shared_ptr<SharedImage> image = mask->createExplicitMask(*like);
      if (!image) continue;
      image->setSpacing(like->descriptor().spacing(), true);
      auto set = std::make_unique<SharedImageSet>();
      set->add(image);
      out.add(std::move(set));
    }
    for (auto& c : m_copies) out.add(std::move(c));
    for (auto& v : m_volumes) out.add(std::move(v));
    out.add(std::move(m_edgeImages));
    out.add(std::move(m_candidate));
    out.add(std::move(m_tv));
    m_copies.clear();
    m_volumes.clear();
    // The filter was given a raw pointer to the candidate, which now belongs to the caller; a
    // later run builds a new filter.
    m_costFilter.reset();
  }
  if (m_output) out.add(std::move(m_output));
  return out;
}

}  // namespace Tessarin::CT
