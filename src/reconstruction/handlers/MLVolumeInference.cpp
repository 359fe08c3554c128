/*
 * Runs an external model on the volume once its target event is reached and swaps the results in.
 * Creation, run, output extraction and matching each have their own exit, which logs and returns
 * without calling fail(), and the volume's images are replaced only after all of them have passed.
 */
#include "reconstruction/handlers/MLVolumeInference.h"

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/AlgorithmFactory.h"
#include "Lib/DataList.h"

#include <algorithm>

namespace Tessarin::CT {

MLVolumeInference::MLVolumeInference(std::string configPath, Event target) : m_configPath(std::move(configPath)) {
  this->target = target;
}

MLVolumeInference::~MLVolumeInference() = default;

void MLVolumeInference::computeEvent(SharedImageSet& volume, Progress* progress) {
  std::unique_ptr<Algorithm> model = FactoryRegistry::get().instantiateAlgorithm("ML.MachineLearningModel", DataList{&volume});
  if (!model) {
    Log::error("",
               "Failed to find 'Apply Machine Learning Model'. Either ML plugin is not registered or data is not "
               "compatible.");
    return;
  }
  model->setProgress(progress);
  Properties p;
  p.setParam("configPath", m_configPath);
  model->configure(&p);
  model->compute();
  if (model->status() != Algorithm::Success) {
    Log::error("", "Machine learning model failed with status {}; the volume is kept.", model->status());
    return;
  }
  std::unique_ptr<SharedImageSet> out = model->takeOutput().extractFirstImage(0, 0);
  if (!out) {
    Log::error("", "Failed to return output from prediction engine.");
    return;
  }
  // With 3 output images and 5 volume images, n is 3: images 0 to 2 are replaced, and 3 and 4
  // stay.
  int const n = std::min(out->size(), volume.size());
  // All pairs are checked before the first replacement, so a mismatch at a late image cannot leave
  // a half-replaced volume.
  for (int i = 0; i < n; ++i) {
    ImageDescriptor const& a = out->get(i)->descriptor();
    ImageDescriptor const& b = volume.get(i)->descriptor();
    if (a.size() != b.size() || a.channels() != b.channels()) {
      Log::error("", "Prediction image {} ({}x{}x{}, {} channels) does not match the volume ({}x{}x{}, {} channels); "
                 "the volume is kept.", i, a.width(), a.height(), a.slices(), a.channels(), b.width(), b.height(),
                 b.slices(), b.channels());
      return;
    }
  }
  for (int i = 0; i < n; ++i) volume.replace(i, out->getShared(i));
}

}  // namespace Tessarin::CT
