/*
 * Checks how ConeBeamDataLoader turns a cone-beam image set into a binary block and back. The
 * helpers build sets with the older geometry (matrix lists) or the modern one (components per
 * frame). block() saves such a set to a string, and reloaded() loads a string into a newly made
 * set, so a test can cut, patch or flip bytes in between. The later tests send the same sets
 * through TessarinFile, which needs the loader registered as a plug-in first. In the load tests a
 * status of 0 means loaded, 1 a damaged block, and 2 a readable block whose metadata is refused.
 */
#include "geometry/ConeBeamDataLoader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <functional>
#include <limits>
#include <cstring>
#include <sstream>

#include "Core/Filesystem.h"
#include "Core/Log.h"
#include "Core/PropertiesIO.h"
#include "Lib/IO/Compression.h"
#include "Lib/DataList.h"
#include "Lib/IO/TessarinFile.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImageSet.h"
#include "geometry/ConeBeamMetadata.h"
#include "geometry/ConeBeamUtils.h"
#include "geometry/DetectorDataComponent.h"
#include "geometry/SourceDataComponent.h"
#include "geometry/GeometryGenerator.h"
#include "plugin/Registration.h"

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

// The frames are float images three rows high. All share one width, so the set gets the plain type
// code unless a test adds a frame of another size.
std::unique_ptr<SharedImageSet> coneBeamSet(int frames, int width = 4) {
  auto set = CT::Utils::makeConeBeamData();
  set->setName("projections");
  for (int i = 0; i < frames; ++i)
    set->add(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, width, 3))));
  return set;
}

// The entries are random on each call, so two calls with the same i give different matrices. A
// test must therefore compare a reloaded matrix with the one held by the saved set, not with a
// second call.
Eigen::Matrix4d someMatrix(int i) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Random();
  m(0, 0) = 1.0 / (i + 3);  // not representable in a short decimal text
  return m;
}

// The number of matrices is independent of the three frames: 0 leaves both lists empty, and 360 is
// used to measure the layout. The index offset of 1000 keeps the fixed entry of a model-view
// matrix different from that of its projection matrix, so swapped lists would show.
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
  // Tests can run alone or in any order, so the generator kinds are registered on first need. The
  // check keeps a second call from registering them again.
  if (!geometryGeneratorFactory().hasType("ParametricGeometryGenerator")) Registration::registerGeometryGenerators();
  auto set = coneBeamSet(3);
  ConeBeamMetadata& m = *ConeBeamMetadata::get(*set);
  m.geometry().sourceDetDistance = 1000;
  m.geometry().sourcePatDistance = 600;
  m.geometry().detSizeX = 40;
  m.geometry().detSizeY = 30;
  m.geometry().angleRange = 1.0 / 3.0;
  m.syncToModernGeometry();
  // The generator receives a reference to the set, not a copy. Returning the unique_ptr moves only
  // the pointer, so the set keeps its address and the reference stays valid for the caller.
  m.addGenerator(geometryGeneratorFactory().create("ParametricGeometryGenerator", GeneratorSetArgument(std::cref(*set))),
                 true);
  m.p_i0.setValue(250.0);
  m.p_folder.setValue(std::string("/data/scan"));
  return set;
}

// The check on the status does not stop the test, so after a failed save the caller still gets
// whatever was written. A null progress argument is enough for saving.
std::string block(SharedImageSet& set) {
  std::ostringstream out;
  EXPECT_EQ(ConeBeamDataLoader().save(&set, out, nullptr), 0);
  return out.str();
}

// The set a file load would hand to `load`: what loadInstance makes, with the stored frames.
std::unique_ptr<SharedImageSet> freshSet() {
  // loadInstance returns a raw Data pointer that the caller owns, so it goes straight into the
  // unique_ptr. The three frames match the count in the saved sets; with another count the load
  // would refuse a block that has a frame section.
  std::unique_ptr<SharedImageSet> set(static_cast<SharedImageSet*>(ConeBeamDataLoader().loadInstance(25, 1)));
  for (int i = 0; i < 3; ++i)
    set->add(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, 4, 3))));
  return set;
}

// The set is returned even when the load failed, so that a test can check that nothing in it
// changed. A caller that leaves out status must notice a failure through the contents.
std::unique_ptr<SharedImageSet> reloaded(std::string const& bytes, int* status = nullptr) {
  ConeBeamDataLoader loader;
  std::unique_ptr<SharedImageSet> set = freshSet();
  std::istringstream in(bytes);
  int const s = loader.load(1, set.get(), in, nullptr);
  if (status) *status = s;
  return set;
}

// Turning the whole metadata into one XML string lets a single comparison cover its properties,
// and a mismatch prints both texts.
std::string text(SharedImageSet const& set) {
  Properties p("ConeBeamData");
  ConeBeamMetadata::get(set)->configuration(&p);
  return PropertiesIO::toXml(p);
}

}  // namespace

// The code is 25 plus one bit per feature: 128 when the frames differ in size and 256 when there
// are timestamps. Both together give 25 + 128 + 256 = 409.
TEST(ConeBeamDataLoader, TypeCodes) {
  ConeBeamDataLoader loader;
  auto equal = coneBeamSet(2);
  EXPECT_EQ(loader.saveType(equal.get()), 25u);
  // One frame with a nonzero timestamp is enough to add 256, although the other frame has none.
  equal->setTimestamp(0, 1.5);
  EXPECT_EQ(loader.saveType(equal.get()), 281u);
  auto mixed = coneBeamSet(1);
  mixed->add(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, 8, 3))));
  EXPECT_EQ(loader.saveType(mixed.get()), 153u);
  mixed->setTimestamp(1, 2.0);
  EXPECT_EQ(loader.saveType(mixed.get()), 409u);

  // A set without cone-beam metadata is not this loader's business. Its code is 0, and saving it
  // succeeds while writing no bytes, so a caller cannot tell from the status that nothing was
  // stored.
  SharedImageSet plain;
  EXPECT_EQ(loader.saveType(&plain), 0u);
  EXPECT_EQ(loader.saveType(nullptr), 0u);
  std::ostringstream out;
  EXPECT_EQ(loader.save(&plain, out, nullptr), 0);
  EXPECT_TRUE(out.str().empty());
}

