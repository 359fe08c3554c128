#pragma once
// Interactive editor of the generator-based geometry of one cone-beam projection set. It computes nothing:
// its configuration exposes, beside its own five keys, the metadata's generator selection, the focused frame's
// source and detector components, the detector properties and the selected generator's block (of which only
// the focused frame's per-frame blocks are written); its actions switch a legacy set to the modern geometry and
// install, apply, remove and clear generators. A failed action logs one error in "CT.GeometryAlgorithm",
// changes nothing and returns status 1. Tests: tests/geometry/GeometryAlgorithmTest.cpp.
#include <optional>
#include <string>

#include "Core/Parameter.h"
#include "Core/Signal.h"
#include "Lib/Algorithm.h"

namespace Tessarin {
class SharedImageSet;
class Properties;
}  // namespace Tessarin

namespace Tessarin::CT {

class ConeBeamMetadata;

class GeometryAlgorithm : public Algorithm, public SignalReceiver {
public:
  /// The set must carry a ConeBeamMetadata.
  explicit GeometryAlgorithm(SharedImageSet& set);
  ~GeometryAlgorithm() override;

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;
  /// Nothing to compute: the work happens in configure and the actions. Reports success, since it cannot fail.
  void compute() override { setStatus(Success); }

  /// Exactly one X-ray image set (kind 3, else kind 1) that carries cone-beam metadata.
  static bool createCompatible(DataList const& data, Algorithm** out);

  /// Deletes, anywhere below p, the child blocks named prefix + a frame number other than `keep`.
  static void prunePerFrameBlocks(Properties& p, std::string const& prefix, int keep);

  /// The projection set whose geometry is edited.
  SharedImageSet& set() const { return m_set; }

  Parameter<bool> plotGeometry{"plotGeometry", false, this};
  Parameter<bool> loadMatrices{"loadMatrices", false, this};
  Parameter<std::optional<std::string>> plotRelativeTo{"plotRelativeTo", std::nullopt, this};
  Parameter<bool> storeGeometrySnapshot{"storeGeometrySnapshot", false, this};
  Parameter<std::string> generatorId{"generatorId", std::string("none"), this};

private:
  ConeBeamMetadata& metadata() const;
  bool legacy() const;
  void updateReadOnly();
  void selectionChanged();
  void metadataChanged();
  Status refuse(char const* what) const;

  SharedImageSet& m_set;
  std::shared_ptr<SignalConnection> m_generatorConnection;
};

}  // namespace Tessarin::CT
