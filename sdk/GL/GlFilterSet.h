#pragma once
// Volume filters on the GPU, one filter kind per instance, run over every image of an image set (one-channel
// 2-D or 3-D images). Values are real units (stored / scale - shift); results are float images with no
// intensity mapping, or, with "createNewImage" off, written back into the input images (float images only).
//
//   Smoothing (1)      separable Gaussian, sigma = h / 2 and taps -h ... h per axis, h the half kernel size
//                      in voxels, or in mm with the metric mode on (h / spacing per axis, rounded; at most
//                      31). Weights are renormalised over the taps inside the image, so a constant stays.
//   EdgeStrength (10)  gradient magnitude sqrt(gx^2 + gy^2 + gz^2), central differences per mm
//                      (v(x+1) - v(x-1)) / (2 spacing), the image edge repeated outside it.
//
// Three passes for the Gaussian (x, y, z through float scratch textures: no pass samples what it renders
// into). Needs the GL context current. Tests: tests/sdk/GL/GlFilterSetTest.
#include "Lib/Algorithm.h"
#include "Lib/SharedImageSet.h"

#include <memory>

namespace Tessarin {

namespace GL {
class ImageProgram;
}

class GlFilterSet : public Algorithm {
public:
  enum Kind : int { Smoothing = 1, EdgeStrength = 10 };

  /// On `input` (borrowed; may be replaced by setInput). `filter` is an optional filter object of the host;
  /// the built-in kinds take none.
  GlFilterSet(SharedImageSet* input, int kind, void* filter = nullptr);
  ~GlFilterSet() override;

  int kind() const { return m_kind; }
  void setHalfKernelSize(double h) { m_halfKernelSize = h; }
  double halfKernelSize() const { return m_halfKernelSize; }
  void setMetricMode(bool on) { m_metric = on; }
  bool metricMode() const { return m_metric; }
  /// Off: the result replaces the input images' values; no output set is made.
  void setCreateNewImage(bool on) { m_createNewImage = on; }
  bool createNewImage() const { return m_createNewImage; }
  /// The first image set of the list becomes the input (an empty list or no set leaves none).
  void setInput(DataList const& data);

  /// Status 1 with a line in "GL.FilterSet" for an unknown kind, no input, an image that is not one-channel,
  /// an in-place write into a non-float image, or a failed pass.
  void compute() override;
  /// The filtered set (new images), once.
  OwningDataList takeOutput() override;

  /// The half kernel sizes in voxels the smoothing uses for an image of that spacing.
  Eigen::Vector3i halfKernelVoxels(Eigen::Vector3d const& spacing) const;

private:
  bool filterImage(SharedImage& in, SharedImage& out);
  GL::ImageProgram* program(int which, bool volume);

  SharedImageSet* m_input;
  int m_kind;
  double m_halfKernelSize = 1.0;
  bool m_metric = false;
  bool m_createNewImage = true;
  std::unique_ptr<SharedImageSet> m_output;
  std::unique_ptr<GL::ImageProgram> m_programs[2][2];
};

}  // namespace Tessarin