TEST(ConeBeamDataLoader, LoadInstance) {
  ConeBeamDataLoader loader;
  // A known code with a count of 0 gives no instance, so the count is checked as well as the code.
  EXPECT_EQ(loader.loadInstance(25, 0), nullptr);
  // Codes 24, 26 and 1 lack the base value 25, while 537 is 25 + 512 and carries a bit that
  // saveType is not seen to produce here. An unknown bit is refused rather than ignored.
  for (unsigned int code : {26u, 1u, 24u, 537u}) EXPECT_EQ(loader.loadInstance(code, 1), nullptr) << code;
  for (unsigned int code : {25u, 153u, 281u, 409u}) {
    std::unique_ptr<Data> data(loader.loadInstance(code, 1));
    auto* set = dynamic_cast<SharedImageSet*>(data.get());
    ASSERT_NE(set, nullptr) << code;
    // The new set has no frames yet but already carries the cone-beam metadata, which load then
    // fills.
    EXPECT_TRUE(set->empty());
    EXPECT_FALSE(set->properties()->hasParam("topDown"));
    EXPECT_TRUE(CT::Utils::isConeBeamData(*set));
  }
}

// A block starts with two 32-bit sizes, the compressed length C and the plain text length,
// followed by C bytes of text. A set with the older geometry then has two matrix lists, each a
// 32-bit count followed by the raw doubles.
TEST(ConeBeamDataLoader, LegacyBlockLayoutAndBitExactMatrices) {
  auto set = legacySet(360);
  std::string const bytes = block(*set);
  std::int32_t C = 0;
  std::memcpy(&C, bytes.data(), 4);
  // A matrix takes 16 doubles of 8 bytes, which is 128. With 360 per list that is 46080 bytes
  // each, so the block is C + 16 + 92160 bytes long.
  EXPECT_EQ(bytes.size(), size_t(4 + 4 + C + 4 + 360 * 128 + 4 + 360 * 128));

  auto back = reloaded(bytes);
  ConeBeamMetadata const& m = *ConeBeamMetadata::get(*back);
  EXPECT_TRUE(m.usingLegacyGeometry);
  // Exact equality is intended here. The matrices are stored as raw doubles, so even a value such
  // as 1/3 must come back without rounding.
  EXPECT_EQ(m.geometry().projectionMatrices, ConeBeamMetadata::get(*set)->geometry().projectionMatrices);
  EXPECT_EQ(m.geometry().modelViewMatrices, ConeBeamMetadata::get(*set)->geometry().modelViewMatrices);
  EXPECT_EQ(m.geometry().angleRange, 1.0 / 3.0);
  EXPECT_TRUE(m == *ConeBeamMetadata::get(*set));

  auto empty = legacySet(0);
  std::string const small = block(*empty);
  std::memcpy(&C, small.data(), 4);
  ASSERT_EQ(small.size(), size_t(4 + 4 + C + 8));
  // Without matrices both counts are still written. The block then ends in two 32-bit zeros, which
  // are eight zero bytes.
  EXPECT_EQ(small.substr(small.size() - 8), std::string(8, '\0'));
}

bool anyError(Log::ScopedCapture& log) {
  for (auto const& r : log->records())
    if (r.level >= Log::Error) return true;
  return false;
}

// Every frame's components compare equal (presence, values, persistent index and range).
void expectSameFrames(SharedImageSet const& a, SharedImageSet const& b, char const* name) {
  // A fatal assertion leaves only this helper, and the calling test goes on. It has to come first,
  // because the loop uses the size of a to index b as well.
  ASSERT_EQ(a.size(), b.size()) << name;
  for (int i = 0; i < a.size(); ++i) {
    auto const *s1 = SourceDataComponent::get(a, i), *s2 = SourceDataComponent::get(b, i);
    auto const *d1 = DetectorDataComponent::get(a, i), *d2 = DetectorDataComponent::get(b, i);
    // The negations turn the pointers into booleans, so this compares presence and not addresses.
    // After it, checking s1 or d1 alone is enough before both are dereferenced.
    ASSERT_EQ(!s1, !s2) << name << " frame " << i;
    ASSERT_EQ(!d1, !d2) << name << " frame " << i;
    if (s1) {
      EXPECT_EQ(s1->locationSourceInDetectorSpace.value(), s2->locationSourceInDetectorSpace.value()) << name;
    }
    if (d1) {
      EXPECT_EQ(d1->matrixWorldToDetector.value(), d2->matrixWorldToDetector.value()) << name << " frame " << i;
      EXPECT_EQ(d1->persistentIndexAndRange.value(), d2->persistentIndexAndRange.value()) << name << " frame " << i;
    }
  }
}

