// Frame processing of the calibration simulation: per frame the camera from the legacy geometry, the lens
// distortion and the random free-form distortion baked into the projection, and where every marker lands.
// The distorted positions follow the order of the baking: the lens first (OpenCV's model of the marker's
// world point), then the free-form inverse at that point.
#include "calibration/simulation/ConeBeamCalibrationSimulationAlgorithm.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/BakeDeformationAlgorithm.h"
#include "Lib/FreeFormDeformation.h"
#include "Lib/Geometry/Geometry.h"
#include "Lib/Geometry/ProjectiveGeometry.h"
#include "Lib/GlDenseDeformation.h"
#include "Lib/InvertDeformationAlgorithm.h"
#include "Lib/MemImage.h"
#include "Lib/OpenCvDistortion.h"
#include "Lib/Progress.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "calibration/simulation/ConeBeamCalibrationUtils.h"
#include "geometry/ConeBeamMetadata.h"

#include <Eigen/Geometry>

#include <exception>
#include <random>

namespace Tessarin::CT {

namespace {

// Replaces the frame's image by the image resampled through its deformation, and detaches the deformation.
bool bakeDeformation(SharedImageSet& set, int frame) {
  // A missing frame, a bake without a result and an exception all end as false, so the caller has
  // one failure path. The new SharedImage starts from the pixels alone, hence the world matrix and
  // the mask are carried over by hand.
  try {
    SharedImage* image = set.get(frame);
    if (!image) return false;
    std::unique_ptr<MemImage> baked = BakeDeformationAlgorithm::bake(*image, image->deformation().get(), false);
    if (!baked) return false;
    auto replacement = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(baked)));
    replacement->setMatrixToWorld(image->matrixToWorld());
    replacement->setMask(image->mask());
    return set.replace(frame, replacement);
  } catch (std::exception const&) {
    return false;
  }
}

// Clones the pixels, so the exported map shares no memory with the deformation it came from. The
// mask is not carried over, and an image without a MemImage gives null.
std::shared_ptr<SharedImage> deepCopy(SharedImage const& image) {
  MemImage const* mem = image.mem();
  if (!mem) return nullptr;
  auto copy = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(mem->clone()));
  copy->setMatrixToWorld(image.matrixToWorld());
  return copy;
}

}  // namespace

