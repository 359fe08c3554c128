#pragma once
// Similarity of two images of equal size on the CPU, larger is more similar.
//   measure 2 (NCC):  weighted normalised cross-correlation over the pixels both masks admit;
//   measure 3 (LNCC): the mean of local NCCs over windows of patchSize pixels per axis (odd sizes; an
//                     even size is widened by one), weighted by the weight image where one is set; flat
//                     windows (no variance in either image) are left out of the mean, so identical images
//                     score 1.
// Image 1 is usually a rendered image (a GPU copy is read back through SharedImage::mem), image 2 the
// reference. `setImage1/2` answer whether the image can be used: a null image detaches and answers true;
// an image without pixels, or of another size than the other image, is refused and leaves nothing attached.
// Masks are the images' own (SharedImage::mask) and apply while "useMasks" is on.
// Volumes are compared slice by slice (local windows never cross slices). A flat or empty overlap gives 0
// (no NaN). Only the first channel is compared.
// Tests: tests/registration/SimilarityMeasureTest.cpp.
#include "Core/Configurable.h"
#include "Core/Parameter.h"

#include <Eigen/Core>

#include <vector>

namespace Tessarin {

class MemImage;
class SharedImage;

class SimilarityMeasureWrapper : public Configurable {
public:
  enum Measure : int { NCC = 2, LNCC = 3 };

  SimilarityMeasureWrapper(SharedImage const* image1, SharedImage const* image2, int measure);

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;

  bool setImage1(SharedImage const* image);
  bool setImage2(SharedImage const* image);
  SharedImage const* image1() const { return m_image1; }
  SharedImage const* image2() const { return m_image2; }
  /// Per-pixel weights of image 2's size; null or a mismatching size means equal weights.
  void setWeightImage(SharedImage const* weights) { m_weights = weights; }
  void setPatchSize(int x, int y, int z) { p_patchSize = Eigen::Vector3i(x, y, z); }
  Eigen::Vector3i patchSize() const { return p_patchSize; }
  void enableMasks(bool enable) { p_useMasks = enable; }
  int measure() const { return p_measure; }
  void setMeasure(int measure) { p_measure = measure; }
  /// Whether the measure is a local one (a per-pixel image can be had).
  bool isLocal() const { return p_measure == LNCC; }

  /// The similarity of the attached images; false (value 0) when an image is missing or the measure is
  /// unknown.
  bool compute(double* value);
  /// Local NCC of every pixel into `out` (a float image of image 2's size); false
  /// when the measure is not local or an image is missing.
  bool computePerPixel(MemImage& out);

  Parameter<int> p_measure{"measure", NCC, this};
  Parameter<Eigen::Vector3i> p_patchSize{"patchSize", Eigen::Vector3i(9, 1, 0), this};
  Parameter<bool> p_useMasks{"useMasks", true, this};

private:
  struct Samples {
    int width = 0, height = 0, rows = 0;  // height = rows * slices
    std::vector<double> a, b, w;  // w = 0 where a mask excludes the pixel
  };
  bool gather(Samples& s) const;
  static double ncc(Samples const& s);
  /// Local NCC per pixel (0 where the window is flat or empty); `informative` marks the other pixels.
  static std::vector<double> localNcc(Samples const& s, int rx, int ry, std::vector<char>* informative = nullptr);
  bool acceptable(SharedImage const* image, SharedImage const* other) const;
  bool attach(SharedImage const*& slot, SharedImage const* image, SharedImage const* other, int number);

  SharedImage const* m_image1 = nullptr;
  SharedImage const* m_image2 = nullptr;
  SharedImage const* m_weights = nullptr;
};

}  // namespace Tessarin
