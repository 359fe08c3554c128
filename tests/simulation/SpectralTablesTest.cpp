// Reading spectra and attenuation tables, on small hand-made tables (malformed ones included) served
// in front of the built-in repository; the responses and the two-material decomposition.
#include "simulation/spectral/Spectral.h"

#include "Core/Log.h"
#include "Core/Resource.h"
#include "base/TessarinCTXRayDataRepository.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

// Packs a 12-byte header (first energy, energy step, value count) in front of the raw floats, in
// the byte order of the machine. The count n is written as given and not taken from values.size(),
// so a header can contradict its data: n = 4 with three floats promises 28 bytes but yields 24.
std::string table(float e0, float dE, std::int32_t n, std::vector<float> const& values) {
  std::string s(12, '\0');
  std::memcpy(s.data(), &e0, 4);
  std::memcpy(s.data() + 4, &dE, 4);
  std::memcpy(s.data() + 8, &n, 4);
  s.append(reinterpret_cast<char const*>(values.data()), values.size() * 4);
  return s;
}

// Serves its own entries under the X-ray data repository's name and passes every other query to the
// built-in repository; counts the queries per name.
class FixtureRepository : public Resource::Repository {
public:
  // The entries are filled in before the repository registers itself, so a lookup through the
  // registry finds the complete set.
  FixtureRepository() {
    // 1 .. 150 keV in 1 keV steps, value = 2 E.
    std::vector<float> v;
    // The slope of 2 gives results that can be worked out by hand, and the values are whole
    // numbers that float holds exactly.
    for (int k = 0; k < 150; ++k) v.push_back(2.0f * float(k + 1));
    m_entries["MuRho_Ramp.bin"] = table(1, 1, 150, v);
    m_entries["MuRho_Empty.bin"] = table(1, 1, 0, {});
    // One byte less than the 12-byte header, so not even the header can be read.
    m_entries["MuRho_Short.bin"] = std::string(11, '\0');
    m_entries["MuRho_Negative.bin"] = table(1, 1, -3, {1, 2, 3});
    m_entries["MuRho_PastEnd.bin"] = table(1, 1, 4, {1, 2, 3});
    m_entries["MuRho_ZeroStep.bin"] = table(1, 0, 3, {1, 2, 3});
    m_entries["MuRho_NaNStep.bin"] = table(1, std::nanf(""), 3, {1, 2, 3});
    // The explicit length is needed because the literal contains zero bytes; built from the
    // pointer alone, the string would end at the first of them.
    m_entries["Spectrum_kV10_anodeAngle7_dE1.bin"] = std::string("\x00\x00\x80\x3f\x00\x00\x00\x40\x01\x02", 10);
    Resource::addRepository(this);
  }
  // The registry was given this object's address, so the entry has to go before the maps are
  // destroyed. The destructor body runs ahead of the members' destruction.
  ~FixtureRepository() override { Resource::removeRepository(this); }
  std::string name() const override { return Spectral::kRepository; }
  bool contains(std::string_view const& n) const override {
    return m_entries.count(std::string(n)) || xrayDataRepository().contains(n);
  }
  // Counts a name before looking it up, so queries passed on to the built-in repository and
  // queries that find nothing are counted too. The counter is mutable because the interface makes
  // this method const.
  std::optional<ByteBuffer> query(std::string_view const& n) const override {
    ++m_queries[std::string(n)];
    auto it = m_entries.find(std::string(n));
    if (it != m_entries.end()) return ByteBuffer(it->second);
    return xrayDataRepository().query(n);
  }
  std::vector<std::string> entryNames() const override { return {}; }
  // A name that was never queried reads as 0; at() alone would throw for it.
  int queries(std::string const& n) const { return m_queries.count(n) ? m_queries.at(n) : 0; }

private:
  std::map<std::string, std::string> m_entries;
  mutable std::map<std::string, int> m_queries;
};

// A new instance is made for each test, so query counts and captured records start empty. The
// repository is declared before the capture and therefore outlives it.
class SpectralTables : public ::testing::Test {
protected:
  // Keeps the order of logging and drops warnings as well as records of other categories, so a
  // comparison with a list checks both the number and the order of the errors.
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (auto const& r : capture->records())
      if (r.category == Spectral::kLogCategory && r.level == Log::Error) out.push_back(r.message);
    return out;
  }
  FixtureRepository repository;
  Log::ScopedCapture capture;
};

