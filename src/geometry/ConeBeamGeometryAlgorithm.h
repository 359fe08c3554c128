#pragma once
// The legacy geometry editor: its configuration is the legacy ConeBeamGeometry of one cone-beam set (or of a
// geometry of its own caller), plus "matrices", the path of an OpenCV matrix file ("P_CV.txt" layout) that
// configure loads into the geometry's per-frame matrices through ProjectionMatrixIoAlgorithm, with the set's
// frame count and first frame size, before configuring the geometry a second time; a relative path lies beside
// the set's data file. compute reports the outcome of that load: status 1 (with a log line) when it failed.
// Registered as "ConeBeamGeometry" ("CT;Legacy;Cone-beam Geometry") for exactly one cone-beam set.
// Tests: tests/geometry/ConeBeamGeometryAlgorithmTest.cpp.
#include <memory>
#include <string>

#include "Core/Parameter.h"
#include "Lib/Algorithm.h"
#include "Lib/AlgorithmFactory.h"

namespace Tessarin {
class SharedImageSet;
}

namespace Tessarin::CT {

class ConeBeamGeometry;

class ConeBeamGeometryAlgorithm : public Algorithm {
public:
  /// The set must carry cone-beam metadata.
  explicit ConeBeamGeometryAlgorithm(SharedImageSet& set);
  explicit ConeBeamGeometryAlgorithm(ConeBeamGeometry& geometry);

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;
  void compute() override;
  /// Whether the last configure failed to load its "matrices" file.
  bool matrixLoadFailed() const { return m_matrixLoadFailed; }

  /// The legacy geometry rule: one item, an X-ray set (several frames, else one 2-D frame) that is cone-beam
  /// data; returns that set or null.
  static SharedImageSet* compatibleSet(DataList const& data);

  ConeBeamGeometry& geometry() { return *m_geometry; }
  std::string const& matrices() const { return m_matrices; }

  Parameter<int> p_width{"width", 0, this};
  Parameter<int> p_height{"height", 0, this};
  Parameter<int> p_frames{"frames", 0, this};

private:
  ConeBeamGeometry* m_geometry;
  SharedImageSet* m_set = nullptr;
  std::string m_matrices;
  bool m_matrixLoadFailed = false;
};

}  // namespace Tessarin::CT

namespace Tessarin {

/// The editor has no createCompatible of its own: the factory applies the legacy geometry rule.
template <>
struct AlgorithmTraits<CT::ConeBeamGeometryAlgorithm> {
  static bool compatible(DataList const& data) { return CT::ConeBeamGeometryAlgorithm::compatibleSet(data); }
  static std::unique_ptr<Algorithm> create(DataList const& data) {
    SharedImageSet* set = CT::ConeBeamGeometryAlgorithm::compatibleSet(data);
    return set ? std::make_unique<CT::ConeBeamGeometryAlgorithm>(*set) : nullptr;
  }
};

}  // namespace Tessarin
