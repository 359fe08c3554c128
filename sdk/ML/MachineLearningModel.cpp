/*
 * Reads a small linear filter from a text file and applies it to every image of a set. compute
 * loads the model afresh on each run, converts input samples to real values, and filters them into
 * new float images. The finished set reaches m_output only after the last image succeeded, so an
 * error part-way publishes nothing. takeOutput then moves the result to the caller.
 */
#include "ML/MachineLearningModel.h"

#include "Core/Log.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace Tessarin::ML {

namespace {

constexpr char kCategory[] = "ML.MachineLearningModel";
// Bounds a model to 15 * 15 * 15 = 3375 weights, which limits both the allocation and the work per
// output sample.
constexpr int kMaxExtent = 15;

}  // namespace

bool readLinearFilterModel(std::string const& path, LinearFilterModel& model, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot open '" + path + "'";
    return false;
  }
  std::string magic;
  int version = 0;
  // The stream test comes first, so a file that is too short or has a non-numeric version is
  // rejected like a wrong header.
  if (!(in >> magic >> version) || magic != "tessarin-linear-filter" || version != 1) {
    error = "'" + path + "' is not a linear filter model of version 1";
    return false;
  }
  // Filled locally and moved out at the very end, so a failed read leaves the caller's model
  // unchanged.
  LinearFilterModel m;
  bool haveSize = false, haveWeights = false, haveBias = false;
  std::string key;
  // Keys may come in any order except that 'size' precedes 'weights'. A repeated 'bias' overwrites
  // the earlier one.
  while (in >> key) {
    if (key == "size") {
      // The weights are counted by the size they were read with: a later size would index past them.
      if (haveWeights) {
        error = "'size' after 'weights'";
        return false;
      }
      // Odd extents give the filter a centre sample, which the symmetric offsets in compute rely
      // on.
      for (int& s : m.size)
        if (!(in >> s) || s < 1 || s > kMaxExtent || s % 2 == 0) {
          error = "'size' needs three odd extents from 1 to " + std::to_string(kMaxExtent);
          return false;
        }
      haveSize = true;
    } else if (key == "weights") {
      if (!haveSize) {
        error = "'weights' before 'size'";
        return false;
      }
      m.weights.resize(std::size_t(m.size[0]) * m.size[1] * m.size[2]);
      for (double& w : m.weights)
        if (!(in >> w) || !std::isfinite(w)) {
          error = "'weights' needs " + std::to_string(m.weights.size()) + " finite numbers";
          return false;
        }
      haveWeights = true;
    } else if (key == "bias") {
      if (!(in >> m.bias) || !std::isfinite(m.bias)) {
        error = "'bias' needs a finite number";
        return false;
      }
      haveBias = true;
    } else {
      error = "unknown key '" + key + "'";
      return false;
    }
  }
  if (!haveSize || !haveWeights || !haveBias) {
    error = "'" + path + "' lacks 'size', 'weights' or 'bias'";
    return false;
  }
  model = std::move(m);
  return true;
}

MachineLearningModel::MachineLearningModel(SharedImageSet* input) : m_input(input) { registerParameter(&configPath); }

bool MachineLearningModel::createCompatible(DataList const& data, Algorithm** a) {
  if (data.size() != 1) return false;
  SharedImageSet* set = data.getImage();
  if (!set || set->empty()) return false;
  // With a null `a` the call only tests whether the data fits and creates nothing.
  if (a) *a = new MachineLearningModel(set);
  return true;
}

void MachineLearningModel::compute() {
  // Dropping the earlier result first keeps a failed run from offering stale output.
  m_output.reset();
  LinearFilterModel model;
  std::string error;
  if (!readLinearFilterModel(configPath.value(), model, error)) {
    Log::error(kCategory, "Model not loaded: {}", error);
    setStatus(UnusableInput);
    return;
  }
  auto out = std::make_unique<SharedImageSet>();
  // Integer halves are the reach on each side: extent 3 gives 1, so offsets run from -1 to 1, and
  // extent 1 gives 0.
  int const rx = model.size[0] / 2, ry = model.size[1] / 2, rz = model.size[2] / 2;
  for (int i = 0; i < m_input->size(); ++i) {
    SharedImage const& image = *m_input->get(i);
    MemImage const* src = image.mem();
    if (!src) {
      Log::error(kCategory, "Image {} has no pixel data", i);
      setStatus(Error);
      return;
    }
    ImageDescriptor const& d = image.descriptor();
    ImageDescriptor od = d;
    od.setPixelType(PixelType::Float);
    // The samples written below are already real values, so the output gets the identity mapping;
    // keeping the input's would scale them a second time.
    od.setShiftAndScale(0.0, 1.0);
    auto dst = MemImage::create(od);
    if (!dst) {
      Log::error(kCategory, "No memory for output image {}", i);
      setStatus(Error);
      return;
    }
    int const w = d.width(), h = d.height(), s = d.slices(), c = d.channels();
    auto at = [&](int x, int y, int z, int ch) {
      x = std::clamp(x, 0, w - 1);
      y = std::clamp(y, 0, h - 1);
      z = std::clamp(z, 0, s - 1);
      // Channels are interleaved and x runs fastest after them. With w = 4, h = 3, c = 2, the
      // sample x = 1, y = 2, z = 0, ch = 1 has index ((0 * 3 + 2) * 4 + 1) * 2 + 1 = 19.
      std::size_t const k = ((std::size_t(z) * h + y) * w + x) * c + ch;
      return d.storageToValue(src->elementAsDouble(k));
    };
    // The pointer simply advances, so the loops must stay nested as z, y, x, channel to match the
    // index order used by at.
    auto* o = static_cast<float*>(dst->data());
    for (int z = 0; z < s; ++z)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          for (int ch = 0; ch < c; ++ch) {
            double v = model.bias;
            std::size_t k = 0;
            // k follows the file's weight order, and the kernel is not mirrored. For size 3 1 1,
            // weights 1 2 1, bias 0 and a row 10 20 30, the output at x = 0 is 1 * 10 + 2 * 10 + 1
            // * 20 = 50, the left neighbour being clamped to the edge.
            for (int dz = -rz; dz <= rz; ++dz)
              for (int dy = -ry; dy <= ry; ++dy)
                for (int dx = -rx; dx <= rx; ++dx) v += model.weights[k++] * at(x + dx, y + dy, z + dz, ch);
            *o++ = static_cast<float>(v);
          }
    auto result = std::make_shared<SharedImage>(std::move(dst));
    result->setMatrixToWorld(image.matrixToWorld());
    out->add(std::move(result));
  }
  m_output = std::move(out);
  setStatus(Success);
}

OwningDataList MachineLearningModel::takeOutput() {
  OwningDataList list;
  // The set is moved out, so a second call without another compute returns an empty list.
  if (m_output) list.add(std::move(m_output));
  return list;
}

std::unique_ptr<AlgorithmFactory> createModelAlgorithmFactory() {
  auto factory = std::make_unique<AlgorithmFactory>("ML", false);
  factory->registerAlgorithm<MachineLearningModel>("MachineLearningModel", "Machine Learning;Apply Machine Learning Model");
  return factory;
}

}  // namespace Tessarin::ML
