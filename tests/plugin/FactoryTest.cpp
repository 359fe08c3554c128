/*
 * Exercises a factory keyed by name: registration, creation with forwarded arguments, optional
 * compatibility tests and the order in which names are listed. Small local types serve as
 * products, and two helpers wrap registerType so that a test states little more than names and
 * test functions. Apart from the singleton check, each test builds its own factory, so
 * registrations do not carry over. Log output is captured where a failed lookup or a skipped
 * registration has to be reported.
 */
#include "base/Factory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

struct Operator {
  int tag = 0;
};

struct Problem {
  virtual ~Problem() = default;
  virtual std::string kind() const = 0;
};

// Each N makes a distinct type whose kind() carries the number, such as P2 for N = 2, so a test
// can tell which registration built an object.
template <int N>
struct ProblemN : Problem {
  ProblemN(int& volume, std::unique_ptr<Operator> op) : volume(volume), op(std::move(op)) {}
  std::string kind() const override { return "P" + std::to_string(N); }
  // Bound to the caller's variable, which must outlive the problem. The creation test compares
  // addresses to show that the factory passes the reference through without a copy.
  int& volume;
  std::unique_ptr<Operator> op;
};

// Shaped like the problem factory: a borrowed reference and an owning pointer.
using ProblemFactory = Factory<Problem, int&, std::unique_ptr<Operator>>;

// Leaving out the test passes an empty function; such a type is reported as compatible, as
// "no-test" shows below.
template <int N>
void registerProblem(ProblemFactory& f, std::string const& name, ProblemFactory::CompatibleFunc<ProblemN<N>> test = {}) {
  f.registerType<ProblemN<N>>(
      name,
      [](int& v, std::unique_ptr<Operator> op) { return std::make_unique<ProblemN<N>>(v, std::move(op)); },
      std::move(test));
}

struct Thing {
  virtual ~Thing() = default;
};
using NameFactory = Factory<Thing, int>;

void registerNames(NameFactory& f, std::vector<std::string> const& names) {
  // The same type goes in under many names, which works because registrations are told apart by
  // name and not by type.
  for (auto const& n : names) f.registerType<Thing>(n, [](int) { return std::make_unique<Thing>(); });
}

}  // namespace

TEST(FactoryTest, CreatesByNameAndPassesOwnership) {
  ProblemFactory f;
  registerProblem<1>(f, "LeastSquaresProblem");
  int volume = 7;
  auto op = std::make_unique<Operator>();
  // Saved before the move, since op is null afterwards and the address is needed to prove that the
  // same object arrived.
  Operator* raw = op.get();
  auto p = f.create("LeastSquaresProblem", volume, std::move(op));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->kind(), "P1");
  auto* typed = dynamic_cast<ProblemN<1>*>(p.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->op.get(), raw);
  EXPECT_EQ(&typed->volume, &volume);
}

TEST(FactoryTest, UnknownNameLogsErrorAndLeavesOperatorWithCaller) {
  ProblemFactory f;
  registerProblem<1>(f, "LeastSquaresProblem");
  int volume = 0;
  auto op = std::make_unique<Operator>();
  op->tag = 42;
  Log::ScopedCapture capture;
  // The name differs from the registered one in case alone, so lookup is case-sensitive. std::move
  // is just a cast: a create() that fails must not have moved out of the argument, which the next
  // checks on op rely on.
  EXPECT_EQ(f.create("leastsquaresproblem", volume, std::move(op)), nullptr);
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->tag, 42);
  EXPECT_TRUE(capture->contains(4, "CT.Factory", "leastsquaresproblem is not a registered type."));

  capture->clear();
  EXPECT_FALSE(f.isCompatible("Nope", volume, op));
  EXPECT_TRUE(capture->contains(4, "CT.Factory", "Nope is not a registered type."));

  capture->clear();
  // A plain question about a name is not an error: unlike create() and isCompatible(), hasType()
  // logs nothing for an unknown one.
  EXPECT_FALSE(f.hasType("Nope"));
  EXPECT_TRUE(f.hasType("LeastSquaresProblem"));
  EXPECT_TRUE(capture->records().empty());
}

