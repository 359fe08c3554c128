#include "geometry/ConeBeamDataLoader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <cstring>
#include <sstream>

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Core/PropertiesIO.h"
#include "Lib/DataList.h"
#include "Lib/IO/TessarinFile.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/GeometryGenerator.h"
#include "plugin/Registration.h"

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

std::unique_ptr<SharedImageSet> coneBeamSet(int frames, int width = 4) {
  auto set = CT::Utils::makeConeBeamData();
  set->setName("projections");
  for (int i = 0; i < frames; ++i)
    set->add(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, width, 3))));
  return set;
}

Eigen::Matrix4d someMatrix(int i) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Random();
  m(0, 0) = 1.0 / (i + 3);  // not representable in a short decimal text
  return m;
}

std::unique_ptr<SharedImageSet> legacySet(int matrices) {
  auto set = coneBeamSet(3);
  ConeBeamMetadata& m = *ConeBeamMetadata::get(*set);
  m.geometry().sourceDetDistance = 1234.5;
  m.geometry().angleRange = 1.0 / 3.0;
  for (int i = 0; i < matrices; ++i) {
    m.geometry().projectionMatrices.push_back(someMatrix(i));
    m.geometry().modelViewMatrices.push_back(someMatrix(i + 1000));
  }
  return set;
}

// A set switched to the modern geometry: a selected parametric generator and per-frame components.
std::unique_ptr<SharedImageSet> modernSet() {
  if (!geometryGeneratorFactory().hasType("ParametricGeometryGenerator")) Registration::registerGeometryGenerators();
  auto set = coneBeamSet(3);
  ConeBeamMetadata& m = *ConeBeamMetadata::get(*set);
  m.geometry().sourceDetDistance = 1000;
  m.geometry().sourcePatDistance = 600;
  m.geometry().detSizeX = 40;
  m.geometry().detSizeY = 30;
  m.geometry().angleRange = 1.0 / 3.0;
  m.syncToModernGeometry();
  m.addGenerator(geometryGeneratorFactory().create("ParametricGeometryGenerator", GeneratorSetArgument(std::cref(*set))),
                 true);
  m.p_i0.setValue(250.0);
  m.p_folder.setValue(std::string("/data/scan"));
  return set;
}

std::string block(SharedImageSet& set) {
  std::ostringstream out;
  EXPECT_EQ(ConeBeamDataLoader().save(&set, out, nullptr), 0);
  return out.str();
}

// The set a file load would hand to `load`: what loadInstance makes, with the stored frames.
std::unique_ptr<SharedImageSet> freshSet() {
  std::unique_ptr<SharedImageSet> set(static_cast<SharedImageSet*>(ConeBeamDataLoader().loadInstance(25, 1)));
  for (int i = 0; i < 3; ++i)
    set->add(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, 4, 3))));
  return set;
}

std::unique_ptr<SharedImageSet> reloaded(std::string const& bytes, int* status = nullptr) {
  ConeBeamDataLoader loader;
  std::unique_ptr<SharedImageSet> set = freshSet();
  std::istringstream in(bytes);
  int const s = loader.load(1, set.get(), in, nullptr);
  if (status) *status = s;
  return set;
}

std::string text(SharedImageSet const& set) {
  Properties p("ConeBeamData");
  ConeBeamMetadata::get(set)->configuration(&p);
  return PropertiesIO::toXml(p);
}

}  // namespace

TEST(ConeBeamDataLoader, TypeCodes) {
  ConeBeamDataLoader loader;
  auto equal = coneBeamSet(2);
  EXPECT_EQ(loader.saveType(equal.get()), 25u);
  equal->setTimestamp(0, 1.5);
  EXPECT_EQ(loader.saveType(equal.get()), 281u);
  auto mixed = coneBeamSet(1);
  mixed->add(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, 8, 3))));
  EXPECT_EQ(loader.saveType(mixed.get()), 153u);
  mixed->setTimestamp(1, 2.0);
  EXPECT_EQ(loader.saveType(mixed.get()), 409u);

  SharedImageSet plain;
  EXPECT_EQ(loader.saveType(&plain), 0u);
  EXPECT_EQ(loader.saveType(nullptr), 0u);
  std::ostringstream out;
  EXPECT_EQ(loader.save(&plain, out, nullptr), 0);
  EXPECT_TRUE(out.str().empty());
}

