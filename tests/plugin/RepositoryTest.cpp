// The built-in shader repository and the embedded-entry mechanism behind both built-in
// repositories, exercised through a repository over the fixture files in
// tests/plugin/fixtures/resources (embedded by the same build step, in 64-byte blocks).
#include "plugin/Repository_TessarinCT.h"
#include "Resources/EmbeddedResources.h"

#include "Core/Cryptography.h"
#include "Core/Log.h"
#include "Core/Resource.h"
#include "GL/ImageProgram.h"
#include "GL/Texture.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace Tessarin::CT::Resources {
// Declared by hand in the namespace of the entry types; the definition generated from the fixture
// files has to be linked in.
std::span<EmbeddedEntry const> testFixtureResources();
}

namespace Tessarin {
namespace {

namespace fs = std::filesystem;
using namespace CT;

// The log category that error lines must carry to be counted, and whose level one test raises.
constexpr char const* kCategory = "Core.Resource.Repository";

// The macro has to expand to a path string at compile time. Expected contents are read from the
// source tree while the tests run, so the tree must still be there.
fs::path sourceDir() { return TESSARIN_TEST_SOURCE_DIR; }
fs::path fixtureDir() { return sourceDir() / "tests/plugin/fixtures/resources"; }

std::string readFile(fs::path const& path) {
  // Binary mode prevents line-end translation, because the result is compared byte for byte. An
  // empty file and one that cannot be opened both give an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Entry names of the files below a folder, as the build names them.
std::set<std::string> filesBelow(fs::path const& dir, std::set<std::string> const& extensions = {}) {
  std::set<std::string> out;
  // Iterating over a missing folder would throw, so it is reported as an empty set instead.
  if (!fs::exists(dir)) return out;
  // An empty extension set admits every regular file. Names are relative to the folder and use
  // forward slashes, for example Shader/Main.frag.
  for (auto const& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && (extensions.empty() || extensions.count(e.path().extension().string())))
      out.insert(fs::relative(e.path(), dir).generic_string());
  return out;
}

// Sets an environment variable for its lifetime and restores the previous state.
class ScopedEnv {
public:
  // nullopt removes the variable, while an empty string sets it to empty; the key test needs both
  // states.
  ScopedEnv(char const* name, std::optional<std::string> const& value) : m_name(name) {
    // Copied into a string before the change, since setenv or unsetenv may invalidate the pointer
    // that getenv returned.
    if (char const* old = std::getenv(name)) m_old = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (m_old) setenv(m_name, m_old->c_str(), 1);
    else unsetenv(m_name);
  }

private:
  // Kept as a bare pointer, so the name must outlive this object.
  char const* m_name;
  std::optional<std::string> m_old;
};

// A repository like the built-in ones over any generated entry list.
class FixtureRepository : public Resource::Repository {
public:
  // The key is fetched once, at construction. A test that depends on the environment variable
  // therefore has to create its ScopedEnv before the repository.
  explicit FixtureRepository(std::span<Resources::EmbeddedEntry const> entries = Resources::testFixtureResources())
      : m_resources(Resources::makeTable(entries)), m_key(Resources::resourceKey()) {}
  // Leaves the registry while the table is still intact. This also runs for the many instances
  // that were not registered, so removal has to tolerate those.
  ~FixtureRepository() override { Resource::removeRepository(this); }
  std::string name() const override { return "TessarinCTTest"; }
  bool contains(std::string_view const& name) const override { return m_resources.count(std::string(name)) != 0; }
  std::optional<ByteBuffer> query(std::string_view const& name) const override {
    return Resources::query(m_resources, m_key, name, this->name());
  }
  std::vector<std::string> entryNames() const override { return Resources::sortedNames(m_resources); }

private:
  Resources::Table m_resources;
  // Empty when the variable holds an unusable key. The repository can still be built and lists its
  // names, but its queries fail, as the key test shows.
  std::optional<Cryptography::Key> m_key;
};

// A writable copy of the fixture entries, so that tests can damage stored bytes.
struct EntryCopy {
  // Three layers: bytes owns the data, blocks point into bytes, and entries point into blocks. A
  // copy of this struct would still point into the storage of its source, so pass it by reference.
  std::vector<std::vector<unsigned char>> bytes;
  std::vector<Resources::EmbeddedBlock> blocks;
  std::vector<Resources::EmbeddedEntry> entries;

  EntryCopy() {
    auto source = Resources::testFixtureResources();
    for (auto const& e : source)
      for (std::size_t i = 0; i < e.blockCount; ++i)
        bytes.emplace_back(e.blocks[i].data, e.blocks[i].data + e.blocks[i].size);
    // Runs after bytes is complete, and blocks must in turn be complete before entries are made: a
    // later push_back could move the blocks and leave the entries pointing at freed memory.
    for (auto& b : bytes) blocks.push_back({b.data(), b.size()});
    // Index of the current entry's first block in the flat list. Entries with 3, 1 and 2 blocks,
    // for instance, start at 0, 3 and 4.
    std::size_t first = 0;
    for (auto const& e : source) {
      entries.push_back({e.name, blocks.data() + first, e.blockCount});
      first += e.blockCount;
    }
  }
  // The name must exist, because the search result is dereferenced directly.
  Resources::EmbeddedEntry& entry(std::string_view name) {
    return *std::find_if(entries.begin(), entries.end(), [&](auto const& e) { return e.name == name; });
  }
  // Works because blocks[i] and bytes[i] share an index: the address of blocks[5] leads to
  // bytes[5]. The argument must be an element of blocks itself; the address of a copy would give a
  // meaningless index.
  std::vector<unsigned char>& blockBytes(Resources::EmbeddedBlock const& block) {
    return bytes[static_cast<std::size_t>(&block - blocks.data())];
  }
};

std::string decryptionError(std::string const& entry, std::string const& repository = "TessarinCTTest") {
  return "Error during decryption of resource " + entry + " from repository " + repository;
}

// Counts instead of merely searching, so that a test can demand exactly one line for each failed
// query. Level, category and the whole message must match.
std::size_t errorLines(Log::CapturingSink const& sink, std::string const& text) {
  // Held in one local, so that begin and end belong to the same container.
  auto records = sink.records();
  return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [&](Log::Record const& r) {
    return r.level == Log::Error && r.category == kCategory && r.message == text;
  }));
}

// --- The shader repository ---------------------------------------------------------------------

TEST(ShaderRepository, HoldsExactlyTheShaderFilesAndReturnsTheirText) {
  Repository_TessarinCT repository;
  EXPECT_EQ(repository.name(), "TessarinCT");
  auto const files = filesBelow(sourceDir() / "src/shaders", {".frag", ".vert", ".geom", ".comp", ".glsl"});
  auto const names = repository.entryNames();
  // Checked on the vector, because the set built in the next step would hide a wrong order.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Fails in both directions: for a shader file that was not embedded and for an entry that has no
  // file.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), files);
  Log::ScopedCapture capture;
  for (auto const& name : names) {
    auto bytes = repository.query(name);
    ASSERT_TRUE(bytes) << name;
    EXPECT_EQ(bytes->toString(), readFile(sourceDir() / "src/shaders" / name)) << name;
  }
  EXPECT_TRUE(capture->records().empty());
}

TEST(ShaderRepository, ContainsOnlyWrittenProgramsByExactName) {
  Repository_TessarinCT repository;
  // An entry is present exactly when its program has been written.
  for (char const* name : {"FourierRampFilter.frag", "projector/GlCBCTProjectorBackward.frag",
                           "projector/GlCBCTProjectorForward.frag", "IdentityOperator.frag", "SpectralXRaySimulationLookUp.frag", "ProjectionMARInpainting.frag",
                           "Legacy/VolumeClampAndCrop.frag", "Legacy/ConeBeamForward.frag",
                           "Legacy/ConeBeamForward.vert", "Legacy/ConeBeamForwardMetal.frag",
                           "Legacy/ConeBeamForwardMulti.frag", "Legacy/GlGeometryView.frag",
                           "Legacy/GlGeometryView.vert"}) {
    bool const written = fs::exists(sourceDir() / "src/shaders" / name);
    EXPECT_EQ(repository.contains(name), written) << name;
    // The prefix belongs to the paths given to the registry; the repository itself knows entries
    // without it.
    EXPECT_FALSE(repository.contains(std::string("TessarinCT/") + name)) << name;
  }
  Log::ScopedCapture capture;
  for (char const* name : {"", "/", "TessarinCT/", "legacy/GlGeometryView.vert", "Legacy/glGeometryView.vert"}) {
    EXPECT_FALSE(repository.contains(name)) << '"' << name << '"';
    EXPECT_FALSE(repository.query(name)) << '"' << name << '"';
  }
  EXPECT_TRUE(capture->records().empty()) << "absent entries are not errors";
}

TEST(ShaderRepository, LeavesTheRegistryWhenDestroyed) {
  int const before = Resource::repositoryCount("TessarinCT");
  {
    Repository_TessarinCT repository;
    EXPECT_EQ(Resource::repositoryCount("TessarinCT"), before) << "construction registers nothing";
    Resource::addRepository(&repository);
    EXPECT_EQ(Resource::repositoryCount("TessarinCT"), before + 1);
  }
  // The test makes no removal call, so the return to the baseline is the destructor's work.
  EXPECT_EQ(Resource::repositoryCount("TessarinCT"), before);
}

// --- The embedded-entry mechanism ---------------------------------------------------------------

TEST(EmbeddedRepository, QueryOfEveryEntryGivesTheFileBytes) {
  // Keeps a key set in the surrounding environment from deciding the outcome. It must come before
  // the repository, which picks up its key when built.
  ScopedEnv env(Resources::kKeyVariable, std::nullopt);
  FixtureRepository repository;
  auto const names = repository.entryNames();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), filesBelow(fixtureDir()));
  // The build splits entries into 64-byte blocks; at least one entry must really be joined.
  auto const fixtures = Resources::testFixtureResources();
  // More than two blocks means more than 128 stored bytes. An entry of 150 bytes, for example, is
  // split into 64, 64 and 22.
  EXPECT_TRUE(std::any_of(fixtures.begin(), fixtures.end(), [](auto const& e) { return e.blockCount > 2; }));
  Log::ScopedCapture capture;
  for (auto const& name : names) {
    auto bytes = repository.query(name);
    ASSERT_TRUE(bytes) << name;
    std::string const expected = readFile(fixtureDir() / name);
    EXPECT_EQ(bytes->toString(), expected) << name;
    // Stored bytes are neither the plain text nor merely enciphered without compression.
    auto const& entry = *std::find_if(fixtures.begin(), fixtures.end(), [&](auto const& e) { return e.name == name; });
    // The blocks are joined before the search, so plain text running across a block border would
    // be found as well.
    std::string stored;
    for (std::size_t i = 0; i < entry.blockCount; ++i)
      stored.append(reinterpret_cast<char const*>(entry.blocks[i].data), entry.blocks[i].size);
    // Searching for an empty string succeeds at position 0, so an empty file would fail the check
    // without this condition.
    if (!expected.empty()) {
      EXPECT_EQ(stored.find(expected), std::string::npos) << name;
    }
  }
  // An empty file is a successful query with zero bytes, unlike the nullopt given for an absent
  // name.
  EXPECT_EQ(repository.query("Empty.txt")->size(), 0u);
  EXPECT_TRUE(capture->records().empty());
}

