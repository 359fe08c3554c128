#include "preprocessing/LoadTransform.h"

#include "Lib/ImageProcessing.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "geometry/ConeBeamGeometry.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/DetectorDataComponent.h"
#include "geometry/GeometryUtils.h"
#include "geometry/SnapshotGenerator.h"
#include "geometry/SourceDataComponent.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <optional>

#include <fmt/format.h>

namespace Tessarin::CT::Preprocessing {

std::string LoadTransform::checkCrop(int width, int height) const {
  if (!crops()) return {};
  Eigen::Vector4i const& c = cropping;
  if ((c.array() < 0).any())
    return fmt::format("the cropping {} {} {} {} has a negative entry", c[0], c[1], c[2], c[3]);
  if (c[0] + c[1] >= width || c[2] + c[3] >= height)
    return fmt::format("the cropping {} {} {} {} leaves no pixel of a {} x {} frame", c[0], c[1], c[2], c[3], width,
                       height);
  return {};
}

void cropBox(LoadTransform const& t, int width, int height, Eigen::Vector3i& size, Eigen::Vector3i& offset) {
  Eigen::Vector4i const& c = t.cropping;
  size = Eigen::Vector3i(width - (c[0] + c[1]), height - (c[2] + c[3]), -1);
  offset = Eigen::Vector3i(c[0], c[2], -1);
}

bool applyLoadTransform(SharedImage& frame, LoadTransform const& t) {
  if (!t.any()) return true;
  MemImage* mem = frame.mem();
  if (!mem) return false;
  if (!t.checkCrop(mem->width(), mem->height()).empty()) return false;
  std::shared_ptr<MemImage> current;
  MemImage* image = mem;
  auto replace = [&](std::unique_ptr<MemImage> next) {
    if (!next) return false;
    current = std::move(next);
    image = current.get();
    return true;
  };
  if (t.crops()) {
    Eigen::Vector3i size, offset;
    cropBox(t, image->width(), image->height(), size, offset);
    if (!replace(ImageProcessing::createCropped(*image, size, offset))) return false;
  }
  if (t.downsample && !replace(ImageProcessing::createDownsampled(*image, 2, 2, 1, false, ImageProcessing::Mean)))
    return false;
  if (t.rotateLeft || t.rotateRight) {
    int flip = t.flipHorizontal ? 0 : (t.flipVertical ? 1 : -1);
    if (!replace(ImageProcessing::createRotated(*image, 2, t.rotateLeft ? 270.0 : 90.0, flip))) return false;
  } else if (t.flipHorizontal || t.flipVertical) {
    if (t.flipHorizontal) ImageProcessing::computeFlipped(*image, 0);
    if (t.flipVertical) ImageProcessing::computeFlipped(*image, 1);
    if (!current) {
      frame.setDirtyMem();
      return true;
    }
  }
  frame.assign(current);
  return true;
}

}  // namespace Tessarin::CT::Preprocessing

// --- the geometry that goes with the frames ---------------------------------------------------------------

namespace Tessarin::CT::Preprocessing {

namespace {

/// Old pixel coordinates (x or y) of every pixel of a width x height frame.
std::shared_ptr<SharedImage> coordinateImage(int width, int height, bool y) {
  auto image = TypedImage<float>::create(Eigen::Vector3i(width, height, 1), 1);
  if (!image) return nullptr;
  for (int j = 0; j < height; ++j)
    for (int i = 0; i < width; ++i) image->at(i, j) = float(y ? j : i);
  return std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(image)));
}

/// Clip-space map of a frame: the old normalised device coordinates of a point to its new ones (x, y only;
/// depth and w stay). Pixel centres: u = ((x + 1) w - 1) / 2, v = ((1 - y) h - 1) / 2.
Eigen::Matrix4d clipMap(PixelMap const& m, int w, int h) {
  auto ndcToPixel = [](int W, int H) {
    Eigen::Matrix3d A = Eigen::Matrix3d::Identity();
    A(0, 0) = W / 2.0;
    A(0, 2) = (W - 1) / 2.0;
    A(1, 1) = -H / 2.0;
    A(1, 2) = (H - 1) / 2.0;
    return A;
  };
  Eigen::Matrix3d H = Eigen::Matrix3d::Identity();  // new pixel -> old pixel
  H.topLeftCorner<2, 2>() = m.linear;
  H.topRightCorner<2, 1>() = m.offset;
  Eigen::Matrix3d const N = ndcToPixel(m.newSize.x(), m.newSize.y()).inverse() * H.inverse() * ndcToPixel(w, h);
  Eigen::Matrix4d C = Eigen::Matrix4d::Identity();
  C.block<2, 2>(0, 0) = N.topLeftCorner<2, 2>();
  C.block<2, 1>(0, 3) = N.topRightCorner<2, 1>();
  return C;
}

