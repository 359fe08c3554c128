#pragma once
// A GL test suite that registers the plug-in's shader repository for its lifetime, so programs named
// "TessarinCT/<entry>" resolve as they do inside the host. Header-only: only executables that link the CT
// plug-in's archive include it.
#include "Core/Resource.h"
#include "plugin/Repository_TessarinCT.h"
#include "support/GlContext.h"

namespace Tessarin::Test {

class ShaderRepositoryTest : public GlTest {
protected:
  static void SetUpTestSuite() {
    s_repository = new Repository_TessarinCT;
    Resource::addRepository(s_repository);
  }
  static void TearDownTestSuite() {
    Resource::removeRepository(s_repository);
    delete s_repository;
    s_repository = nullptr;
  }
  static inline Repository_TessarinCT* s_repository = nullptr;
};

}  // namespace Tessarin::Test