TEST(EmbeddedRepository, ContainsTable) {
  FixtureRepository repository;
  struct Case {
    char const* name;
    bool present;
  };
  // Names are compared whole: a change of case, a trailing space, a leading slash or the
  // repository prefix makes a miss, and so does a folder without a file.
  for (Case c : {Case{"Bytes.bin", true}, {"Empty.txt", true}, {"Shader/Main.frag", true},
                 {"Shader/Common.glsl", true}, {"bytes.bin", false}, {"BYTES.BIN", false}, {"shader/Main.frag", false},
                 {"Shader/main.frag", false}, {"TessarinCTTest/Bytes.bin", false}, {"/Bytes.bin", false},
                 {"Bytes.bin ", false}, {"Shader", false}, {"Shader/", false}, {"Main.frag", false}, {"", false},
                 {"Absent.txt", false}}) {
    EXPECT_EQ(repository.contains(c.name), c.present) << '"' << c.name << '"';
    EXPECT_EQ(repository.query(c.name).has_value(), c.present) << '"' << c.name << '"';
  }
}

TEST(EmbeddedRepository, KeySetting) {
  std::string const defaultHex = Cryptography::toHex(
      ByteBufferView(Resources::defaultResourceKey().data(), Resources::defaultResourceKey().size()));
  std::string upper = defaultHex;
  // The parameter is unsigned char because toupper is undefined for negative values other than
  // EOF.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  std::string wrong = defaultHex;
  // Changes a single digit but keeps length and alphabet, so the value is accepted as a key and
  // the failure appears when an entry is decrypted.
  wrong[0] = wrong[0] == '0' ? '1' : '0';

  struct Case {
    char const* label;
    std::optional<std::string> value;
    bool readable;
    bool complainsAboutVariable;
  };
  // Dropping two hex digits makes the key one byte short. Putting "zz" in their place restores the
  // length, so that just the digits are invalid. These two cases are reported when the repository
  // is built, whereas the well-formed wrong key draws no complaint about the variable.
  for (Case const& c : {Case{"unset", std::nullopt, true, false}, Case{"empty", std::string(), true, false},
                        Case{"default key in upper case", upper, true, false}, Case{"wrong key", wrong, false, false},
                        Case{"too short", defaultHex.substr(2), false, true},
                        Case{"not hex", "zz" + defaultHex.substr(2), false, true}}) {
    SCOPED_TRACE(c.label);
    // The order of these three objects matters: the variable must be set before the repository
    // fetches its key, and the capture must already be running to see a complaint raised during
    // construction.
    ScopedEnv env(Resources::kKeyVariable, c.value);
    Log::ScopedCapture capture;
    FixtureRepository repository;
    EXPECT_EQ(capture->contains(Log::Error, kCategory, "TESSARIN_RESOURCE_KEY"), c.complainsAboutVariable);
    for (auto const& name : repository.entryNames()) {
      // Drops the construction message and the lines of earlier names, so the count below belongs
      // to this one query.
      capture->clear();
      auto bytes = repository.query(name);
      EXPECT_EQ(bytes.has_value(), c.readable) << name;
      EXPECT_EQ(errorLines(capture.sink(), decryptionError(name)), c.readable ? 0u : 1u) << name;
    }
  }
}

