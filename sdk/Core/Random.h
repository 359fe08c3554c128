#pragma once
// Seeded random numbers that are the same on every machine and standard library for a given seed:
// the PCG XSL-RR 128/64 engine and distributions written here (the std:: distributions are
// implementation-defined, so they are not used).
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <type_traits>

namespace Tessarin::Random {

/// SplitMix64's output function: a bijective mixing of 64 bits (every input bit reaches every output bit).
constexpr std::uint64_t splitMix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

/// The seed of sub-stream `stream` of a generator seeded with `seed`:
/// splitMix64(splitMix64(seed) ^ splitMix64(stream)). A generator that owns another one seeds it this way,
/// so the two never repeat each other's numbers while one seed still fixes both.
constexpr std::uint64_t deriveSeed(std::uint64_t seed, std::uint64_t stream) {
  return splitMix64(splitMix64(seed) ^ splitMix64(stream));
}

/// PCG XSL-RR 128/64: 128-bit state, 64-bit output.
class Pcg64Engine {
public:
  using result_type = std::uint64_t;

  /// The engine's fixed default state.
  Pcg64Engine()
      : m_state((static_cast<unsigned __int128>(0x979c9a98d8462005ULL) << 64) | 0x7d3e9cb6cfe0549bULL),
        m_increment((static_cast<unsigned __int128>(0x0000000000000001ULL) << 64) | 0xda3e39cb94b95bdbULL) {}
  explicit Pcg64Engine(std::uint64_t seed, std::uint64_t stream = 0) { this->seed(seed, stream); }

  void seed(std::uint64_t seed, std::uint64_t stream = 0) {
    m_increment = ((static_cast<unsigned __int128>(stream) << 64 | 0xda3e39cb94b95bdbULL) << 1) | 1u;
    m_state = 0;
    step();
    m_state += seed;
    step();
  }

  result_type operator()() {
    step();
    auto hi = static_cast<std::uint64_t>(m_state >> 64), lo = static_cast<std::uint64_t>(m_state);
    unsigned rot = static_cast<unsigned>(m_state >> 122);
    std::uint64_t x = hi ^ lo;
    return (x >> rot) | (x << ((64u - rot) & 63u));
  }

  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  bool operator==(Pcg64Engine const&) const = default;

private:
  void step() {
    constexpr unsigned __int128 kMultiplier =
        (static_cast<unsigned __int128>(2549297995355413924ULL) << 64) | 4865540595714422341ULL;
    m_state = m_state * kMultiplier + m_increment;
  }

  unsigned __int128 m_state;
  unsigned __int128 m_increment;
};

/// Draws from a Pcg64Engine. Every uniform draw uses exactly one engine value.
class Generator {
public:
  Generator() = default;
  explicit Generator(std::uint64_t seed) : m_engine(seed) {}

  void reseed(std::uint64_t seed) {
    m_engine.seed(seed);
    m_hasSpare = false;
  }
  Pcg64Engine& engine() { return m_engine; }
  std::uint64_t next() { return m_engine(); }

  /// Uniform in [0, 1) with 53 random bits.
  double getUniform() { return static_cast<double>(m_engine() >> 11) * 0x1.0p-53; }
  /// Uniform in [lo, hi) for lo < hi; otherwise lo + (hi - lo) u. T is double unless named: getUniformReal<float>(a, b).
  template <typename T = double>
  T getUniformReal(std::type_identity_t<T> lo, std::type_identity_t<T> hi) {
    static_assert(std::is_floating_point_v<T>, "a floating-point type");
    T const v =
        static_cast<T>(static_cast<double>(lo) + (static_cast<double>(hi) - static_cast<double>(lo)) * getUniform());
    // Rounding (to float, or of lo + (hi - lo) u) can reach hi; a draw "below p" must stay below.
    return v < hi || !(lo < hi) ? v : std::nextafter(hi, lo);
  }
  /// Uniform integer in [lo, hi] (both included), without bias; lo > hi gives lo.
  std::int64_t getUniformInt(std::int64_t lo, std::int64_t hi) {
    if (hi <= lo) return lo;
    std::uint64_t range = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    if (range == std::numeric_limits<std::uint64_t>::max()) return static_cast<std::int64_t>(m_engine());
    std::uint64_t n = range + 1;
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % n;
    std::uint64_t x;
    do x = m_engine();
    while (x >= limit);
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + x % n);
  }
  /// Uniform integer of type T in [lo, hi] (both included); lo > hi gives lo.
  template <typename T = int>
  T getUniformInteger(std::type_identity_t<T> lo, std::type_identity_t<T> hi) {
    static_assert(std::is_integral_v<T> && sizeof(T) <= sizeof(std::int64_t), "an integer type");
    return static_cast<T>(getUniformInt(static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi)));
  }
  /// Normal distribution (Box-Muller; the second value of each pair is kept for the next call).
  double getNormal(double mean = 0.0, double stddev = 1.0) {
    if (m_hasSpare) {
      m_hasSpare = false;
      return mean + stddev * m_spare;
    }
    double u1 = 1.0 - getUniform();  // (0, 1]: the logarithm stays finite
    double u2 = getUniform();
    double r = std::sqrt(-2.0 * std::log(u1));
    double a = 2.0 * std::numbers::pi * u2;
    m_spare = r * std::sin(a);
    m_hasSpare = true;
    return mean + stddev * r * std::cos(a);
  }
  bool getBernoulli(double p) { return getUniform() < p; }

private:
  Pcg64Engine m_engine;
  double m_spare = 0.0;
  bool m_hasSpare = false;
};

}  // namespace Tessarin::Random