// The text has at most six decimals, rounded, with trailing zeros and a bare point removed. The
// float nearest to 120.4 is about 120.4000015, hence "120.400002", while 1.0000001f rounds to
// 1.000000 and becomes "1". Spectrum names depend on this text.
TEST(SpectralNumberText, ShortestFixedText) {
  std::pair<float, char const*> const cases[] = {
      {120, "120"},       {7, "7"},   {1, "1"},           {100, "100"},         {0.5f, "0.5"},
      {2.25f, "2.25"},    {0.1f, "0.1"}, {12.3456789f, "12.345679"}, {0.0000001f, "0"}, {-3, "-3"},
      {1.0000001f, "1"}, {120.4f, "120.400002"},
  };
  for (auto const& [v, text] : cases) EXPECT_EQ(Spectral::numberText(v), text) << v;
}

TEST_F(SpectralTables, SpectrumNamesEnergiesAndMissingSpectra) {
  std::vector<float> e(500, -1.0f), w(500, -1.0f);
  ASSERT_TRUE(Spectral::loadXRaySpectrum(1.0000001f, 120, 7, e, w));  // formats as dE1
  ASSERT_EQ(e.size(), 119u);
  ASSERT_EQ(w.size(), 119u);
  // Energies are bin centres scaled by the step as passed, not by its rounded text: entry 0 is 1.5
  // steps and entry 118 is 119.5 steps. The exact comparison relies on the same order of float
  // operations here and in the loader.
  for (std::size_t i = 0; i < e.size(); ++i) EXPECT_EQ(e[i], (float(i + 1) + 0.5f) * 1.0000001f);

  // Ten bytes: two values, the last two bytes ignored.
  ASSERT_TRUE(Spectral::loadXRaySpectrum(1, 10, 7, e, w));
  EXPECT_EQ(e, (std::vector<float>{1.5f, 2.5f}));
  EXPECT_EQ(w, (std::vector<float>{1.0f, 2.0f}));

  // Recognisable contents that a failed load has to leave as they are, in both vectors.
  std::vector<float> const before{4, 5}, beforeW{6, 7};
  struct Missing {
    float dE, kV, angle;
    char const* warning;
  };
  // Each case departs from an existing spectrum in one part of the name: step, voltage or angle.
  // The warning does not mention the step, so the second case reports 120 kV and 7 degrees
  // although that pair exists with a step of 1.
  Missing const missing[] = {
      {1, 125, 7, "Spectrum with tube voltage = 125 kV and anode angle = 7degree not available in repository"},
      {0.5f, 120, 7, "Spectrum with tube voltage = 120 kV and anode angle = 7degree not available in repository"},
      {1, 120.4f, 7, "Spectrum with tube voltage = 120.400002 kV and anode angle = 7degree not available in repository"},
      {1, 120, 12, "Spectrum with tube voltage = 120 kV and anode angle = 12degree not available in repository"},
  };
  for (auto const& m : missing) {
    capture->clear();
    e = before, w = beforeW;
    EXPECT_FALSE(Spectral::loadXRaySpectrum(m.dE, m.kV, m.angle, e, w));
    EXPECT_EQ(e, before);
    EXPECT_EQ(w, beforeW);
    EXPECT_TRUE(capture->contains(Log::Warning, Spectral::kLogCategory, m.warning)) << m.warning;
  }
}

TEST_F(SpectralTables, InterpolationAndRange) {
  std::vector<float> mu;
  // Both ends of the range are included. 10.5 lies midway between 20 and 22, giving 21, and 149.75
  // gives 298 + 0.75 * 2 = 299.5.
  ASSERT_TRUE(Spectral::loadMuRho("Ramp", {1.0f, 150.0f, 10.5f, 149.75f}, mu));
  EXPECT_EQ(mu, (std::vector<float>{2.0f, 300.0f, 21.0f, 299.5f}));
  EXPECT_TRUE(Spectral::loadMuRho("Ramp", {}, mu));
  EXPECT_TRUE(mu.empty());

  // The first energy out of range is reported; entries before it are written, later ones kept.
  mu = {-1.0f};
  EXPECT_FALSE(Spectral::loadMuRho("Ramp", {10.0f, 200.0f, 20.0f}, mu));
  // The vector grows from one entry to three, with the new ones at 0. The last energy, 20, is
  // within the table and would give 40; its 0 shows that the loop stops at the first failure.
  EXPECT_EQ(mu, (std::vector<float>{20.0f, 0.0f, 0.0f}));
  EXPECT_EQ(errors(), (std::vector<std::string>{
                          "Mass attenuation coeffiecients are available for the energy range: [1.000000, 150.000000]. "
                          "Requested energy 200.000000 is out of range"}));

  // A header-only table covers nothing.
  capture->clear();
  EXPECT_FALSE(Spectral::loadMuRho("Empty", {1.0f}, mu));
  EXPECT_EQ(errors().size(), 1u);
  // With no energies requested there is nothing to be out of range, so even this table succeeds.
  EXPECT_TRUE(Spectral::loadMuRho("Empty", {}, mu));
}