TEST(ConeBeamDataLoader, LoadInstance) {
  ConeBeamDataLoader loader;
  EXPECT_EQ(loader.loadInstance(25, 0), nullptr);
  for (unsigned int code : {26u, 1u, 24u, 537u}) EXPECT_EQ(loader.loadInstance(code, 1), nullptr) << code;
  for (unsigned int code : {25u, 153u, 281u, 409u}) {
    std::unique_ptr<Data> data(loader.loadInstance(code, 1));
    auto* set = dynamic_cast<SharedImageSet*>(data.get());
    ASSERT_NE(set, nullptr) << code;
    EXPECT_TRUE(set->empty());
    EXPECT_FALSE(set->properties()->hasParam("topDown"));
    EXPECT_TRUE(CT::Utils::isConeBeamData(*set));
  }
}

TEST(ConeBeamDataLoader, LegacyBlockLayoutAndBitExactMatrices) {
  auto set = legacySet(360);
  std::string const bytes = block(*set);
  std::int32_t C = 0;
  std::memcpy(&C, bytes.data(), 4);
  EXPECT_EQ(bytes.size(), size_t(4 + 4 + C + 4 + 360 * 128 + 4 + 360 * 128));

  auto back = reloaded(bytes);
  ConeBeamMetadata const& m = *ConeBeamMetadata::get(*back);
  EXPECT_TRUE(m.usingLegacyGeometry);
  EXPECT_EQ(m.geometry().projectionMatrices, ConeBeamMetadata::get(*set)->geometry().projectionMatrices);
  EXPECT_EQ(m.geometry().modelViewMatrices, ConeBeamMetadata::get(*set)->geometry().modelViewMatrices);
  EXPECT_EQ(m.geometry().angleRange, 1.0 / 3.0);
  EXPECT_TRUE(m == *ConeBeamMetadata::get(*set));

  auto empty = legacySet(0);
  std::string const small = block(*empty);
  std::memcpy(&C, small.data(), 4);
  ASSERT_EQ(small.size(), size_t(4 + 4 + C + 8));
  EXPECT_EQ(small.substr(small.size() - 8), std::string(8, '\0'));
}

TEST(ConeBeamDataLoader, ModernSetStoresOnlyTheText) {
  auto set = modernSet();
  std::string const bytes = block(*set);
  std::int32_t C = 0;
  std::memcpy(&C, bytes.data(), 4);
  EXPECT_EQ(bytes.size(), size_t(8 + C));
  auto back = reloaded(bytes);
  ConeBeamMetadata const& m = *ConeBeamMetadata::get(*back);
  ConeBeamMetadata const& original = *ConeBeamMetadata::get(*set);
  EXPECT_FALSE(m.usingLegacyGeometry);
  ASSERT_FALSE(original.generatorKeys().empty());
  EXPECT_EQ(m.generatorKeys(), original.generatorKeys());
  EXPECT_EQ(m.p_selectedGenerator.value(), original.p_selectedGenerator.value());
  EXPECT_EQ(m.p_folder.value(), "/data/scan");
  // The block carries the metadata's own state; per-frame components are not part of it.
  EXPECT_EQ(text(*back), text(*set));
}

