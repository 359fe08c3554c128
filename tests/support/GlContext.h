#pragma once
// The headless OpenGL context of a test executable: created on first use, once, and kept until
// the process ends. GPU tests derive their fixture from GlTest, which skips (never passes) when no
// context can be made on this machine.
#include <gtest/gtest.h>

namespace Tessarin::GL {
class Context;
}

namespace Tessarin::Test {

/// The shared context, current on the calling thread; null when none can be created.
GL::Context* glContext();

class GlTest : public ::testing::Test {
protected:
  void SetUp() override;
};

}  // namespace Tessarin::Test

/// Skips the current test when there is no OpenGL context.
#define TESSARIN_REQUIRE_GL()                                                     \
  do {                                                                            \
    if (!::Tessarin::Test::glContext()) GTEST_SKIP() << "no OpenGL context here"; \
  } while (0)