// These failures are found before the result is resized or written, unlike an energy out of range,
// which leaves a partly filled result.
TEST_F(SpectralTables, MissingAndMalformedTablesLeaveTheResultAlone) {
  struct Case {
    char const* key;
    char const* message;
  };
  Case const cases[] = {
      {"Unobtainium", "Could not load mass attenuation of Unobtainium"},
      {"Short", "File MuRho_Short.bin does not contain any data"},
      {"Negative", "File MuRho_Negative.bin does not contain a valid table"},
      {"PastEnd", "File MuRho_PastEnd.bin does not contain a valid table"},
      {"ZeroStep", "File MuRho_ZeroStep.bin does not contain a valid table"},
      {"NaNStep", "File MuRho_NaNStep.bin does not contain a valid table"},
  };
  for (auto const& c : cases) {
    capture->clear();
    std::vector<float> mu{7.0f, 8.0f};
    EXPECT_FALSE(Spectral::loadMuRho(c.key, {1.0f, 2.0f}, mu)) << c.key;
    EXPECT_EQ(mu, (std::vector<float>{7.0f, 8.0f})) << c.key;
    EXPECT_EQ(errors(), std::vector<std::string>{c.message}) << c.key;

    // Both responses log the table's line, then their own, and keep the spectrum.
    capture->clear();
    std::vector<float> w{1.0f, 1.0f};
    EXPECT_FALSE(Spectral::applyPrefilter({1.0f, 2.0f}, c.key, 1.0f, 1.0f, w)) << c.key;
    EXPECT_FALSE(Spectral::applyDetector({1.0f, 2.0f}, c.key, 1.0f, 1.0f, true, w)) << c.key;
    EXPECT_EQ(w, (std::vector<float>{1.0f, 1.0f}));
    EXPECT_EQ(errors(), (std::vector<std::string>{c.message, "Application of prefilter failed", c.message,
                                                  "Application of detector failed"}));
  }
}

TEST_F(SpectralTables, ResponsesOfThicknessZeroAndOfAnOverlongSpectrum) {
  std::vector<float> e{10.0f, 20.0f}, w{3.0f, 4.0f};
  EXPECT_TRUE(Spectral::applyPrefilter(e, "Ramp", 0.0f, 1.0f, w));
  EXPECT_EQ(w, (std::vector<float>{3.0f, 4.0f}));
  // A detector of thickness 0 absorbs 1 - exp(0) = 0 of the beam, so the weights vanish, whereas a
  // prefilter of thickness 0 lets exp(0) = 1 through.
  EXPECT_TRUE(Spectral::applyDetector(e, "Ramp", 0.0f, 1.0f, true, w));
  EXPECT_EQ(w, (std::vector<float>{0.0f, 0.0f}));

  // Against the closed form.
  w = {1.0f, 1.0f};
  Spectral::applyPrefilter(e, "Ramp", 0.5f, 0.1f, w);
  // The ramp gives 20 at the first energy, so the exponent is 20 * 0.1 * 0.5 = 1 and the weight
  // about 0.368; the second has exponent 2 and about 0.135.
  EXPECT_NEAR(w[0], std::exp(-20.0 * 0.1 * 0.5), 1e-6);
  EXPECT_NEAR(w[1], std::exp(-40.0 * 0.1 * 0.5), 1e-6);

  // More weights than energies: nothing is read past the attenuation list.
  capture->clear();
  w = {1.0f, 1.0f, 1.0f};
  EXPECT_FALSE(Spectral::applyPrefilter(e, "Ramp", 0.5f, 0.1f, w));
  EXPECT_EQ(w, (std::vector<float>{1.0f, 1.0f, 1.0f}));
  EXPECT_EQ(errors().back(), "Application of prefilter failed");
}

