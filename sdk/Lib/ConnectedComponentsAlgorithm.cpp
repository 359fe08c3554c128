/*
 * Labels each slice separately with OpenCV and raises its labels by the number of components in
 * the slices before it, so that a number occurs once per image. Label images and counts grow in
 * locals and are published together at the end; after a refusal or failure both members stay
 * empty.
 */
#include "Lib/ConnectedComponentsAlgorithm.h"

#include "Core/Log.h"
#include "Lib/OpenCvBridge.h"
#include "Lib/SharedImageSet.h"

#include <opencv2/imgproc.hpp>

#include <limits>

namespace Tessarin {

ConnectedComponentsAlgorithm::ConnectedComponentsAlgorithm(SharedImageSet* images) : m_images(images) {}

void ConnectedComponentsAlgorithm::compute() {
  m_output.reset();
  m_counts.clear();
  if (!m_images || m_images->empty() || (connectivity != 4 && connectivity != 8)) {
    Log::error("Lib.ConnectedComponents", "Labelling refused: {} images, connectivity {}",
               m_images ? m_images->size() : 0, connectivity);
    setStatus(UnusableInput);
    return;
  }
  auto output = m_images->clone(SharedImageSet::NoImages);
  std::vector<int> counts;
  for (int i = 0; i < m_images->size(); ++i) {
    SharedImage const* image = m_images->get(i);
    MemImage const* in = image->mem();
    if (!in) {
      Log::error("Lib.ConnectedComponents", "Image {} has no pixels", i);
      setStatus(Error);
      return;
    }
    ImageDescriptor d = in->descriptor();
    double const scale = d.scale(), shift = d.shift();
    ImageDescriptor ld(sixteenBit ? PixelType::UShort : PixelType::Int, d.width(), d.height(), d.slices(), 1);
    ld.setSpacing(d.spacing(), d.isMetric());
    std::unique_ptr<MemImage> labels = MemImage::create(ld);
    int next = 0;
    for (int z = 0; z < d.slices(); ++z) {
      cv::Mat values = detail::sliceToMat(*in, z, 0, CV_64F);
      cv::Mat foreground(values.size(), CV_8U);
      for (int y = 0; y < values.rows; ++y)
        for (int x = 0; x < values.cols; ++x)
          foreground.at<std::uint8_t>(y, x) = values.at<double>(y, x) / scale - shift >= threshold ? 1 : 0;
      cv::Mat sliceLabels;
      // OpenCV counts the background label 0 as well, hence the - 1.
      int n = cv::connectedComponents(foreground, sliceLabels, connectivity, CV_32S) - 1;
      // Checked before the slice is written, in 64 bits so the sum cannot overflow: 65000 labels
      // so far and 600 more make 65600, above 65535.
      if (sixteenBit && std::int64_t(next) + n > std::numeric_limits<std::uint16_t>::max()) {
        Log::error("Lib.ConnectedComponents", "Image {} has more than 65535 components: 16-bit labels refused", i);
        setStatus(Error);
        return;
      }
      if (next > 0) {
        // The sum goes to a separate matrix because the copy is masked by the unshifted labels,
        // which keeps background at 0. With next = 3, labels 0, 1, 2 become 0, 4, 5.
        cv::Mat shifted = sliceLabels + next;
        shifted.copyTo(sliceLabels, sliceLabels > 0);
      }
      detail::matToSlice(sliceLabels, *labels, z, 0);
      next += n;
    }
    counts.push_back(next);
    auto out = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(labels)));
    out->setMatrixToWorld(image->matrixToWorld());
    output->add(out);
  }
  output->setModality(Data::LABEL);
  m_output = std::move(output);
  m_counts = std::move(counts);
  setStatus(Success);
}

OwningDataList ConnectedComponentsAlgorithm::takeOutput() {
  OwningDataList out;
  if (m_output) out.add(std::move(m_output));
  return out;
}

}  // namespace Tessarin
