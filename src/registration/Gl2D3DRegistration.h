#pragma once
// Registration of a CT volume to X-ray shots by digitally reconstructed radiographs (DRRs).
//
// For a candidate geometry the volume is rendered into a float DRR per shot with the legacy forward
// projector on the GPU, compared with the shot by a SimilarityMeasureWrapper (NCC by default), and the
// optimiser maximises the mean similarity over the selected frames. What it changes (legacy geometry):
//   Detector: the focus frame's six detector motion values (index 2 fixed),
//   Iso:      the focus frame's iso-matrix as a six-value pose,
//   Global:   the geometry's parameters 9..14 (reconstruction offset, rotation X/Y, start angle) of 17.
// With "singleFrame" off, Detector and Iso register frame after frame; a frame whose similarity did not
// improve by more than 0.5 % (SequentialMotion) gets its start values back. The result stays in the
// shots' geometry: after each optimiser run the best vector found is written back and evaluated once.
// A cancelled run ends with status 3, one whose optimiser failed part way with an error. With the generator
// geometry the optimiser works on the selected generator's parameters instead
// (GeometryGeneratorOptimizingAlgorithm: "generatorId", "sequentialMode").
// Runs where the OpenGL context is current. Tests: tests/registration/Gl2D3DRegistrationTest.cpp.
#include "Core/Parameter.h"
#include "Core/Signal.h"
#include "Lib/InPlaceWrites.h"
#include "registration/GeometryGeneratorOptimizingAlgorithm.h"
#include "geometry/ConeBeamGeometry.h"

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <vector>

namespace Tessarin {
class DataList;
class SharedImage;
class SharedImageSet;
class SimilarityMeasureWrapper;
}  // namespace Tessarin

namespace Tessarin::CT {

class ConeBeamMetadata;
class GlConeBeamForward;
class SequentialMotion;

class Gl2D3DRegistration : public GeometryGeneratorOptimizingAlgorithm, public InPlaceWriter {
public:
  enum ParameterMode : int { Detector = 0, Iso = 1, Global = 2 };
  enum DRRMode : int { Full = 0, Masked = 1 };
  using PosePenalty = std::function<double(int, double const*)>;

  explicit Gl2D3DRegistration(SharedImageSet* shots);
  Gl2D3DRegistration(SharedImageSet* shots, GlConeBeamForward* projector);
  Gl2D3DRegistration(SharedImageSet* shots, SharedImageSet* volume);
  ~Gl2D3DRegistration() override;

  /// Two items: X-ray shots with cone-beam metadata (kind 3, else 1; modality 1) and a CT volume (kind 2,
  /// modality 2).
  static bool createCompatible(DataList const& data, Algorithm** out);

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;
  void compute() override;
  /// The shots' geometry (their cone-beam metadata and the frames' source and detector components): every
  /// trial is written there.
  InPlaceWrites writtenInPlace() const override { return {{}, {m_shots}}; }

  /// The optimiser's cost: writes x into the geometry (n > 0 and x set), then penalty(n, x) * evaluate().
  double evaluate(int n, double const* x, double* g) override;
  /// Mean similarity over the selected frames (every frame for an empty selection), the focus frame last.
  /// A frame whose images the measure refuses is left out; NaN when no frame could be compared.
  double evaluate();

  /// Makes the DRR sets and measures fit the shots and settings (one, or one per frame).
  void initDrr();
  /// Renders frame's DRR (-1: the focus frame); null without projector or DRR set.
  SharedImageSet* computeDrr(int frame);
  SharedImageSet* drr(int frame);
  void setDrrZeroMask(bool enable, int frame);

  void setWeightImages(std::vector<SharedImage*> const& weights);
  std::vector<SharedImage*> const& weightImages() const { return m_weights; }
  void setPosePenalty(PosePenalty const& penalty) { m_posePenalty = penalty; }
  PosePenalty const& posePenalty() const { return m_posePenalty; }
  /// Puts the construction-time geometry back into the shots, or takes the current one as that geometry.
  void reset();
  void resetOrigParams();
  /// The geometry the shots had at construction (or at the last resetOrigParams).
  ConeBeamGeometry const& initialGeometry() const { return m_initialGeometry; }
  SequentialMotion* seqMotion() { return m_seqMotion.get(); }
  SimilarityMeasureWrapper* similarityMeasure(int i = 0);
  SharedImageSet* shots() const { return m_shots; }
  SharedImageSet* volume() const { return m_volume; }
  /// Per-pixel similarity of the focus frame against its last rendered DRR, while switched on (null when
  /// off; an empty set when the measure has no per-pixel form). Recomputed on every call.
  SharedImageSet* similarityImage();
  void setLocalSimilarityImage(bool on);
  bool localSimilarityImage() const { return m_localSimilarity; }
  /// Per-frame result of the last legacy compute (Iso/Detector), or the Global iso-matrix.
  std::vector<Eigen::Matrix4d> const& resultMatrices() const { return m_resultMatrices; }

  Signal<SharedImageSet const*> signalDrrDiscarded;
  Signal<> signalWeightsChanged;

  Parameter<ParameterMode> p_parameterMode{"parameterMode", Detector, this};
  Parameter<DRRMode> p_drrMode{"drrMode", Masked, this};
  Parameter<bool> p_useVolumeMatrix{"useVolumeMatrix", false, this};
  Parameter<bool> p_projMask{"projMask", false, this};
  Parameter<bool> p_drrMask{"drrMask", false, this};
  Parameter<bool> p_halfResolution{"halfResolution", false, this};
  Parameter<bool> p_singleFrame{"singleFrame", false, this};
  Parameter<bool> p_multipleDRRs{"multipleDRRs", false, this};

protected:
  std::shared_ptr<Optimizer> createDefaultOptimizer() const override;

private:
  void construct();
  void computeModern(ConeBeamMetadata& md);
  void shotFramesChanged();
  double frameSimilarity(int frame, bool* ok);
  void discardDrr(std::size_t i);
  /// One optimiser run from x; writes the best vector back. The run's status.
  Optimizer::RunStatus optimize(Optimizer& opt, Eigen::VectorXd& x);
  /// The compute's status after a run ended with `run`: a failed method is an error, not a result.
  static int statusOf(Optimizer::RunStatus run);

  SharedImageSet* m_shots;
  SharedImageSet* m_volume = nullptr;
  std::unique_ptr<GlConeBeamForward> m_ownedProjector;
  GlConeBeamForward* m_projector = nullptr;
  ConeBeamGeometry m_initialGeometry;
  std::vector<std::unique_ptr<SimilarityMeasureWrapper>> m_measures;
  std::vector<std::unique_ptr<SharedImageSet>> m_drrs;
  std::vector<SharedImage*> m_weights;
  std::vector<Eigen::Matrix4d> m_resultMatrices;
  std::unique_ptr<SequentialMotion> m_seqMotion;
  PosePenalty m_posePenalty;
  bool m_stopEvaluation = false;
  bool m_localSimilarity = false;
  std::unique_ptr<SharedImageSet> m_similarityImage;
};

}  // namespace Tessarin::CT