TEST(ConeBeamDataLoader, ModernSetsRoundTripWithTheirFrames) {
  auto generated = modernSet();
  // Frame 1 edited on its own (as a selection-restricted generator change does): the stored frame wins
  // over a recomputation from the generator.
  auto edited = modernSet();
  DetectorDataComponent::get(*edited, 1)->matrixWorldToDetector.setValue(someMatrix(7));
  // The generator would give frame 1 the index and range (1, 3). The values (5, 10) therefore
  // survive only if the load takes the stored frame and does not recompute it.
  DetectorDataComponent::get(*edited, 1)->persistentIndexAndRange.setValue(Eigen::Vector2i(5, 10));
  // Converted per-frame geometry without any generator: the frames are the only copy of the geometry.
  auto converted = legacySet(0);
  ConeBeamMetadata::get(*converted)->geometry().useMatrices = true;
  ConeBeamMetadata::get(*converted)->syncToModernGeometry();
  // This guards the setup: with a generator present, the load could rebuild the frames and the
  // case would no longer prove that they were stored.
  ASSERT_TRUE(ConeBeamMetadata::get(*converted)->generatorKeys().empty());
  // Only frame 2 gets this source position, so a load that mixed up frames or filled in one common
  // value would be noticed.
  SourceDataComponent::get(*converted, 2)->locationSourceInDetectorSpace.setValue(Eigen::Vector3d(1.0 / 3, 2, 3));

  // Modern frames that never got components must not come back with default ones.
  auto bare = legacySet(0);
  ConeBeamMetadata::get(*bare)->usingLegacyGeometry = false;

  // A complete frame takes 1 flag byte, 3 doubles for the source position, 16 doubles for the
  // detector matrix and two 32-bit integers for index and range: 1 + 24 + 128 + 8 = 161 bytes. A
  // frame without components is just its flag byte.
  size_t const fullRecord = 1 + 3 * 8 + 16 * 8 + 8;
  struct Case {
    char const* name;
    SharedImageSet* set;
    size_t record;
  };
  Case const cases[] = {{"generated", generated.get(), fullRecord},
                        {"edited", edited.get(), fullRecord},
                        {"converted", converted.get(), fullRecord},
                        {"bare", bare.get(), 1}};
  for (auto const& [name, set, record] : cases) {
    std::string const bytes = block(*set);
    std::int32_t C = 0;
    std::memcpy(&C, bytes.data(), 4);
    // The modern block has one frame count after the text and no matrix lists. A full set of three
    // frames gives 8 + C + 4 + 483 bytes, and the bare one 8 + C + 4 + 3.
    EXPECT_EQ(bytes.size(), size_t(8 + C + 4 + 3 * record)) << name;
    // The capture starts after the save, so the error check below sees only what the load logs.
    Log::ScopedCapture log;
    int status = -1;
    auto back = reloaded(bytes, &status);
    EXPECT_EQ(status, 0) << name;
    EXPECT_FALSE(anyError(log)) << name;
    ConeBeamMetadata const& m = *ConeBeamMetadata::get(*back);
    ConeBeamMetadata const& original = *ConeBeamMetadata::get(*set);
    EXPECT_FALSE(m.usingLegacyGeometry) << name;
    EXPECT_EQ(m.generatorKeys(), original.generatorKeys()) << name;
    EXPECT_EQ(m.p_selectedGenerator.value(), original.p_selectedGenerator.value()) << name;
    // Without generators the selection's read-only attribute is refreshed only by the load.
    if (!original.generatorKeys().empty()) {
      EXPECT_EQ(text(*back), text(*set)) << name;
    }
    EXPECT_TRUE(m == original) << name;
    expectSameFrames(*back, *set, name);
  }
  EXPECT_EQ(ConeBeamMetadata::get(*generated)->p_folder.value(), "/data/scan");
}

// The frame section is optional only as a whole. A block that ends exactly after its text is
// accepted and its frames are computed, while one that ends inside the frame count is treated as
// damaged in the next test.
TEST(ConeBeamDataLoader, BlockWithoutFrameSectionRebuildsFramesFromTheSelectedGenerator) {
  auto set = modernSet();
  std::string const bytes = block(*set);
  std::int32_t C = 0;
  std::memcpy(&C, bytes.data(), 4);
  Log::ScopedCapture log;
  int status = -1;
  auto back = reloaded(bytes.substr(0, size_t(8 + C)), &status);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(anyError(log));
  EXPECT_TRUE(*ConeBeamMetadata::get(*back) == *ConeBeamMetadata::get(*set));
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(DetectorDataComponent::get(*back, i), nullptr);
    // The generator numbers the frames from 0 and gives the total as the range, so frame 2 of
    // three holds (2, 3).
    EXPECT_EQ(DetectorDataComponent::get(*back, i)->persistentIndexAndRange.value(), Eigen::Vector2i(i, 3));
  }
}

