/*
 * Turns loaded image sets into one new cone-beam projection set that carries its own geometry.
 * compute() hands the inputs either to convertPair(), for two images with a standard EOS geometry,
 * or to convertFrames(), which lists the 2-D frames of the inputs, fills the geometry from
 * metadata, a "geometry" property or pose files, and then runs preprocess(). Both write into the
 * metadata of the set they build, and a null return from either leaves no output and the status at
 * Error. The tree stored by configure() steers the conversion and the preprocessing, so it has to
 * be set before compute(); takeOutput() then moves the result out.
 */
#include "io/ConvertToConeBeamData.h"

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string_view>

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Core/String.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "Lib/ImageProcessing.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/ScanGeometryCheck.h"
#include "geometry/GeometryUtils.h"
#include "geometry/StandardProjectionGeometries.h"
#include "geometry/ProjectionMatrixIoAlgorithm.h"
#include "preprocessing/ProjectionPreProcessingAlgorithm.h"

namespace Tessarin::CT {

namespace {

constexpr char const* kCategory = "CT.ConvertToConeBeamData";
// Pixels cut from each side of a frame when a "geometry" property is used: a 1024-pixel width
// becomes 1024 - 2 * 16 = 992. The detector corners are shrunk by the same amount, so crop and
// geometry have to change together.
constexpr int kBorder = 16;

/// An unsigned 16-bit copy holding the same numbers.
std::unique_ptr<MemImage> convertedToUInt16(MemImage const& image) {
  // Copying the descriptor first keeps size and spacing; only the pixel type changes.
  // convertFrames() calls this for 8-bit frames alone, whose values 0 to 255 all fit.
  ImageDescriptor d = image.descriptor();
  d.setPixelType(PixelType::UShort);
  auto out = MemImage::create(d);
  if (!out) return nullptr;
  for (size_t i = 0; i < image.elementCount(); ++i) out->setElementFromDouble(i, image.elementAsDouble(i));
  return out;
}

/// A frame of the input and whether its pixels are this conversion's own (a slice made for it), which it may
/// hand over without another copy.
struct InputFrame {
  std::shared_ptr<SharedImage> image;
  bool own = false;
};

/// Slice z of a 3-D image as a 2-D image over the same pixels; the slice keeps the whole buffer alive. Null
/// when the slice would not start on the buffer's 64-byte alignment (the caller copies instead).
std::shared_ptr<MemImage> sliceView(std::shared_ptr<MemImage> const& volume, int z) {
  ImageDescriptor d = volume->descriptor();
  d.setDimensions(d.width(), d.height(), 1);
  // Slices lie back to back, so they all start aligned only if the slice size is a multiple of 64
  // bytes. 512 x 512 pixels of 2 bytes give 524288 = 8192 * 64 and pass; 100 x 100 give 20000,
  // which leaves a remainder, and are refused. The test holds for slice 0 too.
  std::optional<std::size_t> const sliceBytes = d.byteSize();
  if (!sliceBytes || *sliceBytes % 64 != 0) return nullptr;
  // The index is widened before the multiplication, so offsets beyond the range of int stay
  // correct in large stacks.
  auto* first = static_cast<unsigned char*>(volume->data()) + static_cast<std::size_t>(z) * *sliceBytes;
  std::unique_ptr<MemImage> view = MemImage::create(d, first, MemImage::Borrow);
  if (!view) return nullptr;
  // The view only borrows its pixels. The deleter's captured copy of the volume pointer is what
  // keeps them valid, so "keep" must stay although the deleter body does not use it.
  return std::shared_ptr<MemImage>(view.release(), [keep = volume](MemImage* p) { delete p; });
}

/// The 2-D frames of a set: each 2-D image, and every slice of a 3-D image (a projection stack as other
/// tools store it), in order. With `view` a slice shares the stack's pixels (for an input nobody reads
/// again); otherwise it is copied. Empty (logged) when an image has no pixels in memory.
std::optional<std::vector<InputFrame>> framesOf(SharedImageSet const& set, bool view) {
  std::vector<InputFrame> frames;
  for (int i = 0; i < set.size(); ++i) {
    std::shared_ptr<SharedImage> image = set.getShared(i);
    if (image->descriptor().slices() <= 1) {
      // The input's own image goes into the list, not a copy, hence own = false. Its pixels are
      // not checked here; convertFrames() does that when it reads the frame.
      frames.push_back({image, false});
      continue;
    }
    std::shared_ptr<MemImage> mem = image->sharedMem();
    if (!mem) {
      Log::error(kCategory, "Image {} of an input has no pixels in memory.", i);
      return std::nullopt;
    }
    for (int z = 0; z < mem->slices(); ++z) {
      // A refused view is no error: the slice stays null and the copy below takes over.
      std::shared_ptr<MemImage> slice = view ? sliceView(mem, z) : nullptr;
      if (!slice)
        slice = ImageProcessing::createCropped(*mem, Eigen::Vector3i(-1, -1, 1), Eigen::Vector3i(0, 0, z));
      if (!slice) {
        Log::error(kCategory, "Slice {} of image {} of an input could not be copied.", z, i);
        return std::nullopt;
      }
      auto frame = std::make_shared<SharedImage>(std::move(slice));
      // Every slice gets the matrix of the whole stack; no offset along z is added.
      frame->setMatrixToWorld(image->matrixToWorld());
      // Marked as own for a view as well as for a copy. Views are made only when the caller has
      // already decided to take over the inputs' pixels.
      frames.push_back({frame, true});
    }
  }
  return frames;
}

// Wraps new pixels with the world matrix of the frame they came from. The mask is not carried
// over, because a crop may have changed the size; convertFrames() deals with it separately.
std::shared_ptr<SharedImage> sharedFrom(std::shared_ptr<MemImage> mem, SharedImage const& like) {
  auto image = std::make_shared<SharedImage>(std::move(mem));
  image->setMatrixToWorld(like.matrixToWorld());
  return image;
}

/// Rotation by +90 degrees about x.
Eigen::Matrix4d rotationX90() {
  Eigen::Matrix4d R;
  // Maps +y to +z and +z to -y: (0, 1, 0) becomes (0, 0, 1).
  R << 1, 0, 0, 0,  //
      0, 0, -1, 0,  //
      0, 1, 0, 0,   //
      0, 0, 0, 1;
  return R;
}

}  // namespace

// The sets are kept as pointers and first read in compute(), so they must live until it has run.
ConvertToConeBeamData::ConvertToConeBeamData(std::vector<SharedImageSet*> const& inputs) : m_inputs(inputs) {}

ConvertToConeBeamData::ConvertToConeBeamData(SharedImageSet& input) : m_inputs{&input} {}

ConvertToConeBeamData::~ConvertToConeBeamData() = default;

// A null tree leaves the stored configuration as it was; any other replaces it completely, so keys
// of an earlier call do not linger.
void ConvertToConeBeamData::configure(Properties const* p) {
  Algorithm::configure(p);
  if (!p) return;
  m_config.clear();
  m_config.copyFrom(*p);
  m_config.setName({});
}

// Values the base class writes win over stored ones of the same name; the stored tree only fills
// the gaps. After a compute() the result can also hold the "ReconLoader" block that preprocess()
// added.
void ConvertToConeBeamData::configuration(Properties* p) const {
  if (!p) return;
  Algorithm::configuration(p);
  for (auto const& param : m_config.params())
    if (!p->hasParam(param.name)) p->setParamText(param.name, m_config.paramText(param.name));
  for (Properties const* child : m_config.subProperties()) {
    // Removing the block of that name first keeps repeated calls on the same tree from piling up
    // duplicates.
    p->deleteSubProperty(child->name());
    p->addSubProperties(*child);
  }
}

// Derives the name of a pose file from an image name by putting "_data" before the last
// underscore: "scan/img_0012.dcm" gives "scan/img_data_0012.dat". A name without an underscore
// gives an empty string, which the caller takes as no pose file. Whether the file exists is not
// tested here.
std::string ConvertToConeBeamData::poseFileName(std::string const& imageFile) {
  std::string const folder = Filesystem::parentPath(imageFile);
  std::string name = Filesystem::fileName(imageFile);
  // Only the last extension goes, so "x_1.a.b" becomes "x_data_1.a.dat".
  if (size_t const dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  size_t const underscore = name.rfind('_');
  if (underscore == std::string::npos) return {};
  std::string const pose = name.substr(0, underscore) + "_data" + name.substr(underscore) + ".dat";
  return folder.empty() ? pose : Filesystem::joinPath(folder, pose);
}

// With a null "out" this only answers whether the data fits. Otherwise the caller receives a new
// object that it has to delete.
bool ConvertToConeBeamData::createCompatible(DataList const& data, Algorithm** out) {
  if (data.size() == 0) return false;
  // X-ray sets, and sets of unknown modality: NRRD and MetaImage stacks from other tools cannot say X-ray.
  std::vector<SharedImageSet*> sets;
  for (SharedImageSet* set : data.getImages())
    if (set->modality() == Data::XRAY || set->modality() == Data::NA) sets.push_back(set);
  // The counts differ as soon as one item is not an image set or has another modality, so mixed
  // data is refused as a whole.
  if (sets.size() != data.size()) return false;
  // A single set that is already cone-beam data needs no conversion, unless its "original"
  // property is true. Several sets are accepted without this test.
  if (sets.size() == 1 && Utils::isConeBeamData(*sets[0])) {
    bool original = false;
    if (!sets[0]->properties()->param("original", original) || !original) return false;
  }
  if (out) *out = new ConvertToConeBeamData(sets);
  return true;
}

void ConvertToConeBeamData::compute() {
  // Error is set up front so that each early return below reports a failure; only the last line
  // changes it to Success. The old output is dropped too, so a failed run cannot hand out an
  // earlier result.
  setStatus(Error);
  m_output.reset();
  if (m_inputs.empty()) return;
  for (SharedImageSet const* input : m_inputs)
    if (!input) {
      Log::error(kCategory, "An input image set does not exist.");
      return;
    }
  std::unique_ptr<SharedImageSet> output = p_loadAsEOS.value() ? convertPair() : convertFrames();
  if (!output) return;
  // The check the native file's reader makes: what converts here can be saved and read back.
  if (std::string const why = unusableScanGeometry(*output); !why.empty()) {
    Log::error(kCategory, "The scan geometry of '{}' is not usable: {}; nothing was converted.", m_inputs[0]->name(),
               why);
    return;
  }
  if (output->name().empty()) output->setName(m_inputs[0]->name());
  // Files that lie beside the input (a "P_CV.txt") are found through the output too.
  std::string dataFile;
  if (m_inputs[0]->properties()->param("filename", dataFile) && !output->properties()->hasParam("filename"))
    output->properties()->setParam("filename", dataFile);
  m_output = std::move(output);
  setStatus(Success);
}

// The set is moved out, so a second call without another compute() returns an empty list.
OwningDataList ConvertToConeBeamData::takeOutput() {
  OwningDataList out;
  if (m_output) out.add(std::move(m_output));
  return out;
}

// Accepts two sets of one image each, or one set of two images; anything else is logged and gives
// null. This path runs neither preprocess() nor the metadata's configure().
std::unique_ptr<SharedImageSet> ConvertToConeBeamData::convertPair() {
  std::vector<SharedImage*> images;
  int height = 0;
  if (m_inputs.size() == 2 && m_inputs[0]->size() == 1 && m_inputs[1]->size() == 1) {
    images = {m_inputs[0]->get(0), m_inputs[1]->get(0)};
    height = images[0]->descriptor().height();
  } else if (m_inputs.size() == 1 && m_inputs[0]->size() == 2) {
    images = {m_inputs[0]->get(0), m_inputs[0]->get(1)};
    height = images[1]->descriptor().height();
  } else {
    Log::error(kCategory, "You must load exactly two EOS images");
    return nullptr;
  }
  // The wider image always becomes frame 0; with equal widths the input order stays.
  if (images[0]->descriptor().width() < images[1]->descriptor().width()) std::swap(images[0], images[1]);
  auto output = Utils::makeConeBeamData();
  ConeBeamMetadata& meta = *ConeBeamMetadata::get(*output);
  for (SharedImage* image : images) {
    // Inputs nobody reads again give their pixels over, as in convertFrames.
    std::shared_ptr<SharedImage> copy;
    if (!inputsExpendable()) {
      copy = image->clone();
    } else if (std::shared_ptr<MemImage> mem = image->sharedMem()) {
      copy = std::make_shared<SharedImage>(std::move(mem));
      // The new image is built from the pixels alone, so the mask has to be passed on by hand.
      copy->setMask(image->mask());
    }
    if (!copy) {
      Log::error(kCategory, "An EOS image could not be copied.");
      return nullptr;
    }
    copy->setDirtyMem();
    // The placement stored with the input is dropped; the standard geometry set below describes
    // the pair instead.
    copy->setMatrixToWorld(Eigen::Matrix4d::Identity());
    output->add(copy);
  }
  meta.geometry() =
      SpecificProjectionGeometries::EOS::standardGeometry(height, output->get(0)->descriptor().spacing().y());
  meta.p_i0.setValue(0.0);
  return output;
}

std::unique_ptr<SharedImageSet> ConvertToConeBeamData::convertFrames() {
  auto output = Utils::makeConeBeamData();
  ConeBeamMetadata& meta = *ConeBeamMetadata::get(*output);
  // A reference into the output's metadata: whatever is written to G below is already part of the
  // result.
  ConeBeamGeometry& G = meta.geometry();
  SharedImageSet const& firstSet = *m_inputs[0];
  if (ConeBeamMetadata const* m0 = ConeBeamMetadata::get(firstSet)) G = m0->geometry();
  // Inputs nobody reads again give their frames' pixels over (a stack read from a file is not held twice);
  // an input named twice would give the same pixels to two frames, so it is copied.
  bool adopt = inputsExpendable();
  // Stops at the first set found more than once; from then on all inputs are copied, not just the
  // repeated one.
  for (size_t k = 0; k < m_inputs.size() && adopt; ++k)
    adopt = std::count(m_inputs.begin(), m_inputs.end(), m_inputs[k]) == 1;
  // All inputs are split into frames before any is converted, so an image without slices in memory
  // ends the run early. "first" below refers into this list, which must not grow after that.
  std::vector<std::vector<InputFrame>> inputFrames;
  for (SharedImageSet const* input : m_inputs) {
    auto frames = framesOf(*input, adopt);
    if (!frames) return nullptr;
    inputFrames.push_back(std::move(*frames));
  }
  auto const& first = inputFrames[0];

  int border = 0;
  std::string geometryText;
  // A property holding only white space counts as absent.
  if (firstSet.properties()->param("geometry", geometryText) && !String::trim(geometryText).empty()) {
    std::vector<double> numbers;
    for (std::string const& piece : String::splitAny(geometryText, " \t\r\n", true)) {
      auto v = String::parseNumber<double>(piece);
      if (!v) {
        Log::error(kCategory, "The \"geometry\" property holds \"{}\", which is not a number.", piece);
        return nullptr;
      }
      numbers.push_back(*v);
    }
    // Only the frames of the first input count: 200 frames need 3000 numbers.
    size_t const needed = 15 * first.size();
    // 15 numbers per frame (source and four corners): another count pairs corners with the wrong frames.
    if (numbers.size() != needed) {
      Log::error(kCategory, "The \"geometry\" property holds {} numbers; {} frames need {}.", numbers.size(),
                 first.size(), needed);
      return nullptr;
    }
    for (size_t j = 0; j < first.size(); ++j) {
      int const w = first[j].image->descriptor().width(), h = first[j].image->descriptor().height();
      // Both sides lose 16 pixels, so a side of 32 would leave nothing; 33 is the smallest that
      // passes.
      if (w <= 2 * kBorder || h <= 2 * kBorder) {
        Log::error(kCategory, "Frame {} ({} x {} pixels) is too small for the {}-pixel border of the \"geometry\" "
                   "property.", j, w, h, kBorder);
        return nullptr;
      }
      double const* v = numbers.data() + 15 * j;
      std::array<Eigen::Vector3d, 5> pts;
      // The first four points are the corners and the fifth, pts[4], is the source.
      for (int k = 0; k < 5; ++k) pts[k] = Eigen::Vector3d(v[3 * k], v[3 * k + 1], v[3 * k + 2]);
      // The same corner layout as the C-arm's DICOM import: P0 (-u, +v), P1 (-u, -v), P2 (+u, +v), P3 (+u, -v).
      std::array<Eigen::Vector3d, 4> corners = GeometryUtils::detectorCornersInPixelOrder(pts[0], pts[1], pts[2], pts[3]);
      // The corners move inwards by the share of pixels that is cut, so the pixel pitch stays the
      // same. For w = 1024 the factor is 1 - 32 / 1024 = 0.96875, which matches the 992 columns
      // left.
      GeometryUtils::shrinkDetectorCorners(corners, 1.0 - 2.0 * kBorder / w, 1.0 - 2.0 * kBorder / h);
      Eigen::Matrix3d K, R;
      Eigen::Vector3d t;
      // The projection is computed for the cropped size, which is the size the frames have once
      // the loop below has cut them.
      int const cw = w - 2 * kBorder, ch = h - 2 * kBorder;
      if (!ProjectiveGeometry::computeProjectionMatrix(pts[4], corners[0], corners[1], corners[2], corners[3], cw, ch,
                                                       K, R, t)) {
        Log::error(kCategory, "The \"geometry\" property of frame {} describes no valid projection.", j);
        return nullptr;
      }
      Eigen::Matrix4d P, V;
      ProjectiveGeometry::convertComputerVisionToOpenGlProjectionMatrix(K, R, t, cw, ch, 10.0, 10000.0, P, V, false);
      G.projectionMatrices.push_back(P);
      // Multiplying on the right turns world points about x before the view transform acts on
      // them.
      G.modelViewMatrices.push_back(V * rotationX90());
    }
    // The device these properties come from.
    SpecificProjectionGeometries::ZiehmCArm::applyDeviceValues(meta, G);
    // Set only after every frame's geometry was accepted; the crop itself happens in the
    // conversion loop below.
    border = kBorder;
  }
  // Without this key 8-bit frames are widened to 16 bits; with it set to true they keep their
  // type.
  bool original = false;
  m_config.param("original", original);
  for (size_t k = 0; k < m_inputs.size(); ++k) {
    SharedImageSet const* input = m_inputs[k];
    auto const& frames = inputFrames[k];
    std::string poseFile;
    std::string fileName;
    // Looked for only when the input holds a single frame, since the name is derived from the
    // input's one file name.
    if (frames.size() == 1 && p_loadDatFiles.value() && input->properties()->param("filename", fileName)) {
      std::string const candidate = poseFileName(fileName);
      if (!candidate.empty() && Filesystem::isFile(candidate)) {
        poseFile = candidate;
        Log::debug(kCategory, "Navigation pose data detected: {}", poseFile);
      }
    }
    Eigen::Vector3i smallest = Eigen::Vector3i::Constant(std::numeric_limits<int>::max());
    for (auto const& f : frames) smallest = smallest.cwiseMin(f.image->descriptor().size());

    for (size_t i = 0; i < frames.size(); ++i) {
      SharedImage const& source = *frames[i].image;
      MemImage const* mem = source.mem();
      // Catches the 2-D images that framesOf() passed on unchecked.
      if (!mem) {
        Log::error(kCategory, "Frame {} of an input has no pixels in memory.", i);
        return nullptr;
      }
      bool const widen = !original && mem->descriptor().pixelType() == PixelType::UByte;
      std::shared_ptr<MemImage> copy;
      if (widen)
        copy = convertedToUInt16(*mem);
      else if (adopt || frames[i].own)
        copy = source.sharedMem();
      else
        copy = mem->clone();
      bool cropped = false;
      if (copy && border > 0) {
        // The -1 entries leave the slice direction alone; only width and height are cut.
        Eigen::Vector3i const size(copy->width() - 2 * border, copy->height() - 2 * border, -1);
        copy = ImageProcessing::createCropped(*copy, size, Eigen::Vector3i(border, border, -1));
        cropped = true;
      }
      if (copy && !poseFile.empty() && copy->descriptor().size() != smallest) {
        Eigen::Vector3i const offset = (copy->descriptor().size() - smallest) / 2;
        copy = ImageProcessing::createCropped(*copy, smallest, offset);
        cropped = true;
      }
      // One test covers a failed widening, clone or crop, because each step above runs only on a
      // non-null image.
      if (!copy) {
        Log::error(kCategory, "Frame {} of an input could not be copied.", i);
        return nullptr;
      }
      auto image = sharedFrom(std::move(copy), source);
      // Measured after the crop, so the detector size fits the frames as stored. An input that is
      // already cone-beam data leaves the geometry's size untouched.
      if (i == 0 && !Utils::isConeBeamData(*input)) {
        Eigen::Vector3d const extent = image->descriptor().extent();
        G.detSizeX = extent.x();
        G.detSizeY = extent.y();
      }
      if (source.mask()) {
        if (!cropped)
          image->setMask(source.mask());
        else if (auto resized = source.mask()->resizedMask(image->descriptor().size()))
          image->setMask(resized);
        else
          Log::warn(kCategory, "The mask of frame {} does not fit the cropped frame and is dropped.", i);
      }
      output->add(image);
      if (!poseFile.empty()) {
        ProjectionMatrixIoAlgorithm io(&G);
        io.p_mode.setValue(ProjectionMatrixIoAlgorithm::Load);
        io.p_matrixFormat.setValue(ProjectionMatrixIoAlgorithm::Ini);
        io.p_frames.setValue(0);
        // The size passed is that of the finished frame, so the pose is read only after the crops
        // are done.
        io.p_width.setValue(image->descriptor().width());
        io.p_height.setValue(image->descriptor().height());
        io.p_path.setValue(Filesystem::Path(poseFile));
        io.compute();
        // An unreadable pose file fails the whole conversion; the frame is not kept without its
        // pose.
        if (io.status() != Success) {
          Log::error(kCategory, "The pose file {} could not be loaded.", poseFile);
          return nullptr;
        }
      }
    }
  }

  // preprocess() looks at frame 0, so an empty set has to skip it.
  if (!output->empty() && !preprocess(*output)) return nullptr;
  // Applied last, once the geometry has been filled from the inputs and the frames are
  // preprocessed.
  meta.configure(&m_config);
  return output;
}

bool ConvertToConeBeamData::preprocess(SharedImageSet& output) {
  // A block given by the configuration forces preprocessing, even for floating-point frames.
  Properties* block = m_config.subProperties("ReconLoader");
  if (!block) {
    // Frame 0 decides for the whole set.
    PixelType const type = output.get(0)->descriptor().pixelType();
    if (type == PixelType::Float || type == PixelType::Double || type == PixelType::HalfFloat) {
      // Floating-point frames are processed projections (line integrals); the default preprocessing of raw
      // detector values would turn them into something else.
      Log::info(kCategory, "The frames hold floating-point values and are not preprocessed; a \"ReconLoader\" "
                "block in the configuration asks for preprocessing.");
      return true;
    }
  }
  ProjectionPreProcessingAlgorithm preprocessing(output);
  if (!block) {
    // Creates the block inside the stored configuration and fills it with the algorithm's
    // defaults, so configuration() later shows the settings that were used. A later compute() on
    // this object finds the block and takes it as given.
    block = m_config.subProperties("ReconLoader", true);
    preprocessing.configuration(block);
  }
  // Written after the defaults and over any value the configuration gave: the frames of the output
  // set themselves are to be corrected, and no second set is fetched from the algorithm.
  block->setParam("inPlace", true);
  block->setParamAttributes("inPlace", "read-only: true");
  // A border the "geometry" property cut off is already gone from the frames: no second crop here.
  block->setParam("loadFlipHorizontal", false);
  block->setParam("loadFlipVertical", false);
  // Has to follow the forced values above, since the algorithm takes its settings from the block
  // here.
  preprocessing.configure(block);
  preprocessing.setProgress(progress());
  preprocessing.compute();
  if (preprocessing.status() != Success) {
    Log::error(kCategory, "Projection preprocessing of the converted frames failed (status {}).",
               preprocessing.status());
    return false;
  }
  return true;
}

}  // namespace Tessarin::CT
