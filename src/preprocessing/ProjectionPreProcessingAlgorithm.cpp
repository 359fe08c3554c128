/*
 * Corrects a set of projections in whole-set passes that compute runs in a fixed order: range or
 * flat-field correction, gain levelling, masks, log conversion, hole filling and load transforms.
 * prepareWorkingSet decides whether these write to a new set or to the input itself. The passes
 * share minVal and airVal, and several use the storage's full scale V, which ties each of them to
 * the state the earlier ones left. Problems inside a pass go through fail(), which lets the run
 * continue; Success is set if none was recorded, and takeOutput hands the result over on that
 * status alone.
 */
#include "preprocessing/ProjectionPreProcessingAlgorithm.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/Timer.h"
#include "GL/Context.h"
#include "GL/GlImage.h"
#include "Lib/Geometry/LineFit.h"
#include "Lib/GlUtils.h"
#include "Lib/ImageProcessing.h"
#include "Lib/Progress.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "preprocessing/HoleFilling.h"
#include "preprocessing/LoadTransform.h"
#include "preprocessing/PreprocessingKernels.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>

namespace Tessarin::CT {

namespace {

char const* const kCategory = "CT.ProjectionPreProcessing.Algorithm";
char const* const kTimerCategory = "ProjectionPreprocessingAlgorithm";
char const* const kFileAttributes = "type: 'OpenFile', filter: 'Any files (*);;Raw Files (*.raw *.bin)'";
constexpr int kFileParamType = 10;

// Frames of these types never run on the GPU, so they are not uploaded either.
bool gpuCapable(ImageDescriptor const& d) {
  PixelType t = d.pixelType();
  return t != PixelType::Int && t != PixelType::UInt && t != PixelType::Double && d.channels() <= 4;
}

// Undoes the descriptor's scale and shift for the storage value of a normalized 1.0: a storage
// value of 65535 with scale 2 and shift 10 gives 65535 / 2 - 10 = 32757.5. Frame -1 speaks for the
// whole set, and the result changes once setShiftAndScale has been called.
double fullScale(SharedImageSet const& set) {
  ImageDescriptor const& d = set.img(-1)->descriptor();
  return GlUtils::normalizedToStorage(d, 1.0) / d.scale() - d.shift();
}

// An empty string means success, and size is meaningful just in that case. The error_code
// overloads report file system problems without throwing.
std::string fileSizeError(std::string const& path, std::uintmax_t& size) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return "The file does not exist. Path was: " + path;
  size = std::filesystem::file_size(path, ec);
  if (ec) return "Could not load file " + path + ".";
  return {};
}

// A headless calibration file of the reference frame's width x height as a float image; null (logged) when
// it does not fit. One slice and one channel whatever the reference has.
std::unique_ptr<SharedImage> loadFloatImageWithSameSizeAs(Image const& reference, std::string const& path,
                                                          std::string& error) {
  LoggingTimer timer("loadImageWithSameSizeAs()", kTimerCategory, true, 1, true);
  std::uintmax_t size = 0;
  error = fileSizeError(path, size);
  if (!error.empty()) return nullptr;
  // Negative dimensions count as 0. The next test then avoids a remainder by zero and accepts
  // nothing but an empty file, which the switch below turns down.
  std::uint64_t const n = std::uint64_t(std::max(reference.width(), 0)) * std::uint64_t(std::max(reference.height(), 0));
  if (n == 0 ? size != 0 : size % n != 0) {
    error = "The file has a file size which does not match the input image size.";
    return nullptr;
  }
  // The pixel type follows from the file size alone: 1,600,000 bytes for 1000 x 800 pixels are 2
  // per pixel and are read as unsigned 16-bit. Three bytes per pixel, for example, are refused.
  std::uint64_t const b = n == 0 ? 0 : size / n;
  PixelType type;
  switch (b) {
    case 1: type = PixelType::UByte; break;
    case 2: type = PixelType::UShort; break;
    case 4: type = PixelType::Float; break;
    default: error = "The file does not have a valid byteSize."; return nullptr;
  }
  ImageDescriptor d(type, reference.width(), reference.height(), 1, 1);
  d.setSpacing(Eigen::Vector3d::Ones(), false);
  std::unique_ptr<MemImage> image = MemImage::create(d);
  if (!image || !image->load(path, 0)) {
    error = "Could not load file " + path + ".";
    return nullptr;
  }
  // Integer files are converted too, so the correction expressions always see float calibration
  // images.
  if (type != PixelType::Float) image = ImageProcessing::createFloat(*image, 0);
  if (!image) {
    error = "Could not load file " + path + ".";
    return nullptr;
  }
  return std::make_unique<SharedImage>(std::move(image));
}

template <typename T>
void readParam(Properties const* p, char const* key, T& value) {
  if (p->hasParam(key)) p->param(key, value);
}

// A deprecated key wins over its replacement; reading it logs a warning.
template <typename T>
void readDeprecated(Properties const* p, char const* old, char const* key, T& value) {
  if (p->hasParam(old)) {
    p->param(old, value);
    Log::warn(kCategory, "Deprecated property \"{}\" is used. Please replace with \"{}\"", old, key);
  } else {
    readParam(p, key, value);
  }
}

}  // namespace