// A damaged block must be reported and must leave the target set as it was, however far reading
// got. Two intact blocks are the raw material: one ends in matrix lists, the other in a frame
// section.
TEST(ConeBeamDataLoader, DamagedBlocksAreErrorsAndChangeNothing) {
  std::string const good = block(*legacySet(4));
  std::string const modern = block(*modernSet());
  std::int32_t C = 0, Cm = 0;
  std::memcpy(&C, good.data(), 4);
  std::memcpy(&Cm, modern.data(), 4);
  // The string is taken by value, so each case damages its own copy and the intact block stays
  // usable for the next one.
  auto patched = [](std::string b, size_t offset, std::int32_t value) {
    std::memcpy(b.data() + offset, &value, 4);
    return b;
  };
  auto flippedAt = [](std::string b, size_t offset) {
    b[offset] ^= 0x10;
    return b;
  };
  size_t const section = size_t(8 + Cm);  // the modern block's frame section
  struct Case {
    char const* name;
    std::string bytes;
  };
  // The offsets follow the layout: compressed size at 0, text size at 4, text from 8, and the
  // first count at 8 + C. The first list holds four matrices, so the second count starts at 8 + C
  // + 4 + 512. In the modern block the first frame's flags come 4 bytes after the start of the
  // section, right behind the frame count.
  Case const cases[] = {
      {"empty", ""},
      {"sizes cut", good.substr(0, 6)},
      {"text cut", good.substr(0, 8 + C / 2)},
      {"matrices cut", good.substr(0, good.size() - 100)},
      {"second count missing", good.substr(0, 8 + C + 4 + 4 * 128)},
      {"negative compressed size", patched(good, 0, -5)},
      {"huge compressed size", patched(good, 0, 0x7FFFFFFF)},
      {"negative text size", patched(good, 4, -1)},
      {"huge text size", patched(good, 4, 0x7FFFFFFF)},
      {"text size too small", patched(good, 4, 10)},
      {"bit flip", flippedAt(good, 8 + C / 2)},
      {"negative matrix count", patched(good, 8 + C, -1)},
      {"huge matrix count", patched(good, 8 + C, 0x7FFFFFFF)},
      {"frame section cut", modern.substr(0, modern.size() - 20)},
      {"frame count cut", modern.substr(0, section + 2)},
      {"frame count not the set's", patched(modern, section, 2)},
      {"huge frame count", patched(modern, section, 0x7FFFFFFF)},
      {"unknown frame flags", flippedAt(modern, section + 4)},
      {"bytes after the frames", modern + "x"},
      // A zlib bomb that states its true size: refused after its first block, not once it has inflated.
      {"text that does not start as XML", [] {
         std::string const bomb(8 << 20, 'A');
         std::vector<std::uint8_t> const z = IO::compressBuffer(bomb.data(), bomb.size());
         std::string b(8, '\0');
         std::int32_t const sizes[2] = {std::int32_t(z.size()), std::int32_t(bomb.size())};
         std::memcpy(b.data(), sizes, 8);
         return b + std::string(z.begin(), z.end());
       }()},
      // A valid property document padded to 8 MiB of blanks, stating its true size: refused once it inflates
      // past a fixed ratio of the bytes read, not at the stated size.
      {"text that inflates like a zlib bomb", [&] {
         // The first 8 bytes are the two sizes, so the compressed text is taken from there to 8 +
         // C. It has to be a real document, since the check on how the text starts would otherwise
         // refuse it first.
         std::string const z(good.begin() + 8, good.begin() + 8 + C);
         std::int32_t T = 0;
         std::memcpy(&T, good.data() + 4, 4);
         std::vector<std::uint8_t> const inflated = IO::uncompressBuffer(z.data(), z.size(), std::size_t(T)).value();
         std::string xml(inflated.begin(), inflated.end());
         // The blanks go in front of the last closing tag, which is that of the root. The text
         // thus stays well-formed XML and only its inflated size is out of the ordinary.
         xml.insert(xml.rfind("</properties>"), std::string(8 << 20, ' '));
         std::vector<std::uint8_t> const bomb = IO::compressBuffer(xml.data(), xml.size());
         std::string b(8, '\0');
         std::int32_t const sizes[2] = {std::int32_t(bomb.size()), std::int32_t(xml.size())};
         std::memcpy(b.data(), sizes, 8);
         // The matrix lists of the intact block are appended again, so the inflation ratio is the
         // only thing wrong with this block.
         return b + std::string(bomb.begin(), bomb.end()) + good.substr(8 + C);
       }()},
  };
  // This set never sees a load and serves as the reference for what an untouched set looks like.
  std::unique_ptr<SharedImageSet> const fresh = freshSet();
  for (Case const& c : cases) {
    Log::ScopedCapture log;
    int status = 0;
    auto back = reloaded(c.bytes, &status);
    EXPECT_EQ(status, 1) << c.name;
    EXPECT_TRUE(log->contains(Log::Error, "CT.ConeBeamDataLoader", "Damaged cone-beam block of")) << c.name;
    // The name is a plain character pointer, so the string_view is needed to compare the
    // characters and not two addresses.
    if (std::string_view(c.name) == "text that does not start as XML") {
      EXPECT_TRUE(log->contains(Log::Error, "CT.ConeBeamDataLoader", "does not start as a property document"));
    }
    if (std::string_view(c.name) == "text that inflates like a zlib bomb") {
      EXPECT_TRUE(log->contains(Log::Error, "CT.ConeBeamDataLoader", "inflates more than")) << c.name;
    }
    EXPECT_EQ(text(*back), text(*fresh)) << c.name << ": the metadata stays";
    EXPECT_TRUE(ConeBeamMetadata::get(*back)->geometry().projectionMatrices.empty()) << c.name;
    // A fresh set has no detector components, so finding one here would mean that the failed load
    // had already begun to write frames.
    EXPECT_EQ(DetectorDataComponent::get(*back, 0), nullptr) << c.name << ": the frames stay";
  }
}

TEST(ConeBeamDataLoader, ThroughTheNativeDataFile) {
  // The comma expression turns the call into a value for a static variable, so the plug-in is
  // added once even if this test is repeated in the same process.
  static bool const registered = (TessarinFile::addPlugin(new ConeBeamDataLoader), true);
  (void)registered;
  std::string const dir = Filesystem::createTemporaryDirectory("conebeamfile");
  std::string const path = dir + "/sets.tsr";
  auto legacy = legacySet(3);
  auto modern = modernSet();
  // The list holds plain pointers, and the two sets stay owned by this test because they are
  // compared with the loaded ones below.
  ASSERT_TRUE(TessarinFile(path).save(DataList{legacy.get(), modern.get()}));

  OwningDataList loaded;
  TessarinFile file(path);
  ASSERT_TRUE(file.load(loaded)) << file.errorMessage();
  ASSERT_EQ(loaded.size(), 2u);
  // The code depends on frame sizes and timestamps and not on the kind of geometry, so the older
  // and the modern set both get 25.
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
    EXPECT_TRUE(m == original) << i;
    expectSameFrames(*set, i == 0 ? *legacy : *modern, i == 0 ? "legacy" : "modern");
  }

  // A truncated file is refused by the file itself.
  auto bytes = Filesystem::readBytes(path).value();
  std::string const cut = dir + "/cut.tsr";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is opened for loading.
  std::ofstream(cut, std::ios::binary).write(reinterpret_cast<char const*>(bytes.data()), bytes.size() - 40);
  OwningDataList none;
  TessarinFile truncated(cut);
  EXPECT_FALSE(truncated.load(none));
  EXPECT_FALSE(truncated.errorMessage().empty());
  EXPECT_TRUE(none.empty());

  // A flipped bit in the last item's metadata text: the file itself cannot notice, the block's checksum does.
  std::string const all(bytes.begin(), bytes.end());
  // Searching from the end finds the block of the second item, the modern set, which is why the
  // expected message speaks of item 1, counted from 0.
  size_t const plug = all.rfind("PLUG");
  ASSERT_NE(plug, std::string::npos);
  std::string damaged = all;
  // The block begins 16 bytes after the tag. Skipping its two sizes takes 8 more, and another 10
  // land inside the compressed text, so the sizes stay correct and only the content is wrong.
  damaged[plug + 16 + 8 + 10] ^= 0x04;
  std::string const flipped = dir + "/flipped.tsr";
  std::ofstream(flipped, std::ios::binary).write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
  {
    Log::ScopedCapture log;
    TessarinFile file2(flipped);
    EXPECT_FALSE(file2.load(none));
    // The plug-in's reason, once (its own record) and as the file's error, with no generic line after it.
    EXPECT_EQ(file2.errorMessage().find(flipped + ": item 1: Damaged cone-beam block of 'projections'"), 0u)
        << file2.errorMessage();
    EXPECT_EQ(file2.errorMessage().find("could not read its block"), std::string::npos) << file2.errorMessage();
    EXPECT_TRUE(log->contains(Log::Error, "CT.ConeBeamDataLoader", "Damaged cone-beam block of 'projections'"));
    EXPECT_EQ(log->records().size(), 1u) << testing::PrintToString(log->records().size());
    // The first item was intact, yet it is not handed out either: one bad item makes the whole
    // load fail and leaves the list empty.
    EXPECT_TRUE(none.empty());
  }
  Filesystem::removeAll(dir);
}

