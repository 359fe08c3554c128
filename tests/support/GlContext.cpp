/*
 * Shares one lazily created GL context among the tests and turns its absence into a skip or a
 * failure.
 */
#include "support/GlContext.h"

#include "GL/Context.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace Tessarin::Test {

GL::Context* glContext() {
  static std::once_flag once;
  static std::unique_ptr<GL::Context> context;
  // A null result is kept too, so later calls do not try again.
  std::call_once(once, [] { context = GL::Context::create(); });
  if (context && !context->isCurrent()) context->makeCurrent();
  return context.get();
}

bool glRequired() {
  char const* v = std::getenv("TESSARIN_GL_REQUIRED");
  // Unset, empty and exactly "0" mean not required; "false" or "00" still counts as required.
  return v && *v && std::strcmp(v, "0") != 0;
}

void GlTest::SetUp() { TESSARIN_REQUIRE_GL(); }

}  // namespace Tessarin::Test