// A cancelled run returns true with status Cancelled; false goes with status Error. The three
// marker result vectors are indexed by frame and not resized here, so they must already hold an
// entry per projection.
bool ConeBeamCalibrationSimulationAlgorithm::processFrames(std::vector<Eigen::Vector3d> const& markers,
                                                           std::vector<Eigen::Vector3d> const& designed,
                                                           std::uint64_t seed) {
  auto fail = [&](std::string const& message) {
    Log::log(Log::Error, kCategory, message);
    setStatus(Error);
    return false;
  };
  ConeBeamMetadata const* md = ConeBeamMetadata::get(*m_projData);
  if (!md) return fail("ConeBeamCalibrationSimulationAlgorithm: the simulated projections carry no geometry.");
  ConeBeamGeometry const geometry = md->geometry();
  int const n = m_projData->size();
  bool const lens = m_addCameraDistortion;
  // std::normal_distribution needs a positive standard deviation, so a noise level of zero
  // switches the random part off.
  bool const random = m_addElecMagDistortion && m_electroMagneticNoiseStd > 0;
  Progress::Task task(progress(), n, "Fluoro Calibration Simulation");
  m_deformationMaps.reset();
  for (int i = 0; i < n; ++i) {
    task.setCurrentStep(i);
    if (task.wasCanceled()) {
      // A cancelled run hands nothing over.
      m_projData.reset();
      m_projDataNoDistortion.reset();
      m_deformationMaps.reset();
      setStatus(Cancelled);
      return true;
    }
    m_projData->setSelection(Selection({i}, i));
    // This pointer serves up to the first bake, which puts a new SharedImage into slot i; later
    // steps call get(i) again.
    SharedImage* frame = m_projData->get(i);
    ImageDescriptorWorld const world = frame->descriptorWorld();
    int const W = world.width(), H = world.height();
    Eigen::Vector2d const s = world.spacing().head<2>();
    // Pixel centres lie on whole numbers: a width of 1024 has its centre at 511.5.
    Eigen::Vector2d const centre((W - 1) * 0.5, (H - 1) * 0.5);
    // For a pure rotation the transpose is the inverse; it turns world vectors into the axes of
    // the image.
    Eigen::Matrix3d const toImage = world.matrixToWorld().topLeftCorner<3, 3>().transpose();

    ProjectiveGeometry::Matrix34d P;
    ProjectiveGeometry::convertOpenGlToComputerVisionProjectionMatrix(geometry.matrix(i, n), W, H, P);
    Eigen::Matrix3d K, R;
    Eigen::Vector3d t;
    ProjectiveGeometry::decomposeProjectionMatrix(P, K, R, t, true);

    std::shared_ptr<GlDenseDeformation> camera, inverse;
    std::shared_ptr<FreeFormDeformation> ffd;
    try {
      if (lens) {
        camera = OpenCV::convertOpenCVDistortionToInverseDeformation(*frame, m_distCoeffs, K);
        if (!camera) return fail("ConeBeamCalibrationSimulationAlgorithm: could not create OpenCV distortion");
        frame->setDeformation(camera);
        if (!bakeDeformation(*m_projData, i)) return fail("Applying deformations failed");
      }

      Eigen::Matrix4d const N = geometry.matrixWorldToNormalizedImage(i, n);
      // Marker positions are measured from the image centre in units of the spacing. With W = 1000
      // and a spacing of 0.3, e.x() is 300, and a normalised x of 0.5 lands at 75.
      Eigen::Vector2d const e(W * s.x(), H * s.y());
      auto project = [&](Eigen::Vector3d const& X) {
        Eigen::Vector4d const q = N * X.homogeneous();
        return Eigen::Vector2d(e.x() / 2 * q.x() / q.w(), e.y() / 2 * q.y() / q.w());
      };
      auto& undistorted = m_markerProjectionNoDistortion[static_cast<std::size_t>(i)];
      undistorted.resize(markers.size());
      for (std::size_t m = 0; m < markers.size(); ++m) undistorted[m] = project(markers[m]);
      // The phantom as designed through the nominal geometry: how far the true beads (and the distortion) are
      // from what a calibration would start with.
      auto& initial = m_markerInitialEstimationProjection[static_cast<std::size_t>(i)];
      initial.resize(designed.size());
      for (std::size_t m = 0; m < designed.size(); ++m) initial[m] = project(designed[m]);

      if (random) {
        // std::seed_seq uses 32 bits of each entry, so the seed is split: 2^32 + 5 gives the words
        // 5 and 1. With the frame index as third word a frame's noise depends on seed and index,
        // not on the frames processed before it.
        std::seed_seq sequence{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                               static_cast<std::uint32_t>(i)};
        std::mt19937 rng(sequence);
        std::normal_distribution<double> noise(0.0, m_electroMagneticNoiseStd);
        ffd = std::make_shared<FreeFormDeformation>(
            Eigen::Vector3i(m_electroMagneticFfdSubdivision.x(), m_electroMagneticFfdSubdivision.y(), 0),
            *m_projData->get(i));
        int const c = ffd->gridSize().prod();
        auto const directions = Geometry::uniformDistributedPointsOnCircle(c);
        std::vector<Eigen::Vector2f> displacements(static_cast<std::size_t>(c));
        // The direction comes from the circle and the length from the noise. A draw of -0.4 moves
        // control point j by 0.4 along directions[j]; without the absolute value it would reverse
        // the direction.
        for (int j = 0; j < c; ++j)
          displacements[static_cast<std::size_t>(j)] =
              directions[static_cast<std::size_t>(j)].cast<float>() * static_cast<float>(std::abs(noise(rng)));
        ffd->setDisplacement(displacements);
        // The bake samples the image through ffd, so image content moves the opposite way. The
        // marker positions therefore need the inverse field, computed here from the same ffd.
        InvertDeformationAlgorithm invert(*m_projData, ffd);
        Properties p;
        // The current configuration is read first, so that configure() changes the iteration count
        // and hands the other settings back as they were.
        invert.configuration(&p);
        p.setParam("iterations", 10);
        invert.configure(&p);
        invert.compute();
        inverse = invert.inverseDeformation();
        if (!inverse) return fail("ConeBeamCalibrationSimulationAlgorithm: could not invert the random distortion");
        m_projData->get(i)->setDeformation(ffd);
        if (!bakeDeformation(*m_projData, i)) return fail("Applying deformations failed");
      }

      auto& distorted = m_markerProjectionDistortion[static_cast<std::size_t>(i)];
      distorted = undistorted;
      if (lens) {
        // The lens result replaces the undistorted position instead of adding to it. Pixels become
        // centred positions: with a spacing of 0.3 and a centre of 511.5, pixel 611.5 gives 30.
        auto const pixels = ConeBeamCalibrationUtils::projectAndDistortPoints(K, R, t, markers, m_distCoeffs);
        for (std::size_t m = 0; m < markers.size(); ++m) distorted[m] = s.cwiseProduct(pixels[m] - centre);
      }
      // The inverse is read at the position the lens has already moved, matching the order of the
      // two bakes. The displacement is turned into image axes and its component normal to the
      // image is dropped.
      if (inverse)
        for (auto& p : distorted) p += (toImage * inverse->displacement(Eigen::Vector3d(p.x(), p.y(), 0))).head<2>();
    } catch (std::exception const& ex) {
      // OpenCV reports bad input by exceptions; they end the run here.
      return fail(std::string("ConeBeamCalibrationSimulationAlgorithm: ") + ex.what());
    }

    if (m_exportDeformationMaps) {
      m_deformationMaps = std::make_unique<SharedImageSet>();
      if (camera) m_deformationMaps->add(deepCopy(camera->displacementField()));
      // The free-form deformation is held as control points, so it is sampled to a dense field
      // before export. Where ffd is set, inverse is set too, because a failed inversion has
      // already returned.
      if (ffd) {
        auto const dense = GlDenseDeformation::createFrom(*ffd, *m_projData->get(i));
        m_deformationMaps->add(deepCopy(dense->displacementField()));
        m_deformationMaps->add(deepCopy(inverse->displacementField()));
      }
    }
  }
  return true;
}

}  // namespace Tessarin::CT
