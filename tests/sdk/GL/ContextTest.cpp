#include "GL/Context.h"
#include "GL/GL.h"
#include "GL/InstanceManager.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace Tessarin {
namespace {

using Tessarin::Test::GlTest;

TEST_F(GlTest, ContextIsCurrentOpenGL45Compatibility) {
  GL::Context* c = ::Tessarin::Test::glContext();
  EXPECT_EQ(GL::Context::current(), c);
  GL::Version v = GL::versionInfo();
  EXPECT_TRUE(v.atLeast(4, 5)) << v.major << "." << v.minor;
  EXPECT_NE(c->description().find("Compatibility Profile"), std::string::npos) << c->description();
  // A compatibility context accepts fixed-function calls without error.
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

struct Counted : GL::InstanceManager<Counted> {
  static inline int alive = 0;
  Counted() { ++alive; }
  ~Counted() override { --alive; }
};

TEST_F(GlTest, InstancesArePerContextAndDieWithIt) {
  Counted* first = Counted::get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Counted::get(), first);
  int const before = Counted::alive;
  {
    auto other = GL::Context::create();
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->isCurrent());
    Counted* second = Counted::get();
    EXPECT_NE(second, first);
    EXPECT_EQ(Counted::alive, before + 1);
  }
  EXPECT_EQ(Counted::alive, before);
  // The fixture context is made current again for the next tests.
  ::Tessarin::Test::glContext();
  EXPECT_EQ(Counted::get(), first);
}

TEST_F(GlTest, OneContextPerThread) {
  bool ok = false;
  std::string renderer;
  std::thread worker([&] {
    auto c = GL::Context::create();
    if (!c) return;
    ok = GL::Context::current() == c.get() && GL::versionInfo().atLeast(4, 5);
    renderer = GL::versionInfo().renderer;
  });
  worker.join();
  EXPECT_TRUE(ok);
  EXPECT_FALSE(renderer.empty());
  // This thread's context is untouched.
  EXPECT_EQ(GL::Context::current(), ::Tessarin::Test::glContext());
}

TEST_F(GlTest, CheckAndThrowReportsPendingError) {
  glEnable(0xFFFF);  // invalid enum
  EXPECT_THROW(GL::Debug::checkAndThrow("test"), GL::Error);
  EXPECT_NO_THROW(GL::Debug::checkAndThrow("test"));
}

// A machine without a usable EGL driver (here: the vendor list points nowhere) skips the GPU tests,
// unless TESSARIN_GL_REQUIRED is set, as CI does: then they fail.
TEST(GlRequired, MissingContextSkipsOrFails) {
  if (std::getenv("TESSARIN_GL_CHILD")) GTEST_SKIP() << "runs only in the parent";
  std::string const self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto runChild = [&](char const* required) {
    std::string cmd = std::string("TESSARIN_GL_CHILD=1 __EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent ") +
                      "TESSARIN_GL_REQUIRED=" + required +
                      " " + self + " --gtest_filter=GlTest.ContextIsCurrentOpenGL45Compatibility" +
                      " >/dev/null 2>&1";
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(runChild("0"), 0);
  EXPECT_NE(runChild("1"), 0);
}

}  // namespace
}  // namespace Tessarin