TEST(ConeBeamDataLoader, DamagedBlocksAreErrorsAndChangeNothing) {
  std::string const good = block(*legacySet(4));
  std::int32_t C = 0;
  std::memcpy(&C, good.data(), 4);
  auto patched = [&](size_t offset, std::int32_t value) {
    std::string b = good;
    std::memcpy(b.data() + offset, &value, 4);
    return b;
  };
  std::string flipped = good;
  flipped[8 + C / 2] ^= 0x10;
  struct Case {
    char const* name;
    std::string bytes;
  };
  Case const cases[] = {
      {"empty", ""},
      {"sizes cut", good.substr(0, 6)},
      {"text cut", good.substr(0, 8 + C / 2)},
      {"matrices cut", good.substr(0, good.size() - 100)},
      {"second count missing", good.substr(0, 8 + C + 4 + 4 * 128)},
      {"negative compressed size", patched(0, -5)},
      {"huge compressed size", patched(0, 0x7FFFFFFF)},
      {"negative text size", patched(4, -1)},
      {"huge text size", patched(4, 0x7FFFFFFF)},
      {"text size too small", patched(4, 10)},
      {"bit flip", flipped},
      {"negative matrix count", patched(8 + C, -1)},
      {"huge matrix count", patched(8 + C, 0x7FFFFFFF)},
  };
  std::unique_ptr<SharedImageSet> const fresh = freshSet();
  for (Case const& c : cases) {
    Log::ScopedCapture log;
    int status = 0;
    auto back = reloaded(c.bytes, &status);
    EXPECT_EQ(status, 1) << c.name;
    EXPECT_TRUE(log->contains(Log::Error, "CT.ConeBeamDataLoader", "Damaged cone-beam block of")) << c.name;
    EXPECT_EQ(text(*back), text(*fresh)) << c.name << ": the metadata stays";
    EXPECT_TRUE(ConeBeamMetadata::get(*back)->geometry().projectionMatrices.empty()) << c.name;
  }
}

TEST(ConeBeamDataLoader, ThroughTheNativeDataFile) {
  static bool const registered = (TessarinFile::addPlugin(new ConeBeamDataLoader), true);
  (void)registered;
  std::string const dir = Filesystem::createTemporaryDirectory("conebeamfile");
  std::string const path = dir + "/sets.tsr";
  auto legacy = legacySet(3);
  auto modern = modernSet();
  ASSERT_TRUE(TessarinFile(path).save(DataList{legacy.get(), modern.get()}));

  OwningDataList loaded;
  TessarinFile file(path);
  ASSERT_TRUE(file.load(loaded)) << file.errorMessage();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(file.typeCodes(), (std::vector<unsigned int>{25, 25}));
  for (size_t i = 0; i < 2; ++i) {
    auto* set = dynamic_cast<SharedImageSet*>(loaded[i]);
    ASSERT_NE(set, nullptr);
    EXPECT_TRUE(CT::Utils::isConeBeamData(*set));
    EXPECT_EQ(set->size(), 3);
    ConeBeamMetadata const& m = *ConeBeamMetadata::get(*set);
    ConeBeamMetadata const& original = *ConeBeamMetadata::get(i == 0 ? *legacy : *modern);
    EXPECT_EQ(m.usingLegacyGeometry, original.usingLegacyGeometry) << i;
    EXPECT_EQ(m.generatorKeys(), original.generatorKeys()) << i;
    EXPECT_EQ(m.p_selectedGenerator.value(), original.p_selectedGenerator.value()) << i;
    EXPECT_EQ(m.p_folder.value(), original.p_folder.value()) << i;
    if (i == 0) EXPECT_TRUE(m == original);
  }

  // A truncated file is refused by the file itself.
  auto bytes = Filesystem::readBytes(path).value();
  std::string const cut = dir + "/cut.tsr";
  std::ofstream(cut, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()), bytes.size() - 40);
  OwningDataList none;
  TessarinFile truncated(cut);
  EXPECT_FALSE(truncated.load(none));
  EXPECT_FALSE(truncated.errorMessage().empty());
  EXPECT_TRUE(none.empty());
  Filesystem::removeAll(dir);
}