// Scan geometry that no computation can use is refused when the file is loaded, naming the key (in the log)
// and the file (in the file's error), instead of surfacing at compute as an unusable projection matrix.
TEST(ConeBeamDataLoader, UnusableStoredGeometryIsRefusedAtLoad) {
  static bool const registered = (TessarinFile::addPlugin(new ConeBeamDataLoader), true);
  (void)registered;
  std::string const dir = Filesystem::createTemporaryDirectory("conebeamgeometry");
  double const nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  // The function gets the geometry and the metadata, because some values live in the metadata
  // itself. The reconstruction size exists in both, so each of the two has its own cases.
  struct Case {
    char const* name;
    std::function<void(ConeBeamGeometry&, ConeBeamMetadata&)> spoil;
    std::string message;
  };
  // Each case spoils one value of an otherwise usable scan, and its message is the part of the log
  // line that names the key. The limits for the tilt are exclusive, as -90 itself is refused. Two
  // angles fail because the set has three frames.
  std::vector<Case> const cases = {
      {"SDD NaN", [&](ConeBeamGeometry& g, ConeBeamMetadata&) { g.sourceDetDistance = nan; }, "sourceDetDistance is nan"},
      {"SDD Inf", [&](ConeBeamGeometry& g, ConeBeamMetadata&) { g.sourceDetDistance = inf; }, "sourceDetDistance is inf"},
      {"SDD 0", [](ConeBeamGeometry& g, ConeBeamMetadata&) { g.sourceDetDistance = 0; }, "sourceDetDistance is 0"},
      {"SDD -1000", [](ConeBeamGeometry& g, ConeBeamMetadata&) { g.sourceDetDistance = -1000; },
       "sourceDetDistance is -1000"},
      {"detSizeX 0", [](ConeBeamGeometry& g, ConeBeamMetadata&) { g.detSizeX = 0; }, "detSizeX is 0"},
      {"detSizeX NaN", [&](ConeBeamGeometry& g, ConeBeamMetadata&) { g.detSizeX = nan; }, "detSizeX is nan"},
      {"SPD above SDD", [](ConeBeamGeometry& g, ConeBeamMetadata&) { g.sourcePatDistance = 1500; },
       "sourcePatDistance 1500 is above sourceDetDistance 1000"},
      {"angleRange 1e300", [](ConeBeamGeometry& g, ConeBeamMetadata&) { g.angleRange = 1e300; }, "angleRange is 1e+300"},
      {"reconSize -512", [](ConeBeamGeometry& g, ConeBeamMetadata&) { g.reconSize = -512; }, "reconSize is -512"},
      {"globalScaling NaN", [&](ConeBeamGeometry&, ConeBeamMetadata& m) { m.p_globalScaling.setValue(nan); },
       "globalScaling is nan"},
      {"metadata reconSize NaN", [&](ConeBeamGeometry&, ConeBeamMetadata& m) { m.p_reconSize.setValue(nan); },
       "reconSize is nan"},
      {"metadata reconSize -512", [](ConeBeamGeometry&, ConeBeamMetadata& m) { m.p_reconSize.setValue(-512); },
       "reconSize is -512"},
      {"i0 NaN", [&](ConeBeamGeometry&, ConeBeamMetadata& m) { m.p_i0.setValue(nan); }, "i0 is nan"},
      {"NaN angles", [&](ConeBeamGeometry& g, ConeBeamMetadata&) { g.angles.assign(3, nan); },
       "Geometry/angles holds nan for frame 0"},
      {"angles of the wrong length", [](ConeBeamGeometry& g, ConeBeamMetadata&) { g.angles = {0, 90}; },
       "Geometry/angles holds 2 entries for 3 frames"},
      {"detOffsetX inf", [&](ConeBeamGeometry& g, ConeBeamMetadata&) { g.detOffsetX = inf; }, "Geometry/detOffsetX is inf"},
      {"isoMatRotCtr NaN", [&](ConeBeamGeometry& g, ConeBeamMetadata&) { g.isoMatRotCtr = Eigen::Vector3d(nan, 0, 0); },
       "Geometry/isoMatRotCtr"},
      {"detSizeY 0", [](ConeBeamGeometry& g, ConeBeamMetadata&) { g.detSizeY = 0; }, "Geometry/detSizeY is 0"},
      // Finite but no scanner's: taken before, the frames' matrices then overflowed.
      {"angleTilt 1e300", [](ConeBeamGeometry& g, ConeBeamMetadata&) { g.angleTilt = 1e300; },
       "Geometry/angleTilt is 1e+300 (must lie between -90 and 90 degrees)"},
      {"angleTilt -90", [](ConeBeamGeometry& g, ConeBeamMetadata&) { g.angleTilt = -90; },
       "Geometry/angleTilt is -90 (must lie between"},
      {"reconOffsetY 1e300", [](ConeBeamGeometry& g, ConeBeamMetadata&) { g.reconOffsetY = 1e300; },
       "Geometry/reconOffsetY is 1e+300 (at most 1000000 mm)"},
      {"angleStart -1e300", [](ConeBeamGeometry& g, ConeBeamMetadata&) { g.angleStart = -1e300; },
       "Geometry/angleStart is -1e+300 (at most 1000000 degrees)"},
  };
  // The base values must pass the checks by themselves, or a case could fail for another reason
  // than its own. The distance of 1000 is also what the message for the patient distance of 1500
  // quotes.
  auto make = [] {
    auto set = legacySet(0);
    ConeBeamGeometry& g = ConeBeamMetadata::get(*set)->geometry();
    g.sourceDetDistance = 1000;
    g.sourcePatDistance = 600;
    g.detSizeX = 40;
    g.detSizeY = 30;
    g.angleRange = 200;
    return set;
  };
  {
    auto good = make();
    std::string const path = dir + "/good.tsr";
    ASSERT_TRUE(TessarinFile(path).save(DataList{good.get()}));
    OwningDataList loaded;
    TessarinFile file(path);
    EXPECT_TRUE(file.load(loaded)) << file.errorMessage();
  }
  {
    // Shots without any distances are an uncalibrated set, the input of a geometric calibration: they load.
    auto uncalibrated = coneBeamSet(3);
    std::string const path = dir + "/uncalibrated.tsr";
    ASSERT_TRUE(TessarinFile(path).save(DataList{uncalibrated.get()}));
    OwningDataList loaded;
    TessarinFile file(path);
    EXPECT_TRUE(file.load(loaded)) << file.errorMessage();
  }
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = make();
    c.spoil(ConeBeamMetadata::get(*set)->geometry(), *ConeBeamMetadata::get(*set));
    std::string const path = dir + "/bad.tsr";
    {
      // Saving does not refuse the bad values, so the file really holds them. This capture ends
      // before the load, which keeps messages from the save out of the checks below.
      Log::ScopedCapture quiet;
      ASSERT_TRUE(TessarinFile(path).save(DataList{set.get()}));
    }
    Log::ScopedCapture log;
    OwningDataList loaded;
    TessarinFile file(path);
    EXPECT_FALSE(file.load(loaded));
    EXPECT_NE(file.errorMessage().find(path), std::string::npos) << file.errorMessage();
    EXPECT_TRUE(log->contains(Log::Error, "CT.ConeBeamDataLoader", c.message));
    // A refused file hands out nothing, so the caller never holds a set with the bad geometry.
    EXPECT_TRUE(loaded.empty());
  }
  Filesystem::removeAll(dir);
}

