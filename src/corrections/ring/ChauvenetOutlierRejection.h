#pragma once
// One-pass outlier rejection: of N >= 3 values, keep those whose measure d lies within one population
// standard deviation of the mean measure (|d - mean| <= sigma, mean and sigma of all N measures, not
// recomputed after the rejection). Fewer than 3 values come back unchanged. A NaN on either side rejects, so
// the result may be empty (equal values whose one-pass variance rounds below zero); callers must check.
// Tests: tests/corrections/RingKernelsTest.cpp.
#include <cmath>
#include <functional>
#include <vector>

namespace Tessarin::Math {

template <typename T>
std::vector<T> chauvenetOutlierRejection(std::vector<T> const& values, std::function<double(T const&)> const& f) {
  std::size_t const n = values.size();
  if (n < 3) return values;
  std::vector<double> d(n);
  double s1 = 0.0, s2 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    d[i] = f(values[i]);
    s1 += d[i];
    s2 = std::fma(d[i], d[i], s2);
  }
  double const mean = s1 / double(n);
  double const sigma = std::sqrt(std::fma(-mean, mean, s2 / double(n)));
  std::vector<T> kept;
  kept.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    if (std::abs(d[i] - mean) <= sigma) kept.push_back(values[i]);
  return kept;
}

}  // namespace Tessarin::Math
