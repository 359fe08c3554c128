// Projection-matrix text files: "P_CV.txt" (3x4), "P_GL.txt" (4x4), the INI geometry of a tracked shot
// (".dat") and the per-frame parameter files of the legacy geometry ("IsoMatrices.txt", "MotionDetected.txt",
// "MotionDetPars.txt"). The first byte picks the file. What loads is written and loads back equal.
#include "FuzzSupport.h"
#include "geometry/ConeBeamFramePars.h"
#include "geometry/ProjectionMatrixFiles.h"
#include "geometry/ProjectionMatrixFormats.h"

#include <cmath>
#include <vector>

namespace {

using namespace TessarinFuzz;
using namespace Tessarin::CT;

// NaN counts as equal to NaN here, because the plain comparison is false for it and a NaN entry
// that loads back unchanged would be reported as a mismatch.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

template <typename M>
bool sameMatrices(std::vector<M> const& a, std::vector<M> const& b) {
  // The lengths are compared first because the loop indexes b by a's count. Coefficients are read
  // by one flat index, so the same loop handles 3x4 matrices (12 values) and 4x4 ones (16).
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    for (int k = 0; k < a[i].size(); ++k)
      if (!same(a[i](k), b[i](k))) return false;
  return true;
}

// Input that is refused ends the run quietly; only a list that loaded has to survive writing and
// reading. M selects the type readProjectionMatrices fills.
template <typename M>
void matrixText(fs::path const& dir, std::uint8_t const* data, std::size_t size, char const* name) {
  fs::path input = writeInput(dir / name, data, size);
  std::vector<M> loaded;
  if (!ProjectionMatrixFormats::readProjectionMatrices(input.string(), loaded)) return;
  // matrixFileText is given dynamically sized matrices, so one conversion serves both values of M.
  std::vector<Eigen::MatrixXd> asDynamic(loaded.begin(), loaded.end());
  fs::path copy = dir / (std::string("copy_") + name);
  std::string const text = ProjectionMatrixFormats::matrixFileText(asDynamic);
  writeInput(copy, reinterpret_cast<std::uint8_t const*>(text.data()), text.size());
  std::vector<M> again;
  if (!ProjectionMatrixFormats::readProjectionMatrices(copy.string(), again))
    violated("a written matrix file does not load");
  if (!sameMatrices(loaded, again)) violated("a matrix file does not load back equal");
}

// No round trip here: the property is that a refusal comes with a text in error.
void iniShot(fs::path const& dir, std::uint8_t const* data, std::size_t size) {
  fs::path input = writeInput(dir / "shot_data_0001.dat", data, size);
  std::string error;
  auto shot = ProjectionMatrixFiles::readIniShot(input.string(), 640, 480, error);
  if (!shot && error.empty()) violated("a refused shot file names no reason");
}

// load takes the folder, not a file, so name decides which parameter file it finds there.
void frameParameters(fs::path const& dir, std::uint8_t const* data, std::size_t size, char const* name) {
  writeInput(dir / name, data, size);
  ConeBeamFramePars pars;
  if (!pars.load(dir.string())) return;
  // The copy gets a folder of its own, so again reads what save wrote and not the fuzzed input.
  fs::path out = freshFolder("frame-pars-copy");
  if (!pars.save(out.string())) return;
  // A file without values (an empty iso-matrix list) loads as nothing, and nothing is what the save writes.
  if (fs::is_empty(out)) return;
  ConeBeamFramePars again;
  if (!again.load(out.string())) violated("written frame parameter files do not load");
  std::vector<ConeBeamFramePars::Matrix4> m1, m2;
  std::vector<int> s1, s2;
  pars.isoMatrixAll(m1, s1);
  again.isoMatrixAll(m2, s2);
  if (s1 != s2 || !sameMatrices(m1, m2)) violated("iso matrices do not load back equal");
}

}  // namespace

// The first byte modulo 6 picks the case, e.g. 8 gives 2, the INI shot, and 5 falls to the
// default. With one byte of input the file under test is empty.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  if (size < 1) return 0;
  fs::path dir = freshFolder("matrices");
  switch (data[0] % 6) {
    case 0: matrixText<ProjectionMatrixFormats::Matrix34d>(dir, data + 1, size - 1, "P_CV.txt"); break;
    case 1: matrixText<Eigen::Matrix4d>(dir, data + 1, size - 1, "P_GL.txt"); break;
    case 2: iniShot(dir, data + 1, size - 1); break;
    case 3: frameParameters(dir, data + 1, size - 1, ConeBeamFramePars::kIsoMatricesFile); break;
    case 4: frameParameters(dir, data + 1, size - 1, ConeBeamFramePars::kMotionDetectedFile); break;
    default: frameParameters(dir, data + 1, size - 1, ConeBeamFramePars::kMotionDetParsFile); break;
  }
  return 0;
}