// Keeps a reference to the input, which has to outlive the algorithm. The depth comes from the
// storage size, so 16-bit frames start with bitDepth 16 and the matching automatic air value;
// without a focus frame 16 is assumed.
ProjectionPreProcessingAlgorithm::ProjectionPreProcessingAlgorithm(SharedImageSet& input) : m_input(input) {
  SharedImage const* focus = input.img(-1);
  bitDepth = focus ? int(8 * focus->descriptor().typeSize()) : 16;
  airVal = automaticAirValue(bitDepth);
}

ProjectionPreProcessingAlgorithm::~ProjectionPreProcessingAlgorithm() = default;

// Floating-point frames use 1.0 whatever the depth. Otherwise depth 12 gives 4095, and signed
// 16-bit frames at depth 16 get 32767 instead of 65535.
double ProjectionPreProcessingAlgorithm::automaticAirValue(int depth) const {
  SharedImage const* focus = m_input.img(-1);
  PixelType t = focus ? focus->descriptor().pixelType() : PixelType::UShort;
  if (isFloatPixelType(t)) return 1.0;
  double v = std::pow(2.0, depth) - 1.0;
  // A signed type cannot hold 2^bits - 1 of its own size: its largest value is the air value then.
  if (isSignedPixelType(t)) visitPixelType(t, [&](auto tag) { v = std::min(v, pixelMax<typename decltype(tag)::Type>()); });
  return v;
}

// Accepts exactly one data item whose focus frame has one channel; X-ray modality is tried first,
// a single image before an image set. A null out turns the call into a mere test, otherwise the
// caller owns the new object.
bool ProjectionPreProcessingAlgorithm::createCompatible(DataList const& data, Algorithm** out) {
  if (data.size() != 1) return false;
  SharedImageSet* set = data.getImage(Data::IMAGE, Data::XRAY);
  if (!set) set = data.getImage(Data::IMAGESET, Data::XRAY);
  // Frames read from NRRD or MetaImage files carry no modality.
  if (!set)
    for (int kind : {Data::IMAGE, Data::IMAGESET})
      if (auto* s = data.getImage(kind, 0); !set && s && s->modality() == Data::NA) set = s;
  if (!set) return false;
  SharedImage const* focus = set->get(-1);
  if (!focus || focus->descriptor().channels() != 1) return false;
  if (out) *out = new ProjectionPreProcessingAlgorithm(*set);
  return true;
}

