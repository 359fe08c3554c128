/*
 * Builds a synthetic CT volume by adding up ellipsoids at each voxel centre. compute lets
 * checkSettings refuse unusable settings, takes either the fixed head table or the records from
 * createGeometry, and has createPhantom sample them in the chosen voxel type. There, prepare turns
 * each record into a rotation and squared axes before the voxel loop, and store converts each
 * finished sum. Every way out of compute sets a status and either replaces or clears m_output,
 * which takeOutput hands over.
 */
#include "simulation/SheppLogan.h"

#include "Core/Log.h"
#include "Core/Timer.h"
#include "Lib/Progress.h"

#include <Eigen/Core>

#include <cmath>
#include <limits>
#include <numbers>
#include <type_traits>

namespace Tessarin::CT {

namespace {

constexpr char const* kCategory = "CT.SheppLogan";

// clang-format off
constexpr std::array<double, 10 * SheppLogan::kRecordSize> kHead = {
//   A     a       b      c      x0     y0       z0     phi  theta psi
   1.0,  0.69,   0.92,  0.81,  0.0,   0.0,     0.0,   0.0,  0.0, 0.0,
  -0.8,  0.6624, 0.874, 0.78,  0.0,  -0.0184,  0.0,   0.0,  0.0, 0.0,
  -0.2,  0.11,   0.31,  0.22,  0.22,  0.0,     0.0, -18.0,  0.0, 10.0,
  -0.2,  0.16,   0.41,  0.28, -0.22,  0.0,     0.0,  18.0,  0.0, 10.0,
   0.1,  0.21,   0.25,  0.41,  0.0,   0.35,   -0.15,  0.0,  0.0, 0.0,
   0.1,  0.046,  0.046, 0.05,  0.0,   0.1,     0.25,  0.0,  0.0, 0.0,
   0.1,  0.046,  0.046, 0.05,  0.0,  -0.1,     0.25,  0.0,  0.0, 0.0,
   0.1,  0.046,  0.023, 0.05, -0.08, -0.605,   0.0,   0.0,  0.0, 0.0,
   0.1,  0.023,  0.023, 0.02,  0.0,  -0.606,   0.0,   0.0,  0.0, 0.0,
   0.1,  0.023,  0.046, 0.02,  0.06, -0.605,   0.0,   0.0,  0.0, 0.0,
};
// clang-format on

// What the sampling loop needs of one ellipsoid, computed once before it.
struct Ellipsoid {
  // Takes a voxel position into the frame in which the semi-axes lie along x, y and z.
  Eigen::Matrix3d rotation;
  Eigen::Vector3d axes2;     // squared semi-axes
  Eigen::Vector3d widened2;  // squared semi-axes widened by the soft band
  // In rotated coordinates: the sampling loop subtracts it from a position already multiplied by
  // rotation.
  Eigen::Vector3d centre;
  double value = 0.0;
};

// The frame turns by phi about z, then theta about the new x, then psi about the new z. With theta
// 0 the two z angles add up, so -18 and 10 in the head table act as one turn of -8 degrees. The
// band has the unit of the semi-axes and is added before squaring.
Ellipsoid prepare(double const* r, double band) {
  Ellipsoid e;
  double const toRad = std::numbers::pi / 180.0;
  double const phi = r[7] * toRad, theta = r[8] * toRad, psi = r[9] * toRad;
  double const sf = std::sin(phi), cf = std::cos(phi);
  double const st = std::sin(theta), ct = std::cos(theta);
  double const sp = std::sin(psi), cp = std::cos(psi);
  e.rotation << cp * cf - ct * sf * sp, cp * sf + ct * cf * sp, sp * st,  //
      -sp * cf - ct * sf * cp, -sp * sf + ct * cf * cp, cp * st,          //
      st * sf, -st * cf, ct;
  e.axes2 = {r[1] * r[1], r[2] * r[2], r[3] * r[3]};
  e.widened2 = {(r[1] + band) * (r[1] + band), (r[2] + band) * (r[2] + band), (r[3] + band) * (r[3] + band)};
  e.centre = {r[4], r[5], r[6]};
  e.value = r[0];
  return e;
}

// Gives 1 on the surface, less inside and more outside, without a square root. The squared axes
// must be above zero.
inline double quadric(Eigen::Vector3d const& p, Eigen::Vector3d const& c, Eigen::Vector3d const& axes2) {
  double const dx = p.x() - c.x(), dy = p.y() - c.y(), dz = p.z() - c.z();
  return dx * dx / axes2.x() + dy * dy / axes2.y() + dz * dz / axes2.z();
}

// Integer types: the scaled sum clamped to the type's range, then truncated (a sum just below 0.2 stays
// below 0.2 * max). A negative sum, possible with wide soft bands, stores 0 instead of wrapping.
template <typename T>
inline T store(double v) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(v);
  } else {
    constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
    // The negated comparison also sends NaN to 0.
    if (!(v > 0.0)) return T(0);
    if (v >= hi) return std::numeric_limits<T>::max();
    // Both ends are handled above because converting an out-of-range double to an integer is
    // undefined. In binary, 1.0 - 0.8 falls just below 0.2, so at 16 bits the brain scales to just
    // under 13107 and is stored as 13106.
    return static_cast<T>(static_cast<std::int32_t>(v));
  }
}

}  // namespace

