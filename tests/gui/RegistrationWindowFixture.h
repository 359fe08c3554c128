#pragma once
// The registration panels' window: the phantom fixture, the plug-in's algorithms and controllers registered for
// the suite (as the workstation does) and a fresh main window per test.
#include <memory>

#include "Lib/AlgorithmFactory.h"
#include "Widgets/MainWindowBase.h"
#include "gui/CTAlgorithmControllerFactory.h"
#include "gui/GuiFixtures.h"
#include "plugin/CTAlgorithmFactory.h"
#include "registration/PhantomRegistrationTest.h"

namespace Tessarin::CT::test {

template <int ShotSize>
class RegistrationWindowTest : public PhantomRegistrationTest<ShotSize> {
protected:
  using Base = PhantomRegistrationTest<ShotSize>;
  static void SetUpTestSuite() {
    Base::SetUpTestSuite();
    if (!FactoryRegistry::get().algorithmDescriptor("CT.XRay2D3DRegistration")) {
      auto algorithms = std::make_unique<CTAlgorithmFactory>();
      s_algorithms = algorithms.get();
      FactoryRegistry::get().addAlgorithmFactory(std::move(algorithms));
    }
    FactoryRegistry::get().addAlgorithmControllerFactory(&controllers());
  }
  static void TearDownTestSuite() {
    // What this suite registered goes with it: a repeated run, or the next suite, registers its own.
    if (s_algorithms) FactoryRegistry::get().removeAlgorithmFactory(s_algorithms);
    s_algorithms = nullptr;
    FactoryRegistry::get().removeAlgorithmControllerFactory(&controllers());
    Base::TearDownTestSuite();
  }
  static CTAlgorithmControllerFactory& controllers() {
    static CTAlgorithmControllerFactory factory;
    return factory;
  }
  void SetUp() override {
    Base::SetUp();
    registerFrameworkOnce();
    GuiTest::qtApp();
    window = std::make_unique<MainWindowBase>();
  }
  void TearDown() override {
    window.reset();
    Base::TearDown();
  }

  std::unique_ptr<MainWindowBase> window;
  static inline CTAlgorithmFactory* s_algorithms = nullptr;
};

}  // namespace Tessarin::CT::test
