// The native data file: image sets with everything the file stores, groups, format plug-ins with
// their own blocks, skipped unknown blocks, and damaged files that must fail cleanly.
#include "IoTestSupport.h"

#include "Lib/DataList.h"
#include "Lib/IO/TessarinFile.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TransformationStashDataComponent.h"

#include "Core/Log.h"

#include <cstring>
#include <istream>
#include <ostream>

namespace Tessarin {
namespace {

using IO::test::TempDir;

// Saves image sets with TessarinFile, loads them again and compares everything, then does the same
// with files whose bytes were changed in between. The builders at the top make sets with varied
// frames, timestamps and pose lists, and expectSameSet is the shared comparison. A test plug-in,
// registered by a fixture around each of its tests, claims tagged sets and can be told to fail.
// The byte helpers rely on one block layout: four letters, four more bytes, a 64-bit little-endian
// payload size, then the payload. The damage table uses them to spoil one field at a time of a
// good file.
std::shared_ptr<SharedImage> frame(PixelType type, int w, int h, int d, int channels, unsigned seed) {
  ImageDescriptor desc(type, w, h, d, channels);
  // The seed must be above 0, because it scales the first spacing and a spacing of 0 is refused on
  // load. Its parity sets the flag, so the seeds 1, 2 and 3 used by richSet cover both values.
  desc.setSpacing({0.1 * seed, 0.2, 0.3}, seed % 2 == 0);
  desc.setShiftAndScale(1.5, 0.25);
  auto mem = MemImage::create(desc);
  auto bytes = IO::test::pattern(mem->byteSize(), seed);
  std::memcpy(mem->data(), bytes.data(), bytes.size());
  auto image = std::make_shared<SharedImage>(std::move(mem));
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m(0, 3) = seed;
  // This entry makes the matrix a shear, so a format that kept only a rotation and a translation
  // could not bring it back equal.
  m(1, 2) = 0.5;
  image->setMatrixToWorld(m);
  return image;
}

void expectSameSet(SharedImageSet const& a, SharedImageSet const& b) {
  EXPECT_EQ(a.name(), b.name());
  EXPECT_EQ(a.modality(), b.modality());
  EXPECT_EQ(a.modalityOverride(), b.modalityOverride());
  EXPECT_EQ(*a.properties(), *b.properties());
  // The loop below indexes both sets by the size of a, so the sizes must agree first. An ASSERT in
  // a helper leaves only the helper: the calling test is marked as failed but goes on.
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(a.hasTimestamps(), b.hasTimestamps());
  for (int f = 0; f < a.size(); ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ(a.get(f)->descriptor(), b.get(f)->descriptor());
    EXPECT_EQ(a.get(f)->matrixToWorld(), b.get(f)->matrixToWorld());
    // The pixels are compared as bytes, not as numbers. The test pattern is arbitrary bytes, and
    // as floats some could be NaN, which is not equal even to itself.
    EXPECT_EQ(std::memcmp(a.mem(f)->data(), b.mem(f)->data(), a.mem(f)->byteSize()), 0);
    if (a.hasTimestamps()) {
      EXPECT_EQ(a.timestamp(f), b.timestamp(f));
    }
  }
  // The pose stash comes back bit for bit, or stays absent.
  auto const* sa = a.components().get<TransformationStashDataComponent>();
  auto const* sb = b.components().get<TransformationStashDataComponent>();
  // Either both sets have a stash or neither has. Leaving here on a mismatch is what allows the
  // block below to test sa alone and still use sb.
  ASSERT_EQ(sa != nullptr, sb != nullptr);
  if (sa) {
    EXPECT_EQ(sa->original(), sb->original());
    // The name lists must match in length and order before the loop uses positions from sa to
    // index the entries of sb.
    ASSERT_EQ(sa->names(), sb->names());
    for (std::size_t e = 0; e < sa->entries().size(); ++e) EXPECT_EQ(sa->entries()[e].second, sb->entries()[e].second);
  }
}

// Per-frame poses of a registration: values that lose bits in a decimal text, names with odd bytes, a repeated
// name, an empty list.
TransformationStashDataComponent stash(int frames) {
  TransformationStashDataComponent s;
  auto pose = [](double seed) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.block<3, 3>(0, 0) = Eigen::AngleAxisd(seed / 3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    // Neither -1.0 / 3 nor most of the rotation values have a finite binary form, and 1e-300 would
    // turn into 0 in a text with a fixed number of decimals. Only storing the doubles themselves
    // gives exact equality.
    m.block<3, 1>(0, 3) = Eigen::Vector3d(0.1 * seed, -1.0 / 3, 1e-300);
    return m;
  };
  TransformationStashDataComponent::Matrices original;
  for (int f = 0; f < frames; ++f) original.push_back(pose(f + 1));
  s.setOriginal(original);
  s.append("xray2d3d_knee_orig", original);
  s.append("", {});
  // The length 9 is needed: built from the literal alone, the string would end at the embedded
  // zero byte and be just "odd". The list holds one pose although the set has three frames, so an
  // entry need not match the frame count.
  s.append(std::string("odd\0name\xff", 9), {pose(7)});
  s.append("xray2d3d_knee_orig", {pose(0.5)});
  return s;
}

std::unique_ptr<SharedImageSet> richSet() {
  auto set = std::make_unique<SharedImageSet>();
  set->setName("projections");
  set->setModality(Data::XRAY);
  // The override differs from the modality on purpose; with equal values a file that mixed up the
  // two would still compare equal.
  set->setModalityOverride(Data::CT);
  set->properties()->setParam("topDown", true);
  set->properties()->addSubProperties("Inner")->setParam("value", 2.5);
  set->add(frame(PixelType::UShort, 4, 3, 1, 1, 1));
  set->add(frame(PixelType::Float, 2, 2, 3, 2, 2));  // frames may differ
  set->add(frame(PixelType::HalfFloat, 1, 5, 1, 4, 3));
  // The last time is earlier than the first two, so the times must come back by frame and not
  // sorted.
  set->setTimestamp(0, 0.5);
  set->setTimestamp(1, 1.25);
  set->setTimestamp(2, -3);
  // The damage table counts on this shape: three original matrices of 16 doubles take 3 * 128
  // bytes, and four entries follow them. Changing the stash or the number of frames moves the
  // offsets used there.
  set->components().add(std::make_unique<TransformationStashDataComponent>(stash(3)));
  return set;
}

TEST(TessarinFile, ImageSetsAndGroupsRoundTrip) {
  TempDir dir;
  std::string path = dir.file("data.tsr");
  auto rich = richSet();
  auto plain = std::make_unique<SharedImageSet>();
  plain->add(frame(PixelType::Byte, 3, 3, 1, 1, 9));
  TessarinFileGroup group(1234);
  // The group lists the sets in the opposite order to the save call, so its references must be
  // stored as links to particular items. Had only the file order been kept, the check for {b, a}
  // after loading would fail.
  group.add(plain.get(), 2);
  group.add(rich.get(), 1);
  group.properties().addSubProperties("Config")->setParam("frames", 3);
  {
    TessarinFile file(path);
    file.addGroup(&group);
    ASSERT_TRUE(file.save(DataList{rich.get(), plain.get()})) << file.errorMessage();
  }
  OwningDataList loaded;
  // Only the identifier 1234 was written. The group with 7 is there to show that a group the file
  // does not hold is left as not found without making the load fail.
  TessarinFileGroup readGroup(1234), otherGroup(7);
  TessarinFile file(path);
  file.addGroup(&readGroup);
  file.addGroup(&otherGroup);
  ASSERT_TRUE(file.load(loaded)) << file.errorMessage();
  ASSERT_EQ(loaded.size(), 2u);
  auto* a = dynamic_cast<SharedImageSet*>(loaded[0]);
  auto* b = dynamic_cast<SharedImageSet*>(loaded[1]);
  ASSERT_TRUE(a && b);
  expectSameSet(*rich, *a);
  expectSameSet(*plain, *b);
  // The codes follow the order of the save call, first the rich set and then the plain one, not
  // the order in the group.
  EXPECT_EQ(file.typeCodes(), (std::vector<unsigned int>{1 + 128 + 256, 1}));

  EXPECT_TRUE(readGroup.found());
  EXPECT_FALSE(otherGroup.found());
  EXPECT_EQ(readGroup.items(), (std::vector<Data*>{b, a}));
  EXPECT_EQ(readGroup.usages(), (std::vector<int>{2, 1}));
  EXPECT_EQ(readGroup.properties(), group.properties());

  // One item by index; the meta information without pixels.
  OwningDataList second;
  // The index counts from 0 in file order, so 1 picks the plain set and the rich one in front of
  // it is passed over.
  ASSERT_TRUE(TessarinFile(path).load(second, 1));
  ASSERT_EQ(second.size(), 1u);
  expectSameSet(*plain, *dynamic_cast<SharedImageSet*>(second[0]));
  TessarinFileGroup metaGroup(1234);
  TessarinFile meta(path);
  meta.addGroup(&metaGroup);
  // Reading only the meta information still yields the type codes, the usages and the group's
  // properties, so a caller can look at a file's contents before loading pixels.
  ASSERT_TRUE(meta.loadMetaInfo());
  EXPECT_EQ(meta.typeCodes().size(), 2u);
  EXPECT_EQ(metaGroup.usages(), (std::vector<int>{2, 1}));
  EXPECT_EQ(metaGroup.properties(), group.properties());
}

// A format plug-in that claims sets carrying the property "tagged" and stores a text of its own.
class TagPlugin : public TessarinFilePlugin {
public:
  static constexpr unsigned int kCode = 25;
  // Null is returned for a foreign code and also for a host argument of 0. The new set is a plain
  // pointer that the caller has to take over.
  Data* loadInstance(unsigned int typeCode, unsigned int hostArgument) override {
    if (typeCode != kCode || hostArgument == 0) return nullptr;
    return new SharedImageSet();
  }
  // A result of 0 leaves the item unclaimed. That happens for data that is no image set and for
  // sets without the "tagged" property, so untagged sets are stored in the ordinary way even while
  // the plug-in is registered.
  unsigned int saveType(Data const* data) override {
    auto const* set = dynamic_cast<SharedImageSet const*>(data);
    return set && set->properties()->hasParam("tagged") ? kCode : 0;
  }
  int load(unsigned int, Data* data, std::istream& in, Progress*) override {
    // Reads until the stream ends, so the stream must end with the plug-in's own block; otherwise
    // bytes of later blocks would land in the text and the exact comparison in the test would
    // fail.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (throwOnLoad) throw std::runtime_error("cannot parse the tag");
    // Any result other than 0 counts as failure. With a reason set, the plug-in logs it itself;
    // with none, the loader has to supply its own wording, and separate tests cover the two ways.
    if (failOnLoad) {
      if (!failReason.empty()) Log::error("Test.TagPlugin", "{}", failReason);
      return 1;
    }
    static_cast<SharedImageSet*>(data)->properties()->setParam("restoredTag", text);
    framesSeenOnLoad = static_cast<SharedImageSet*>(data)->size();
    return 0;
  }
  int save(Data*, std::ostream& out, Progress*) override {
    // The literal is written as a C string and stops at its zero byte, so it contributes only "tag
    // block with ". The std::string after it carries its length and adds the bytes 0, 1 and 2,
    // which gives the 18 bytes the test expects.
    out << "tag block with \0 bytes" << std::string("\0\1\2", 3);
    return 0;
  }
  std::unique_ptr<Properties> customPropertiesToSave(Data const*) const override {
    auto p = std::make_unique<Properties>("Custom");
    p->setParam("k", 7);
    return p;
  }
  void loadCustomProperties(Data* data, Properties const& p) override {
    static_cast<SharedImageSet*>(data)->properties()->setParam("custom", p.get<int>("k"));
  }
  void setBlockType(unsigned int code) override { lastBlockType = code; }

