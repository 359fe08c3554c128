/*
 * Sends every pixel centre of a frame through OpenCV's iterative undistortion and stores each
 * point's shift, converted to millimetres along the world axes, in a dense deformation on the same
 * grid.
 */
#include "Lib/OpenCvDistortion.h"

#include "Core/Log.h"
#include "Lib/GlDenseDeformation.h"
#include "Lib/SharedImage.h"
#include "Lib/TypedImage.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <cmath>
#include <vector>

namespace Tessarin::OpenCV {

std::shared_ptr<GlDenseDeformation> convertOpenCVDistortionToInverseDeformation(
    SharedImage const& frame, std::array<double, 5> const& distCoeffs, Eigen::Matrix3d const& K) {
  ImageDescriptorWorld const world = frame.descriptorWorld();
  int const w = world.width(), h = world.height();
  if (w < 1 || h < 1) return nullptr;
  // Copied element by element because the two libraries order matrix storage differently: Eigen by
  // columns by default, OpenCV by rows.
  cv::Mat camera(3, 3, CV_64F), coefficients(5, 1, CV_64F);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) camera.at<double>(r, c) = K(r, c);
  for (int k = 0; k < 5; ++k) coefficients.at<double>(k) = distCoeffs[static_cast<std::size_t>(k)];
  // Filled row by row, so pixel (x, y) is found again at index y * w + x.
  std::vector<cv::Point2d> pixels;
  pixels.reserve(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) pixels.emplace_back(x, y);
  // Passing the camera matrix a second time brings the results back to pixel units; without it
  // they would be normalised coordinates that cannot be compared with x and y.
  std::vector<cv::Point2d> undistorted;
  // The default five iterations leave sub-pixel errors at the corners of strongly distorted frames.
  cv::undistortPoints(pixels, undistorted, camera, coefficients, cv::noArray(), camera,
                      cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 200, 1e-10));
  auto dense = std::make_shared<GlDenseDeformation>(world);
  auto* field = dense->displacementField().typedMem<float>();
  Eigen::Matrix3d const rotation = world.imageToWorldMatrix().topLeftCorner<3, 3>();
  Eigen::Vector3d const s = world.spacing();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      cv::Point2d const& u = undistorted[static_cast<std::size_t>(y) * w + x];
      // One bad point rejects the whole field; the partly filled deformation is released on
      // return.
      if (!std::isfinite(u.x) || !std::isfinite(u.y)) {
        Log::error("Lib.OpenCV", "Lens undistortion diverged at pixel ({}, {})", x, y);
        return nullptr;
      }
      // A pixel at x = 10 undistorted to 12.5 with 0.2 mm spacing moves 0.5 mm along the image's x
      // axis. Only the rotation is applied, since a displacement has no origin.
      Eigen::Vector3d const d = rotation * Eigen::Vector3d(s.x() * (u.x - x), s.y() * (u.y - y), 0);
      for (int c = 0; c < 3; ++c) field->at(x, y, 0, c) = static_cast<float>(d[c]);
    }
  return dense;
}

}  // namespace Tessarin::OpenCV
