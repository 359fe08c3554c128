#include "Lib/Geometry/Pose.h"

#include <Eigen/Eigenvalues>
#include <Eigen/QR>

#include <numbers>

namespace Tessarin::Pose {

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;

// Principal logarithm and exponential of a 4x4 matrix, written out: the general matrix-function module costs
// more than a minute of compile time for these two calls. Inverse scaling and squaring: square roots
// (Denman-Beavers) until the matrix is near the identity, then the Gregory series of the logarithm.
Eigen::Matrix4d matrixSqrt(Eigen::Matrix4d const& a) {
  Eigen::Matrix4d y = a, z = Eigen::Matrix4d::Identity();
  for (int i = 0; i < 100; ++i) {
    Eigen::Matrix4d const yn = 0.5 * (y + z.inverse());
    Eigen::Matrix4d const zn = 0.5 * (z + y.inverse());
    bool const done = (yn - y).lpNorm<Eigen::Infinity>() <= 1e-15 * yn.lpNorm<Eigen::Infinity>();
    y = yn;
    z = zn;
    if (done || !y.allFinite())
      break;
  }
  return y;
}

Eigen::Matrix4d matrixLog(Eigen::Matrix4d a) {
  Eigen::Matrix4d const id = Eigen::Matrix4d::Identity();
  int halvings = 0;
  while ((a - id).lpNorm<Eigen::Infinity>() > 0.125 && halvings < 60 && a.allFinite()) {
    a = matrixSqrt(a);
    ++halvings;
  }
  // log(A) = 2 atanh(Y), Y = (A - I)(A + I)^-1, |Y| <= 1/15 here: 30 odd terms are far below an ulp.
  Eigen::Matrix4d const y = (a - id) * (a + id).inverse();
  Eigen::Matrix4d const y2 = y * y;
  Eigen::Matrix4d term = y, sum = y;
  for (int j = 3; j < 60; j += 2) {
    term = term * y2;
    sum += term / static_cast<double>(j);
  }
  return std::ldexp(2.0, halvings) * sum;
}

Eigen::Matrix4d matrixExp(Eigen::Matrix4d const& l) {
  // Scaling and squaring with a Taylor series on |L / 2^s| <= 1/2.
  double const norm = l.lpNorm<Eigen::Infinity>();
  int const s = norm > 0.5 ? static_cast<int>(std::ceil(std::log2(norm / 0.5))) : 0;
  Eigen::Matrix4d const b = l * std::ldexp(1.0, -s);
  Eigen::Matrix4d term = Eigen::Matrix4d::Identity(), sum = Eigen::Matrix4d::Identity();
  for (int k = 1; k <= 24; ++k) {
    term = term * b / static_cast<double>(k);
    sum += term;
  }
  for (int i = 0; i < s; ++i)
    sum = sum * sum;
  return sum;
}

Eigen::Matrix3d rotX(double deg) {
  double const c = std::cos(deg * kDeg), s = std::sin(deg * kDeg);
  Eigen::Matrix3d r;
  r << 1, 0, 0, 0, c, -s, 0, s, c;
  return r;
}

Eigen::Matrix3d rotY(double deg) {
  double const c = std::cos(deg * kDeg), s = std::sin(deg * kDeg);
  Eigen::Matrix3d r;
  r << c, 0, s, 0, 1, 0, -s, 0, c;
  return r;
}

Eigen::Matrix3d rotZ(double deg) {
  double const c = std::cos(deg * kDeg), s = std::sin(deg * kDeg);
  Eigen::Matrix3d r;
  r << c, -s, 0, s, c, 0, 0, 0, 1;
  return r;
}

// Rotation vector (axis * angle, radians) of a rotation matrix, robust near 0 and pi.
Eigen::Vector3d rotationLog(Eigen::Matrix3d const& r) {
  Eigen::AngleAxisd aa(r);
  return aa.axis() * aa.angle();
}

Eigen::Matrix3d skew(Eigen::Vector3d const& w) {
  Eigen::Matrix3d s;
  s << 0, -w.z(), w.y(), w.z(), 0, -w.x(), -w.y(), w.x(), 0;
  return s;
}

// Left Jacobian of SO(3) and its inverse: the translation part of the SE(3) exponential.
Eigen::Matrix3d leftJacobian(Eigen::Vector3d const& w) {
  double const th = w.norm();
  Eigen::Matrix3d const W = skew(w);
  if (th < 1e-9)
    return Eigen::Matrix3d::Identity() + 0.5 * W + W * W / 6.0;
  return Eigen::Matrix3d::Identity() + (1.0 - std::cos(th)) / (th * th) * W +
         (th - std::sin(th)) / (th * th * th) * W * W;
}

bool isRigid(Eigen::Matrix4d const& m) {
  Eigen::Matrix3d const r = m.block<3, 3>(0, 0);
  return (r.transpose() * r - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff() < 1e-9 && r.determinant() > 0 &&
         m.row(3).isApprox(Eigen::RowVector4d(0, 0, 0, 1));
}

}  // namespace

Eigen::Matrix3d eulerToMat(Eigen::Vector3d const& a) { return rotZ(a.z()) * rotY(a.y()) * rotX(a.x()); }

Eigen::Matrix3d eulerToMat(double rx, double ry, double rz) { return eulerToMat(Eigen::Vector3d(rx, ry, rz)); }

Eigen::Matrix4d eulerToMat(Eigen::Vector3d const& t, Eigen::Vector3d const& a) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 3>(0, 0) = eulerToMat(a);
  m.block<3, 1>(0, 3) = t;
  return m;
}

