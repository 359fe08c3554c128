/*
 * Checks the repository that hands out Python helper scripts by name. A lookup goes from the exact
 * entry name to stored bytes, which are decrypted and then decompressed into the text the caller
 * gets. The tests cover the built-in table, the behaviour of the shipped script when an
 * interpreter runs it, and a hand-made table with one damaged entry. Log captures tell the silent
 * failure of an unknown name from the logged failure of a damaged entry.
 */
#include "PythonTestSupport.h"

#include "Core/ByteBuffer.h"
#include "Core/Cryptography.h"
#include "Core/Platform.h"
#include "Core/String.h"
#include "python/Repository_PythonPluginResources.h"

#include <zstd.h>

namespace Tessarin {
namespace {

using PythonTests::PythonTestBase;

class PythonResourcesTest : public PythonTestBase {};

TEST_F(PythonResourcesTest, HoldsExactlyTheHelperScript) {
  Repository_PythonPluginResources repository;
  EXPECT_EQ(repository.name(), "PythonPluginResources");
  EXPECT_EQ(repository.entryNames(), std::vector<std::string>{"Tools/find_libpython.py"});
  EXPECT_TRUE(repository.contains("Tools/find_libpython.py"));
  // Near misses of the real name: lookup is case-sensitive, drops no leading slash and guesses no
  // extension.
  for (char const* absent : {"tools/find_libpython.py", "/Tools/find_libpython.py", "Tools/find_libpython"})
    EXPECT_FALSE(repository.contains(absent)) << absent;

  Log::ScopedCapture capture;
  EXPECT_FALSE(repository.query("Tools/other.py"));
  EXPECT_TRUE(capture->records().empty());  // unknown names are silent
}

TEST_F(PythonResourcesTest, ScriptNamesTheRuntimeLibraryOfThePythonRunningIt) {
  if (!Filesystem::exists(PythonTests::kSystemPython)) TESSARIN_PYTHON_UNAVAILABLE("no " << PythonTests::kSystemPython);
  auto script = Repository_PythonPluginResources().query("Tools/find_libpython.py");
  ASSERT_TRUE(script);
  if (auto source = Filesystem::getEnvironment("TESSARIN_SOURCE_DIR")) {
    // An unreadable source file compares as "missing", so it fails the test instead of passing
    // unnoticed.
    EXPECT_EQ(script->toString(),
              Filesystem::readText(*source + "/src/python/resources/Tools/find_libpython.py").value_or("missing"));
  }
  auto run = Platform::runProcess(PythonTests::kSystemPython, {"-c", script->toString()});
  ASSERT_TRUE(run.started);
  ASSERT_EQ(run.exitCode, 0);
  // Trimming must change nothing, so the output can be used as a path as it stands.
  EXPECT_EQ(String::trim(run.output), run.output) << "the path is printed alone, without a line break";
  EXPECT_NE(run.output.find("libpython3"), std::string::npos) << run.output;
  EXPECT_TRUE(Filesystem::isFile(run.output)) << run.output;
}

TEST_F(PythonResourcesTest, DamagedEntryGivesTheDecryptionErrorAndNothingElse) {
  Cryptography::Key key = CT::Resources::defaultResourceKey();
  std::string const plain = "print('x')";
  std::vector<unsigned char> packed(ZSTD_compressBound(plain.size()));
  // Compression comes before encryption, the reverse of what query undoes. The buffer starts at
  // the worst-case size and shrinks to the bytes actually written.
  packed.resize(ZSTD_compress(packed.data(), packed.size(), plain.data(), plain.size(), 3));
  ByteBuffer stored = Cryptography::MonoCypher::encrypt(ByteBufferView(packed.data(), packed.size()), key);
  ByteBuffer damaged = stored.copy();
  // Flips a single bit in the middle; the copy keeps the good entry intact.
  damaged.data()[damaged.size() / 2] ^= 0x40;

  CT::Resources::Table table;
  // The views are built from pointers into buffers declared before the repository, so the buffers
  // outlive it.
  table["good.py"] = {ByteBufferView(stored.data(), stored.size())};
  table["bad.py"] = {ByteBufferView(damaged.data(), damaged.size())};
  Repository_PythonPluginResources repository(std::move(table));
  auto good = repository.query("good.py");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->toString(), plain);

  Log::ScopedCapture capture;
  EXPECT_FALSE(repository.query("bad.py"));
  EXPECT_TRUE(capture->contains(Log::Error, "Core.Resource.Repository",
                                "Error during decryption of resource bad.py from repository PythonPluginResources"));
}

}  // namespace
}  // namespace Tessarin
