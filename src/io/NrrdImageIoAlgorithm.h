#pragma once
// Reads an acquisition stored as two NRRD files: "images_<rest>.nrrd" with the projection frames and, in the
// same folder, "matrices_<rest>.nrrd" with one 3x4 pixel projection matrix (12 numbers, row by row) per
// frame. Both headers are parsed by the host's NRRD reader (type, sizes, encoding, endianness, data file);
// the frames are the file's frame axis or, for a 3-D image, its slices, and become 32-bit float images. The
// output is cone-beam data on the legacy geometry with one projection and model-view matrix per frame (near 10,
// far 10000), "filename" (absolute path) and "name" (the file name up to its first dot).
//
// Files in the layout of the original device (616 x 480 frames, at most 248) get its conditioning: rows 0-5
// and 474-479 cleared, values below 0.13 set to 0 and the others scaled by 0.05, "detSizeX" = "detSizeY" =
// 616, "reconSize" 250, "globalScaling" 0.4. Other files keep their values, and the detector size is the
// frame's extent (pixels times the file's spacing).
//
// Refused with a message in "CT.NrrdImageIoAlgorithm" (status 1, no output): an unreadable or truncated
// file, more than one channel, a matrices file whose size is not 12 numbers per frame or whose frame count
// differs from the images', a matrix that is not a projection. A missing matrices file gives the frames
// without matrices and a warning. Tests: tests/io/NrrdImageIoAlgorithmTest.cpp.
#include <memory>
#include <string>
#include <vector>

#include "Lib/IoAlgorithm.h"

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT {

class NrrdImageIoAlgorithm : public IoAlgorithm {
public:
  explicit NrrdImageIoAlgorithm(SharedImageSet* output = nullptr, IoMode mode = Load);
  ~NrrdImageIoAlgorithm() override;

  void compute() override;
  OwningDataList takeOutput() override;
  std::vector<std::string> supportedFileExtensions() const override { return {"nrrd"}; }

  /// Compatible with an empty selection (a reader).
  static bool createCompatible(DataList const& data, Algorithm** out);

  /// "images_<rest>" -> "matrices_<rest>" in the same folder; empty for another name.
  static std::string matricesFileName(std::string const& imagesFile);

private:
  std::unique_ptr<SharedImageSet> m_output;
};

}  // namespace Tessarin::CT