void ProjectionPreProcessingAlgorithm::configure(Properties const* p) {
  if (!p) return;
  readParam(p, "inPlace", inPlace);
  readParam(p, "performLogConversion", performLogConversion);
  readParam(p, "performGainCorrection", performGainCorrection);
  readParam(p, "normalize", normalize);
  readParam(p, "forceCPU", forceCPU);
  readDeprecated(p, "maskFile", "deadPixelMaskPath", deadPixelMaskPath);
  readDeprecated(p, "gainFile", "flatFieldPath", flatFieldPath);
  readDeprecated(p, "darkFile", "darkFieldPath", darkFieldPath);
  // Depth and air value go to locals first, because the test below compares them with the values
  // still in force.
  int depth = bitDepth;
  readDeprecated(p, "depth", "bitDepth", depth);
  double air = airVal;
  readParam(p, "airVal", air);
  // The air value follows a new depth while it is still the automatic one: going from 16 to 12
  // bits turns 65535 into 4095, but a custom 50000 stays. A passed airVal equal to the current
  // automatic value counts as not given.
  if (depth != bitDepth && airVal == automaticAirValue(bitDepth) && air == airVal) airVal = automaticAirValue(depth);
  else airVal = air;
  readParam(p, "minVal", minVal);
  // Assigned after the comparison above, which needs the old depth.
  bitDepth = depth;
  readParam(p, "loadRotateLeft", loadRotateLeft);
  readParam(p, "loadRotateRight", loadRotateRight);
  readParam(p, "loadFlipHorizontal", loadFlipHorizontal);
  readParam(p, "loadFlipVertical", loadFlipVertical);
  readParam(p, "loadDownsample", loadDownsample);
  readParam(p, "loadCropping", loadCropping);
  readParam(p, "inlierThresholdGainCorrection", inlierThresholdGainCorrection);
  signalParametersChanged();
}

void ProjectionPreProcessingAlgorithm::configuration(Properties* p) const {
  if (!p) return;
  p->setParam("inPlace", inPlace);
  p->setParam("performLogConversion", performLogConversion);
  p->setParam("performGainCorrection", performGainCorrection);
  p->setParam("inlierThresholdGainCorrection", inlierThresholdGainCorrection);
  p->setParam("normalize", normalize);
  p->setParam("forceCPU", forceCPU);
  for (auto [key, value] : {std::pair{"deadPixelMaskPath", &deadPixelMaskPath}, std::pair{"flatFieldPath", &flatFieldPath},
                            std::pair{"darkFieldPath", &darkFieldPath}}) {
    p->setParam(key, *value);
    p->setParamType(key, kFileParamType);
    p->setParamAttributes(key, kFileAttributes);
  }
  p->setParam("bitDepth", bitDepth);
  p->setParamAttributes("bitDepth", "min: 1");
  SharedImage const* focus = m_input.img(-1);
  // The automatic air value of floating-point frames ignores the depth, so editing it would have
  // no effect there.
  if (focus && isFloatPixelType(focus->descriptor().pixelType())) p->setParamAttributes("bitDepth", "read-only: true");
  p->setParam("airVal", airVal);
  p->setParamAttributes("airVal", "min: 1");
  p->setParam("minVal", minVal);
  p->setParamAttributes("minVal", "min: 0");
  p->setParam("loadRotateLeft", loadRotateLeft);
  p->setParam("loadRotateRight", loadRotateRight);
  p->setParam("loadFlipHorizontal", loadFlipHorizontal);
  p->setParam("loadFlipVertical", loadFlipVertical);
  p->setParam("loadDownsample", loadDownsample);
  if ((loadCropping.array() != 0).any()) p->setParam("loadCropping", loadCropping);
  // Written as "1"/"0" like integers: the type tells an editor they are switches.
  for (char const* key : {"inPlace", "performLogConversion", "performGainCorrection", "normalize", "forceCPU",
                          "loadRotateLeft", "loadRotateRight", "loadFlipHorizontal", "loadFlipVertical", "loadDownsample"})
    p->setParamType(key, PropertiesDetail::Bool);
  // Real thresholds even where their value is whole ("65535"): typed "0.95" must not become 95.
  for (char const* key : {"airVal", "minVal", "inlierThresholdGainCorrection"}) p->setParamType(key, PropertiesDetail::Double);
  p->setParamType("bitDepth", PropertiesDetail::Int);
}

// Gives the result away once; the member is cleared in any case, so a second call, or one after a
// failed run, returns an empty list.
OwningDataList ProjectionPreProcessingAlgorithm::takeOutput() {
  OwningDataList list;
  if (m_output && status() == Success) list.add(std::move(m_output));
  m_output.reset();
  return list;
}

