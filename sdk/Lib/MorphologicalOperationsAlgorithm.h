#pragma once
// Grey-value morphology of every frame of an image set with a box of side 2·⌊size/2⌋ + 1 pixels, along every
// axis the image extends on (x and y for 2-D frames, also z for volumes). Dilation is the box maximum,
// erosion the box minimum; the box is clipped at the image border (outside pixels never take part).
// On a 0/1 mask this is the binary dilation and erosion with a square; closing = erosion after dilation,
// opening = dilation after erosion. Every channel is treated alone; all pixel types are handled.
//
// "inPlace" off (the default) writes a new set that takeOutput hands over; on, the frames of the input set
// are changed and marked (setDirtyMem), so a caller that reads them afterwards sees the result.
// Distance mode 1 (disc) instead works slice by slice with the disc of pixels within `size` of the centre
// (a radius, as the bead detectors give it); mode 0 is the box above.
// Status: 0, or 2 for an empty set, a frame without pixels, a size below 1 or an unknown mode.
// Tests: tests/sdk/Lib/MorphologicalOperationsAlgorithmTest.cpp.
#include "Core/Parameter.h"
#include "Lib/Algorithm.h"
#include "Lib/InPlaceWrites.h"

#include <memory>

namespace Tessarin {

class SharedImageSet;
class MemImage;

class MorphologicalOperationsAlgorithm : public Algorithm, public InPlaceWriter {
public:
  enum Mode : int { Dilation = 0, Erosion = 1, Opening = 2, Closing = 3 };
  enum DistanceMode : int { Square = 0, Disc = 1 };

  explicit MorphologicalOperationsAlgorithm(SharedImageSet& images);
  ~MorphologicalOperationsAlgorithm() override;

  /// Exactly one image set (any kind).
  static bool createCompatible(DataList const& data, Algorithm** out);

  void setMode(int mode) { p_mode.setValue(mode); }
  void setOpMode(int mode) { p_mode.setValue(mode); }
  void setDistance(int mode) { p_distance.setValue(mode); }
  void setOpSize(int size) { p_opSize.setValue(size); }
  void setInPlace(bool inPlace) { p_inPlace.setValue(inPlace); }
  bool inPlace() const { return p_inPlace.value(); }

  void compute() override;
  OwningDataList takeOutput() override;
  /// With "inPlace" the input's frames, one after the other (a frame without pixels stops the run).
  InPlaceWrites writtenInPlace() const override {
    if (!p_inPlace.value()) return {};
    return {{&m_input}, {}};
  }

  /// Applies `mode` with a box of the given size to one image in place; false for an unknown mode or size < 1.
  static bool apply(MemImage& image, int mode, int size);

  Parameter<int> p_mode{"mode", Dilation, this};
  Parameter<int> p_opSize{"opSize", 3, this};
  Parameter<bool> p_inPlace{"inPlace", false, this};
  Parameter<int> p_distance{"distance", Square, this};

private:
  SharedImageSet& m_input;
  std::unique_ptr<SharedImageSet> m_output;
};

}  // namespace Tessarin