TEST(EmbeddedRepository, DamagedEntryFailsOnEveryQueryAndLeavesOthersAlone) {
  ScopedEnv env(Resources::kKeyVariable, std::nullopt);
  struct Case {
    char const* label;
    std::function<void(EntryCopy&)> damage;
  };
  for (Case const& c : {
           Case{"flipped byte in the first block",
                [](EntryCopy& copy) { copy.blockBytes(copy.entry("Bytes.bin").blocks[0])[30] ^= 0x01; }},
           Case{"flipped byte in the nonce",
                [](EntryCopy& copy) { copy.blockBytes(copy.entry("Bytes.bin").blocks[0])[0] ^= 0x80; }},
           Case{"flipped byte in the tag",
                [](EntryCopy& copy) {
                  auto const& e = copy.entry("Bytes.bin");
                  // The last byte of the last block is the end of the stored data, where the tag
                  // lies.
                  copy.blockBytes(e.blocks[e.blockCount - 1]).back() ^= 0x01;
                }},
           Case{"last block missing", [](EntryCopy& copy) { --copy.entry("Bytes.bin").blockCount; }},
           Case{"blocks out of order",
                [](EntryCopy& copy) {
                  auto const& e = copy.entry("Bytes.bin");
                  // Exchanges the contents but not the sizes in the block records, so the entry
                  // needs at least three blocks and these two must be equally long.
                  std::swap(copy.blockBytes(e.blocks[1]), copy.blockBytes(e.blocks[2]));
                }},
       }) {
    SCOPED_TRACE(c.label);
    EntryCopy copy;
    c.damage(copy);
    // Swapping two vectors exchanges their buffers, and the old pointers follow the buffers.
    // Without this refresh the swapped case would still be read in its original order and decrypt
    // successfully.
    for (auto& b : copy.blocks) b.data = copy.blockBytes(b).data();
    FixtureRepository repository(copy.entries);
    Log::ScopedCapture capture;
    // Presence depends on the name alone, so damage shows up at the query and not here.
    EXPECT_TRUE(repository.contains("Bytes.bin"));
    for (int i = 1; i <= 3; ++i) {
      EXPECT_FALSE(repository.query("Bytes.bin"));
      // A failure is neither remembered silently nor reported just once: the count goes 1, 2, 3
      // with the queries.
      EXPECT_EQ(errorLines(capture.sink(), decryptionError("Bytes.bin")), static_cast<std::size_t>(i));
    }
    EXPECT_EQ(capture->records().size(), 3u);
    auto other = repository.query("Shader/Main.frag");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->toString(), readFile(fixtureDir() / "Shader/Main.frag"));
  }
}

