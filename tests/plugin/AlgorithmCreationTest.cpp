// Creating or configuring an algorithm does no work on its data: for every algorithm the plug-in registers and
// every kind of input it takes (the demo's kinds, and those the command line lists, at a few frames of a small
// detector), no frame is resampled or projected, nothing is solved, no image is copied whole or moved to the GPU
// until compute. The counts are the process-wide ones of Core/WorkCounts.h, kept at the entry points.
#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/WorkCounts.h"
#include "Lib/AlgorithmFactory.h"
#include "Lib/DataList.h"
#include "Lib/Mesh.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "ML/MachineLearningModel.h"
#include "geometry/ConeBeamMetadata.h"
#include "plugin/CTAlgorithmFactory.h"
#include "support/ShaderRepositoryTest.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Tessarin::CT {
namespace {

using Counts = std::array<std::int64_t, kWorkKinds>;

Counts counts() {
  Counts c{};
  for (int k = 0; k < kWorkKinds; ++k) c[std::size_t(k)] = workCount(Work(k));
  return c;
}

/// The kinds that moved between two snapshots, with their counts ("resampling 6, upload 1"); empty when none did.
std::string moved(Counts const& before, Counts const& after) {
  std::string out;
  for (int k = 0; k < kWorkKinds; ++k)
    if (std::int64_t const d = after[std::size_t(k)] - before[std::size_t(k)]; d != 0)
      out += (out.empty() ? "" : ", ") + std::string(workName(Work(k))) + " " + std::to_string(d);
  return out;
}

/// A ramp, so that a copy or a resampling has something to carry.
std::shared_ptr<SharedImage> ramp(int w, int h, int d) {
  auto mem = TypedImage<float>::create(Eigen::Vector3i(w, h, d), 1);
  for (std::size_t i = 0; i < mem->elementCount(); ++i) mem->pointer()[i] = float(i % 97) / 97.0f;
  return std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem)));
}

std::unique_ptr<SharedImageSet> volume(Data::Modality modality) {
  auto set = std::make_unique<SharedImageSet>(ramp(16, 16, 16));
  if (modality != Data::NA) set->setModality(modality);
  return set;
}

std::unique_ptr<SharedImageSet> frames(int count) {
  auto set = std::make_unique<SharedImageSet>();
  for (int f = 0; f < count; ++f) set->add(ramp(24, 20, 1));
  return set;
}

/// The demo's projections in small: a circular scan in the legacy geometry, as `tessarin demo` writes it.
std::unique_ptr<SharedImageSet> projections(double i0 = 0) {
  auto set = frames(6);
  set->setModalityOverride(Data::XRAY);
  auto metadata = std::make_unique<ConeBeamMetadata>();
  Properties config;
  config.setParam("usingLegacyGeometry", true);
  config.setParam("i0", i0);
  Properties* g = config.subProperties("Geometry", true);
  g->setParam("sourceDetDistance", 1000.0);
  g->setParam("sourcePatDistance", 500.0);
  g->setParam("detSizeX", 48.0);
  g->setParam("detSizeY", 40.0);
  g->setParam("angleRange", 300.0);
  g->setParam("useMatrices", false);
  metadata->configure(&config);
  set->components().add(std::move(metadata));
  return set;
}

std::unique_ptr<Mesh> tetrahedron() {
  return std::make_unique<Mesh>(std::vector<Eigen::Vector3d>{{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {0, 0, 10}},
                                std::vector<Eigen::Vector3i>{{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}});
}

struct Kind {
  char const* name;
  std::function<void(OwningDataList&)> make;
};

std::vector<Kind> const& kinds() {
  static std::vector<Kind> const k = {
      {"no input", [](OwningDataList&) {}},
      {"volume", [](OwningDataList& l) { l.add(volume(Data::NA)); }},
      {"CT volume", [](OwningDataList& l) { l.add(volume(Data::CT)); }},
      {"frames without geometry", [](OwningDataList& l) { l.add(frames(4)); }},
      {"projections", [](OwningDataList& l) { l.add(projections()); }},
      {"projections, volume", [](OwningDataList& l) {
         l.add(projections());
         l.add(volume(Data::NA));
       }},
      {"CT volume, projections", [](OwningDataList& l) {
         l.add(volume(Data::CT));
         l.add(projections());
       }},
      {"two projection sets", [](OwningDataList& l) {
         l.add(projections());
         l.add(projections());
       }},
      {"raw frames", [](OwningDataList& l) { l.add(projections(1.0)); }},
      {"mesh", [](OwningDataList& l) { l.add(tetrahedron()); }},
      {"mesh, projections", [](OwningDataList& l) {
         l.add(tetrahedron());
         l.add(projections());
       }},
      {"CT volume, pair", [](OwningDataList& l) {
         l.add(volume(Data::CT));
         l.add(frames(2));
       }},
      {"two CT volumes, projections",
       [](OwningDataList& l) {
         auto two = volume(Data::CT);
         two->add(ramp(16, 16, 16));
         l.add(std::move(two));
         l.add(projections());
       }},
  };
  return k;
}

class AlgorithmCreationTest : public Test::ShaderRepositoryTest {};

TEST_F(AlgorithmCreationTest, CreatingAndConfiguringEveryAlgorithmDoesNoWorkOnItsData) {
  TESSARIN_REQUIRE_GL();
  CTAlgorithmFactory ct;
  std::unique_ptr<AlgorithmFactory> ml = ML::createModelAlgorithmFactory();
  std::vector<AlgorithmFactory::Descriptor const*> all;
  for (auto const& d : ct.descriptors()) all.push_back(&d);
  for (auto const& d : ml->descriptors()) all.push_back(&d);
  std::printf("  %-40s %-28s %s\n", "algorithm", "input", "work at creation, at configuration");
  int created = 0;
  for (AlgorithmFactory::Descriptor const* d : all) {
    int kindsTaken = 0;
    for (Kind const& kind : kinds()) {
      OwningDataList inputs;
      kind.make(inputs);
      if (!d->compatible(inputs.dataList())) continue;
      ++kindsTaken;
      SCOPED_TRACE(d->id + " on " + kind.name);
      Log::ScopedCapture quiet;  // a fresh algorithm may warn about small or blank inputs
      Counts const before = counts();
      std::unique_ptr<Algorithm> algorithm = d->creator(inputs.dataList());
      Counts const afterCreation = counts();
      std::string atConfiguration;
      if (algorithm) {
        ++created;
        // What `describe` and a configuration file do: write the configuration, read it back.
        Properties written;
        algorithm->configuration(&written);
        algorithm->configure(&written);
        Properties again;
        algorithm->configuration(&again);
        Counts const afterConfiguration = counts();
        atConfiguration = moved(afterCreation, afterConfiguration);
        EXPECT_EQ(atConfiguration, "") << "work at configuration";
      }
      std::string const atCreation = moved(before, afterCreation);
      std::printf("  %-40s %-28s %s, %s\n", d->id.c_str(), kind.name, atCreation.empty() ? "none" : atCreation.c_str(),
                  algorithm ? (atConfiguration.empty() ? "none" : atConfiguration.c_str()) : "(not created)");
      EXPECT_EQ(atCreation, "") << "work at creation";
    }
    EXPECT_GT(kindsTaken, 0) << d->id << " takes none of the kinds of input: add its kind to the table";
  }
  EXPECT_GE(created, int(all.size()));
}

}  // namespace
}  // namespace Tessarin::CT
