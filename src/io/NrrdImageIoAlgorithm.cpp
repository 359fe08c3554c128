/*
 * Loads a stack of projection frames and its per-frame matrices from NRRD files and publishes them
 * as one cone-beam image set. compute() reads the frame file whole, derives the matrices file name
 * from its name, converts and checks the matrices, and then builds one float image per frame. The
 * result moves into m_output just before success is reported, so a run that stops early leaves the
 * earlier m_output alone. takeOutput() then hands the set to the caller.
 */
#include "io/NrrdImageIoAlgorithm.h"

#include <cstring>
#include <new>

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Core/String.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "Lib/IO/Nrrd.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/ProjectionMatrixFormats.h"

namespace Tessarin::CT {

namespace {

constexpr char const* kCategory = "CT.NrrdImageIoAlgorithm";

// The acquisition layout this reader was written for and its conditioning.
constexpr int kDeviceWidth = 616, kDeviceHeight = 480, kDeviceMaxFrames = 248;
constexpr int kClearedRows = 6;
constexpr float kIntensityFloor = 0.13f, kIntensityFactor = 0.05f;
constexpr double kDeviceDetectorSize = 616, kDeviceReconSize = 250, kDeviceGlobalScaling = 0.4;

// Copies the bytes instead of casting the pointer, because a byte buffer promises nothing about
// alignment for T. The index counts elements, not bytes. A double holds every type used below
// exactly, 32-bit integers included.
template <typename T>
double elementAt(std::uint8_t const* data, std::size_t i) {
  T v;
  std::memcpy(&v, data + i * sizeof(T), sizeof(T));
  return static_cast<double>(v);
}

double elementAt(IO::ElementType type, std::uint8_t const* data, std::size_t i) {
  switch (type) {
    case IO::ElementType::Int8: return elementAt<std::int8_t>(data, i);
    case IO::ElementType::UInt8: return elementAt<std::uint8_t>(data, i);
    case IO::ElementType::Int16: return elementAt<std::int16_t>(data, i);
    case IO::ElementType::UInt16: return elementAt<std::uint16_t>(data, i);
    case IO::ElementType::Int32: return elementAt<std::int32_t>(data, i);
    case IO::ElementType::UInt32: return elementAt<std::uint32_t>(data, i);
    case IO::ElementType::Float: return elementAt<float>(data, i);
    case IO::ElementType::Double: return elementAt<double>(data, i);
  }
  return 0;
}

/// A whole NRRD file as bytes in this machine's order; false (logged) when it cannot be read.
bool readWhole(std::string const& path, IO::Nrrd::Header& header, std::vector<std::uint8_t>& bytes) {
  // Each later step runs only while the result is still good, so the first failure is the one
  // logged at the end.
  IO::IoResult result = IO::Nrrd::readHeader(path, header);
  if (result) {
    if (std::string const problem = IO::checkLayout(header.layout); !problem.empty())
      result = IO::IoResult::failure(path, problem);
  }
  if (result) {
    // The reader checks the data present against the header before it asks for the first frame, so nothing
    // is allocated for a header that promises more than the file holds.
    std::size_t const frameBytes = header.layout.frameBytes();
    result = IO::Nrrd::readData(header, path, [&](int index) -> void* {
      try {
        // Allocates once, at the first request, for all frames together; later calls just get
        // their offset. With 1000 bytes per frame, frame 3 starts at byte 3000. compute() relies
        // on this gapless order.
        if (bytes.empty()) bytes.resize(frameBytes * static_cast<std::size_t>(header.layout.frames));
      } catch (std::bad_alloc const&) {
        // The exception becomes a null return, so it does not travel through the reader.
        return nullptr;
      }
      return bytes.data() + frameBytes * static_cast<std::size_t>(index);
    });
  }
  if (!result) {
    Log::error(kCategory, "{}", result.message);
    return false;
  }
  return true;
}

}  // namespace

// Takes ownership of the set: the raw pointer goes straight into a unique_ptr.
NrrdImageIoAlgorithm::NrrdImageIoAlgorithm(SharedImageSet* output, IoMode mode)
    : IoAlgorithm(mode, FileLocation), m_output(output) {}

// Defined here, where SharedImageSet is a complete type; the header just declares it, and
// unique_ptr needs the full type to delete it.
NrrdImageIoAlgorithm::~NrrdImageIoAlgorithm() = default;

bool NrrdImageIoAlgorithm::createCompatible(DataList const& data, Algorithm** out) {
  if (data.size() != 0) return false;
  // A null pointer asks for the answer alone; otherwise the caller receives a new object and owns
  // it.
  if (out) *out = new NrrdImageIoAlgorithm();
  return true;
}

std::string NrrdImageIoAlgorithm::matricesFileName(std::string const& imagesFile) {
  std::string const name = Filesystem::fileName(imagesFile);
  if (!String::startsWith(name, "images_")) return {};
  // Cuts six characters, the length of "images", so the underscore stays: "images_07.nrrd" leaves
  // "_07.nrrd" and gives "matrices_07.nrrd".
  std::string const matrices = "matrices" + name.substr(6);
  std::string const folder = Filesystem::parentPath(imagesFile);
  return folder.empty() ? matrices : Filesystem::joinPath(folder, matrices);
}

void NrrdImageIoAlgorithm::compute() {
  // Set first so that each early return below ends as a failure without its own call.
  setStatus(Error);
  if (ioMode() != Load || location().empty()) return;
  std::string const path = location();

  IO::Nrrd::Header header;
  std::vector<std::uint8_t> bytes;
  if (!readWhole(path, header, bytes)) return;
  IO::ImageLayout const& layout = header.layout;
  if (layout.channels != 1) {
    Log::error(kCategory, "{}: projection frames need one channel, the file has {}.", path, layout.channels);
    return;
  }
  int const width = static_cast<int>(layout.size[0]), height = static_cast<int>(layout.size[1]);
  int const depth = static_cast<int>(layout.size[2]);
  if (depth > 1 && layout.frames > 1) {
    Log::error(kCategory, "{}: a series of volumes ({} slices, {} frames) is no projection stack.", path, depth,
               layout.frames);
    return;
  }
  // Slices and frames both lie one after another in the buffer, so the copy loop below can use the
  // same index for either.
  int const frames = depth > 1 ? depth : layout.frames;
  bool const deviceLayout = width == kDeviceWidth && height == kDeviceHeight && frames <= kDeviceMaxFrames;

  // Unit spacing replaces the file's own for the device layout. The matrices and the images both
  // use this value, which keeps them consistent.
  Eigen::Vector3d const spacing = deviceLayout ? Eigen::Vector3d::Ones() : layout.spacing;
  // The matrices, checked against the frames before anything is built.
  std::vector<Eigen::Matrix4d> projections, modelViews;
  std::string const matricesPath = matricesFileName(path);
  if (matricesPath.empty() || !Filesystem::isFile(matricesPath)) {
    Log::warn(kCategory, "{}: no matrices file {}; the frames are loaded without geometry.", path,
              matricesPath.empty() ? std::string("(the name does not begin with \"images_\")") : matricesPath);
  } else {
    IO::Nrrd::Header mh;
    std::vector<std::uint8_t> mb;
    // A matrices file that exists but cannot be read ends the load, unlike a missing one.
    if (!readWhole(matricesPath, mh, mb)) return;
    // The total of numbers matters, not how the axes divide them: 248 frames need 2976.
    std::size_t const count = mh.layout.pixelCount() * mh.layout.channels * mh.layout.frames;
    if (count % 12 != 0) {
      Log::error(kCategory, "{}: {} numbers are not a list of 3x4 matrices.", matricesPath, count);
      return;
    }
    if (count / 12 != static_cast<std::size_t>(frames)) {
      Log::error(kCategory, "{} holds {} matrices but {} holds {} frames.", matricesPath, count / 12, path, frames);
      return;
    }
    for (int i = 0; i < frames; ++i) {
      ProjectiveGeometry::Matrix34d P;
      // Matrix i starts at element 12 * i and is stored row by row: k = 7 lands in row 1, column
      // 3.
      for (int k = 0; k < 12; ++k) P(k / 4, k % 4) = elementAt(mh.layout.type, mb.data(), 12 * i + k);
      // Either handedness and either sign, as the pipeline's matrix reader takes them.
      auto const gl = ProjectionMatrixFormats::legacyMatrices(P, width, height, spacing.head<2>());
      // One bad matrix refuses the whole load; skipping it would pair every later frame with the
      // wrong matrix.
      if (!gl.defect.empty()) {
        Log::error(kCategory, "{}: matrix {} {}.", matricesPath, i, gl.defect);
        return;
      }
      projections.push_back(gl.projection);
      modelViews.push_back(gl.modelView);
    }
  }

  auto output = Utils::makeConeBeamData();
  std::size_t const pixels = static_cast<std::size_t>(width) * height;
  for (int f = 0; f < frames; ++f) {
    ImageDescriptor d(PixelType::Float, width, height, 1, 1);
    d.setSpacing(Eigen::Vector3d(spacing.x(), spacing.y(), 1.0), true);
    auto image = TypedImage<float>::create(d);
    if (!image) {
      Log::error(kCategory, "{}: no memory for frame {}.", path, f);
      return;
    }
    float* out = image->data();
    for (std::size_t i = 0; i < pixels; ++i) {
      float v = static_cast<float>(elementAt(layout.type, bytes.data(), f * pixels + i));
      if (deviceLayout) {
        int const y = static_cast<int>(i / width);
        // At width 616 the first pixel outside the cleared band is i = 3696, the start of row 6.
        // The floor is tested before scaling: 0.13 is kept and becomes 0.0065, while 0.12 becomes
        // 0.
        v = (y < kClearedRows || y >= kDeviceHeight - kClearedRows || v < kIntensityFloor) ? 0.0f
                                                                                            : v * kIntensityFactor;
      }
      out[i] = v;
    }
    output->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(image))));
  }

  ConeBeamMetadata& meta = *ConeBeamMetadata::get(*output);
  ConeBeamGeometry& g = meta.geometry();
  // Both lists are empty when no matrices file was found; otherwise entry i belongs to the i-th
  // image added above.
  g.projectionMatrices = std::move(projections);
  g.modelViewMatrices = std::move(modelViews);
  if (deviceLayout) {
    g.detSizeX = g.detSizeY = kDeviceDetectorSize;
    g.reconSize = kDeviceReconSize;
    meta.p_globalScaling.setValue(kDeviceGlobalScaling);
  } else {
    // Extent in the file's units: 512 pixels at a spacing of 0.5 give 256.
    g.detSizeX = width * spacing.x();
    g.detSizeY = height * spacing.y();
  }
  std::string const fileName = Filesystem::fileName(path);
  // Without a dot, find returns npos and substr keeps the whole name.
  std::string const name = fileName.substr(0, fileName.find('.'));
  output->properties()->setParam("filename", Filesystem::absolute(path));
  output->properties()->setParam("name", name);
  output->setName(name);
  m_output = std::move(output);
  setStatus(Success);
}

OwningDataList NrrdImageIoAlgorithm::takeOutput() {
  OwningDataList out;
  // Moving leaves m_output null, so a second call returns an empty list.
  if (m_output) out.add(std::move(m_output));
  return out;
}

}  // namespace Tessarin::CT
