#include "Lib/MorphologicalOperationsAlgorithm.h"

#include "Core/Log.h"
#include "Lib/OpenCvBridge.h"
#include "Lib/SharedImageSet.h"

#include <opencv2/imgproc.hpp>

namespace Tessarin {

MorphologicalOperationsAlgorithm::MorphologicalOperationsAlgorithm(SharedImageSet& images) : m_images(images) {}

void MorphologicalOperationsAlgorithm::compute() {
  m_output.reset();
  if (m_images.empty() || m_size < 0 || m_mode < Erosion || m_mode > Closing || m_distance < Square ||
      m_distance > Disc) {
    Log::error("Lib.Morphology", "Morphological operation refused: {} images, size {}, mode {}, distance mode {}",
               m_images.size(), m_size, m_mode, m_distance);
    setStatus(UnusableInput);
    return;
  }
  int const k = 2 * m_size + 1;
  cv::Mat element = m_distance == Square ? cv::getStructuringElement(cv::MORPH_RECT, cv::Size(k, k))
                                         : cv::Mat(k, k, CV_8U, cv::Scalar(0));
  if (m_distance == Disc)
    for (int y = -m_size; y <= m_size; ++y)
      for (int x = -m_size; x <= m_size; ++x)
        if (x * x + y * y <= m_size * m_size) element.at<std::uint8_t>(y + m_size, x + m_size) = 1;
  static constexpr int kOps[] = {cv::MORPH_ERODE, cv::MORPH_DILATE, cv::MORPH_OPEN, cv::MORPH_CLOSE};

  std::vector<std::unique_ptr<MemImage>> results;
  for (int i = 0; i < m_images.size(); ++i) {
    MemImage const* in = m_images.mem(i);
    if (!in) {
      Log::error("Lib.Morphology", "Image {} has no pixels", i);
      setStatus(Error);
      return;
    }
    std::unique_ptr<MemImage> out = in->clone();
    int depth = detail::exactCvDepth(in->type());
    if (depth == CV_8S) depth = CV_16S;  // OpenCV's morphology has no signed 8-bit form
    for (int z = 0; z < in->slices(); ++z)
      for (int c = 0; c < in->channels(); ++c) {
        cv::Mat src = detail::sliceToMat(*in, z, c, depth), dst;
        // Replicated borders: the outside neither erodes nor dilates the image.
        cv::morphologyEx(src, dst, kOps[m_mode], element, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
        detail::matToSlice(dst, *out, z, c);
      }
    results.push_back(std::move(out));
  }
  if (m_inPlace) {
    for (int i = 0; i < m_images.size(); ++i) {
      SharedImage* image = m_images.get(i);
      image->assign(std::shared_ptr<Image>(std::move(results[i])));
    }
  } else {
    m_output = m_images.clone(SharedImageSet::NoImages);
    for (int i = 0; i < m_images.size(); ++i) {
      auto image = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(results[i])));
      image->setMatrixToWorld(m_images.get(i)->matrixToWorld());
      m_output->add(image);
    }
  }
  setStatus(Success);
}

OwningDataList MorphologicalOperationsAlgorithm::takeOutput() {
  OwningDataList out;
  if (m_output) out.add(std::move(m_output));
  return out;
}

}  // namespace Tessarin
