#pragma once
// The input side of the projector: the mask and the deformation of the images it samples, as the "maskIn"
// and "deformIn" includes. A point x of an image shows the stored value at x + d(x) (trilinear, zero outside
// the grid) and 0 outside the image's mask.
//
// Volumes: the forward program includes both and evaluates them at every sample of its rays, on the volume
// as stored (see GlCBCTProjectorForward.frag). The mask is read from a buffer of bits on the volume's grid (from
// the mask's own image when it is one, else made explicit once per call, on the GPU where the mask has a GPU
// form; a mask of pixel values reads the values as the deformation shows them), the voxel a sample lies in; the
// displacement from a field of a node per voxel (at most kVolumeFieldNodes per axis) sampled once per call and
// interpolated trilinearly, read at every sample. Neither needs a CPU buffer of the volume's size: the mask's
// bits take 2 MB at 256^3, the field (12 bytes a node, 201 MB at 256^3) is filled a slice of nodes at a time.
//
// Projection frames: the backprojection includes both and evaluates them at every sample, on the frames as
// stored (see GlCBCTProjectorBackward.glsl): the displacement from a field of a node per pixel (normalised
// detector units, interpolated by the texture), the mask from bits of the pass's frames in a storage buffer
// (a mask of pixel values sees the real values the frame stores). Only a mask of pixel values beside a deformation,
// which must see the moved values, has each frame drawn as shown by a program of its own straight into the
// layer of the backprojection's frame stack it would have been copied to. Masks made on the CPU are kept by the
// projector from call to call (FrameMaskCache); the forward projection's output mask is the same, asked on the
// frames as shown.
// Tests: tests/reconstruction/GlCBCTProjectorTest.cpp (InputSideIncludes).
#include "GL/AbstractInclude.h"
#include "GL/Texture.h"

#include <Eigen/Core>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Tessarin {
class Mask;
class Deformation;
class SignalConnection;
class GlImage;
class ImageDescriptor;
class SharedImage;
class SharedImageSet;
namespace GL {
class Buffer;
class Program;
class ProgramCache;
}
}  // namespace Tessarin

namespace Tessarin::CT {

/// The CPU-made masks of projection frames (masks with no GPU form) as bits of the frames as shown, kept
/// across calls by the projector: a mask of pixel values costs a CPU pass over every frame, which a solver
/// would otherwise pay at every step, both ways. A mask of positions is kept per grid, one of pixel values per
/// frame. An entry holds while its mask object lives and reports no parameter change, and (pixel values) while
/// the frame stores the same bytes (a fingerprint of them, shift and scale) under the same deformation object.
class FrameMaskCache {
public:
  FrameMaskCache();
  ~FrameMaskCache();
  FrameMaskCache(FrameMaskCache const&) = delete;
  FrameMaskCache& operator=(FrameMaskCache const&) = delete;

  /// Whether the cache keeps this mask's bits (a mask with no GPU form that is not an image of its own).
  static bool keeps(Mask const& mask);
  /// The bits (see GlProjectorInput::maskWords) of `mask` on frame f as shown under `deformation` (the set's,
  /// or null); throws GL::Error when a mask of pixel values has no CPU copy of the frame to read.
  std::vector<std::uint32_t> const& bits(std::shared_ptr<Mask> const& mask, SharedImage const& frame, int f,
                                         std::shared_ptr<Deformation> const& deformation);
  /// The pixel offsets (GlProjectorInput::offsetSlice) of `deformation` over a frame grid, kept for the frames
  /// of the same grid.
  float const* offsets(std::shared_ptr<Deformation> const& deformation, ImageDescriptor const& grid);
  /// Frames or grids asked on the CPU so far (an entry made or remade).
  std::size_t computed() const { return m_computed; }
  void clear();

private:
  struct Entry;
  std::map<std::pair<Mask const*, SharedImage const*>, std::unique_ptr<Entry>> m_entries;
  /// The offsets of the last deformed grid asked.
  std::weak_ptr<Deformation> m_offsetsOf;
  Eigen::Vector3i m_offsetsSize = Eigen::Vector3i::Zero();
  Eigen::Vector3d m_offsetsSpacing = Eigen::Vector3d::Zero();
  std::vector<float> m_offsets;
  std::size_t m_computed = 0;
  /// Bytes of bits kept at most (some 3,500 frames of 384^2).
  static constexpr std::size_t kMaxBytes = std::size_t(64) << 20;
  std::size_t m_bytes = 0;
};

class GlProjectorInput {
public:
  /// `frames`: the input images are projection frames, else volumes. `useMask`: the operation's parameter
  /// for the input mask; `useDeformation` false leaves the deformation out.
  /// `linear`: volume samples are trilinear (else the nearest voxel's).
  GlProjectorInput(SharedImageSet const& in, bool frames, bool useMask, bool useDeformation = true, bool linear = true);
  ~GlProjectorInput();

