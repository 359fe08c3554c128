/*
 * Turns the image into a 0/1 mask of the pixels equal to the foreground value, lets OpenCV number
 * its components and copies the numbers to the caller's array.
 */
#include "Lib/ConnectivityAnalysis.h"

#include <opencv2/imgproc.hpp>

namespace Tessarin::ConnectivityAnalysis {

template <typename T>
int computeConnectedComponents(T const* image, int width, int height, std::uint32_t* labels, int connectivity,
                               T foreground) {
  // On this return the labels array is left untouched.
  if (width < 1 || height < 1 || (connectivity != 4 && connectivity != 8)) return -1;
  cv::Mat mask(height, width, CV_8U);
  std::size_t const n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // The image is read as width * height values without row padding; the freshly allocated mask is
  // continuous too, so one index serves both.
  for (std::size_t i = 0; i < n; ++i) mask.data[i] = image[i] == foreground ? 1 : 0;
  cv::Mat out(height, width, CV_32S);
  // The scan-order algorithm numbers components by their first pixel in raster order.
  int const count = cv::connectedComponents(mask, out, connectivity, CV_32S, cv::CCL_SPAGHETTI) - 1;
  auto const* src = reinterpret_cast<std::int32_t const*>(out.data);
  for (std::size_t i = 0; i < n; ++i) labels[i] = static_cast<std::uint32_t>(src[i]);
  return count;
}

// The template body is visible only here, so each further pixel type needs its own instantiation
// or its callers fail to link.
template int computeConnectedComponents<unsigned char>(unsigned char const*, int, int, std::uint32_t*, int,
                                                       unsigned char);
template int computeConnectedComponents<unsigned short>(unsigned short const*, int, int, std::uint32_t*, int,
                                                        unsigned short);
template int computeConnectedComponents<float>(float const*, int, int, std::uint32_t*, int, float);

}  // namespace Tessarin::ConnectivityAnalysis