Eigen::Matrix4d eulerToMat(double const* v) {
  return eulerToMat(Eigen::Vector3d(v[0], v[1], v[2]), Eigen::Vector3d(v[3], v[4], v[5]));
}

Eigen::Vector3d matToEuler(Eigen::Matrix3d const& r) {
  // R = Rz * Ry * Rx: R(2,0) = -sin(ry), R(2,1) = cos(ry) sin(rx), R(2,2) = cos(ry) cos(rx).
  double const cy = std::hypot(r(2, 1), r(2, 2));
  double rx, ry, rz;
  if (cy > 1e-12) {
    rx = std::atan2(r(2, 1), r(2, 2));
    ry = std::atan2(-r(2, 0), cy);
    rz = std::atan2(r(1, 0), r(0, 0));
  } else {
    // Gimbal lock: only rz - rx (ry = +90) or rz + rx (ry = -90) is determined; put it all into rz.
    rx = 0.0;
    ry = r(2, 0) < 0 ? std::numbers::pi / 2 : -std::numbers::pi / 2;
    rz = std::atan2(-r(0, 1), r(1, 1));
  }
  Eigen::Vector3d a(rx / kDeg, ry / kDeg, rz / kDeg);
  for (int i : {0, 2})
    if (a[i] <= -180.0)
      a[i] += 360.0;
  return a;
}

void matToEuler(Eigen::Matrix4d const& pose, Eigen::Vector3d& t, Eigen::Vector3d& a) {
  t = pose.block<3, 1>(0, 3);
  a = matToEuler(Eigen::Matrix3d(pose.block<3, 3>(0, 0)));
}

void matToEuler(Eigen::Matrix4d const& pose, double* v) {
  Eigen::Vector3d t, a;
  matToEuler(pose, t, a);
  for (int i = 0; i < 3; ++i) {
    v[i] = t[i];
    v[i + 3] = a[i];
  }
}

Eigen::Matrix<double, 6, 1> matToEulerVector(Eigen::Matrix4d const& pose) {
  Eigen::Matrix<double, 6, 1> v;
  matToEuler(pose, v.data());
  return v;
}

Eigen::Matrix4d affineToMat(Eigen::Vector3d const& t, Eigen::Vector3d const& a, Eigen::Vector3d const& scale,
                            Eigen::Vector3d const& shear, bool absoluteScale) {
  Eigen::Vector3d const s = absoluteScale ? scale : (scale + Eigen::Vector3d::Ones()).eval();
  Eigen::Matrix3d h = Eigen::Matrix3d::Identity();
  h(0, 1) = shear.x();
  h(0, 2) = shear.y();
  h(1, 2) = shear.z();
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 3>(0, 0) = eulerToMat(a) * s.asDiagonal() * h;
  m.block<3, 1>(0, 3) = t;
  return m;
}