  bool throwOnLoad = false;
  bool failOnLoad = false;
  std::string failReason;  ///< logged (as plug-ins say why) when it fails
  // Stays -1 until a load succeeds. The value 3 afterwards shows that the frames were already in
  // the set when the plug-in's block was read.
  int framesSeenOnLoad = -1;
  unsigned int lastBlockType = 0;
};

class TessarinFilePluginTest : public ::testing::Test {
protected:
  // Plug-ins are registered through static functions and so are visible to every TessarinFile,
  // which is why each test adds its own and removes it afterwards.
  void SetUp() override {
    plugin = new TagPlugin();
    TessarinFile::addPlugin(plugin);
  }
  // Expects the removal to succeed, so a test that removes the plug-in itself must register
  // another and store it in plugin before it ends.
  void TearDown() override { EXPECT_TRUE(TessarinFile::removePlugin(plugin)); }
  TagPlugin* plugin = nullptr;
};

TEST_F(TessarinFilePluginTest, PluginBlockComesBackAfterFramesAndProperties) {
  TempDir dir;
  auto set = richSet();
  // This property is what makes saveType claim the set, so it must be set before the save.
  set->properties()->setParam("tagged", 1);
  ASSERT_TRUE(TessarinFile(dir.file("p.tsr")).save(DataList{set.get()}));
  EXPECT_EQ(plugin->lastBlockType, TagPlugin::kCode);
  OwningDataList loaded;
  TessarinFile file(dir.file("p.tsr"));
  ASSERT_TRUE(file.load(loaded)) << file.errorMessage();
  EXPECT_EQ(file.typeCodes(), std::vector<unsigned int>{TagPlugin::kCode});
  auto* back = dynamic_cast<SharedImageSet*>(loaded[0]);
  ASSERT_TRUE(back);
  EXPECT_EQ(plugin->framesSeenOnLoad, 3);
  EXPECT_EQ(back->properties()->get<std::string>("restoredTag"), std::string("tag block with ") + std::string("\0\1\2", 3));
  EXPECT_EQ(back->properties()->get<int>("custom"), 7);
  EXPECT_EQ(back->size(), 3);
}

TEST_F(TessarinFilePluginTest, ThrowingPluginFailsTheLoadCleanly) {
  TempDir dir;
  auto set = richSet();
  set->properties()->setParam("tagged", 1);
  ASSERT_TRUE(TessarinFile(dir.file("p.tsr")).save(DataList{set.get()}));
  plugin->throwOnLoad = true;
  OwningDataList loaded;
  Log::ScopedCapture capture;
  TessarinFile file(dir.file("p.tsr"));
  EXPECT_FALSE(file.load(loaded));
  // The text of the exception has to arrive in the error message, so the loader must catch what a
  // plug-in throws and not let it reach the caller.
  EXPECT_NE(file.errorMessage().find("cannot parse the tag"), std::string::npos) << file.errorMessage();
  EXPECT_EQ(loaded.size(), 0u);
}

TEST_F(TessarinFilePluginTest, PluginReportingFailureFailsTheLoad) {
  TempDir dir;
  auto set = richSet();
  set->properties()->setParam("tagged", 1);
  ASSERT_TRUE(TessarinFile(dir.file("p.tsr")).save(DataList{set.get()}));
  plugin->failOnLoad = true;
  OwningDataList loaded;
  Log::ScopedCapture capture;
  TessarinFile file(dir.file("p.tsr"));
  EXPECT_FALSE(file.load(loaded));
  // No reason is set here, so the loader's own general message is the one expected.
  EXPECT_NE(file.errorMessage().find("could not read its block"), std::string::npos) << file.errorMessage();
  EXPECT_EQ(loaded.size(), 0u);
}

// A plug-in that says why it refuses its block: that reason is the item's error, alone and given once (the
// plug-in's own record), with no generic line after it.
TEST_F(TessarinFilePluginTest, APluginsReasonIsTheErrorAloneAndOnce) {
  TempDir dir;
  auto set = richSet();
  set->properties()->setParam("tagged", 1);
  ASSERT_TRUE(TessarinFile(dir.file("p.tsr")).save(DataList{set.get()}));
  plugin->failOnLoad = true;
  plugin->failReason = "Damaged tag block of 'rich': the tag is cut short";
  OwningDataList loaded;
  Log::ScopedCapture capture;
  TessarinFile file(dir.file("p.tsr"));
  EXPECT_FALSE(file.load(loaded));
  EXPECT_EQ(file.errorMessage(), dir.file("p.tsr") + ": item 0: Damaged tag block of 'rich': the tag is cut short");
  auto const records = capture->records();
  // One record in all, under the plug-in's category, proves that the loader did not log a second
  // one. The message of the file object still adds the path and the item number in front of the
  // reason.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].category, "Test.TagPlugin");
  EXPECT_EQ(records[0].message, plugin->failReason);
  EXPECT_EQ(loaded.size(), 0u);
  // Its reason stays the plug-in's when the load succeeds: nothing is kept of it.
  plugin->failOnLoad = false;
  TessarinFile again(dir.file("p.tsr"));
  EXPECT_TRUE(again.load(loaded)) << again.errorMessage();
}

TEST_F(TessarinFilePluginTest, WithoutThePluginItsItemIsSkipped) {
  TempDir dir;
  auto tagged = richSet();
  tagged->properties()->setParam("tagged", 1);
  auto plain = richSet();
  ASSERT_TRUE(TessarinFile(dir.file("p.tsr")).save(DataList{tagged.get(), plain.get()}));
  ASSERT_TRUE(TessarinFile::removePlugin(plugin));
  OwningDataList loaded;
  Log::ScopedCapture capture;
  // The result is kept and checked only after a new plug-in is in place. An ASSERT failing right
  // here would leave the test with nothing registered, and TearDown would report a second failure.
  bool ok = TessarinFile(dir.file("p.tsr")).load(loaded);
  plugin = new TagPlugin();  // for TearDown
  TessarinFile::addPlugin(plugin);
  ASSERT_TRUE(ok);
  ASSERT_EQ(loaded.size(), 1u);
  expectSameSet(*plain, *dynamic_cast<SharedImageSet*>(loaded[0]));
  EXPECT_TRUE(capture->contains(Log::Warning, "IO.TessarinFile", "type code 25"));
}

// Raw access to the saved bytes, for inserting and damaging blocks.
std::vector<std::uint8_t> block(char const (&type)[5], std::vector<std::uint8_t> const& payload) {
  // The array type admits only four-letter tags plus their terminator, and the terminator is not
  // copied.
  std::vector<std::uint8_t> out(type, type + 4);
  out.resize(8, 0);
  std::uint64_t size = payload.size();
  // The size is written lowest byte first and counts the payload alone. A payload of 5 bytes gives
  // a block of 16 + 5 = 21.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(TessarinFile, UnknownBlocksAreSkipped) {
  TempDir dir;
  auto set = richSet();
  ASSERT_TRUE(TessarinFile(dir.file("a.tsr")).save(DataList{set.get()}));
  auto bytes = IO::test::readBytes(dir.file("a.tsr"));
  // A top-level block of an unknown type before the item, and one inside the item after its header.
  auto unknown = block("XTRA", {1, 2, 3, 4, 5});
  auto inner = block("ZZZZ", std::vector<std::uint8_t>(40, 7));
  // The first 16 bytes are the file header, so the unknown block lands exactly where the first
  // item would start.
  std::vector<std::uint8_t> patched(bytes.begin(), bytes.begin() + 16);
  patched.insert(patched.end(), unknown.begin(), unknown.end());
  // The item: header (16) + type code and reserved (8), then the inner block; its size grows.
  std::vector<std::uint8_t> item(bytes.begin() + 16, bytes.end());
  std::uint64_t size = 0;
  for (int i = 0; i < 8; ++i) size |= static_cast<std::uint64_t>(item[8 + i]) << (8 * i);
  // The item must grow by the whole inner block, its 16-byte header included: 16 + 40 = 56. With
  // the old size, the last 56 bytes of the item would be read as blocks outside it.
  size += inner.size();
  for (int i = 0; i < 8; ++i) item[8 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  item.insert(item.begin() + 24, inner.begin(), inner.end());
  patched.insert(patched.end(), item.begin(), item.end());
  IO::test::writeBytes(dir.file("b.tsr"), patched.data(), patched.size());

  OwningDataList loaded;
  Log::ScopedCapture capture;
  TessarinFile file(dir.file("b.tsr"));
  ASSERT_TRUE(file.load(loaded)) << file.errorMessage();
  ASSERT_EQ(loaded.size(), 1u);
  expectSameSet(*set, *dynamic_cast<SharedImageSet*>(loaded[0]));
  EXPECT_TRUE(capture->contains(Log::Warning, "IO.TessarinFile", "\"XTRA\""));
  EXPECT_TRUE(capture->contains(Log::Warning, "IO.TessarinFile", "\"ZZZZ\""));
}

// Damage applied to a good file: the load must fail, name the file and hand over nothing.
struct Damage {
  char const* name;
  std::function<void(std::vector<std::uint8_t>&)> apply;  // empty: no file
  char const* expected;
};

// Overwrites eight bytes in place, lowest first. It does not lengthen the buffer, so at + 8 must
// not exceed its size.
void putU64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void putU32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Returns the position of the first match, so "FRAM" leads to frame 0. A tag that does not occur
// gives 0, the start of the file. Writing the bound as i + 4 <= size keeps it correct for buffers
// shorter than four bytes, where size - 4 would wrap.
std::size_t find(std::vector<std::uint8_t> const& b, char const* tag) {
  for (std::size_t i = 0; i + 4 <= b.size(); ++i)
    if (std::memcmp(b.data() + i, tag, 4) == 0) return i;
  return 0;
}

std::vector<Damage> damages() {
  // In the offsets, + 16 steps over the block header. Within a frame block the index is at 0, the
  // pixel type at 4, the width at 8, the spacing from 24, the metric flag at 48, shift and scale
  // at 56 and 64, the pose at 72 and the pixel byte count at 200, after 16 doubles. A stash block
  // starts with its matrix count, the matrices follow from 4, and the entry count comes at 4 + 3 *
  // 128 = 388.
  return {
      {"missing file", {}, "cannot open file"},
      {"empty", [](auto& b) { b.clear(); }, "too short"},
      {"bad magic", [](auto& b) { b[1] = 'X'; }, "bad magic"},
      {"newer version", [](auto& b) { putU32(b, 8, 99); }, "version 99"},
      {"truncated in the pixels", [](auto& b) { b.resize(b.size() - 5); }, "claims"},
      {"truncated in a block header", [](auto& b) { b.resize(16 + 10); }, "truncated block header"},
      {"item size beyond the file", [](auto& b) { putU64(b, 16 + 8, 1ull << 60); }, "claims 1152921504606846976 bytes"},
      {"frame count too large", [](auto& b) { putU32(b, find(b, "SETH") + 16, 0x7fffffff); }, "cannot fit"},
      {"fewer frames than declared", [](auto& b) { putU32(b, find(b, "SETH") + 16, 4); }, "4 frames declared, 3 present"},
      {"unknown pixel type", [](auto& b) { putU32(b, find(b, "FRAM") + 16 + 4, 0x1234); }, "unknown pixel type 0x1234"},
      {"pixel count mismatch", [](auto& b) { putU32(b, find(b, "FRAM") + 16 + 8, 5); }, "do not match the descriptor"},
      {"huge frame", [](auto& b) {
         std::size_t at = find(b, "FRAM") + 16;
         // Width and height become 100000 and the stored byte count is raised to match: 100000 *
         // 100000 * 2 bytes for the 16-bit pixels. The size therefore agrees with the descriptor,
         // and only the check against the bytes actually present can refuse the frame.
         putU32(b, at + 8, 100000);
         putU32(b, at + 12, 100000);
         putU64(b, at + 200, 100000ull * 100000 * 2);
       }, "pixel data is truncated"},
      {"negative width", [](auto& b) { putU32(b, find(b, "FRAM") + 16 + 8, 0xffffffff); }, "invalid image size"},
      {"frame index out of order", [](auto& b) { putU32(b, find(b, "FRAM") + 16, 2); }, "holds index 2"},
      // Found by fuzzing: such a frame loaded, and its copy did not load back equal.
      {"infinite spacing", [](auto& b) { putU64(b, find(b, "FRAM") + 16 + 32, 0x7ff0000000000000ull); },
       "is not positive and finite"},
      {"zero spacing", [](auto& b) { putU64(b, find(b, "FRAM") + 16 + 24, 0); }, "is not positive and finite"},
      {"infinite pose", [](auto& b) { putU64(b, find(b, "FRAM") + 16 + 72 + 8 * 13, 0x7ff0000000000000ull); },
       "pose holds non-finite values"},
      {"metric flag 7", [](auto& b) { b[find(b, "FRAM") + 16 + 48] = 7; }, "metric flag 7 (must be 0 or 1)"},
      {"NaN intensity shift with scale 0", [](auto& b) {
         // Both fields are changed because the message names both. The next case clears the scale
         // alone and keeps the shift of 1.5, so its expected text begins after the shift.
         putU64(b, find(b, "FRAM") + 16 + 56, 0x7ff8000000000000ull);
         putU64(b, find(b, "FRAM") + 16 + 64, 0);
       }, "intensity shift nan and scale 0 map no value"},
      {"scale 0", [](auto& b) { putU64(b, find(b, "FRAM") + 16 + 64, 0); }, "and scale 0 map no value"},
      {"stash pose NaN", [](auto& b) { putU64(b, find(b, "STSH") + 16 + 4 + 8 * 5, 0x7ff8000000000000ull); },
       "pose stash: pose 0 of a list holds non-finite values"},
      {"stash matrices beyond its block", [](auto& b) { putU32(b, find(b, "STSH") + 16, 1000000); },
       "1000000 matrices cannot fit"},
      {"stash entries beyond its block", [](auto& b) { putU32(b, find(b, "STSH") + 16 + 4 + 3 * 128, 0xffffffff); },
       "4294967295 entries cannot fit"},
      {"stash name beyond its block", [](auto& b) { putU32(b, find(b, "STSH") + 16 + 8 + 3 * 128, 0x7fffffff); },
       "name of 2147483647 bytes cannot fit"},
      {"stash block cut short", [](auto& b) {
         // The block claims 8 bytes less: the last list no longer fits; the item's size is left alone.
         std::size_t at = find(b, "STSH");
         std::uint64_t size = 0;
         for (int i = 0; i < 8; ++i) size |= std::uint64_t(b[at + 8 + i]) << (8 * i);
         putU64(b, at + 8, size - 8);
       }, "pose stash"},
      {"stash block with bytes left over", [](auto& b) {
         std::size_t at = find(b, "STSH");
         // The stash has four entries. With a count of 3 the block's size stays right and
         // everything read is valid, so only a check that the block was used up can notice the
         // change.
         putU32(b, at + 16 + 4 + 3 * 128, 3);  // one entry fewer: the last one is left unread
       }, "bytes after the last entry"},
      // Taken silently before.
      {"NaN timestamp", [](auto& b) { putU64(b, find(b, "TIME") + 16 + 4 + 8, 0x7ff8000000000000ull); },
       "timestamp block (TIME): timestamp 1 is nan"},
      {"corrupt properties", [](auto& b) {
         std::size_t at = find(b, "PROP") + 16;
         // The bytes are replaced in place, so all block sizes stay correct and the failure can
         // only come from parsing the text.
         for (int i = 0; i < 12; ++i) b[at + i] = '<';
       }, "not valid XML"},
  };
}

class TessarinFileDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(TessarinFileDamage, FailsWithoutHandingAnythingOver) {
  TempDir dir;
  auto set = richSet();
  std::string good = dir.file("good.tsr");
  TessarinFileGroup group(5);
  // The good file really holds group 5, so a group reported as not found after the load comes from
  // the failure and not from a group that was not saved.
  group.add(set.get(), 1);
  TessarinFile writer(good);
  writer.addGroup(&group);
  ASSERT_TRUE(writer.save(DataList{set.get()}));
  std::string bad = dir.file("bad.tsr");
  // An empty function converts to false, so for the "missing file" case nothing is written and the
  // path leads nowhere.
  if (GetParam().apply) {
    auto bytes = IO::test::readBytes(good);
    GetParam().apply(bytes);
    IO::test::writeBytes(bad, bytes.data(), bytes.size());
  }
  OwningDataList loaded;
  loaded.add(std::make_unique<SharedImageSet>());  // already there; must stay alone
  TessarinFileGroup readGroup(5);
  Log::ScopedCapture capture;
  TessarinFile file(bad);
  file.addGroup(&readGroup);
  EXPECT_FALSE(file.load(loaded));
  EXPECT_NE(file.errorMessage().find(bad), std::string::npos) << file.errorMessage();
  EXPECT_NE(file.errorMessage().find(GetParam().expected), std::string::npos) << file.errorMessage();
  // The same fragment must appear in the returned message and in the log, so a caller that ignores
  // the message still leaves a trace.
  EXPECT_TRUE(capture->contains(Log::Error, "IO.TessarinFile", GetParam().expected));
  EXPECT_EQ(loaded.size(), 1u);
  EXPECT_FALSE(readGroup.found());
  EXPECT_EQ(readGroup.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, TessarinFileDamage, ::testing::ValuesIn(damages()), [](auto const& info) {
  std::string name = info.param.name;
  // Test names may hold only letters, digits and underscores; "bad magic" becomes "bad_magic". The
  // cast is needed because isalnum is undefined for negative values.
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

TEST(TessarinFile, FailedSaveLeavesThePreviousFile) {
  TempDir dir;
  std::string path = dir.file("keep.tsr");
  auto set = richSet();
  ASSERT_TRUE(TessarinFile(path).save(DataList{set.get()}));
  auto before = IO::test::readBytes(path);
  // A group holding an item that is not saved makes the save fail before anything is written.
  SharedImageSet stray;
  TessarinFileGroup group(1);
  group.add(&stray, 1);
  TessarinFile file(path);
  file.addGroup(&group);
  Log::ScopedCapture capture;
  EXPECT_FALSE(file.save(DataList{set.get()}));
  EXPECT_NE(file.errorMessage().find("not being saved"), std::string::npos);
  // An empty frame (no pixels) fails in the middle of writing.
  auto broken = richSet();
  // The frame without pixels comes fourth, behind three good ones, so the failure arises when part
  // of the set has already been processed.
  broken->add(std::make_shared<SharedImage>());
  EXPECT_FALSE(TessarinFile(path).save(DataList{broken.get()}));
  EXPECT_EQ(IO::test::readBytes(path), before);
  // The folder may hold nothing but the first file: a failed save must not leave a partly written
  // or temporary file beside it.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"keep.tsr"});
}

}  // namespace
}  // namespace Tessarin