  /// Whether the includes can show the input's masks: false when one of them reads pixel values of an image
  /// without a current CPU copy of one channel (a mask of pixel values is asked on the CPU).
  static bool canShowMasks(SharedImageSet const& in);
  /// Whether image i is shown otherwise than stored.
  bool changes(int i) const;
  /// Frames: whether their mask and deformation are the backprojection's "maskIn" and "deformIn" includes,
  /// evaluated at every sample on the frames as stored (all but a mask of pixel values beside a deformation).
  bool framesPerSample() const { return m_framesPerSample; }
  /// Whether frame f goes into the backprojection's frame stack otherwise than as its real values.
  bool stagedShown(int f) const { return changes(f) && !m_framesPerSample; }
  /// Has every changed frame drawn as shown into the frame stack instead (to compare the two).
  void showFramesBeforehand() { m_framesPerSample = false; }
  /// Where the frames' CPU-made masks are kept (the projector's, across calls); else this input's own.
  void useMaskCache(FrameMaskCache* cache) { m_maskCache = cache; }
  /// Storage-buffer binding of the frames' mask bits in the backprojection programs.
  static constexpr int kFrameMaskBinding = 7;
  /// The "deformIn" and "maskIn" includes of the backprojection for frames of width x height pixels (null
  /// where unused), with the field they read prepared. Needs the GL context; throws GL::Error on a failure.
  std::pair<GL::AbstractInclude const*, GL::AbstractInclude const*> frameIncludes(int width, int height);
  /// Binds what the includes read for the pass's frames (in pass order); throws GL::Error on a failure.
  void bindFrames(GL::Program& program, std::vector<int> const& frames);
  /// Whether showFrame can draw the frame's real values from its GPU image: one channel, float, half float or
  /// 8, 16 or 32-bit integers (32-bit ones are read to float precision, as a float copy would hold them).
  static bool showsStored(SharedImage const& frame);

  /// Nodes per axis at most of the inverse displacement field of an output volume's deformation.
  static constexpr int kFieldNodes = 128;
  /// Nodes per axis at most of the displacement field an input volume's deformation is sampled on: a node per
  /// voxel up to this size (a 256^3 volume projects within 1e-3 of its deformed line integrals).
  static constexpr int kVolumeFieldNodes = 256;
  /// Storage-buffer binding of a volume mask's bits in the forward program.
  static constexpr int kMaskBinding = 5;

  /// Whether volume samples move (the sampler then reads zeros beyond the grid).
  bool deforms() const { return m_deformation != nullptr; }
  /// The "deformIn" and "maskIn" includes of volume image i (null where it has none), with the textures they
  /// read prepared; bind them with bindVolume. Needs the GL context; throws GL::Error on a failed upload.
  std::pair<GL::AbstractInclude const*, GL::AbstractInclude const*> volumeIncludes(int i);
  /// Binds the textures of volume image i's includes.
  void bindVolume(int i, GL::Program& program) const;
  /// Draws frame f as shown, from its stored values `stored`, into layer `layer` of `stack` (a float array
  /// texture of the frame's size), as real values; false (nothing drawn) when the frame is shown as stored and
  /// stored as plain floats.
  bool showFrame(int f, GlImage const& stored, GL::Texture const& stack, int layer);

  /// The mask on the image's grid as bits (see maskBits).
  static std::vector<std::uint32_t> maskWords(Mask const& mask, SharedImage const& image,
                                              Deformation const* deformation = nullptr);
  /// The mask on the image's grid as bits in a storage buffer (voxel k = (z * height + y) * width + x is bit
  /// k % 32 of word k / 32), as the "maskIn" include reads it; throws GL::Error when it cannot be made. A mask
  /// of pixel values sees the values `deformation` (when given) shows at the voxels, as on the frames' side.
  static std::unique_ptr<GL::Buffer> maskBits(Mask const& mask, SharedImage const& image,
                                              Deformation const* deformation = nullptr);
  /// Whether each pixel of frame f as shown is inside `mask`, as bits (as maskWords): a mask of pixel values is
  /// asked with the real value the frame shows there, the stored frame bilinear at the pixel centre moved by
  /// `offsets` (pixel units, x y z per pixel, from offsetSlice; 0 beyond the frame), or the pixel's own value
  /// without them. Throws GL::Error when such a mask has no CPU copy of the frame to read.
  static std::vector<std::uint32_t> shownMaskWords(Mask const& mask, SharedImage const& frame, int f,
                                                   float const* offsets);
  /// GLSL of `prefix`_inside(ivec3 k), whether voxel k is inside the mask whose bits are bound at `binding`
  /// (with the grid's size in the uniform `prefix`_size).
  static std::string maskBitsCode(std::string const& prefix, int binding);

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
  /// Volumes: the displacement field (texture-coordinate offsets) per grid, the mask image per image.
  std::unique_ptr<GL::TextInclude> m_volumeDeformInclude, m_volumeMaskInclude;
  std::map<int, GL::Texture> m_fields;
  std::map<int, std::unique_ptr<GL::Buffer>> m_volumeMasks;
  bool m_linear = true;
  /// Frames: the mask of each mask object (masks of positions); a mask of pixel values is made per frame from
  /// the frame's values as shown (the offsets of the frames' grid kept for that).
  std::map<Mask const*, GL::Texture> m_frameMasks;
  GL::Texture m_valueMask;
  std::vector<float> m_offsetsCpu;
  /// Frames evaluated per sample: the field of normalised offsets, the bits of each mask of positions (and of
  /// each frame with a mask of pixel values), the pass's bits as bound.
  bool m_framesPerSample = false;
  std::unique_ptr<GL::TextInclude> m_frameDeformInclude, m_frameMaskInclude;
  GL::Texture m_frameField;
  Eigen::Vector2i m_frameGrid = Eigen::Vector2i::Zero();
  std::map<std::pair<Mask const*, int>, std::vector<std::uint32_t>> m_frameMaskWords;
  std::unique_ptr<GL::Buffer> m_passMaskBits;
  FrameMaskCache* m_maskCache = nullptr;
  std::unique_ptr<FrameMaskCache> m_ownMaskCache;
  FrameMaskCache& maskCache();
};

}  // namespace Tessarin::CT