std::array<double, 10 * SheppLogan::kRecordSize> const SheppLogan::m_ellipses = kHead;

SheppLogan::SheppLogan() = default;

SheppLogan::~SheppLogan() = default;

void SheppLogan::configure(Properties const* p) {
  if (!p) return;
  p->param("mode", m_mode);
  p->param("type", m_type);
  p->param("dim", m_dim);
  p->param("zDim", m_zDim);
  p->param("extent", m_extent);
  p->param("smooth", m_smooth);
}

void SheppLogan::configuration(Properties* p) const {
  if (!p) return;
  SheppLogan const defaults;
  p->setParam("mode", m_mode, defaults.m_mode);
  p->setParamType("mode", PropertiesDetail::Enum);
  p->setParamAttributes("mode", "values: 'head, cylinders', keys: '0, 1', "
                                "tooltip: 'which phantom: the Shepp-Logan head or a cylinder with rings of spheres'");
  p->setParam("type", m_type, defaults.m_type);
  p->setParamType("type", PropertiesDetail::Enum);
  // These codes recur in checkSettings and in the switch of compute; a further type has to be
  // added in all three places and needs its own createPhantom instantiation.
  p->setParamAttributes("type", "values: 'unsigned 8-bit, unsigned 16-bit, 32-bit float', keys: '5121, 5123, 5126', "
                                "tooltip: 'voxel type of the volume (integer types store the value times their largest value)'");
  p->setParam("dim", m_dim, defaults.m_dim);
  p->setParamType("dim", PropertiesDetail::Int);
  p->setParamAttributes("dim", "min: 1, tooltip: 'voxels along x and y'");
  p->setParam("zDim", m_zDim, defaults.m_zDim);
  p->setParamType("zDim", PropertiesDetail::Int);
  p->setParamAttributes("zDim", "min: 0, tooltip: 'slices (0: as many as dim)'");
  p->setParam("extent", m_extent, defaults.m_extent);
  p->setParamType("extent", PropertiesDetail::Double);
  p->setParamAttributes("extent", "above: 0, tooltip: 'edge of the x-y field in mm; the voxel spacing is extent / dim on every axis'");
  p->setParam("smooth", m_smooth, defaults.m_smooth);
  p->setParamType("smooth", PropertiesDetail::Double);
  p->setParamAttributes("smooth", "min: 0, tooltip: 'width in voxels of the soft band at every surface (0: hard edges)'");
}

void SheppLogan::setParameters(int mode, unsigned int type, int dim, double extent, double smooth, int zDim) {
  m_mode = mode;
  m_type = type;
  m_dim = dim;
  m_extent = extent;
  m_smooth = smooth;
  m_zDim = zDim;
}

bool SheppLogan::createCompatible(DataList const& data, Algorithm** out) {
  if (!data.empty()) return false;
  if (out) *out = new SheppLogan();
  return true;
}

