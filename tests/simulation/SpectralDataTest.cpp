// The built-in X-ray data: every listed table is present and well formed, attenuation values against
// xraylib and published figures, Beer-Lambert responses, and the tube spectra's shape (K lines, the
// aluminium that reaches the standard radiation qualities' half-value layers).
#include "simulation/spectral/Spectral.h"

#include "Core/Resource.h"
#include "base/XRayDataNames.h"

#include <xraylib/xraylib.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

TEST(XRayData, EveryListedTableIsStoredAndWellFormed) {
  for (char const* key : XRayData::kMaterials) {
    auto bytes = Resource::query(Spectral::kRepository, std::string("MuRho_") + key + ".bin");
    ASSERT_TRUE(bytes) << key;
    ASSERT_GE(bytes->size(), 12u) << key;
    float e0, dE;
    std::int32_t n;
    std::memcpy(&e0, bytes->data(), 4);
    std::memcpy(&dE, bytes->data() + 4, 4);
    std::memcpy(&n, bytes->data() + 8, 4);
    EXPECT_EQ(e0, 1.0f) << key;
    EXPECT_EQ(dE, 0.5f) << key;
    ASSERT_EQ(n, 999) << key;  // up to 500 keV
    ASSERT_EQ(bytes->size(), 12u + 4u * 999u) << key;
    std::vector<float> v(999);
    std::memcpy(v.data(), bytes->data() + 12, v.size() * 4);
    for (float x : v) ASSERT_TRUE(std::isfinite(x) && x > 0) << key;
  }
  for (int kV : XRayData::kSpectrumVoltages) {
    std::vector<float> e, w;
    ASSERT_TRUE(Spectral::loadXRaySpectrum(1, float(kV), 7, e, w)) << kV;
    ASSERT_EQ(w.size(), std::size_t(kV - 1)) << kV;
    EXPECT_FLOAT_EQ(e.front(), 1.5f);
    EXPECT_FLOAT_EQ(e.back(), float(kV) - 0.5f);
    for (float x : w) ASSERT_TRUE(std::isfinite(x) && x >= 0) << kV;
  }
}

TEST(XRayData, AttenuationAgainstXraylibAndPublishedValues) {
  struct Case {
    char const* key;
    char const* reference;  // xraylib compound or element symbol
    float energy;
    double published;      // mm^2/g
    double publishedTolerance;
  };
  Case const cases[] = {
      {"H2O", "H2O", 60.0f, 20.5901, 1e-6},
      {"Al", "Al", 60.0f, 27.781, 1e-4},
      {"W", "W", 69.5f, 255.40, 1e-4},   // just below the K edge at 69.525 keV
      {"W", "W", 70.0f, 1103.5, 1e-4},   // just above it
      {"Cadmium_Zinc_Telluride", "Cd0.9Zn0.1Te", 60.0f, 0, 0},
      {"Polytetrafluoroethylene_(Teflon)", "Polytetrafluoroethylene (Teflon)", 100.0f, 0, 0},
      {"Air_Dry_(near_sea_level)", "Air, Dry (near sea level)", 30.0f, 0, 0},
  };
  for (auto const& c : cases) {
    std::vector<float> mu;
    ASSERT_TRUE(Spectral::loadMuRho(c.key, {c.energy}, mu)) << c.key;
    int z = SymbolToAtomicNumber(c.reference, nullptr);
    double xrl = 100.0 * (z > 0 ? CS_Total(z, c.energy, nullptr) : CS_Total_CP(c.reference, c.energy, nullptr));
    EXPECT_NEAR(mu[0], xrl, 1e-6 * xrl) << c.key << " at " << c.energy;
    if (c.published > 0) {
      EXPECT_NEAR(mu[0], c.published, c.publishedTolerance * c.published) << c.key;
    }
  }
  // Between two grid points the table interpolates linearly.
  std::vector<float> mu;
  ASSERT_TRUE(Spectral::loadMuRho("Al", {60.0f, 60.5f, 60.25f}, mu));
  EXPECT_NEAR(mu[2], 0.5 * (mu[0] + mu[1]), 1e-6 * mu[2]);
  // The grid ends at 500 keV.
  EXPECT_TRUE(Spectral::loadMuRho("Al", {500.0f}, mu));
  EXPECT_FALSE(Spectral::loadMuRho("Al", {500.5f}, mu));
}