void matToAffine(Eigen::Matrix4d const& m, Eigen::Vector3d& t, Eigen::Vector3d& a, Eigen::Vector3d& scale,
                 Eigen::Vector3d& shear, bool absoluteScale) {
  // A = Q U (QR); U = S H is upper triangular with S its diagonal. Signs are fixed so that S > 0.
  Eigen::Matrix3d const lin = m.block<3, 3>(0, 0);
  Eigen::HouseholderQR<Eigen::Matrix3d> qr(lin);
  Eigen::Matrix3d q = qr.householderQ();
  Eigen::Matrix3d u = qr.matrixQR().triangularView<Eigen::Upper>();
  for (int i = 0; i < 3; ++i) {
    if (u(i, i) < 0) {
      u.row(i) *= -1.0;
      q.col(i) *= -1.0;
    }
  }
  Eigen::Vector3d const s = u.diagonal();
  t = m.block<3, 1>(0, 3);
  a = matToEuler(q);
  scale = absoluteScale ? s : (s - Eigen::Vector3d::Ones()).eval();
  shear = Eigen::Vector3d(s.x() != 0 ? u(0, 1) / s.x() : 0.0, s.x() != 0 ? u(0, 2) / s.x() : 0.0,
                          s.y() != 0 ? u(1, 2) / s.y() : 0.0);
}

Eigen::Matrix4d power(Eigen::Matrix4d const& m, double f) {
  if (f == 0.0)
    return Eigen::Matrix4d::Identity();
  if (f == 1.0)
    return m;
  if (isRigid(m)) {
    // SE(3): log then scale then exp, so that fractions compose exactly.
    Eigen::Vector3d const w = rotationLog(m.block<3, 3>(0, 0));
    Eigen::Vector3d const v = leftJacobian(w).inverse() * m.block<3, 1>(0, 3);
    Eigen::Vector3d const wf = w * f;
    Eigen::Matrix4d r = Eigen::Matrix4d::Identity();
    double const th = wf.norm();
    r.block<3, 3>(0, 0) =
        th > 0 ? Eigen::AngleAxisd(th, wf / th).toRotationMatrix() : Eigen::Matrix3d::Identity().eval();
    r.block<3, 1>(0, 3) = leftJacobian(wf) * (v * f);
    return r;
  }
  // General affine (scale, shear): the principal matrix logarithm gives the one-parameter path.
  Eigen::Matrix4d const l = matrixLog(m);
  Eigen::Matrix4d const r = matrixExp(l * f);
  if (!r.allFinite())
    return Eigen::Matrix4d::Identity();
  return r;
}

std::vector<Eigen::Matrix4d> distributeMotion2(std::vector<Eigen::Matrix4d> const& steps,
                                               Eigen::Matrix4d const& correction) {
  std::vector<Eigen::Matrix4d> out;
  size_t const n = steps.size();
  if (n == 0)
    return out;
  out.reserve(n);
  Eigen::Matrix4d const share = power(correction, 1.0 / static_cast<double>(n));
  // A_k = P_k * C^(1/n) * P_(k-1)^-1, with P_-1 = I; the products then telescope.
  Eigen::Matrix4d prevInverse = Eigen::Matrix4d::Identity();
  Eigen::Matrix4d p = Eigen::Matrix4d::Identity();
  for (size_t k = 0; k < n; ++k) {
    p = steps[k] * p;
    out.push_back(p * share * prevInverse);
    prevInverse = p.inverse();
  }
  return out;
}

Eigen::Quaterniond computeQuaternionAverage(std::vector<Eigen::Quaterniond> const& quaternions) {
  if (quaternions.empty())
    return Eigen::Quaterniond::Identity();
  Eigen::Matrix4d acc = Eigen::Matrix4d::Zero();
  for (auto const& q : quaternions) {
    Eigen::Vector4d const v = q.normalized().coeffs();
    acc += v * v.transpose();
  }
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> es(acc);
  Eigen::Vector4d v = es.eigenvectors().col(3);
  // Keep the hemisphere of the first input so a single input comes back unchanged.
  if (v.dot(quaternions.front().coeffs()) < 0)
    v = -v;
  Eigen::Quaterniond avg;
  avg.coeffs() = v;
  return avg.normalized();
}

Eigen::Matrix4d translation(Eigen::Vector3d const& t) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 1>(0, 3) = t;
  return m;
}

Eigen::Matrix4d rotationZ(double degrees) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = rotZ(degrees);
  return m;
}

}  // namespace Tessarin::Pose