// Neither throws nor stops the run: later passes still execute and can report their own problems,
// and compute checks the list at the end.
void ProjectionPreProcessingAlgorithm::fail(std::string message) {
  Log::error(kCategory, "{}", message);
  m_failures.push_back(std::move(message));
}

// Leaves m_output holding one frame per input frame, or unused for an in-place run. On false it
// may have set a more specific status than Error, which compute keeps.
bool ProjectionPreProcessingAlgorithm::prepareWorkingSet() {
  bool const gpu = !forceCPU && GL::Context::current();
  // Which copy of each input frame is current: the GPU copy is made (the CPU copy stays current too, so no
  // input value is lost to a texture format), or, on the CPU, the GPU copy is dropped where it is used in place.
  for (SharedImage* frame : m_input.images()) {
    if (gpu && gpuCapable(frame->descriptor())) frame->gl();
    else if (inPlace && frame->hasGl()) frame->makeExclusive(Image::Memory);
    else frame->mem();
  }
  // The copy made below is turned into cone-beam data at the end; the input is not converted that
  // way, so it has to be cone-beam data already.
  if (inPlace) {
    if (!Utils::isConeBeamData(m_input)) {
      Log::error(kCategory, "\"inPlace\" needs cone-beam projections; the input is not cone-beam data.");
      setStatus(UnusableInput);
      return false;
    }
    return true;
  }
  // Cloned without images, since each frame is added below according to the selection.
  m_output = m_input.clone(SharedImageSet::NoImages);
  if (!m_output) {
    Log::error(kCategory, "Unable to generate the output image.");
    return false;
  }
  Selection const& selection = m_input.selection();
  for (int i = 0; i < m_input.size(); ++i) {
    SharedImage const& in = *m_input.img(i);
    std::shared_ptr<SharedImage> frame;
    // An empty selection means that all frames are selected. Selected frames get new storage of
    // the same descriptor, whose pixels the first correction pass fills from the input.
    if (!selection.isSelected(i, Selection::EmptyIsAll)) {
      frame = in.clone();  // unselected frames stay as they are
    } else if (gpu && in.hasGl()) {
      auto texture = std::make_shared<GlImage>(in.descriptor());
      // If the texture cannot be created, frame stays null and the next step allocates it in main
      // memory instead.
      if (texture->valid()) frame = std::make_shared<SharedImage>(std::shared_ptr<GpuImage>(texture));
    }
    if (!frame) frame = std::make_shared<SharedImage>(MemImage::create(in.descriptor()));
    if (!frame->valid()) {
      Log::error(kCategory, "Unable to generate the output image.");
      m_output.reset();
      return false;
    }
    // The new frames have storage but no position yet, so the pose is copied from the input frame.
    frame->setMatrixToWorld(in.matrixToWorld());
    m_output->add(frame);
  }
  m_output->setSelection(selection);
  Utils::makeConeBeamData(*m_output);
  return true;
}

// Each step runs only while error is empty, so the first problem is the one reported. After a
// failure the mask stays null and compute skips the hole filling.
void ProjectionPreProcessingAlgorithm::loadDeadPixelMask() {
  m_deadPixelMask.reset();
  if (deadPixelMaskPath.empty()) return;
  SharedImage const& focus = *m_input.img(-1);
  std::uintmax_t size = 0;
  std::string error = fileSizeError(deadPixelMaskPath, size);
  // The file holds one byte per pixel: frames of 1000 x 800 need exactly 800,000 bytes.
  std::uint64_t const pixels = std::uint64_t(focus.descriptor().width()) * focus.descriptor().height();
  if (error.empty() && size != pixels)
    error = "The dead-pixel mask " + deadPixelMaskPath + " holds " + std::to_string(size) + " bytes, not one per pixel (" +
            std::to_string(pixels) + ").";
  auto image = TypedImage<std::uint8_t>::create(Eigen::Vector3i(focus.descriptor().width(), focus.descriptor().height(), 1));
  if (error.empty() && (!image || !image->load(deadPixelMaskPath, 0))) error = "Could not load file " + deadPixelMaskPath + ".";
  if (!error.empty()) {
    fail(error);
    return;
  }
  image->setSpacing(focus.descriptor().spacing(), focus.descriptor().isMetric());
  m_deadPixelMask = ExplicitMask::convert(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(image))));
}

