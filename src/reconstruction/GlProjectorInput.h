#pragma once
// The input side of the projector: the mask and the deformation of the images it samples, applied on the
// GPU by a program of their own through the "maskIn" and "deformIn" includes, with no copy of the input on
// the CPU. Image voxel (or pixel) v is shown as the stored value at v + d(v) (trilinear, zero outside the
// grid) and 0 outside the image's mask; the projector samples the shown images as it samples stored ones.
//
// A volume is shown into a float texture of its size, slice by slice (the CPU computes one slice of offsets
// and of the mask at a time); a projection frame straight into the layer of the backprojection's frame
// stack it would have been copied to, so the frames cost no memory beyond that stack.
// Tests: tests/reconstruction/GlCBCTProjectorTest.cpp (InputSideIncludes).
#include "GL/AbstractInclude.h"
#include "GL/Texture.h"

#include <Eigen/Core>

#include <map>
#include <memory>
#include <vector>

namespace Tessarin {
class Mask;
class Deformation;
class GlImage;
class ImageDescriptor;
class SharedImageSet;
namespace GL {
class ProgramCache;
}
}  // namespace Tessarin

namespace Tessarin::CT {

class GlProjectorInput {
public:
  /// `frames`: the input images are projection frames, else volumes. `useMask`: the operation's parameter
  /// for the input mask; `useDeformation` false leaves the deformation out.
  GlProjectorInput(SharedImageSet const& in, bool frames, bool useMask, bool useDeformation = true);
  ~GlProjectorInput();

  /// Whether the includes can show the input's masks: false when one of them reads pixel values.
  static bool canShowMasks(SharedImageSet const& in);
  /// Whether image i is shown otherwise than stored.
  bool changes(int i) const;

  /// Volume image i as shown, from its stored values `stored` (float, one channel); kept for the call. Null
  /// when the image is shown as stored. Needs the GL context; throws GL::Error on a failed pass.
  GlImage* shownVolume(int i, GlImage const& stored);
  /// Draws frame f as shown, from its stored values `stored`, into layer `layer` of `stack` (a float array
  /// texture of the frame's size); false (nothing drawn) when the frame is shown as stored.
  bool showFrame(int f, GlImage const& stored, GL::Texture const& stack, int layer);

  /// Offsets (voxel units, x y z) from the voxels of slice z of a grid to the points its deformation shows
  /// there: voxel v shows the stored value at v + o(v). x fastest.
  static std::vector<float> offsetSlice(Deformation const& deformation, ImageDescriptor const& grid, int z);

private:
  void draw(GlImage const& stored, bool volume, bool deform, bool mask, int slice);

  SharedImageSet const& m_in;
  bool m_frames;
  bool m_useMask;
  std::shared_ptr<Deformation> m_deformation;
  std::unique_ptr<GL::ProgramCache> m_programs;
  std::unique_ptr<GL::TextInclude> m_deformInclude, m_maskInclude;
  /// The textures the includes read: offsets and mask of the slice or frame drawn.
  GL::Texture m_offsets, m_slice;
  GL::Texture const* m_mask = nullptr;
  Eigen::Vector3i m_offsetsSize = Eigen::Vector3i::Zero();
  Eigen::Vector3d m_offsetsSpacing = Eigen::Vector3d::Zero();
  std::map<int, std::unique_ptr<GlImage>> m_volumes;
  /// Frames: the mask of each mask object.
  std::map<Mask const*, GL::Texture> m_frameMasks;
};

}  // namespace Tessarin::CT