TEST(FactoryTest, DuplicateKeepsFirstRegistration) {
  ProblemFactory f;
  registerProblem<1>(f, "SART");
  Log::ScopedCapture capture;
  registerProblem<2>(f, "SART");
  ASSERT_EQ(capture->records().size(), 1u);
  auto r = capture->records().front();
  EXPECT_EQ(r.level, 3);
  EXPECT_EQ(r.category, "CT.Factory");
  EXPECT_EQ(r.message, "Skipping type registration: 'SART' is already registered");
  int volume = 0;
  EXPECT_EQ(f.create("SART", volume, nullptr)->kind(), "P1");
  EXPECT_EQ(f.availableTypes(), std::vector<std::string>{"SART"});
}

TEST(FactoryTest, CompatibilityTestsAndEmptyTests) {
  ProblemFactory f;
  int calls = 0;
  registerProblem<1>(f, "accepts-positive", [&](int& v, std::unique_ptr<Operator> const&) {
    ++calls;
    return v > 0;
  });
  registerProblem<2>(f, "no-test");
  registerProblem<3>(f, "", [](int&, std::unique_ptr<Operator> const& op) { return op != nullptr; });
  int volume = 1;
  std::unique_ptr<Operator> none;
  // With volume 1 the first test passes, the type without a test is accepted, and the empty name
  // is left out because its test wants an operator. The counter shows that one listing runs a test
  // once.
  EXPECT_EQ(f.compatibleTypes(volume, none), (std::vector<std::string>{"accepts-positive", "no-test"}));
  EXPECT_EQ(calls, 1);
  volume = -1;
  EXPECT_FALSE(f.isCompatible("accepts-positive", volume, none));
  EXPECT_TRUE(f.isCompatible("no-test", volume, none));
  auto op = std::make_unique<Operator>();
  EXPECT_TRUE(f.isCompatible("", volume, op));  // the empty name is a valid key
  // The volume is still -1, which drops the first type, while the operator now exists and admits
  // the empty name.
  EXPECT_EQ(f.compatibleTypes(volume, op), (std::vector<std::string>{"no-test", ""}));
}

TEST(FactoryTest, ListingOrderIsFixedForBuiltInNames) {
  struct Case {
    std::vector<std::string> registrationOrder;
    std::vector<std::string> listing;
  };
  std::vector<Case> cases = {
      {{"GlCBCTProjector"}, {"GlCBCTProjector"}},
      {{"LeastSquaresProblem", "StatisticallyWeightedLeastSquaresProblem", "LeastSquaresIsotropicTV"},
       {"StatisticallyWeightedLeastSquaresProblem", "LeastSquaresIsotropicTV", "LeastSquaresProblem"}},
      {{"FDK", "MLEM", "SART", "SQS", "CG", "GeneralizedBackprojection"},
       {"GeneralizedBackprojection", "SQS", "CG", "SART", "MLEM", "FDK"}},
      {{"SnapshotGenerator", "RelativeGlobalTransformationGenerator", "RelativePerFrameTransformationGenerator",
        "ParametricGeometryGenerator", "MotionModelGenerator"},
       {"MotionModelGenerator", "ParametricGeometryGenerator", "RelativePerFrameTransformationGenerator",
        "RelativeGlobalTransformationGenerator", "SnapshotGenerator"}},
      // Any registration order gives the same listing; unknown names follow in registration order.
      {{"Custom2", "CG", "FDK", "Custom1", "SQS"}, {"SQS", "CG", "FDK", "Custom2", "Custom1"}},
      {{}, {}},
  };
  for (auto const& c : cases) {
    NameFactory f;
    registerNames(f, c.registrationOrder);
    EXPECT_EQ(f.availableTypes(), c.listing);
    // None of these names has a test, so nothing is filtered out and both listings must agree in
    // content and order.
    EXPECT_EQ(f.compatibleTypes(0), c.listing);
  }
}

TEST(FactoryTest, SingletonIsOneInstance) {
  auto& a = Singleton<NameFactory>::instance();
  auto& b = Singleton<NameFactory>::instance();
  EXPECT_EQ(&a, &b);
}