void ProjectionPreProcessingAlgorithm::loadCalibration() {
  Image const& reference = *m_input.img(-1)->img();
  // The calibration images go to the GPU only if the focus frame is there as well.
  bool const gpu = !forceCPU && GL::Context::current() && m_input.hasGl(-1);
  auto load = [&](std::string const& path, std::unique_ptr<SharedImage>& slot) {
    slot.reset();
    if (path.empty()) return;
    std::string error;
    slot = loadFloatImageWithSameSizeAs(reference, path, error);
    if (!slot) fail(error);
    else if (gpu) slot->gl();
  };
  load(darkFieldPath, m_dark);
  load(flatFieldPath, m_flat);
  // One image alone is of no use, so both are dropped and applyFlatFieldCorrection falls back to
  // the range stretch. A path left empty is no error, whereas a file that could not be loaded has
  // already been recorded by fail().
  if (bool(m_dark) != bool(m_flat)) {
    Log::info(kCategory,
              "Either the dark-field or the flat-field image is missing/could not be loaded. Flat-field correction is "
              "omitted.");
    m_dark.reset();
    m_flat.reset();
  }
}

// Overwrites airVal and minVal with the extremes of the input, unselected frames included, so
// configuration() returns the measured values afterwards. It needs the calibration images and must
// run after loadCalibration.
void ProjectionPreProcessingAlgorithm::measureRange() {
  // Opposite extremes as start values let the first finite frame set both ends.
  double m = std::numeric_limits<double>::max(), M = -m;
  int minFrame = 0, maxFrame = 0;
  for (int i = 0; i < m_input.size(); ++i) {
    ImageMath::ImageLeaf leaf(*m_input.img(i));
    double lo = leaf.min()[0], hi = leaf.max()[0];
    if (lo < m) {
      m = lo;
      minFrame = i;
    }
    if (hi > M) {
      M = hi;
      maxFrame = i;
    }
  }
  if (Log::enabled(Log::Info, kCategory)) {
    std::ostringstream s;
    s << "Image range will be used for calibaration.\nOverall Range " << m << " (frame " << minFrame + 1 << ") - " << M
      << " (frame " << maxFrame + 1 << ")";
    Log::log(Log::Info, kCategory, s.str());
  }
  airVal = M;
  // The raw minimum still holds the dark offset; with calibration images the corrected values start lower,
  // and the raw minimum would clip the most attenuated rays. There the minimum of the corrected frames is used.
  if (m_dark && m_flat && M > 0 && m_input.img(-1)->descriptor().slices() == 1) {
    double const fm = Preprocessing::FloatImageLeaf(*m_flat).mean()[0];
    Preprocessing::FloatImageLeaf dark(*m_dark), flat(*m_flat);
    // Evaluates the same expression as applyFlatFieldCorrection, with the air value just measured,
    // so this minimum fits the frames that pass will produce.
    double const corrected = Preprocessing::flatFieldExpr(ImageMath::SetLeaf(m_input), dark, flat, M, fm / M).min()[0];
    if (std::isfinite(corrected)) {
      Log::info(kCategory, "Minimum of the flat-field corrected frames: {}", corrected);
      // Noise around the dark level can make corrected values negative, while minVal must not drop
      // below 0. A result that is not finite leaves the raw minimum in place.
      m = std::max(0.0, corrected);
    }
  }
  minVal = m;
}