int SheppLogan::createGeometry(std::vector<double>& ellipsoids) const {
  constexpr int kRings = 9, kPerRing = 28, kCount = 2 + kRings * kPerRing;
  // The zeros matter: record writes the first seven values, so the three angles stay 0.
  ellipsoids.assign(static_cast<std::size_t>(kCount) * kRecordSize, 0.0);
  auto record = [&](int index, double value, double a, double b, double c, double x0, double y0, double z0) {
    double* r = ellipsoids.data() + static_cast<std::size_t>(index) * kRecordSize;
    r[0] = value;
    r[1] = a;
    r[2] = b;
    r[3] = c;
    r[4] = x0;
    r[5] = y0;
    r[6] = z0;
  };
  // The second ellipsoid hollows out the first: 0.5 - 0.4 leaves 0.1 inside, while the wall
  // between them keeps 0.5.
  record(0, 0.5, 0.92, 0.92, 2.5, 0.0, 0.0, -0.95);
  record(1, -0.4, 0.78, 0.78, 2.5, 0.0, 0.0, -1.05);
  // The ring radius constant is the double just above 0.85, which places the spheres as the phantom always has.
  constexpr double kRadius = 0.8500000000000001;
  for (int b = 0; b < kRings; ++b) {
    double const z = (b * 0.125 - 0.5) * 1.25;
    double const q = std::abs(z + 1.0) / 2.5;
    // Keeps the ring inside the curved wall, whose radii are 0.92 and 0.78 at their widest. From b
    // = 0 to 8, z runs from -0.625 to 0.625 and q from 0.15 to 0.65, so the root's argument stays
    // positive and the radius shrinks from about 0.840 to 0.646.
    double const radius = kRadius * std::sqrt(1.0 - q * q);
    for (int n = 0; n < kPerRing; ++n) {
      double const t = n * 2.0 * std::numbers::pi / kPerRing;
      // Adds 0.5 to the wall's 0.5, which gives 1.0 in the sphere. The last index is 2 + 28 * 8 +
      // 27 = 253, the end of the 254 records.
      record(2 + kPerRing * b + n, 0.5, 0.04, 0.04, 0.04, radius * std::sin(t), radius * std::cos(t), z);
    }
  }
  return kCount;
}

// Expects settings that checkSettings accepts, since m_dim is a divisor, and at least count *
// kRecordSize values behind ellipsoids.
template <typename T>
std::unique_ptr<TypedImage<T>> SheppLogan::createPhantom(int count, double const* ellipsoids) const {
  int const dim = m_dim;
  int const nz = m_zDim != 0 ? m_zDim : dim;
  auto image = TypedImage<T>::create(Eigen::Vector3i(dim, dim, nz), 1);
  if (!image) return nullptr;
  double const spacing = m_extent / dim;
  image->setSpacing(Eigen::Vector3d::Constant(spacing), true);
  double const scale = std::is_floating_point_v<T> ? 1.0 : static_cast<double>(std::numeric_limits<T>::max());

  // A negative m_smooth passes checkSettings and gives hard edges, as 0 does.
  bool const soft = m_smooth > 0.0;
  // Voxels to normalised units, where a voxel is 2 / dim wide: 1 voxel at dim 256 is 0.0078125.
  double const band = 2.0 * m_smooth / dim;
  std::vector<Ellipsoid> shapes;
  shapes.reserve(count > 0 ? count : 0);
  for (int e = 0; e < count; ++e) shapes.push_back(prepare(ellipsoids + static_cast<std::size_t>(e) * kRecordSize, band));

  Timer timer;
  T* out = image->pointer();
  double const pitch = 2.0 / dim;
  double const halfXY = dim / 2.0;
  double const halfZ = nz / 2.0;  // centre the slab on z = 0 whatever its thickness
  std::size_t const plane = static_cast<std::size_t>(dim) * dim;
  int const shapeCount = static_cast<int>(shapes.size());
  // Each slice looks for a cancellation first, so a cancelled run ends within the slices in work.
  Progress::Task task(progress(), nz, "Creating phantom...");
#pragma omp parallel for schedule(dynamic, 1)
  for (int i = 0; i < nz; ++i) {
    // An OpenMP loop cannot be left with break, so the remaining slices are skipped one by one. No
    // lock is needed for the voxels: each iteration writes its own slice and reads the shared
    // shapes.
    if (task.wasCanceled()) continue;
    double const z = nz == 1 ? 0.0 : (i - halfZ + 0.5) * pitch;
    T* slice = out + plane * static_cast<std::size_t>(i);
    for (int j = 0; j < dim; ++j) {
      // Samples sit at voxel centres: dim 4 gives -0.75, -0.25, 0.25 and 0.75.
      double const y = (j - halfXY + 0.5) * pitch;
      for (int k = 0; k < dim; ++k) {
        Eigen::Vector3d const position((k - halfXY + 0.5) * pitch, y, z);
        double sum = 0.0;
        for (int e = 0; e < shapeCount; ++e) {
          Ellipsoid const& s = shapes[e];
          Eigen::Vector3d const p = s.rotation * position;
          double const q = quadric(p, s.centre, s.axes2);
          if (q <= 1.0) {
            sum += s.value;
          } else if (soft) {
            double const qw = quadric(p, s.centre, s.widened2);
            // Here q > 1 >= qw, so the divisor is positive. The weight is 1 at the surface (q = 1)
            // and 0 at the widened one (qw = 1). For a sphere of radius 1 with band 0.1, a point
            // at distance 1.05 has q = 1.1025 and qw = 0.911, a weight of about 0.46.
            if (qw <= 1.0) sum += s.value * (1.0 - qw) / (q - qw);
          }
        }
        slice[k + static_cast<std::size_t>(dim) * j] = store<T>(sum * scale);
      }
    }
    task.incrementStep();
  }
  // Skipped slices were never sampled, so the partly filled image is dropped.
  if (task.wasCanceled()) return nullptr;
  Log::info(kCategory, "Creating Shepp-Logan phantom volume took {} ms", timer.getPassedMs());
  return image;
}

