#pragma once
// The cone-beam block of the host's native data file (a TessarinFilePlugin).
//
// Type codes: 25, plus 128 when the frames are not all alike, plus 256 with timestamps (25, 153, 281, 409).
// Block, little-endian, no gaps:
//   int32 C, int32 T, C bytes: the zlib-compressed XML text (T bytes) of the tree "ConeBeamData" holding the
//   metadata's configuration; for a set on the legacy geometry also int32 P, P x 128 bytes (the stored
//   projection matrices, 16 doubles column-major each), int32 M, M x 128 bytes (the model-view matrices);
//   then, for a modern set or when any frame carries a source or detector component, the frame section:
//   int32 F (the set's frame count), per frame a flag byte (1 source, 2 detector), 3 doubles of source
//   location when flagged 1, the world-to-detector matrix (128 bytes) and int32 persistent index and range
//   when flagged 2.
// The host file keeps frames but not their components, and a generator-based set's geometry lives there
// (frames recomputed one by one need not match their generator); the stored components are put back after
// the metadata is configured. A block without a frame section gives a modern set's frames fresh components
// that the selected generator then fills.
// Loading checks every size against what is left of the block (and the text size against what C compressed
// bytes can hold) before allocating, reads the whole block and only then configures the metadata: a damaged
// block leaves the set's metadata as loadInstance made it, logs an error and returns 1. A save that cannot
// write its block sets the stream's fail bit, which fails the file's save.
// The stored scan geometry is checked before the metadata is configured, by the check every import makes
// (geometry/ScanGeometryCheck.h): an unusable value refuses the block with status 2 and an error naming the key.
// Log category "CT.ConeBeamDataLoader". Tests: tests/geometry/ConeBeamDataLoaderTest.cpp.
#include "Lib/IO/TessarinFilePlugin.h"

namespace Tessarin::CT {

class ConeBeamDataLoader : public TessarinFilePlugin {
public:
  static constexpr unsigned int kConeBeamType = 25;

  Data* loadInstance(unsigned int typeCode, unsigned int hostArgument) override;
  unsigned int saveType(Data const* data) override;
  /// 0 on success and for data that is not a cone-beam set; 1 for a damaged block.
  int load(unsigned int hostArgument, Data* data, std::istream& in, Progress* progress) override;
  /// 0 on success and for data that is not a cone-beam set; 1 (and the stream's fail bit) on failure.
  int save(Data* data, std::ostream& out, Progress* progress) override;
  void applyFlipToEnsureConsistency(Data*) override {}
};

}  // namespace Tessarin::CT