// Reads from m_input and writes to the working set, which are the same frames in an in-place run.
// Without a usable pair of calibration images the range stretch is the whole correction.
void ProjectionPreProcessingAlgorithm::applyFlatFieldCorrection(SharedImageSet& working) {
  LoggingTimer timer("applyFlatFieldCorrection()", kTimerCategory, true, 1, true);
  double const V = fullScale(working), m = minVal, M = airVal;
  ImageMath::SetLeaf target(working);
  // The source is a parameter because the stretch has two uses: directly on the input, or on the
  // working set after the flat-field step has filled it.
  auto stretch = [&](SharedImageSet& source) {
    if (!(target = Preprocessing::rangeStretchExpr(ImageMath::SetLeaf(source), m, M, V)))
      fail("The range-stretched frames could not be written.");
  };
  if (!m_dark || !m_flat) {
    Log::info(kCategory, "Using min- and airValue images for flat-field correction.");
    stretch(m_input);
    return;
  }
  Log::info(kCategory, "Using flat- and darkfield images for flat-field correction.");
  if (m_input.img(-1)->descriptor().slices() != 1) {
    fail("Flat-field images correct single-slice frames only; the frames are not corrected.");
    return;
  }
  double const fm = Preprocessing::FloatImageLeaf(*m_flat).mean()[0];
  // Written as a negated comparison so that a NaN air value is rejected too; M divides the
  // flat-field mean below.
  if (!(M > 0) || !std::isfinite(fm)) {
    fail("The flat-field correction needs a positive air value and a finite flat-field mean; the frames are not corrected.");
    return;
  }
  Preprocessing::FloatImageLeaf dark(*m_dark), flat(*m_flat);
  if (!(target = Preprocessing::flatFieldExpr(ImageMath::SetLeaf(m_input), dark, flat, M, fm / M))) {
    fail("The flat-field corrected frames could not be written.");
    return;
  }
  // Skipped if there is no lower threshold to apply and no larger scale to fill: with V = 65535
  // and minVal 0 it runs for an airVal of 4095 but not for 65535.
  if (m > 0 || V > M) stretch(working);
}

// Levels a brightness drift over the scan: a line is fitted through the frame means, and each
// selected frame is scaled by the line's height at mid-scan over its height at that frame. Fitting
// a line instead of using the means directly keeps single outlier frames from setting their own
// factor.
void ProjectionPreProcessingAlgorithm::applyGainCorrection(SharedImageSet& working) {
  LoggingTimer timer("applyGainCorrection()", kTimerCategory, true, 1, true);
  std::vector<int> frames;
  for (int i = 0; i < m_input.size(); ++i)
    if (m_input.selection().isSelected(i, Selection::EmptyIsAll)) frames.push_back(i);
  int const n = int(frames.size());
  std::vector<Eigen::Vector2d> points;
  // The x coordinate is the position among the selected frames, not the frame number, so gaps in
  // the selection do not stretch the line.
  for (int k = 0; k < n; ++k) points.emplace_back(double(k), ImageMath::ImageLeaf(*m_input.img(frames[k])).mean()[0]);
  Eigen::Vector3d line(0.0, -1.0, 1.0);  // horizontal: every factor 1
  std::vector<Eigen::Vector2d> inliers;
  // Fewer than two points define no line; the start line then yields 1 / 1 as factor.
  if (n >= 2 && Geometry::fitLineRANSAC(points, line, inliers, inlierThresholdGainCorrection) == 0)
    Log::warn(kCategory, "No line fits the frame means; the gain is not corrected.");
  // The line's value at the middle position (n - 1) / 2. For n = 3, slope -10 and intercept 100 it
  // is 90, and the factors become 90 / 100 = 0.9, 90 / 90 = 1 and 90 / 80 = 1.125.
  double const numerator = (line[0] * 0.5) * (n - 1) + line[2];
  SharedImageSet& scaled = inPlace ? m_input : working;
  for (int k = 0; k < n; ++k) {
    double const denominator = line[0] * k + line[2];
    double const factor = numerator / denominator;
    // A line that reaches zero or below would blank or invert the frame. This is a warning and not
    // a failure, so the output is still handed over.
    if (!std::isfinite(factor) || !(factor > 0)) {
      Log::warn(kCategory, "The fitted mean of frame {} is not positive; the frame keeps its gain.", frames[k] + 1);
      continue;
    }
    ImageMath::ImageLeaf leaf(*scaled.img(frames[k]));
    if (!(leaf *= factor)) fail("The gain of frame " + std::to_string(frames[k] + 1) + " could not be corrected.");
  }
}

