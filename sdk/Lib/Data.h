#pragma once
// Base of every item of the host's data model (image sets, meshes, tensors...): a kind, a modality, a name,
// a pose and the signals that observers connect to.
//
// Kinds, as selections look data up (`DataList::getImage(kind, modality)`, 0 meaning any):
//   1 Image (a set holding one 2-D image), 2 Volume (one 3-D image), 3 ImageSet (several 2-D images),
//   4 VolumeSet (several volumes), 5 Mesh (surfaces), 6 PointSet, 12 Tensor.
// Modalities: 0 unknown, 1 X-ray, 2 CT, 3 MRI, 4 ultrasound, 5 PET/SPECT, 6 photo, 7 label map, 8 distance.
//
// Matrices: `matrixFromWorld` maps world coordinates into the data's own coordinates (image space, see
// ImageDescriptorWorld.h), `matrixToWorld` is its inverse. `matrix()` and `setMatrix()` use the convention
// that `matrixConvention()` names: 0 (the default) world-to-data, 1 data-to-world.
#include "Core/Signal.h"

#include <Eigen/Geometry>
#include <Eigen/Core>

#include <string>

namespace Tessarin {

class Data {
public:
  enum Kind : int {
    UNKNOWN = 0,
    IMAGE = 1,
    VOLUME = 2,
    IMAGESET = 3,
    VOLUMESET = 4,
    MESH = 5,
    POINTSET = 6,
    TENSOR = 12,
  };
  enum Modality : int {
    NA = 0,
    XRAY = 1,
    CT = 2,
    MRI = 3,
    ULTRASOUND = 4,
    NM = 5,
    PHOTO = 6,
    LABEL = 7,
    DISTANCE = 8,
  };

  Data() = default;
  /// A copy has the same name, modality and pose, and no connections.
  Data(Data const& other);
  Data& operator=(Data const& other);
  /// Emits signalDeleted(this) first.
  virtual ~Data();

  virtual Kind kind() const = 0;
  virtual Modality modality() const { return m_modality; }
  void setModality(Modality m) { m_modality = m; }

  std::string const& name() const { return m_name; }
  void setName(std::string const& name) { m_name = name; }

  virtual int matrixConvention() const { return 0; }
  virtual Eigen::Matrix4d matrixFromWorld() const;
  virtual Eigen::Matrix4d matrixToWorld() const;
  virtual void setMatrixFromWorld(Eigen::Matrix4d const& m);
  virtual void setMatrixToWorld(Eigen::Matrix4d const& m);
  Eigen::Matrix4d matrix() const { return matrixConvention() == 1 ? matrixToWorld() : matrixFromWorld(); }
  void setMatrix(Eigen::Matrix4d const& m) {
    if (matrixConvention() == 1) setMatrixToWorld(m);
    else setMatrixFromWorld(m);
  }

  virtual bool isAnnotationType() const { return false; }
  /// Bounding box in the data's own coordinates; empty when unknown.
  virtual Eigen::AlignedBox3d bounds() const { return {}; }
  /// One-line description for listings ("ImageSet of 3 images float 64x64x1 ...").
  virtual std::string describe() const { return {}; }

  /// Emitted with this object when it is being destroyed.
  mutable Signal<Data const*> signalDeleted;
  /// Emitted when the pose changes.
  mutable Signal<> signalTransformationChanged;

protected:
  Modality m_modality = NA;
  std::string m_name;
  Eigen::Matrix4d m_matrixToWorld = Eigen::Matrix4d::Identity();
};

}  // namespace Tessarin