/// Pitches of the new pixels from the old ones (the map may turn the axes).
Eigen::Vector2d newPitch(PixelMap const& m, Eigen::Vector2d const& old) {
  return {Eigen::Vector2d(m.linear(0, 0) * old.x(), m.linear(1, 0) * old.y()).norm(),
          Eigen::Vector2d(m.linear(0, 1) * old.x(), m.linear(1, 1) * old.y()).norm()};
}

}  // namespace

bool pixelMap(LoadTransform const& t, int width, int height, PixelMap& map) {
  auto xs = coordinateImage(width, height, false), ys = coordinateImage(width, height, true);
  if (!xs || !ys || !applyLoadTransform(*xs, t) || !applyLoadTransform(*ys, t)) return false;
  MemImage const* X = xs->mem();
  MemImage const* Y = ys->mem();
  if (!X || !Y || X->width() < 2 || X->height() < 2) return false;
  Eigen::Vector2d const o(X->valueAt(0, 0), Y->valueAt(0, 0));
  map.offset = o;
  map.linear.col(0) = Eigen::Vector2d(X->valueAt(1, 0), Y->valueAt(1, 0)) - o;
  map.linear.col(1) = Eigen::Vector2d(X->valueAt(0, 1), Y->valueAt(0, 1)) - o;
  map.newSize = Eigen::Vector2i(X->width(), X->height());
  return std::abs(map.linear.determinant()) > 0;
}

bool moveLegacyDetector(ConeBeamGeometry& g, int frameCount, LoadTransform const& t, int w, int h) {
  PixelMap m;
  if (!(g.detSizeX > 0) || !(g.detSizeY > 0) || w <= 0 || h <= 0 || !pixelMap(t, w, h, m)) return false;
  int const n = std::max(frameCount, 0);
  Eigen::Vector2d const pitch(g.detSizeX / w, g.detSizeY / h);
  Eigen::Vector2d const pitch2 = newPitch(m, pitch);
  Eigen::Matrix4d const C = clipMap(m, w, h);

  // The new frame's centre and axes on the old detector plane (x along the columns, y up, mm, centred on
  // the principal ray): a turn by phi of the detector frame, or a mirror.
  auto plane = [&](Eigen::Vector2d const& oldPixel) {
    return Eigen::Vector2d((oldPixel.x() - (w - 1) / 2.0) * pitch.x(), -(oldPixel.y() - (h - 1) / 2.0) * pitch.y());
  };
  Eigen::Vector2d const centre2 = Eigen::Vector2d((m.newSize.x() - 1) / 2.0, (m.newSize.y() - 1) / 2.0);
  Eigen::Vector2d const centre = plane(m.linear * centre2 + m.offset);
  Eigen::Vector2d const ex = (plane(m.linear.col(0) + m.offset) - plane(m.offset)) / pitch2.x();
  Eigen::Vector2d const ey = -(plane(m.linear.col(1) + m.offset) - plane(m.offset)) / pitch2.y();
  bool const mirrored = ex.x() * ey.y() - ex.y() * ey.x() < 0;
  double const phi = std::atan2(ex.y(), ex.x());
  bool const turned = std::abs(phi) > 1e-9;

  // Stored projection matrices are mapped in clip space; parametric frames keep their form unless the
  // detector's vertical shift differs between frames and the map turns it, or the map mirrors.
  for (auto& P : g.projectionMatrices) P = C * P;
  bool const perFrameShift = !g.frameGeometryRecords.empty();
  bool const stored = g.useMatrices && g.projectionMatrices.size() >= std::size_t(n);
  if (!stored && (mirrored || (turned && perFrameShift))) {
    // Bake the parametric frames into stored matrices of the mapped detector: matrix = P * modelMatrix
    // holds for every frame once P = C * matrix * modelMatrix^-1 is stored (the stored ones are mapped above).
    std::size_t const keep = g.useMatrices ? g.projectionMatrices.size() : 0;
    std::vector<Eigen::Matrix4d> baked(g.projectionMatrices.begin(), g.projectionMatrices.begin() + std::ptrdiff_t(keep));
    for (int i = int(keep); i < n; ++i) baked.push_back(C * g.matrix(i, n) * g.modelMatrix(i, n).inverse());
    // Model-views that were stored but not used stay unused.
    if (!g.useMatrices) g.modelViewMatrices.clear();
    g.projectionMatrices = std::move(baked);
    g.useMatrices = true;
  } else if (!stored) {
    double const tilt = std::tan(g.angleTilt * 3.14159265358979323846 / 180.0) * g.sourceDetDistance;
    // The detector window is centred at (shearX, shearY + tilt [+ record]) on the plane; the new one at the
    // new centre, seen in the turned frame.
    Eigen::Vector2d const c(centre.x() + g.detShearX, centre.y() + g.detShearY + tilt);
    Eigen::Rotation2Dd const back(-phi);
    Eigen::Vector2d const c2 = back * c;
    g.detShearX = c2.x();
    g.detShearY = c2.y() - tilt;
    g.detRotation -= phi * 180.0 / 3.14159265358979323846;
  }
  g.detSizeX = pitch2.x() * m.newSize.x();
  g.detSizeY = pitch2.y() * m.newSize.y();
  return true;
}