// Applies the masks attached to single frames, which are separate from the dead-pixel mask file.
// One that cannot be applied is recorded and the loop goes on with the next frame.
void ProjectionPreProcessingAlgorithm::applyMasks(SharedImageSet& working, double V) {
  LoggingTimer timer("applyMasks()", kTimerCategory, true, 1, true);
  for (int i = 0; i < m_input.size(); ++i) {
    SharedImage& in = *m_input.img(i);
    std::shared_ptr<Mask> mask = in.mask();
    if (!mask) continue;
    std::shared_ptr<SharedImage> maskImage = mask->createExplicitMask(in);
    SharedImage& frame = *working.img(i);
    // The mask image is combined with the frame pixel by pixel, so their sizes have to agree.
    if (!maskImage || maskImage->descriptor().size() != frame.descriptor().size()) {
      fail("The mask of frame " + std::to_string(i + 1) + " gives no image of the frame's size; it is not applied.");
      continue;
    }
    ImageMath::ImageLeaf target(frame);
    if (!(target = Preprocessing::maskedFillExpr(ImageMath::ImageLeaf(frame), Preprocessing::MaskImageLeaf(*maskImage), V))) {
      fail("The mask of frame " + std::to_string(i + 1) + " could not be applied.");
      continue;
    }
    // The frame is the input frame itself here and already carries its mask.
    if (inPlace) continue;
    if (mask->requiresPixelValue())
      Log::warn(kCategory,
                "The image's mask requires pixel values which will be different after calibration. Thus the mask is not "
                "copied to the output.");
    else
      frame.setMask(mask);
  }
}

// Returns the largest line integral the conversion can produce, or 0 if nothing was converted;
// compute sets the frames' scale just for a positive result.
double ProjectionPreProcessingAlgorithm::applyLogConversion(SharedImageSet& working) {
  LoggingTimer timer("applyLogConversion()", kTimerCategory, true, 1, true);
  double const V = fullScale(working);
  bool const integer = isIntegerPixelType(working.img(-1)->descriptor().pixelType());
  double const eps = integer ? 1.0 : 1.1754943508222875e-38;
  // Expresses minVal on the scale where airVal sits at V. With V and airVal at 65535 and minVal at
  // 655.35, t0 is 655.35 and maxLog is ln(100), about 4.6.
  double const t0 = (minVal * V) / airVal;
  // The floor keeps the logarithm finite when minVal is 0: integer frames with V = 65535 then get
  // t = 1 and a maxLog of about 11.09. A NaN t0 also ends up at eps.
  double const t = eps < t0 ? t0 : eps;
  double const maxLog = -std::log(t / V);
  if (Log::enabled(Log::Info, kCategory)) {
    std::ostringstream s;
    s << "Max logaritmic value: " << maxLog;
    Log::log(Log::Info, kCategory, s.str());
  }
  // t0 needs its own test: if minVal and airVal are both 0 it is NaN, yet t and maxLog look valid
  // because the line above replaced it by eps.
  if (!(maxLog > 0) || !std::isfinite(maxLog) || !std::isfinite(t0)) {
    std::ostringstream s;
    s << "The intensity range " << minVal << " .. " << airVal
      << " leaves no line integral to convert to (the air value must exceed the minimum value); no log conversion.";
    fail(s.str());
    return 0.0;
  }
  ImageMath::SetLeaf target(working);
  if (!(target = Preprocessing::logConversionExpr(ImageMath::SetLeaf(working), (V - t0) / V, t0, t, V, maxLog))) {
    fail("The log-converted frames could not be written.");
    return 0.0;
  }
  return maxLog;
}

void ProjectionPreProcessingAlgorithm::applyLoadTransforms(SharedImageSet& working) {
  Preprocessing::LoadTransform t;
  t.cropping = loadCropping;
  t.downsample = loadDownsample;
  t.rotateLeft = loadRotateLeft;
  t.rotateRight = loadRotateRight;
  t.flipHorizontal = loadFlipHorizontal;
  t.flipVertical = loadFlipVertical;
  // Without any transform set, neither frames nor geometry are touched.
  if (!t.any()) return;
  // The detector of the cone-beam geometry moves with the pixels: a reconstruction after a crop, a turn or a
  // downsampling sees the same scan.
  for (std::string const& why :
       Preprocessing::transformFramesAndGeometry(working, working.selectedImages(Selection::EmptyIsAll), t))
    fail(why);
}

