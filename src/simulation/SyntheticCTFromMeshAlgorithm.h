#pragma once
// A CT-like float volume from a closed surface mesh: every voxel of a grid fitted around the mesh gets a
// value from its distance d to the surface (SyntheticCTValues.h): a bright rim that fades into the interior
// and, more slowly, outwards. Grid: spacing "spacing" (above 0) on every axis, n = ceil(L / s) + trunc(10 / s)
// voxels along an axis of bounding-box extent L, centred on the mesh's bounding box, posed with the mesh.
// Path: with an OpenGL 4.3 context or later the distances and the inside labels are computed on the GPU
// straight on the grid, with a 32-bit unsigned integer texture as scratch (SyntheticCTFromMeshGpu.h), and the
// values follow on the GPU; otherwise on the CPU (Lib/DistanceVolume.h, Lib/MeshToLabelMap.h).
//
// The reference set receives the values: the one given to the constructor, else the output set the
// algorithm creates (handed over by takeOutput, and still written by later runs until the host deletes it).
// Both the mesh and the reference are watched: their deletion ends further writes.
// Status: 0; 2 for a "spacing" not above 0 or a mesh without faces; 1 when the mesh's extent gives no grid of
// at most kMaxVoxels voxels (a vertex at 1e30) or the distances or labels cannot be computed (nothing handed
// over as success). setMesh(null) zero-fills the reference, drops the work texture and reports 0.
// Registered as "SyntheticCTFromMesh" ("CT;Synthetic CT From Mesh").
// Tests: tests/simulation/SyntheticCTFromMeshTest.cpp.
#include "Core/Parameter.h"
#include "Core/Signal.h"
#include "Lib/Algorithm.h"

#include <Eigen/Core>

#include <memory>

namespace Tessarin {
class Mesh;
class SharedImage;
class SharedImageSet;
namespace GL {
struct Version;
}
}  // namespace Tessarin

namespace Tessarin::CT {

class SyntheticCTFromMeshAlgorithm : public Algorithm, public SignalReceiver {
public:
  SyntheticCTFromMeshAlgorithm(Mesh* mesh, SharedImageSet* reference);
  ~SyntheticCTFromMeshAlgorithm() override;

  /// Exactly one item holding exactly one mesh.
  static bool createCompatible(DataList const& data, Algorithm** out);

  void setMesh(Mesh* mesh);
  void update();
  void compute() override;
  OwningDataList takeOutput() override;
  bool survivesDataDeletion(Data const* data) const override;

  /// Voxels per axis for a bounding box of extent `extent` at spacing s: ceil(L / s) + trunc(10 / s); zero
  /// when an extent is not finite or the grid would hold more than kMaxVoxels voxels (counted in double, before
  /// any conversion to int).
  static Eigen::Vector3i gridSize(Eigen::Vector3d const& extent, double spacing);
  static constexpr double kMaxVoxels = 4294967296.0;  // 2^32: 16 GiB of float values

  SharedImageSet* reference() const { return m_reference; }
  /// Null once the mesh was deleted.
  Mesh* mesh() const { return m_mesh; }
  SharedImageSet const* labels() const { return m_labels.get(); }
  /// The GPU scratch of the distances (GL_R32UI, the grid's size); null on the CPU path.
  SharedImage const* workImage() const { return m_work.get(); }

  /// Test hook: the context version that chooses the path (null: the current context's). A version of 4.3
  /// or later still needs a current context to take the GPU path.
  void setContextVersion(GL::Version const* version);
  /// Whether the last successful run computed on the GPU: the distances, the labels and the values.
  bool ranOnGpu() const { return m_ranOnGpu; }

  Parameter<double> p_spacing{"spacing", 1.0, this};
  Parameter<double> p_insideDecay{"insideDecay", 0.5, this};
  Parameter<double> p_firstOutsideDecay{"firstOutsideDecay", 10.0, this};
  Parameter<double> p_firstOutsideAmplitude{"firstOutsideAmplitude", 1.0, this};
  Parameter<double> p_secondOutsideDecay{"secondOutsideDecay", 0.2, this};
  Parameter<double> p_secondOutsideAmplitude{"secondOutsideAmplitude", 0.2, this};

private:
  void watchMesh(Mesh* mesh);
  void watchReference(SharedImageSet* set);
  bool prepareGrid(bool gpu);
  bool prepareWork(bool gpu);
  bool useGpu() const;
  void zeroReference();

  Mesh* m_mesh = nullptr;
  bool m_meshSet = false;
  std::unique_ptr<SharedImageSet> m_output;
  SharedImageSet* m_reference = nullptr;
  std::unique_ptr<SharedImageSet> m_labels;
  std::unique_ptr<SharedImage> m_work;
  std::unique_ptr<GL::Version> m_version;
  bool m_ranOnGpu = false;
  std::shared_ptr<SignalConnection> m_meshDeleted, m_referenceDeleted;
};

}  // namespace Tessarin::CT
