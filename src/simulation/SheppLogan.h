#pragma once
// Synthetic test volume without input: a sum of constant-valued ellipsoids sampled on a voxel grid.
//
// Mode 0 samples the ten ellipsoids of the modified 3-D Shepp-Logan head phantom (`m_ellipses`): 1.0 in the
// outer shell, 0.2 in the brain, 0 in the two dark ellipsoids, 0.3 in the small bright ones. Any other mode
// samples a generated cylinder phantom (`createGeometry`): 0.5 shell, 0.1 inside, 1.0 in 252 small spheres
// arranged in nine rings.
//
// Coordinates are normalised so that the x-y field spans -1..1; slices keep the in-plane pitch 2 / dim and
// are centred on z = 0 whatever their number (zDim 1 gives the centre plane). Integer types store the sum
// times the type's largest value, clamped to the type's range and truncated; float stores the sum.
// With smooth > 0 every surface gets a soft band `smooth` voxels wide in which the ellipsoid's value falls
// linearly in the quadric from A to 0.
//
// Configuration keys: "mode" (int), "type" (pixel type code 5121, 5123 or 5126), "dim", "zDim" (0: dim),
// "extent" (edge of the x-y field in mm, spacing extent / dim on every axis), "smooth" (voxels).
// configuration declares what each key takes (the codes of "mode" and "type", "min" of "dim", "zDim" and
// "smooth", "above" of "extent"): a strict host refuses other values before anything is computed.
// Status: 0 after a volume was made; 2 for a configuration that cannot give one (unsupported type, dim < 1,
// zDim < 0, extent not positive, smooth not finite), logged in "CT.SheppLogan".
// Tests: tests/simulation/SheppLoganTest.cpp.
#include "Lib/Algorithm.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <array>
#include <memory>
#include <vector>

namespace Tessarin::CT {

class SheppLogan : public Algorithm {
public:
  /// Values per ellipsoid record: A, semi-axes a b c, centre x0 y0 z0, Euler angles phi theta psi (degrees).
  static constexpr int kRecordSize = 10;
  /// The modified Shepp-Logan head phantom, ten records.
  static std::array<double, 10 * kRecordSize> const m_ellipses;

  SheppLogan();
  ~SheppLogan() override;

  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;

  /// Assigns all six settings at once, without checks (zDim comes last).
  void setParameters(int mode, unsigned int type, int dim, double extent, double smooth, int zDim);

  /// True exactly for an empty selection; then stores a new SheppLogan in *out when out is not null.
  static bool createCompatible(DataList const& data, Algorithm** out);

  /// Fills `ellipsoids` with the 254 records of the generated cylinder phantom and returns 254.
  int createGeometry(std::vector<double>& ellipsoids) const;

  /// Samples `count` records into a new dim x dim x nz image of T (unsigned char, unsigned short or float);
  /// null when the image cannot be created or the progress task is cancelled (looked at per slice; the
  /// algorithm then ends with status Cancelled).
  template <typename T>
  std::unique_ptr<TypedImage<T>> createPhantom(int count, double const* ellipsoids) const;

  void compute() override;
  /// Hands the last volume over once.
  OwningDataList takeOutput() override;

  int mode() const { return m_mode; }
  unsigned int type() const { return m_type; }
  int dim() const { return m_dim; }
  int zDim() const { return m_zDim; }
  double extent() const { return m_extent; }
  double smooth() const { return m_smooth; }

private:
  bool checkSettings() const;

  int m_mode = 0;
  unsigned int m_type = 5123;
  int m_dim = 256;
  int m_zDim = 0;
  double m_extent = 51.2;
  double m_smooth = 1.0;
  std::unique_ptr<SharedImageSet> m_output;
};

extern template std::unique_ptr<TypedImage<unsigned char>> SheppLogan::createPhantom<unsigned char>(int,
                                                                                                    double const*) const;
extern template std::unique_ptr<TypedImage<unsigned short>> SheppLogan::createPhantom<unsigned short>(
    int, double const*) const;
extern template std::unique_ptr<TypedImage<float>> SheppLogan::createPhantom<float>(int, double const*) const;

}  // namespace Tessarin::CT
