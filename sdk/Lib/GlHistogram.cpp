/*
 * Counts values slice by slice into one OpenCV histogram and copies it into a typed image at the
 * end. update drops the old result before it checks the input, so a failed call leaves typedData
 * null.
 */
#include "Lib/GlHistogram.h"

#include "Lib/ExplicitMask.h"
#include "Lib/Mask.h"
#include "Lib/OpenCvBridge.h"
#include "Lib/SharedImage.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

namespace Tessarin {

bool GlHistogram::update(SharedImage const& image, Mask const* mask) {
  m_data.reset();
  MemImage const* mem = image.mem();
  double lo = m_range[0], hi = m_range[1];
  // The form !(hi > lo) also rejects a NaN bound, for which hi <= lo would be false.
  if (!mem || mem->width() <= 0 || mem->height() <= 0 || m_bins <= 0 || !(hi > lo) || !std::isfinite(lo) ||
      !std::isfinite(hi))
    return false;
  if (mask && !mask->isCompatible(&image)) return false;
  ImageDescriptor const& d = mem->descriptor();
  // calcHist's range is open at the top; values equal to the top are added to the last bin below.
  float const range[] = {float(lo), float(hi)};
  float const* ranges[] = {range};
  int const channels[] = {0};
  int const sizes[] = {m_bins};
  cv::Mat hist = cv::Mat::zeros(m_bins, 1, CV_32F);
  for (int z = 0; z < d.slices(); ++z) {
    cv::Mat values = detail::sliceToMat(*mem, z, 0, CV_64F);
    // Turns stored numbers into value units, the units of the range. With scale 2 and shift 5, a
    // stored 30 counts as 10.
    values = values / d.scale() - d.shift();
    values.convertTo(values, CV_32F);
    cv::Mat m;
    auto const* explicitMask = dynamic_cast<ExplicitMask const*>(mask);
    TypedImage<std::uint8_t> const* mi = explicitMask ? explicitMask->maskImageTyped() : nullptr;
    // A mask image of the slice's size is wrapped without a copy; the const_cast holds because
    // calcHist only reads it. A single-slice mask serves all slices. Other masks are asked pixel
    // by pixel below.
    if (mi && mi->width() == values.cols && mi->height() == values.rows) {
      int mz = mi->slices() == 1 ? 0 : z;
      m = cv::Mat(values.rows, values.cols, CV_8U,
                  const_cast<std::uint8_t*>(mi->pointer()) + std::size_t(mz) * values.rows * values.cols);
    } else if (mask) {
      m = cv::Mat(values.size(), CV_8U);
      for (int y = 0; y < values.rows; ++y)
        for (int x = 0; x < values.cols; ++x) {
          Eigen::Vector4f pixel = Eigen::Vector4f::Zero();
          if (mask->requiresPixelValue()) pixel[0] = values.at<float>(y, x);
          m.at<std::uint8_t>(y, x) = mask->maskValue(Eigen::Vector3i(x, y, z), pixel) != 0 ? 1 : 0;
        }
    }
    // The last argument makes calcHist accumulate, so the counts of earlier slices stay in hist.
    cv::calcHist(&values, 1, channels, m, hist, 1, sizes, ranges, true, true);
    // With 4 bins over [0, 8], a value of 8 is outside calcHist's range and is added to bin 3
    // here, provided the mask admits it.
    cv::Mat top = values == float(hi);
    if (!m.empty()) top &= m != 0;
    hist.at<float>(m_bins - 1) += float(cv::countNonZero(top));
  }
  m_data = TypedImage<float>::create(Eigen::Vector3i(m_bins, 1, 1));
  for (int i = 0; i < m_bins; ++i) m_data->at(i) = hist.at<float>(i);
  return true;
}

}  // namespace Tessarin
