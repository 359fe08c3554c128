/*
 * Checks how operations are built from optional properties and how a factory maps type names to
 * creator functions. The creator turns a rejected configuration or an exception into a null
 * pointer and a log entry, so callers have one failure result to handle. The factory tests
 * register two distinguishable types under one name and cast what comes out to see which creator
 * is in force. Log captures are opened before the call whose messages they check.
 */
#include "ML/OperationFactory.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace Tessarin;

namespace {

// Accepts properties with "ok" = 1, rejects "ok" = 0, throws for anything else given.
struct Picky : ML::Operation {
  // A missing key leaves ok at -1, which takes the first throw. A value of 2 throws a different
  // exception type, so both the operation's own and a foreign exception are covered, and 0 gives
  // the plain false.
  bool configure(Properties const& p) override {
    ++configureCalls;
    int ok = -1;
    p.param("ok", ok);
    if (ok == -1) throw ML::OperationException("no 'ok' key");
    if (ok == 2) throw std::runtime_error("a parameter's own error");
    return ok == 1;
  }
  // Static because the creator makes the instance itself and a rejected one never reaches the
  // test. The count carries over between uses, so a test resets it first.
  static inline int configureCalls = 0;
};
struct Other : ML::Operation {};

Properties withOk(int v) {
  Properties p("op");
  p.setParam("ok", v);
  return p;
}

}  // namespace

TEST(MLOperationFactoryTest, MakeUniqueOperationConfiguresOnlyWithProperties) {
  Picky::configureCalls = 0;
  // With no properties the operation is returned unconfigured, which the unchanged count proves.
  EXPECT_NE(ML::makeUniqueOperation<Picky>(std::nullopt), nullptr);
  EXPECT_EQ(Picky::configureCalls, 0);
  EXPECT_NE(ML::makeUniqueOperation<Picky>(withOk(1)), nullptr);

  // Logged in the operation's category, "ML." + its name.
  std::string category = "ML.Operation";
  {
    Log::ScopedCapture capture;
    EXPECT_EQ(ML::makeUniqueOperation<Picky>(withOk(0)), nullptr);
    EXPECT_TRUE(capture->contains(4, category, "Failed to configure operation with the given properties."));
  }
  {
    Log::ScopedCapture capture;
    EXPECT_EQ(ML::makeUniqueOperation<Picky>(Properties("empty")), nullptr);
    EXPECT_TRUE(capture->contains(4, category, "no 'ok' key"));
  }
  {
    Log::ScopedCapture capture;
    EXPECT_EQ(ML::makeUniqueOperation<Picky>(withOk(2)), nullptr) << "no exception leaves the creator";
    EXPECT_TRUE(capture->contains(4, category, "a parameter's own error"));
  }
}

TEST(MLOperationFactoryTest, DuplicatesAreSkippedOrReplaced) {
  ML::OperationFactory f;
  f.registerType<Picky>("Op", &ML::makeUniqueOperation<Picky>);
  {
    Log::ScopedCapture capture;
    // By default the first registration wins: the name keeps creating Picky, and the attempt
    // leaves a log entry of level 3.
    f.registerType<Other>("Op", &ML::makeUniqueOperation<Other>);
    EXPECT_TRUE(capture->contains(3, "ML.Factory", "Skipping type registration: 'Op' is already registered"));
  }
  EXPECT_NE(dynamic_cast<Picky*>(f.create("Op", std::nullopt).get()), nullptr);

  f.setAllowReRegistration(true);
  f.setVerbose(true);
  {
    // The category level is set through a static call and would outlast this test, so it is put
    // back to 0 straight after the registration.
    Log::setCategoryLevel("ML.Factory", Log::Info);
    Log::ScopedCapture capture;
    f.registerType<Other>("Op", &ML::makeUniqueOperation<Other>);
    Log::setCategoryLevel("ML.Factory", 0);
    EXPECT_TRUE(capture->contains(3, "ML.Factory", "Re-registration: 'Op' is already registered"));
    EXPECT_TRUE(capture->contains(2, "ML.Factory", "Registering type: Op"));
  }
  EXPECT_NE(dynamic_cast<Other*>(f.create("Op", std::nullopt).get()), nullptr);
  // Names are matched with their case, so "op" finds nothing, and replacing a type leaves its name
  // listed once.
  EXPECT_EQ(f.create("op", std::nullopt), nullptr);
  EXPECT_EQ(f.availableTypes(), std::vector<std::string>{"Op"});
}

TEST(MLOperationFactoryTest, ProcessWideFactoryIsOne) {
  // Comparing addresses shows that both calls return the same object, not equal copies.
  EXPECT_EQ(&ML::getCppOperationFactory(), &ML::getCppOperationFactory());
}