TEST_F(SpectralTables, DecompositionIntoTwoBases) {
  std::vector<float> e, w;
  for (int k = 20; k <= 120; k += 5) e.push_back(float(k)), w.push_back(1.0f / float(k));
  // The result holds the share of the first base, then that of the second. A target equal to one
  // base must give 1 for it and 0 for the other.
  Eigen::Vector2f al = Spectral::decomposeMuRho("Al", "H2O", "Al", e, w);
  EXPECT_NEAR(al[0], 0.0f, 1e-5f);
  EXPECT_NEAR(al[1], 1.0f, 1e-5f);
  Eigen::Vector2f water = Spectral::decomposeMuRho("H2O", "H2O", "Al", e, w);
  EXPECT_NEAR(water[0], 1.0f, 1e-5f);
  EXPECT_NEAR(water[1], 0.0f, 1e-5f);

  // Bone between water and aluminium; scaling the weights changes nothing.
  Eigen::Vector2f bone = Spectral::decomposeMuRho("Bone_Cortical_(ICRP)", "H2O", "Al", e, w);
  std::vector<float> scaled = w;
  for (float& x : scaled) x *= 37.0f;
  Eigen::Vector2f bone37 = Spectral::decomposeMuRho("Bone_Cortical_(ICRP)", "H2O", "Al", e, scaled);
  EXPECT_GT(bone[0], 0.0f);
  EXPECT_GT(bone[1], 0.0f);
  EXPECT_NEAR(bone37[0], bone[0], 1e-4f * std::abs(bone[0]));
  EXPECT_NEAR(bone37[1], bone[1], 1e-4f * std::abs(bone[1]));
  EXPECT_TRUE(errors().empty());

  // One energy: the single equation holds.
  std::vector<float> mu1, mu2, mut;
  ASSERT_TRUE(Spectral::loadMuRho("H2O", {60.0f}, mu1));
  ASSERT_TRUE(Spectral::loadMuRho("Al", {60.0f}, mu2));
  ASSERT_TRUE(Spectral::loadMuRho("Cu", {60.0f}, mut));
  Eigen::Vector2f cu = Spectral::decomposeMuRho("Cu", "H2O", "Al", {60.0f}, {1.0f});
  // Two unknowns and one equation leave many solutions, so the test checks that the pair
  // reproduces the target and not which pair is chosen.
  EXPECT_NEAR(cu[0] * mu1[0] + cu[1] * mu2[0], mut[0], 1e-4f * mut[0]);

  // All weights 0 or no energies: (0, 0) without a message.
  EXPECT_EQ(Spectral::decomposeMuRho("Cu", "H2O", "Al", e, std::vector<float>(e.size(), 0.0f)), Eigen::Vector2f::Zero());
  EXPECT_EQ(Spectral::decomposeMuRho("Cu", "H2O", "Al", {}, {}), Eigen::Vector2f::Zero());
  // A failed decomposition returns the zero vector as well, so the empty log is what sets these
  // calls apart from failures.
  EXPECT_TRUE(errors().empty());
}

TEST_F(SpectralTables, DecompositionFailures) {
  std::vector<float> e{40.0f, 60.0f, 80.0f}, w{1.0f, 1.0f, 1.0f};
  // Identical bases cannot be told apart.
  EXPECT_EQ(Spectral::decomposeMuRho("Al", "Al", "Al", e, w), Eigen::Vector2f::Zero());
  EXPECT_EQ(errors(), std::vector<std::string>{"MuRho decomposition failed"});

  // A target that cannot be read stops before the bases are read.
  capture->clear();
  // The ramp ends at 150, so the target's table is found but the request for 200 fails, which logs
  // the range error ahead of the general one.
  EXPECT_EQ(Spectral::decomposeMuRho("Ramp", "Be", "Cu", {200.0f}, {1.0f}), Eigen::Vector2f::Zero());
  ASSERT_EQ(errors().size(), 2u);
  EXPECT_EQ(errors()[1], "MuRho decomposition failed");
  // Be and Cu are not used by the earlier call in this test, so a count of 0 shows that neither
  // base was requested.
  EXPECT_EQ(repository.queries("MuRho_Be.bin"), 0);
  EXPECT_EQ(repository.queries("MuRho_Cu.bin"), 0);

  capture->clear();
  EXPECT_EQ(Spectral::decomposeMuRho("Al", "H2O", "Unobtainium", e, w), Eigen::Vector2f::Zero());
  EXPECT_EQ(errors(), (std::vector<std::string>{"Could not load mass attenuation of Unobtainium",
                                                "MuRho decomposition failed"}));
}

}  // namespace
