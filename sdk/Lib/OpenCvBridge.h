#pragma once
// Copies between host images and OpenCV matrices, for the image-processing stand-ins of this library
// (included by their sources only; OpenCV stays a private dependency of libTessarinLib).
#include "Lib/MemImage.h"
#include "Lib/PixelType.h"
#include "Lib/TypedImage.h"

#include <opencv2/core.hpp>

namespace Tessarin::detail {

/// One channel of one slice as a W x H matrix of `depth` (CV_8U ... CV_64F), stored values converted
/// with OpenCV's saturating conversion.
inline cv::Mat sliceToMat(MemImage const& image, int slice, int channel, int depth) {
  cv::Mat out(image.height(), image.width(), CV_64F);
  visitPixelType(image.type(), [&](auto tag) {
    using T = typename decltype(tag)::Type;
    T const* p = static_cast<TypedImage<T> const&>(image).pointer();
    std::size_t const c = std::size_t(image.channels());
    std::size_t base = std::size_t(slice) * image.width() * image.height();
    for (int y = 0; y < image.height(); ++y) {
      double* row = out.ptr<double>(y);
      for (int x = 0; x < image.width(); ++x)
        row[x] = static_cast<double>(p[(base + std::size_t(y) * image.width() + x) * c + channel]);
    }
  });
  if (depth == CV_64F) return out;
  cv::Mat converted;
  out.convertTo(converted, depth);
  return converted;
}

/// Writes a W x H matrix (any depth) into one channel of one slice; integer pixels saturate.
inline void matToSlice(cv::Mat const& m, MemImage& image, int slice, int channel) {
  cv::Mat d;
  m.convertTo(d, CV_64F);
  visitPixelType(image.type(), [&](auto tag) {
    using T = typename decltype(tag)::Type;
    T* p = static_cast<TypedImage<T>&>(image).pointer();
    std::size_t const c = std::size_t(image.channels());
    std::size_t base = std::size_t(slice) * image.width() * image.height();
    for (int y = 0; y < image.height(); ++y) {
      double const* row = d.ptr<double>(y);
      for (int x = 0; x < image.width(); ++x)
        p[(base + std::size_t(y) * image.width() + x) * c + channel] = saturateCast<T>(row[x]);
    }
  });
}

/// The OpenCV depth that holds every value of the pixel type exactly (CV_64F where none narrower does).
inline int exactCvDepth(PixelType t) {
  switch (t) {
    case PixelType::UByte: return CV_8U;
    case PixelType::Byte: return CV_8S;
    case PixelType::UShort: return CV_16U;
    case PixelType::Short: return CV_16S;
    case PixelType::Float:
    case PixelType::HalfFloat: return CV_32F;
    default: return CV_64F;
  }
}

}  // namespace Tessarin::detail
