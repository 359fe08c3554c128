#pragma once
// Turns ordinary 2-D X-ray image sets into one cone-beam projection set (copies of the input frames, legacy
// geometry). Geometry sources, in this order:
// - the legacy geometry of a first input that is already cone-beam data (copied whole);
// - the first input's text property "geometry": 15 numbers per frame, four detector corners P0..P3 and the
//   source S (x, y, z each). Frames lose a 16-pixel border; the corners are pulled towards their centre by
//   1 - 32 / w along the detector width and 1 - 32 / h along its height, and the per-frame matrices are built
//   for (w - 32) x (h - 32) pixels, the model-view turned by +90 degrees about x;
// - a navigation pose file beside each single-image input ("shot_0007.dcm" -> "shot_data_0007.dat", INI
//   layout, see geometry/ProjectionMatrixFiles.h), loaded through ProjectionMatrixIoAlgorithm;
// - with "loadAsEOS", a biplanar pair (the wider image first) gets the standard EOS geometry.
// A 3-D image (a projection stack as other tools write it) contributes each slice as a frame.
// 8-bit frames become 16-bit (values kept) unless the configuration holds "original" true. The converted set
// then goes through projection preprocessing in place (ProjectionPreProcessingAlgorithm) configured by the
// "ReconLoader" block of the configuration tree (the preprocessing defaults when absent); floating-point frames,
// which are processed projections already, are preprocessed only when the tree holds that block. The tree is
// kept whole (configuration returns it, with the block) and configures the output's cone-beam metadata.
//
// Any failed step (too few "geometry" numbers, an unreadable pose file, failed preprocessing) ends the run with status 1 and no
// output; messages in "CT.ConvertToConeBeamData". Tests: tests/io/ConvertToConeBeamDataTest.cpp.
#include <memory>
#include <vector>

#include "Core/Parameter.h"
#include "Core/Properties.h"
#include "Lib/Algorithm.h"

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT {

class ConvertToConeBeamData : public Algorithm {
public:
  explicit ConvertToConeBeamData(std::vector<SharedImageSet*> const& inputs);
  explicit ConvertToConeBeamData(SharedImageSet& input);
  ~ConvertToConeBeamData() override;

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;
  void compute() override;
  OwningDataList takeOutput() override;

  /// One or more image sets of X-ray or unknown modality and nothing else; a single set that is already
  /// cone-beam data only when its properties hold "original" true.
  static bool createCompatible(DataList const& data, Algorithm** out);

  /// The pose file of an image file name ("a/shot_0007.dcm" -> "a/shot_data_0007.dat"); empty without "_".
  static std::string poseFileName(std::string const& imageFile);

  Parameter<bool> p_loadDatFiles{"loadDatFiles", true, this};
  Parameter<bool> p_loadAsEOS{"loadAsEOS", false, this};

private:
  std::unique_ptr<SharedImageSet> convertPair();
  std::unique_ptr<SharedImageSet> convertFrames();
  /// Runs projection preprocessing in place on the converted set with the "ReconLoader" block (created from
  /// the preprocessing defaults when absent); floating-point frames without a block are left alone.
  /// False (logged) when preprocessing fails.
  bool preprocess(SharedImageSet& output);

  std::vector<SharedImageSet*> m_inputs;
  std::unique_ptr<SharedImageSet> m_output;
  Properties m_config;
};

}  // namespace Tessarin::CT