template std::unique_ptr<TypedImage<unsigned char>> SheppLogan::createPhantom<unsigned char>(int, double const*) const;
template std::unique_ptr<TypedImage<unsigned short>> SheppLogan::createPhantom<unsigned short>(int,
                                                                                              double const*) const;
template std::unique_ptr<TypedImage<float>> SheppLogan::createPhantom<float>(int, double const*) const;

bool SheppLogan::checkSettings() const {
  if (m_type != 5121 && m_type != 5123 && m_type != 5126) {
    Log::error(kCategory, "Unsupported pixel type {} (\"type\" must be 5121, 5123 or 5126)", m_type);
    return false;
  }
  if (m_dim < 1 || m_zDim < 0) {
    Log::error(kCategory, "Invalid size: \"dim\" {} must be at least 1 and \"zDim\" {} at least 0", m_dim, m_zDim);
    return false;
  }
  // Written as a negation so that a NaN extent is refused too.
  if (!(m_extent > 0.0) || !std::isfinite(m_extent) || !std::isfinite(m_smooth)) {
    Log::error(kCategory, "Invalid \"extent\" {} or \"smooth\" {}: extent must be positive, both finite", m_extent,
               m_smooth);
    return false;
  }
  return true;
}

void SheppLogan::compute() {
  if (!checkSettings()) {
    m_output.reset();  // nothing from an earlier run may pass as this run's result
    setStatus(UnusableInput);
    return;
  }
  std::vector<double> generated;
  double const* records = m_ellipses.data();
  int count = 10;
  if (m_mode != 0) {
    count = createGeometry(generated);
    // Read after createGeometry has sized the vector; generated must live until createPhantom
    // returns, which reads through this pointer.
    records = generated.data();
  }

  std::unique_ptr<MemImage> image;
  switch (m_type) {
    case 5121: image = createPhantom<unsigned char>(count, records); break;
    case 5123: image = createPhantom<unsigned short>(count, records); break;
    default: image = createPhantom<float>(count, records); break;
  }
  // createPhantom returns null both for a cancelled run and for a failed image creation, so
  // cancellation is tested first to keep it from being reported as an error.
  if (!image && progress() && progress()->wasCanceled()) {
    m_output.reset();
    setStatus(Cancelled);
    return;
  }
  if (!image) {
    Log::error(kCategory, "Cannot create a {} x {} x {} phantom volume", m_dim, m_dim, m_zDim != 0 ? m_zDim : m_dim);
    m_output.reset();
    setStatus(Error);
    return;
  }
  auto set = std::make_unique<SharedImageSet>(std::shared_ptr<Image>(std::move(image)));
  set->setModality(Data::CT);
  set->setName("SheppLogan");
  m_output = std::move(set);
  setStatus(Success);
}

OwningDataList SheppLogan::takeOutput() {
  OwningDataList list;
  list.add(std::move(m_output));
  return list;
}

}  // namespace Tessarin::CT