TEST(XRayData, BeerLambertThroughFilterAndDetector) {
  std::vector<float> e{60.0f}, w{1.0f};
  Spectral::applyPrefilter(e, "Al", 5.0f, 0.0027f, w);
  EXPECT_NEAR(w[0], 0.687259, 1e-6);

  w = {1.0f};
  Spectral::applyDetector(e, "CsI", 1.0f, 0.00451f, false, w);
  EXPECT_NEAR(w[0], 0.971913, 1e-6);

  // Energy integrating: each weight also times its energy.
  std::vector<float> energies{30.0f, 60.0f, 90.0f}, counting{1, 2, 3}, integrating{1, 2, 3};
  Spectral::applyDetector(energies, "CsI", 0.5f, 0.00451f, false, counting);
  Spectral::applyDetector(energies, "CsI", 0.5f, 0.00451f, true, integrating);
  for (std::size_t i = 0; i < energies.size(); ++i)
    EXPECT_NEAR(integrating[i], counting[i] * energies[i], 1e-6 * integrating[i]);
}

// Index of the 1 keV bin that holds energy e.
std::size_t binOf(double e) { return std::size_t(std::floor(e)) - 1; }

TEST(XRayData, TungstenKLinesShowAboveTheEdgeOnly) {
  double const lines[] = {57.98, 59.32, 67.24};  // K-alpha2, K-alpha1, K-beta1
  for (int kV : XRayData::kSpectrumVoltages) {
    std::vector<float> e, w;
    ASSERT_TRUE(Spectral::loadXRaySpectrum(1, float(kV), 7, e, w));
    for (double line : lines) {
      std::size_t b = binOf(line);
      if (b + 1 >= w.size()) continue;
      bool peak = w[b] > w[b - 1] && w[b] > w[b + 1];
      if (kV >= 80) {
        EXPECT_TRUE(peak) << kV << " kV, line " << line;
      } else if (kV <= 60) {
        EXPECT_FALSE(peak) << kV << " kV, line " << line;
      }
    }
  }
}

// Half-value layer (mm Al) in air kerma of a spectrum, with the air's energy absorption from xraylib.
double halfValueLayer(std::vector<float> const& e, std::vector<double> const& w, std::vector<float> const& muAl) {
  std::vector<double> kerma(e.size());
  for (std::size_t i = 0; i < e.size(); ++i)
    kerma[i] = w[i] * e[i] * CS_Energy_CP("Air, Dry (near sea level)", e[i], nullptr);
  auto through = [&](double t) {
    double s = 0;
    for (std::size_t i = 0; i < e.size(); ++i) s += kerma[i] * std::exp(-muAl[i] * 0.0027 * t);
    return s;
  };
  double const half = 0.5 * through(0);
  double lo = 0, hi = 100;
  for (int i = 0; i < 80; ++i) (through(0.5 * (lo + hi)) > half ? lo : hi) = 0.5 * (lo + hi);
  return lo;
}

TEST(XRayData, SpectraReachTheStandardHalfValueLayersWithOneFiltration) {
  // Radiation qualities RQR 5, 6, 8 and 9 of IEC 61267: tube voltage and half-value layer.
  struct Quality {
    int kV;
    double hvl;
  };
  Quality const qualities[] = {{70, 2.58}, {80, 3.01}, {100, 3.97}, {120, 5.00}};
  std::vector<double> added;
  for (auto const& q : qualities) {
    std::vector<float> e, w, muAl;
    ASSERT_TRUE(Spectral::loadXRaySpectrum(1, float(q.kV), 7, e, w));
    ASSERT_TRUE(Spectral::loadMuRho("Al", e, muAl));
    auto filtered = [&](double t) {
      std::vector<double> f(w.size());
      for (std::size_t i = 0; i < w.size(); ++i) f[i] = w[i] * std::exp(-muAl[i] * 0.0027 * t);
      return f;
    };
    double lo = 0, hi = 20;
    for (int i = 0; i < 50; ++i) (halfValueLayer(e, filtered(0.5 * (lo + hi)), muAl) < q.hvl ? lo : hi) = 0.5 * (lo + hi);
    added.push_back(lo);
    EXPECT_GT(lo, 0.0) << q.kV;
    EXPECT_LT(lo, 4.0) << q.kV;
  }
  auto [low, high] = std::minmax_element(added.begin(), added.end());
  EXPECT_LT(*high - *low, 1.0);
}

}  // namespace