void ProjectionPreProcessingAlgorithm::compute() {
  // Error is the starting status, so an early return or an exception counts as a failure unless a
  // more specific status is set.
  setStatus(Error);
  m_failures.clear();
  if (m_input.empty() || !m_input.img(-1)->valid()) {
    Log::error(kCategory, "The input holds no frames.");
    setStatus(UnusableInput);
    return;
  }
  // Cancellation is honoured between the passes over the set. An in-place run changes its input from the
  // first correction on, so it can be cancelled only before that: afterwards it finishes.
  Progress::Task task(progress(), 8, "Projection preprocessing...");
  bool stopped = false;
  // Notes in stopped that the user cancelled, which lets the first check below tell a cancellation
  // from a failed prepareWorkingSet.
  auto cancelled = [&](int step) {
    task.setCurrentStep(step);
    if (!task.wasCanceled()) return false;
    stopped = true;
    return true;
  };
  try {
    if (cancelled(0) || !prepareWorkingSet()) {
      m_output.reset();
      if (stopped) setStatus(Cancelled);
      return;
    }
    SharedImageSet& working = inPlace ? m_input : *m_output;
    loadDeadPixelMask();
    loadCalibration();
    // Has to follow loadCalibration, whose images it uses, and precede the corrections, which read
    // the thresholds it sets.
    if (normalize) measureRange();
    auto stop = [&](int step) {
      if (inPlace && step > 1) return false;
      if (!cancelled(step)) return false;
      m_output.reset();
      setStatus(Cancelled);
      return true;
    };
    // The last point at which an in-place run can stop; the next line may already add a metadata
    // component to the input.
    if (stop(1)) return;
    ConeBeamMetadata& metadata = working.dataComponents().getOrCreate<ConeBeamMetadata>();
    applyFlatFieldCorrection(working);
    if (stop(2)) return;
    if (performGainCorrection) applyGainCorrection(working);
    if (stop(3)) return;
    // Taken before setShiftAndScale is called below, because fullScale depends on the descriptor's
    // shift and scale.
    double const V = fullScale(working);
    double const t0 = minVal * V / airVal;
    applyMasks(working, V);
    if (stop(4)) return;
    if (performLogConversion) {
      double const maxLog = applyLogConversion(working);
      if (maxLog > 0) {
        // Lets readers recover line integrals from the stored numbers: a stored V stands for V /
        // (V / maxLog) = maxLog. With V = 65535 and maxLog 11.09 the scale is about 5909.
        for (SharedImage* frame : working.selectedImages(Selection::EmptyIsAll)) frame->setShiftAndScale(0.0, V / maxLog);
        metadata.p_i0 = 0.0;
      }
    } else if (airVal > minVal) {
      for (SharedImage* frame : working.selectedImages(Selection::EmptyIsAll))
        frame->setShiftAndScale(-t0, 1.0 / (airVal - minVal));
    } else {
      fail("The air value must exceed the minimum value to scale the frames.");
    }
    if (stop(5)) return;
    // The dead-pixel mask has the layout of the untransformed detector, so the holes are filled
    // before the frames are cropped, turned or downsampled.
    if (m_deadPixelMask) Preprocessing::fillHoles(*m_deadPixelMask, working);
    if (stop(6)) return;
    applyLoadTransforms(working);
    task.setCurrentStep(8);
  } catch (std::exception const& e) {
    Log::error(kCategory, "Projection preprocessing stopped: {}", e.what());
    // The status is still Error, so takeOutput discards the partly processed set.
    return;
  }
  // Failures collected along the way surface here: the passes ran to the end, but the status stays
  // Error.
  if (!m_failures.empty()) {
    Log::error(kCategory, "Projection preprocessing finished with {} error(s); no output is handed over.", m_failures.size());
    return;
  }
  setStatus(Success);
}

}  // namespace Tessarin::CT
