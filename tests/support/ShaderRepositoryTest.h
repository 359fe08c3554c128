#pragma once
// A test suite that registers the plug-in's shader repository for its lifetime, so programs named
// "TessarinCT/<entry>" resolve as they do inside the host. Header-only: only executables that link the CT
// plug-in's archive include it.
#include "Core/Resource.h"
#include "plugin/Repository_TessarinCT.h"
#include "support/GlContext.h"

namespace Tessarin::Test {

template <typename Base>
class WithShaderRepository : public Base {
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

/// The GL suites' form: each test skips (or fails, where GL is required) without a context.
class ShaderRepositoryTest : public WithShaderRepository<GlTest> {};

}  // namespace Tessarin::Test