namespace {

/// A cone-beam block holding the given metadata text (and, for a legacy set, no stored matrices).
std::string blockOfTree(Properties const& tree) {
  // If the tree cannot be written, the text is empty. The block built from it would then fail to
  // load, so the problem shows up in the test.
  std::string const xml = PropertiesIO::saveToString(tree, 0, "").value_or(std::string());
  std::vector<std::uint8_t> const compressed = IO::compressBuffer(xml.data(), xml.size());
  std::string out;
  // The integers are appended as their raw bytes, the same form in which the tests read the sizes
  // back with memcpy.
  auto put = [&](std::int32_t v) { out.append(reinterpret_cast<char const*>(&v), 4); };
  put(std::int32_t(compressed.size()));
  put(std::int32_t(xml.size()));
  out.append(reinterpret_cast<char const*>(compressed.data()), compressed.size());
  // These are the counts of the two matrix lists. They must be present even when zero, because a
  // block of the older geometry that ends before its second count is damaged.
  put(0);
  put(0);
  return out;
}

}  // namespace

// Metadata keys that only a damaged or hostile file holds: refused at load with the key named, before the
// selected generator would find nothing at compute, or an unknown mode or flag would be taken as another.
TEST(ConeBeamDataLoader, MetadataKeysOfNoMeaningAreRefusedAtLoad) {
  if (!geometryGeneratorFactory().hasType("ParametricGeometryGenerator")) Registration::registerGeometryGenerators();
  // The cases change the property tree and not the metadata object, since a typed member could not
  // hold a value such as 2 for a bool. Writing the text directly makes such a block possible.
  struct Case {
    char const* name;
    std::function<void(Properties&)> spoil;
    std::string message;
  };
  // The intact tree has no generator blocks, so any stated count above 0 is already wrong. The
  // case of the unknown kind adds a block and sets the count to 1 to match, which leaves the kind
  // as the only thing to refuse.
  std::vector<Case> const cases = {
      {"numGenerators 2^31-1", [](Properties& t) { t.setParam("numGenerators", 2147483647u); },
       "numGenerators is 2147483647 but the metadata holds 0 generator blocks"},
      {"generator block missing", [](Properties& t) { t.setParam("numGenerators", 1u); },
       "numGenerators is 1 but the metadata holds 0 generator blocks"},
      {"unknown generator kind",
       [](Properties& t) {
         t.addSubProperties("MissingPluginGenerator-0")->setParam("id", std::string("MissingPluginGenerator"));
         t.setParam("numGenerators", 1u);
       },
       "MissingPluginGenerator-0/id 'MissingPluginGenerator' is no generator kind"},
      {"selection names no block", [](Properties& t) { t.setParam("selectedGenerator", std::string("Parametric-0")); },
       "selectedGenerator 'Parametric-0' names no generator block"},
      {"selection of no kind", [](Properties& t) { t.setParam("selectedGenerator", std::string("NoSuchGenerator")); },
       "selectedGenerator 'NoSuchGenerator' names no generator block"},
      {"intensityMode 99", [](Properties& t) { t.setParamText("intensityMode", std::string("99")); },
       "intensityMode '99' is not 0 (intensities) or 1 (line integrals)"},
      {"intensityMode -1", [](Properties& t) { t.setParamText("intensityMode", std::string("-1")); },
       "intensityMode '-1' is not 0"},
      {"useMatrices 7", [](Properties& t) { t.subProperties("Geometry")->setParamText("useMatrices", std::string("7")); },
       "Geometry/useMatrices '7' is not a bool (0 or 1)"},
      {"usingLegacyGeometry 2", [](Properties& t) { t.setParamText("usingLegacyGeometry", std::string("2")); },
       "usingLegacyGeometry '2' is not a bool"},
  };
  // The source distance of 1234.5 comes from legacySet, and the patient distance of 600 stays
  // below it. With the detector sizes set as well, the geometry checks pass and only the spoilt
  // key can cause a refusal.
  auto goodTree = [] {
    auto set = legacySet(0);
    ConeBeamGeometry& g = ConeBeamMetadata::get(*set)->geometry();
    g.sourcePatDistance = 600;
    g.detSizeX = 40;
    g.detSizeY = 30;
    Properties tree("ConeBeamData");
    ConeBeamMetadata::get(*set)->configuration(&tree);
    return tree;
  };
  {
    int status = -1;
    reloaded(blockOfTree(goodTree()), &status);
    EXPECT_EQ(status, 0) << "the unspoilt tree loads";
  }
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Properties tree = goodTree();
    c.spoil(tree);
    Log::ScopedCapture log;
    int status = -1;
    reloaded(blockOfTree(tree), &status);
    // The text was read and parsed without trouble, so this is the status for refused content and
    // not the 1 of a damaged block.
    EXPECT_EQ(status, 2);
    EXPECT_TRUE(log->contains(Log::Error, "CT.ConeBeamDataLoader", c.message));
  }
}

