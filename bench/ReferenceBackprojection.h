#pragma once
// The yardstick of the projector benchmarks: a plain voxel-driven cone-beam backprojection on the CPU with
// projection matrices and bilinear interpolation, parallelised with OpenMP over slices, the level of a
// straightforward multicore implementation. Same work as the GPU backprojection: n^3 voxels times the frames,
// W x H pixels per frame. Data and geometry are its own (a circular orbit that the volume fits).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <cstddef>
#include <vector>

namespace Tessarin::Bench {

struct ReferenceBackprojection {
  int n, frames, w, h;
  std::vector<float> projections, volume;
  std::vector<float> matrices;  // 3 x 4 per frame, row-major

  ReferenceBackprojection(int n_, int frames_, int w_, int h_)
      : n(n_), frames(frames_), w(w_), h(h_), projections(std::size_t(w_) * h_ * frames_),
        volume(std::size_t(n_) * n_ * n_), matrices(12 * std::size_t(frames_)) {
    double const sid = 1000, sdd = 1500, pixel = 1.0;
    double const voxel = (w * pixel * sid / sdd) / n;
    for (std::size_t i = 0; i < projections.size(); ++i)
      projections[i] = static_cast<float>((i * 2654435761u) % 1000) * 1e-3f;
    for (int k = 0; k < frames; ++k) {
      double const a = 2 * M_PI * k / frames, c = std::cos(a), s = std::sin(a), f = sdd / pixel;
      // P = K [R | t] scaled so that it takes centred voxel indices.
      double const R[3][4] = {{-s * voxel, c * voxel, 0, 0}, {0, 0, -voxel, 0}, {c * voxel, s * voxel, 0, sid}};
      double const K[3][3] = {{f, 0, w / 2.0}, {0, f, h / 2.0}, {0, 0, 1}};
      for (int r = 0; r < 3; ++r)
        for (int q = 0; q < 4; ++q) {
          double v = 0;
          for (int m = 0; m < 3; ++m) v += K[r][m] * R[m][q];
          matrices[12 * std::size_t(k) + 4 * r + q] = static_cast<float>(v);
        }
    }
  }

  void run() {
    std::fill(volume.begin(), volume.end(), 0.f);
    for (int k = 0; k < frames; ++k) {
      float const* img = projections.data() + std::size_t(k) * w * h;
      float const* M = matrices.data() + 12 * std::size_t(k);
#pragma omp parallel for schedule(static)
      for (int z = 0; z < n; ++z) {
        float const wz = static_cast<float>(z - n / 2.0 + 0.5);
        for (int y = 0; y < n; ++y) {
          float const wy = static_cast<float>(y - n / 2.0 + 0.5);
          float* row = volume.data() + (std::size_t(z) * n + y) * n;
          for (int x = 0; x < n; ++x) {
            float const wx = static_cast<float>(x - n / 2.0 + 0.5);
            float const u = M[0] * wx + M[1] * wy + M[2] * wz + M[3];
            float const v = M[4] * wx + M[5] * wy + M[6] * wz + M[7];
            float const d = M[8] * wx + M[9] * wy + M[10] * wz + M[11];
            float const id = 1.0f / d, pu = u * id - 0.5f, pv = v * id - 0.5f;
            int const iu = static_cast<int>(std::floor(pu)), iv = static_cast<int>(std::floor(pv));
            if (iu < 0 || iv < 0 || iu >= w - 1 || iv >= h - 1) continue;
            float const fu = pu - iu, fv = pv - iv;
            float const* p = img + std::size_t(iv) * w + iu;
            float const val = (1 - fv) * ((1 - fu) * p[0] + fu * p[1]) + fv * ((1 - fu) * p[w] + fu * p[w + 1]);
            row[x] += val * id * id;
          }
        }
      }
    }
  }

  /// A few voxels summed, so that the work cannot be dropped.
  double checksum() const {
    double s = 0;
    for (std::size_t i = 0; i < volume.size(); i += 9973) s += volume[i];
    return s;
  }
};

/// Runs the reference once per benchmark iteration; its seconds per run, the unit of every x_reference.
inline double secondsPerRun(benchmark::State& state, ReferenceBackprojection& reference) {
  double seconds = 0;
  for (auto _ : state) {
    double const t0 = omp_get_wtime();
    reference.run();
    seconds += omp_get_wtime() - t0;
    benchmark::DoNotOptimize(reference.checksum());
  }
  return seconds / double(state.iterations());
}

}  // namespace Tessarin::Bench