std::vector<std::string> transformFramesAndGeometry(SharedImageSet& set, std::vector<SharedImage*> const& frames,
                                                    LoadTransform const& t) {
  std::vector<std::string> failures;
  if (!t.any()) return failures;
  ConeBeamMetadata* meta = ConeBeamMetadata::get(set);
  bool const legacy = meta && meta->usingLegacyGeometry;
  // Modern frames: the pose of every frame before its pixels move.
  std::vector<std::optional<GeometryUtils::FullGeometryRepresentation>> before(std::size_t(set.size()));
  Eigen::Vector2i legacySize(-1, -1);
  bool sameSize = true;
  for (SharedImage* frame : frames) {
    int const i = set.indexOf(frame);
    if (i < 0) continue;
    Eigen::Vector2i const size(frame->descriptor().width(), frame->descriptor().height());
    if (legacySize.x() < 0) legacySize = size;
    sameSize = sameSize && size == legacySize;
    if (meta && !legacy && SourceDataComponent::get(set, i) && DetectorDataComponent::get(set, i))
      before[std::size_t(i)] = GeometryUtils::frameGeometry(set, i);
  }
  for (SharedImage* frame : frames) {
    ImageDescriptor const& d = frame->descriptor();
    std::string const name = "Frame " + std::to_string(set.indexOf(frame) + 1);
    if (std::string why = t.checkCrop(d.width(), d.height()); !why.empty()) {
      failures.push_back(name + " is not transformed: " + why + ".");
      continue;
    }
    if (!applyLoadTransform(*frame, t)) failures.push_back(name + " could not be transformed.");
  }
  if (!meta || !failures.empty() || frames.empty()) return failures;

  if (legacy) {
    ConeBeamGeometry& g = meta->geometry();
    // A geometry that is not set (no detector) has nothing to move.
    if (!(g.detSizeX > 0) || !(g.detSizeY > 0)) return failures;
    if (!sameSize || int(frames.size()) != set.size())
      failures.push_back("The cone-beam geometry has one detector, but not every frame was transformed alike; "
                         "it cannot follow the frames.");
    else if (!moveLegacyDetector(g, set.size(), t, legacySize.x(), legacySize.y()))
      failures.push_back("The cone-beam geometry could not be moved with the transformed frames.");
    return failures;
  }
  for (std::size_t i = 0; i < before.size(); ++i) {
    auto const& rep = before[i];
    if (!rep || !rep->imageDescriptor) continue;
    ImageDescriptorWorld const& old = *rep->imageDescriptor;
    PixelMap m;
    if (!pixelMap(t, old.width(), old.height(), m)) {
      failures.push_back("Frame " + std::to_string(i + 1) + ": its geometry cannot follow the transform.");
      continue;
    }
    Eigen::Vector2d const pitch(old.spacing().x(), old.spacing().y());
    Eigen::Vector2d const pitch2 = newPitch(m, pitch);
    // New image space (mm about the new centre) -> old image space, through the pixels.
    auto imageToPixel = [](Eigen::Vector2d const& s, Eigen::Vector2i const& n) {
      Eigen::Matrix4d A = Eigen::Matrix4d::Identity();
      A(0, 0) = 1.0 / s.x();
      A(1, 1) = 1.0 / s.y();
      A(0, 3) = (n.x() - 1) / 2.0;
      A(1, 3) = (n.y() - 1) / 2.0;
      return A;
    };
    Eigen::Matrix4d H = Eigen::Matrix4d::Identity();
    H.topLeftCorner<2, 2>() = m.linear;
    H.block<2, 1>(0, 3) = m.offset;
    Eigen::Matrix4d const A =
        imageToPixel(pitch, Eigen::Vector2i(old.width(), old.height())).inverse() * H * imageToPixel(pitch2, m.newSize);
    ImageDescriptor d(PixelType::Float, m.newSize.x(), m.newSize.y(), 1, 1);
    d.setSpacing(Eigen::Vector3d(pitch2.x(), pitch2.y(), old.spacing().z()), false);
    GeometryUtils::FullGeometryRepresentation moved = *rep;
    moved.imageDescriptor = ImageDescriptorWorld(d, old.matrixToWorld() * A);
    GeometryUtils::applyFullGeometryRepresentation(set, moved, int(i));
  }
  // A selected generator would write its own detector again at its next change: the moved frames become
  // the selected geometry instead (the generator stays in the list).
  if (failures.empty() && meta->selectedGenerator())
    meta->addGenerator(std::make_unique<SnapshotGenerator>(set), true);
  return failures;
}

}  // namespace Tessarin::CT::Preprocessing

