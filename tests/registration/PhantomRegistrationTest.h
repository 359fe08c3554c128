#pragma once
// GL fixture of the X-ray registration tests: the 64^3 phantom volume (made once per suite, CT modality, its
// pose stash cleared before each test) and fresh analytic shots of ShotSize^2 pixels from the true geometry.
#include "Lib/TransformationStashDataComponent.h"
#include "support/ShaderRepositoryTest.h"
#include "EllipsoidPhantom.h"

#include <memory>

namespace Tessarin::CT::test {

template <int ShotSize>
class PhantomRegistrationTest : public Tessarin::Test::ShaderRepositoryTest {
protected:
  void SetUp() override {
    Tessarin::Test::ShaderRepositoryTest::SetUp();
    if (!s_volume) {
      s_volume = volume();
      s_volume->setModality(Data::CT);
    }
    s_volume->components().remove<TransformationStashDataComponent>();
    m_shots = shots(trueGeometry(), 2, ShotSize, ShotSize);
  }
  static void TearDownTestSuite() {
    s_volume.reset();
    Tessarin::Test::ShaderRepositoryTest::TearDownTestSuite();
  }
  static inline std::unique_ptr<SharedImageSet> s_volume;
  std::unique_ptr<SharedImageSet> m_shots;
};

}  // namespace Tessarin::CT::test
