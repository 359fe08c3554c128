/*
 * Checks how nested tasks combine into one overall fraction, how cancellation travels, and what
 * happens with threads and lifetimes. Tasks opened on the same Progress form a stack: a new one
 * fills the current step of the one below it and gives that range back when it closes. Listeners
 * receive the fraction and text at each change, which the recorder stores in order.
 */
#include "Lib/Progress.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Tessarin;

namespace {
struct Recorder : Progress::Listener {
  void progressChanged(Progress const&, double f, std::string const& t) override {
    fractions.push_back(f);
    texts.push_back(t);
  }
  std::vector<double> fractions;
  std::vector<std::string> texts;
};
}  // namespace

TEST(Progress, ChildTaskCoversOneStepOfItsParent) {
  Progress p;
  Recorder rec;
  p.addListener(&rec);
  // With five steps, each is worth 0.2 of the whole.
  Progress::Task outer(&p, 5, "Reconstructing");
  outer.setCurrentStep(3);
  EXPECT_DOUBLE_EQ(p.fraction(), 0.6);
  {
    // Opened while outer is at step 3, so it spans 0.6 to 0.8. Half of its ten steps gives 0.6 +
    // 0.2 * 0.5 = 0.7.
    Progress::Task inner(&p, 10, "Subset");
    EXPECT_EQ(p.depth(), 2);
    EXPECT_EQ(p.text(), "Subset");
    inner.setCurrentStep(5);
    EXPECT_DOUBLE_EQ(p.fraction(), 0.7);
    inner.setCurrentStep(10);
    EXPECT_DOUBLE_EQ(p.fraction(), 0.8);
  }
  EXPECT_EQ(p.depth(), 1);
  EXPECT_DOUBLE_EQ(p.fraction(), 0.6);
  EXPECT_EQ(rec.texts.back(), "Reconstructing");
  // The last report comes from closing inner, which falls back to 0.6; the one before it is the
  // full inner step.
  EXPECT_DOUBLE_EQ(rec.fractions[rec.fractions.size() - 2], 0.8);
  // Assigning an ended task closes the task.
  outer = Progress::Task();
  EXPECT_EQ(p.depth(), 0);
  // The recorder is declared after p and destroyed before it, so it is taken out while still
  // alive.
  p.removeListener(&rec);
}

TEST(Progress, CancellationReachesChildrenNotParents) {
  Progress p;
  Progress::Task outer(&p, 2, "outer");
  Progress::Task inner(&p, 2, "inner");
  Progress::Task innermost(&p, 2, "innermost");
  inner.cancel();
  EXPECT_FALSE(outer.wasCanceled());
  EXPECT_TRUE(inner.wasCanceled());
  EXPECT_TRUE(innermost.isCancelled());

  Progress q;
  Progress::Task a(&q, 1, "a");
  std::thread([&] { q.cancel(); }).join();
  EXPECT_TRUE(a.wasCanceled());
  // A task opened after the cancel is cancelled from the start, until resetCancel clears the
  // request.
  Progress::Task later(&q, 1, "later");
  EXPECT_TRUE(later.wasCanceled());
  q.resetCancel();
  EXPECT_FALSE(later.wasCanceled());
}

TEST(Progress, TaskWithoutProgressAndStepsFromThreads) {
  Progress::Task alone(nullptr, 4, "alone");
  alone.incrementStep(2);
  EXPECT_DOUBLE_EQ(alone.fraction(), 0.5);
  EXPECT_FALSE(alone.wasCanceled());
  alone.cancel();
  EXPECT_TRUE(alone.wasCanceled());

  Progress p;
  Progress::Task t(&p, 4000, "threads");
  std::vector<std::thread> pool;
  for (int k = 0; k < 4; ++k)
    pool.emplace_back([&] {
      // Four threads share one task; 4 x 1000 steps must add up to 4000 with no increment lost.
      for (int i = 0; i < 1000; ++i) t.incrementStep();
    });
  for (auto& th : pool) th.join();
  EXPECT_EQ(t.currentStep(), 4000);
  EXPECT_DOUBLE_EQ(p.fraction(), 1.0);
}

TEST(Progress, TaskOutlivingItsProgressIsSafe) {
  Progress::Task t;
  {
    Progress p;
    // The task lives on after p is destroyed, so stepping and ending it must not reach into p.
    t = Progress::Task(&p, 3, "x");
  }
  t.incrementStep();
  t.end();
  EXPECT_FALSE(t.isOpen());
}