// A cone-beam item whose plug-in block is gone would load with a default geometry and fail only at compute:
// the load fails naming the block.
TEST(ConeBeamDataLoader, ItemWithoutItsPluginBlockIsRefused) {
  static bool const registered = (TessarinFile::addPlugin(new ConeBeamDataLoader), true);
  (void)registered;
  std::string const dir = Filesystem::createTemporaryDirectory("conebeamplug");
  auto set = legacySet(2);
  std::string const path = dir + "/scan.tsr";
  ASSERT_TRUE(TessarinFile(path).save(DataList{set.get()}));
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    // The scope around the stream closes the file before it is written again further down.
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::size_t const at = bytes.find("PLUG");
  ASSERT_NE(at, std::string::npos);
  // Changing one letter keeps the length of the block, so the rest of the file stays in place and
  // the item is otherwise complete.
  bytes[at + 3] = 'X';  // an unknown block now, skipped by the reader
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  Log::ScopedCapture log;
  OwningDataList loaded;
  TessarinFile file(path);
  EXPECT_FALSE(file.load(loaded));
  EXPECT_NE(file.errorMessage().find(path), std::string::npos) << file.errorMessage();
  EXPECT_NE(file.errorMessage().find("the format plug-in's block (\"PLUG\") is missing"), std::string::npos)
      << file.errorMessage();
  EXPECT_TRUE(loaded.empty());
  Filesystem::removeAll(dir);
}

namespace {
// A legacy set whose frames deviate from the trajectory in every way the frame parameters know, with values
// that no short decimal text holds.
std::unique_ptr<SharedImageSet> movedSet() {
  auto set = legacySet(0);
  ConeBeamGeometry& g = ConeBeamMetadata::get(*set)->geometry();
  g.sourcePatDistance = 600;
  g.detSizeX = 40;
  g.detSizeY = 30;
  ConeBeamFramePars& f = g.framePars;
  // The frame parameters are sized for three frames first, since the setters below address frames
  // 0 to 2.
  f.resize(3);
  f.setAffineMode(true);
  // A frame has six pose values and six affine ones. The denominators run from 3 for the first
  // value of frame 0 to 3 + 2 + 77 = 82 for the last of frame 2 and never repeat, and the affine
  // values are a hundred times smaller. All 36 values therefore differ, and an exchanged frame or
  // parameter would be noticed.
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 12; ++k) f.setDetPar(i, k, (k < 6 ? 1.0 : 0.01) / (3 + i + 7 * k));
  f.setMotionTag(1, true);
  f.setSplitAngle(2, 1.0 / 7.0);
  f.splitCenter = Eigen::Vector3d(1.0 / 3.0, 0, -2);
  f.setIsoMatrix(1, someMatrix(5));
  f.setIsoReferenceZone(0, 1);
  // Each pair is a first and a last frame, both included: frames 0 and 1 form one block and frame
  // 2 forms one alone.
  f.isoBlockRanges = {{0, 1}, {2, 2}};
  return set;
}
}  // namespace

