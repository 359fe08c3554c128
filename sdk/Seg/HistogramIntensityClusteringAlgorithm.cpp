/*
 * compute() reads channel 0 of the first image three times: for the value range, for the histogram
 * and for the labels. The k-means rounds in between touch only bins, so their cost does not grow
 * with the image. Labels, centres and output image are emptied at the start of a run and filled at
 * its end, so a failed run leaves them empty. takeOutput() hands the image over once, while labels
 * and centres stay readable.
 */
#include "Seg/HistogramIntensityClusteringAlgorithm.h"

#include "Core/Log.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Tessarin {

namespace {
constexpr char kCategory[] = "Seg.HistogramIntensityClustering";
}

HistogramIntensityClusteringAlgorithm::HistogramIntensityClusteringAlgorithm(SharedImageSet const* input)
    : m_input(input) {
  registerParameter(&numClusters);
  registerParameter(&numBins);
}

void HistogramIntensityClusteringAlgorithm::compute() {
  m_output.reset();
  m_labels.clear();
  m_centres.clear();
  // Provisional status: it stands if the label image cannot be created below.
  setStatus(Error);
  SharedImage const* image = m_input ? m_input->img(0) : nullptr;
  MemImage const* mem = image ? image->mem() : nullptr;
  int const k = numClusters.value(), bins = numBins.value();
  if (!mem || mem->elementCount() == 0) {
    Log::error(kCategory, "No image to cluster");
    setStatus(UnusableInput);
    return;
  }
  // Labels are written as c + 1 into a uint8, so 255 clusters are the most that fit.
  if (k < 2 || k > 255 || bins < k) {
    Log::error(kCategory, "{} clusters over {} bins cannot be computed", k, bins);
    setStatus(UnusableInput);
    return;
  }
  ImageDescriptor const d = image->descriptor();
  int const channels = d.channels();
  std::size_t const pixels = mem->elementCount() / std::size_t(channels);
  // Stored to real value: with scale 2 and shift 10, a stored 100 becomes 100 / 2 - 10 = 40.
  auto value = [&](std::size_t i) { return mem->elementAsDouble(i * std::size_t(channels)) / d.scale() - d.shift(); };

  // The inverted start survives an image of NaN alone, which the !(lo <= hi) test below then
  // catches.
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (std::size_t i = 0; i < pixels; ++i) {
    double v = value(i);
    if (std::isnan(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  auto out = std::make_unique<SharedImageSet>();
  ImageDescriptor ld = d;
  ld.setPixelType(PixelType::UByte);
  ld.setChannels(1);
  // Labels are plain numbers, so the input's shift and scale must not carry over.
  ld.setShiftAndScale(0.0, 1.0);
  auto labels = TypedImage<std::uint8_t>::create(ld);
  if (!labels) return;
  if (!(lo <= hi)) {
    Log::error(kCategory, "The image holds no number");
    setStatus(UnusableInput);
    return;
  }

  std::vector<double> centres(static_cast<std::size_t>(k), 0.0);
  if (hi > lo) {
    double const width = (hi - lo) / bins;
    std::vector<double> count(std::size_t(bins), 0.0);
    for (std::size_t i = 0; i < pixels; ++i) {
      double v = value(i);
      if (std::isnan(v)) continue;
      // v == hi would land one past the end, hence the min. For 0 to 100 in 4 bins, 60 falls into
      // bin 2 and 100 goes from 4 back to 3.
      count[std::size_t(std::min(bins - 1, int((v - lo) / width)))] += 1.0;
    }
    // Two clusters over 0 to 100 start at 25 and 75.
    for (int c = 0; c < k; ++c) centres[std::size_t(c)] = lo + (hi - lo) * (c + 0.5) / k;
    std::vector<int> assignment(std::size_t(bins), 0);
    for (int iteration = 0; iteration < 100; ++iteration) {
      bool changed = false;
      std::vector<double> sum(std::size_t(k), 0.0), weight(std::size_t(k), 0.0);
      for (int b = 0; b < bins; ++b) {
        double x = lo + (b + 0.5) * width;
        int best = 0;
        for (int c = 1; c < k; ++c)
          if (std::abs(x - centres[std::size_t(c)]) < std::abs(x - centres[std::size_t(best)])) best = c;
        changed |= assignment[std::size_t(b)] != best;
        assignment[std::size_t(b)] = best;
        sum[std::size_t(best)] += count[std::size_t(b)] * x;
        weight[std::size_t(best)] += count[std::size_t(b)];
      }
      // A cluster that won no counts keeps its centre, which also avoids dividing by zero.
      for (int c = 0; c < k; ++c)
        if (weight[std::size_t(c)] > 0) centres[std::size_t(c)] = sum[std::size_t(c)] / weight[std::size_t(c)];
      // Round 0 compares against the initial zeros, not a real assignment, so stopping is allowed
      // from round 1 on.
      if (!changed && iteration > 0) break;
    }
    // Must come before the labelling, which numbers the centres by position.
    std::sort(centres.begin(), centres.end());
  } else {
    // With equal centres the strict comparison below never leaves index 0, so every pixel gets
    // label 1.
    std::fill(centres.begin(), centres.end(), lo);
  }

  std::vector<bool> used(std::size_t(k), false);
  std::uint8_t* l = labels->pointer();
  for (std::size_t i = 0; i < pixels; ++i) {
    double v = value(i);
    int best = 0;
    // A NaN pixel skips the search and takes label 1.
    if (!std::isnan(v))
      for (int c = 1; c < k; ++c)
        if (std::abs(v - centres[std::size_t(c)]) < std::abs(v - centres[std::size_t(best)])) best = c;
    l[i] = std::uint8_t(best + 1);
    used[std::size_t(best)] = true;
  }
  for (int c = 0; c < k; ++c)
    if (used[std::size_t(c)]) m_labels.push_back(c + 1);
  m_centres = centres;
  auto shared = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(labels)));
  shared->setMatrix(image->matrix());
  out->add(shared);
  m_output = std::move(out);
  setStatus(Success);
}

OwningDataList HistogramIntensityClusteringAlgorithm::takeOutput() {
  OwningDataList out;
  // The move leaves m_output null, so a second call returns an empty list.
  if (m_output && status() == Success) out.add(std::move(m_output));
  return out;
}

}  // namespace Tessarin
