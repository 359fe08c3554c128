#include "support/GlContext.h"

#include "GL/Context.h"

#include <memory>
#include <mutex>

namespace Tessarin::Test {

GL::Context* glContext() {
  static std::once_flag once;
  static std::unique_ptr<GL::Context> context;
  std::call_once(once, [] { context = GL::Context::create(); });
  if (context && !context->isCurrent()) context->makeCurrent();
  return context.get();
}

void GlTest::SetUp() { TESSARIN_REQUIRE_GL(); }

}  // namespace Tessarin::Test