// What a registration or a motion compensation leaves in the frame parameters is saved with the set and comes
// back bit for bit; a set without any stores no frame-motion block, as before.
TEST(ConeBeamDataLoader, FrameMotionRoundTripsBitForBit) {
  auto set = movedSet();
  auto back = reloaded(block(*set));
  ConeBeamGeometry const& a = ConeBeamMetadata::get(*set)->geometry();
  ConeBeamGeometry const& b = ConeBeamMetadata::get(*back)->geometry();
  EXPECT_EQ(b.framePars.motionTags, a.framePars.motionTags);
  EXPECT_EQ(b.framePars.detMotionPars, a.framePars.detMotionPars);
  EXPECT_EQ(b.framePars.detAffinePars, a.framePars.detAffinePars);
  EXPECT_EQ(b.framePars.splitAngles, a.framePars.splitAngles);
  EXPECT_EQ(b.framePars.splitCenter, a.framePars.splitCenter);
  EXPECT_EQ(b.framePars.isoZoneStarts, a.framePars.isoZoneStarts);
  EXPECT_EQ(b.framePars.isoMatrices, a.framePars.isoMatrices);
  EXPECT_EQ(b.framePars.isoRelativeMatrices, a.framePars.isoRelativeMatrices);
  EXPECT_EQ(b.framePars.isoReferenceZone, a.framePars.isoReferenceZone);
  EXPECT_EQ(b.framePars.isoBlockRanges, a.framePars.isoBlockRanges);
  for (int i = 0; i < 3; ++i) {
    Eigen::Matrix4d const m = a.matrix(i, 3), n = b.matrix(i, 3);
    // The bytes are compared because an ordinary comparison takes 0 and -0 as equal. This also
    // covers the matrix that results from the frame parameters together, not just the stored
    // parts.
    EXPECT_EQ(std::memcmp(m.data(), n.data(), sizeof(double) * 16), 0) << "frame " << i;
  }
  // The same geometry without frame parameters must give another matrix for frame 1. Otherwise the
  // comparison above would pass even if the motion had no effect at all.
  ConeBeamGeometry still = a;
  still.framePars = ConeBeamFramePars();
  EXPECT_FALSE(a.matrix(1, 3).isApprox(still.matrix(1, 3))) << "the motion moves the frame";

  auto plain = legacySet(0);
  std::string const bytes = block(*plain);
  std::int32_t C = 0, T = 0;
  std::memcpy(&C, bytes.data(), 4);
  std::memcpy(&T, bytes.data() + 4, 4);
  // The text is compressed inside the block, so a search for the key only means something after
  // inflating it. C tells how many bytes to read and T how long the text becomes.
  auto xml = IO::uncompressBuffer(reinterpret_cast<std::uint8_t const*>(bytes.data()) + 8, std::size_t(C), std::size_t(T));
  ASSERT_TRUE(xml);
  EXPECT_EQ(std::string(xml->begin(), xml->end()).find("FrameMotion"), std::string::npos);
}

TEST(ConeBeamDataLoader, DamagedFrameMotionIsRefusedAtLoad) {
  struct Case {
    char const* name;
    std::function<void(Properties&)> spoil;
    std::string message;
  };
  // Each case breaks one rule and leaves the others intact where it matters. Six affine values are
  // enough for one frame but do not fit the 18 pose values of three frames. The list with nan does
  // have 18 entries, so it passes the count and fails on the value.
  std::vector<Case> const cases = {
      {"five pose values", [](Properties& b) { b.setParamText("detMotionPars", "1 2 3 4 5"); },
       "\"detMotionPars\" does not hold six values per frame"},
      {"affine values of another count", [](Properties& b) { b.setParamText("detAffinePars", "1 2 3 4 5 6"); },
       "\"detAffinePars\" does not hold six values per frame"},
      {"a matrix short", [](Properties& b) { b.setParamText("isoZoneStarts", "0 1 2 3 4 5 6 7"); },
       "\"isoMatrices\" does not hold one matrix per start"},
      {"starts not ascending",
       [](Properties& b) {
         // The real starts are read and reversed, so their number still fits the stored matrices
         // and only the order is wrong. With fewer than two starts, reversing would change
         // nothing.
         std::vector<int> starts;
         ASSERT_TRUE(b.param("isoZoneStarts", starts));
         ASSERT_GE(starts.size(), 2u);
         std::reverse(starts.begin(), starts.end());
         b.setParam("isoZoneStarts", starts);
       },
       "\"isoZoneStarts\" are not ascending frame numbers"},
      {"tag 2", [](Properties& b) { b.setParamText("motionTags", "0 2 0"); }, "\"motionTags\" holds 2, not 0 or 1"},
      {"not a number", [](Properties& b) { b.setParamText("splitAngles", "0 x 1"); }, "\"splitAngles\" does not parse"},
      {"not finite", [](Properties& b) { b.setParamText("detMotionPars", "1 2 3 4 5 nan 0 0 0 0 0 0 0 0 0 0 0 0"); },
       "a value is not a finite number"},
      {"odd block ranges", [](Properties& b) { b.setParamText("isoBlockRanges", "0 1 2"); },
       "\"isoBlockRanges\" is not a list of first and last frames"},
  };
  // The tree is read back from the text of a saved block, so the cases spoil the FrameMotion
  // entries in the form in which save writes them.
  auto goodTree = [] {
    auto set = movedSet();
    Properties tree("ConeBeamData");
    std::string const bytes = block(*set);
    std::int32_t C = 0, T = 0;
    std::memcpy(&C, bytes.data(), 4);
    std::memcpy(&T, bytes.data() + 4, 4);
    auto xml = IO::uncompressBuffer(reinterpret_cast<std::uint8_t const*>(bytes.data()) + 8, std::size_t(C), std::size_t(T));
    return PropertiesIO::loadFromString(std::string_view(reinterpret_cast<char const*>(xml->data()), xml->size()), 0);
  };
  {
    int status = -1;
    auto back = reloaded(blockOfTree(*goodTree()), &status);
    EXPECT_EQ(status, 0) << "the unspoilt tree loads";
    // Three frames with six pose values each make 18, which also shows that the affine values are
    // kept in a list of their own.
    EXPECT_EQ(ConeBeamMetadata::get(*back)->geometry().framePars.detMotionPars.size(), 18u);
  }
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Properties> tree = goodTree();
    // A missing block ends the test here, before the next line dereferences the pointer.
    ASSERT_TRUE(tree->subProperties("FrameMotion"));
    c.spoil(*tree->subProperties("FrameMotion"));
    Log::ScopedCapture log;
    int status = -1;
    auto back = reloaded(blockOfTree(*tree), &status);
    EXPECT_EQ(status, 2);
    EXPECT_TRUE(log->contains(Log::Error, "CT.ConeBeamDataLoader", c.message));
    // The refusal comes before anything is taken over, so the pose values that were intact in the
    // other cases do not reach the set either.
    EXPECT_TRUE(ConeBeamMetadata::get(*back)->geometry().framePars.detMotionPars.empty()) << "nothing was loaded";
  }
}