TEST(EmbeddedRepository, AuthenticEntryThatIsNoCompressedFrameFails) {
  ScopedEnv env(Resources::kKeyVariable, std::nullopt);
  ByteBuffer const plain(std::string_view("plain text, never compressed"));
  // Encrypted with the matching key, so decryption and its authentication succeed and
  // decompression is the step that has to fail.
  ByteBuffer stored = Cryptography::MonoCypher::encrypt(plain, Resources::defaultResourceKey());
  // The block points into stored, and the entry points at the block. All three are declared before
  // the repository and therefore outlive it.
  Resources::EmbeddedBlock const block{stored.bytes(), stored.size()};
  Resources::EmbeddedEntry const entry{"Plain.txt", &block, 1};
  FixtureRepository repository(std::span(&entry, 1));
  Log::ScopedCapture capture;
  EXPECT_FALSE(repository.query("Plain.txt"));
  EXPECT_EQ(errorLines(capture.sink(),
                       "Error during decompression of resource Plain.txt from repository TessarinCTTest"),
            1u);
}

TEST(EmbeddedRepository, ErrorLineOnlyWhenTheLogAcceptsIt) {
  EntryCopy copy;
  copy.blockBytes(copy.entry("Bytes.bin").blocks[0])[30] ^= 0x01;
  FixtureRepository repository(copy.entries);
  Log::ScopedCapture capture;
  // Lifts the threshold of this category above Error. The query must still fail, but without a
  // line.
  Log::setCategoryLevel(kCategory, Log::Fatal);
  EXPECT_FALSE(repository.query("Bytes.bin"));
  // The level is global and would silence later tests if it stayed. The check before it is an
  // EXPECT, which continues after a failure, so this reset is reached.
  Log::setCategoryLevel(kCategory, 0);
  EXPECT_TRUE(capture->records().empty());
}

