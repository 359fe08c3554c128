/*
 * Runs the file helpers against a real temporary folder and checks that byte buffers own what they
 * copy. A fixture makes the folder for each test and deletes it afterwards, so files of one test
 * cannot disturb another. The atomic write test first builds a good file, then makes four writes
 * fail and checks that the good file and the folder listing are unchanged.
 */
#include <gtest/gtest.h>

#include "Core/ByteBuffer.h"
#include "Core/Filesystem.h"
#include "Core/Log.h"

using namespace Tessarin;

namespace {
// GoogleTest builds a new fixture for each test, and the destructor also runs after a failed
// ASSERT, so the folder is removed either way.
struct TempDir : ::testing::Test {
  std::string dir = Filesystem::createTemporaryDirectory("fs-test");
  ~TempDir() override { Filesystem::removeAll(dir); }
};

TEST_F(TempDir, AtomicWriteReplacesAndFailedWriteKeepsTheOldFile) {
  ASSERT_FALSE(dir.empty());
  std::string path = Filesystem::joinPath(dir, "data.bin");
  ASSERT_TRUE(Filesystem::writeFileAtomic(path, std::string_view("old content")));
  ASSERT_TRUE(Filesystem::writeFileAtomic(path, std::string_view("new content")));
  EXPECT_EQ(Filesystem::readText(path), "new content");

  Log::ScopedCapture capture;
  // A writer that gives up half-way.
  EXPECT_FALSE(Filesystem::writeFileAtomic(path, [](std::ostream& out) {
    // These bytes are already in the stream when the writer returns false, so a write straight
    // into the target would have destroyed the old text.
    out << "partial";
    return false;
  }));
  // A writer that throws.
  EXPECT_FALSE(Filesystem::writeFileAtomic(path, [](std::ostream& out) -> bool {
    out << "partial";
    throw std::runtime_error("disk gone");
  }));
  EXPECT_TRUE(capture->contains(Log::Error, "Core.Filesystem", "disk gone"));
  // The target's folder does not exist.
  EXPECT_FALSE(Filesystem::writeFileAtomic(Filesystem::joinPath(dir, "no/such/file"), std::string_view("x")));
  // The target is a folder: the rename fails.
  std::string folder = Filesystem::joinPath(dir, "folder");
  ASSERT_TRUE(Filesystem::createDirectories(folder));
  EXPECT_FALSE(Filesystem::writeFileAtomic(folder, std::string_view("x")));
  EXPECT_TRUE(Filesystem::isDirectory(folder));

  EXPECT_EQ(Filesystem::readText(path), "new content");
  // No temporary files remain.
  EXPECT_EQ(Filesystem::listFiles(dir), (std::vector<std::string>{path}));
}

TEST_F(TempDir, PathsListingAndEnvironment) {
  // For b.nii.gz the short form starts after the last dot, the full form after the first dot of
  // the file name.
  EXPECT_EQ(Filesystem::extension("/a/b.nii.gz"), "gz");
  EXPECT_EQ(Filesystem::fullExtension("/a/b.nii.gz"), "nii.gz");
  EXPECT_EQ(Filesystem::fileName("/a/b.txt"), "b.txt");
  EXPECT_EQ(Filesystem::parentPath("/a/b/"), "/a");
  EXPECT_EQ(Filesystem::resolveAgainst("m.txt", "/data/set"), "/data/set/m.txt");
  EXPECT_EQ(Filesystem::resolveAgainst("/abs/m.txt", "/data"), "/abs/m.txt");
  EXPECT_EQ((Filesystem::Path("/x") / "y.dat").fullExtension(), "dat");

  ASSERT_TRUE(Filesystem::createDirectories(Filesystem::joinPath(dir, "sub/deeper")));
  // b.txt is written before a.txt, so the listing expected below shows sorting and not creation
  // order.
  for (char const* name : {"b.txt", "a.txt", "sub/c.txt"})
    ASSERT_TRUE(Filesystem::writeFileAtomic(Filesystem::joinPath(dir, name), std::string_view(name)));
  EXPECT_EQ(Filesystem::listFiles(dir),
            (std::vector<std::string>{Filesystem::joinPath(dir, "a.txt"), Filesystem::joinPath(dir, "b.txt")}));
  EXPECT_EQ(Filesystem::listFiles(dir, true).size(), 3u);
  EXPECT_FALSE(Filesystem::readText(Filesystem::joinPath(dir, "missing")));
  EXPECT_FALSE(Filesystem::readText(dir));

  ASSERT_TRUE(Filesystem::setEnvironment("TESSARIN_CORE_TEST_VAR", "v1"));
  EXPECT_EQ(Filesystem::getEnvironment("TESSARIN_CORE_TEST_VAR"), "v1");
  ASSERT_TRUE(Filesystem::unsetEnvironment("TESSARIN_CORE_TEST_VAR"));
  EXPECT_FALSE(Filesystem::getEnvironment("TESSARIN_CORE_TEST_VAR"));
}

TEST(ByteBuffer, ViewCopyOwnsItsBytes) {
  // The length 12 counts 5 + 1 + 6 bytes; without it the string would end at the zero byte.
  std::string text("bytes\0inside", 12);
  ByteBufferView view(text.data(), text.size());
  ByteBuffer copy = view.copy();
  text[0] = 'X';
  EXPECT_EQ(copy.size(), text.size());
  EXPECT_EQ(copy.data()[0], 'b');
  ByteBuffer moved = std::move(copy);
  EXPECT_EQ(moved.view().substr(0, 5), "bytes");
  ByteBuffer zeros(4);
  EXPECT_EQ(zeros.view(), std::string_view("\0\0\0\0", 4));
}

}  // namespace
