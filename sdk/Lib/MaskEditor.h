#pragma once
// Per-frame box masks of an image set. A `BoxMask` keeps its box in normalised image coordinates (0 and 1 at
// the image borders, per axis), so the same box applies to every resolution of the image (`resizedMask`).
// The editor works on the focus frame for index -1: `setMaskType(3, f)` gives frame f a box mask (the whole
// image when it had none), `setMaskType(0, f)` removes its mask; `configure`/`configuration` read and
// write the focus frame's box as "min" and "max". Every change emits signalMaskChanged with the frame.
// Tests: tests/registration/XRay2D3DRegistrationTest.cpp.
#include "Core/Parameter.h"
#include "Core/Signal.h"
#include "Lib/Algorithm.h"
#include "Lib/Mask.h"

#include <Eigen/Core>

#include <memory>

namespace Tessarin {

class SharedImageSet;

class BoxMask : public Mask {
public:
  explicit BoxMask(Eigen::Vector3i const& size);

  /// Inside: pixels whose centre, in normalised coordinates, lies within [min, max] on every axis.
  unsigned maskValue(Eigen::Vector3i const& position, Eigen::Vector4f const& pixelValue) const override;
  bool isCompatible(SharedImage const* image) const override;
  std::shared_ptr<Mask> resizedMask(Eigen::Vector3i const& size) const override;
  Eigen::Vector3i const& size() const { return m_size; }

  Parameter<Eigen::Vector3d> p_min{"min", Eigen::Vector3d(0, 0, -1), this};
  Parameter<Eigen::Vector3d> p_max{"max", Eigen::Vector3d(1, 1, 1), this};

private:
  Eigen::Vector3i m_size;
};

class MaskEditor : public Algorithm, public SignalReceiver {
public:
  enum MaskType : int { None = 0, Box = 3 };

  explicit MaskEditor(SharedImageSet* set);

  void compute() override { setStatus(Success); }
  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;

  void setMaskMode(int mode) { m_mode = mode; }
  int maskMode() const { return m_mode; }
  /// Box (3) or no mask (0) on frame `frame` (-1: the focus frame); other types are refused (false).
  bool setMaskType(int type, int frame);
  /// The mask of the frame (-1: focus), null when it has none or the frame does not exist.
  std::shared_ptr<Mask> mask(int frame) const;

  Signal<int> signalMaskChanged;

private:
  BoxMask* boxOf(int frame) const;
  SharedImageSet* m_set;
  int m_mode = 0;
};

}  // namespace Tessarin