TEST(EmbeddedRepository, RegistryReachesEntriesUntilTheRepositoryIsDestroyed) {
  {
    FixtureRepository repository;
    Resource::addRepository(&repository);
    EXPECT_EQ(Resource::repositoryCount("TessarinCTTest"), 1);
    // A registry path is the repository name, a slash and the entry name, which may itself contain
    // slashes.
    EXPECT_EQ(Resource::queryText("TessarinCTTest/Shader/Common.glsl"), readFile(fixtureDir() / "Shader/Common.glsl"));
    EXPECT_TRUE(Resource::contains("TessarinCTTest", "Bytes.bin"));
  }
  EXPECT_EQ(Resource::repositoryCount("TessarinCTTest"), 0);
  EXPECT_FALSE(Resource::queryText("TessarinCTTest/Shader/Common.glsl"));
}

TEST(EmbeddedRepository, ConcurrentQueriesGiveTheSameBytes) {
  FixtureRepository repository;
  std::string const expected = readFile(fixtureDir() / "Bytes.bin");
  std::vector<std::thread> threads;
  // Atomic because four threads may count at once; the total is judged on the main thread after
  // joining.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto bytes = repository.query("Bytes.bin");
        if (!bytes || bytes->toString() != expected) ++failures;
      }
    });
  // The threads hold references to the repository, the expected text and the counter, so they must
  // end before these go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// --- A GPU program whose source and include come from a repository --------------------------------

using RepositoryProgram = Tessarin::Test::GlTest;

TEST_F(RepositoryProgram, IncludeResolvesInsideTheRepository) {
  FixtureRepository repository;
  // Both the program path and the include inside the shader are looked up through the registry.
  // The repository is declared first and so outlives the program and texture.
  Resource::addRepository(&repository);
  GL::ImageProgram program("TessarinCTTest/Shader/Main.frag");
  GL::Texture target = GL::Texture::create2D(1, 1, GL_FLOAT, 4);
  ASSERT_TRUE(program.compute(target));
  program.disable();
  Eigen::Vector4f px;
  ASSERT_TRUE(target.download(px.data()));
  // An exact comparison works because all four values are exactly representable as floats. The
  // single texel has four float channels, which fill the vector completely.
  EXPECT_EQ(px, Eigen::Vector4f(7.f, 0.25f, 0.5f, 1.f));
}

}  // namespace
}  // namespace Tessarin
