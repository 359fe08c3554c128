#pragma once
// Legacy GLSL forward projector of one GPU volume: for a 4x4 OpenGL projection (the volume's centred
// physical coordinates to the target's clip space) it draws one full-screen pass into a 2-D GL image, one
// fragment per target pixel, each integrating the volume along its ray ("TessarinCT/Legacy/ConeBeamForward.*").
//
// Per pixel (row 0 of the target is the top of the detector, clip y = +1), with p = scale * line integral
// (mm times the volume's values above "minVal"):
//   no DETVAL: p (a log-converted attenuation frame);
//   DETVAL:    i0 * exp(-p * attScale / kAttScale), a photon count; with physical units off the factor is 1,
//              so ln(i0 / I) is again p, as the reconstruction's DETVAL mode reads it;
//   DIFF:      the projection image minus that value (MULT: times it instead).
// FANBEAM makes the rays parallel in y (a slot scanner: the fan moves with the detector row); the fan is
// "yScaleFarPlane" times the projection's far-plane height.
// The projector borrows every image; it owns its program cache, sampler, framebuffer and square. All calls
// run on the thread whose OpenGL context is current. Tests: tests/simulation/GlConeBeamForwardTest.cpp.
#include <Eigen/Core>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tessarin {
class GlImage;
class Mask;
class ImageDescriptor;
}  // namespace Tessarin

namespace Tessarin::GL {
class Program;
class ProgramCache;
class Sampler;
class Framebuffer;
class FullscreenSquare;
}  // namespace Tessarin::GL

namespace Tessarin::CT {

class GlConeBeamForward {
public:
  /// "attScale" with physical units off.
  static constexpr float kAttScale = 0.12022812f;

  /// With a null program the default programs are built; a given program is owned from then on.
  GlConeBeamForward(GlImage const& volume, GL::Program* program = nullptr);
  ~GlConeBeamForward();
  GlConeBeamForward(GlConeBeamForward const&) = delete;
  GlConeBeamForward& operator=(GlConeBeamForward const&) = delete;

  void setVolume(GlImage const* volume) { m_volume = volume; }
  /// Rebuilds the programs (the Multi program while a second volume is set) when the pointer changes; a
  /// failed rebuild keeps the previous volume and programs.
  void setSecondVolume(GlImage const* volume);
  void setMinVal(double v) { m_minVal = v; }
  std::optional<double> minVal() const { return m_minVal; }
  void setUseFanBeam(bool useFanBeam, double fanHeight) {
    m_useFanBeam = useFanBeam;
    m_fanBeamHeight = fanHeight;
  }
  bool useFanBeam() const { return m_useFanBeam; }
  /// A mask without GL representation is kept but not used (logged once).
  void setMask(std::shared_ptr<Mask> mask);

  /// One projection into `target` (null: nothing). False when nothing was drawn (no program, no volume,
  /// a matrix that cannot be inverted).
  bool compute(GlImage* target, Eigen::Matrix4d const& matrix, GlImage const* projection = nullptr,
               GlImage const* maskImage = nullptr);
  /// min(targets, matrices) projections; projection image i when there is one; the only mask image for
  /// all when the list holds one, else mask image i. Waits for the GPU at the end. False (logged, naming
  /// the frame) at the first projection that could not be drawn; the later ones are not drawn.
  bool compute(std::vector<GlImage*> targets, std::vector<Eigen::Matrix4d> const& matrices,
               std::vector<GlImage const*> const& projections, std::vector<GlImage const*> const* maskImages);

  /// The define text of a pass, in its fixed order.
  std::string definesText(bool projection, bool maskImage) const;
  /// "attScale": from the volume's width and spacing along x with physical units, else kAttScale.
  static float attScale(bool physicalUnits, double scaling, int width, double spacingX);
  /// "yScaleFarPlane": the half fan height over the far plane's half height (0 for height 0).
  static float yScaleFarPlane(Eigen::Matrix4d const& matInv, double fanHeight);
  /// "minVal" while none is set: the normalised form of the stored intensity shift - 1024, at least 0.
  static double defaultMinVal(ImageDescriptor const& volume);

  Eigen::Vector3d m_volumeOffset = Eigen::Vector3d::Zero();
  double m_scaling = 1.0;
  double m_i0 = 0.0;
  double m_metalThreshold = 0.0;
  bool m_mult = false;
  bool m_metalMaskOnly = false;
  bool m_physicalUnits = false;

private:
  void buildPrograms(bool multi);

  GlImage const* m_volume = nullptr;
  GlImage const* m_secondVolume = nullptr;
  std::unique_ptr<GL::ProgramCache> m_programs;
  std::optional<double> m_minVal;
  std::shared_ptr<Mask> m_mask;
  bool m_maskUsable = false;
  bool m_useFanBeam = false;
  double m_fanBeamHeight = 0.0;
  std::unique_ptr<GL::Sampler> m_sampler;
  std::unique_ptr<GL::Framebuffer> m_framebuffer;
  std::unique_ptr<GL::FullscreenSquare> m_quad;
};

}  // namespace Tessarin::CT
