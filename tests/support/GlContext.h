#pragma once
// The headless OpenGL context of a test executable: created on first use, once, and kept until
// the process ends. GPU tests derive their fixture from GlTest, which skips (never passes) when no
// context can be made on this machine, or fails when TESSARIN_GL_REQUIRED=1.
#include <gtest/gtest.h>

namespace Tessarin::GL {
class Context;
}

namespace Tessarin::Test {

/// The shared context, current on the calling thread; null when none can be created.
GL::Context* glContext();

/// True when a missing context must fail the test instead of skipping it (TESSARIN_GL_REQUIRED=1,
/// set by CI so that a machine without a GL driver cannot pass with the GPU code untested).
bool glRequired();

class GlTest : public ::testing::Test {
protected:
  void SetUp() override;
};

}  // namespace Tessarin::Test

/// Skips the current test when there is no OpenGL context, or fails it when one is required.
#define TESSARIN_REQUIRE_GL()                                                         \
  do {                                                                                \
    if (!::Tessarin::Test::glContext()) {                                             \
      if (::Tessarin::Test::glRequired())                                             \
        GTEST_FAIL() << "no OpenGL context here, and TESSARIN_GL_REQUIRED is set";    \
      GTEST_SKIP() << "no OpenGL context here";                                       \
    }                                                                                 \
  } while (0)
