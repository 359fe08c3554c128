#pragma once
// At one target event of a solve, runs the host's model algorithm "ML.MachineLearningModel" (configured
// with "configPath") on the volume and puts the images of its first output set in place of the volume's
// images, in order. A failed model run, a missing output and output images that do not match the volume's
// frames (size, channels) are logged and leave the volume unchanged; extra output images are ignored.
// Nothing in this library installs the handler: callers append it to a solver's handlers().
// Tests: tests/reconstruction/MLVolumeInferenceTest.
#include "reconstruction/EventHandler.h"

#include <string>

namespace Tessarin::CT {

// Exported: host components and other plug-ins create it.
class __attribute__((visibility("default"))) MLVolumeInference : public EventHandlerWithTarget {
public:
  MLVolumeInference(std::string configPath, Event target);
  ~MLVolumeInference() override;

protected:
  void computeEvent(SharedImageSet& volume, Progress* progress) override;

private:
  std::string m_configPath;
};

}  // namespace Tessarin::CT
