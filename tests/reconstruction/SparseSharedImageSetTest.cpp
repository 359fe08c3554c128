// Set clones and subset containers.
#include "ReconFixtures.h"

#include "Core/Log.h"

#include <gtest/gtest.h>

namespace Tessarin::CT::test {
namespace {

// Exercises the helpers that count a set's selected images, copy its layout into a new set, and
// let a small pool of images serve a longer list of frames. Sparse sets need an order of calls:
// create the container with its pool, put a selection on the container, then update, which hands
// pooled images to the selected frames.
TEST(SparseSharedImageSet, NumSelected) {
  auto set = floatSet({{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}});
  SharedImageSet empty;
  // Indexed by p. With no selection on the five images, p = 1 counts one image and p = 2 all five,
  // while 0 and 3 count none.
  int const expectedEmpty[] = {0, 1, 5, 0};
  for (int p = 0; p < 4; ++p) {
    EXPECT_EQ(detail::numSelected(set.get(), p), expectedEmpty[p]) << p;
    EXPECT_EQ(detail::numSelected(&empty, p), 0) << p;
    EXPECT_EQ(detail::numSelected(nullptr, p), 0) << p;
  }
  set->setSelection(Selection({2, 3}));
  for (int p = 0; p < 4; ++p) EXPECT_EQ(detail::numSelected(set.get(), p), 2) << p;
}

TEST(SparseSharedImageSet, CloneContainerKeepsLayoutAndMasks) {
  auto set = floatSet({{2, 1, 1}, {3, 2, 1}});
  // Values other than 0 and 1, so the checks below prove that the clone resets shift and scale
  // instead of copying them.
  set->get(0)->setShiftAndScale(5.0, 3.0);
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m(0, 3) = 7.0;
  set->setMatrix(1, m, false);
  auto c = detail::cloneContainer(*set, std::nullopt, 3);
  ASSERT_EQ(c->size(), 2);
  EXPECT_EQ(c->get(1)->descriptor().size(), Eigen::Vector3i(3, 2, 1));
  EXPECT_EQ(c->get(0)->descriptor().channels(), 3);
  EXPECT_EQ(c->get(0)->descriptor().shift(), 0.0);
  EXPECT_EQ(c->get(0)->descriptor().scale(), 1.0);
  EXPECT_TRUE(c->getMatrix(1).isApprox(m));
}

TEST(SparseSharedImageSet, PoolFollowsTheSelection) {
  std::vector<Eigen::Vector3i> sizes(10, Eigen::Vector3i(2, 2, 1));
  auto set = floatSet(sizes);
  std::vector<std::shared_ptr<Mask>> masks;
  for (int i = 0; i < 10; ++i) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m(0, 3) = i;
    set->setMatrix(i, m, false);
  }
  auto sparse = detail::createSparseSharedImageSetContainer(*set, 3, PixelType::Float, 0);
  ASSERT_EQ(sparse.pool.size(), 3u);
  ASSERT_EQ(sparse.container->size(), 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(sparse.container->getShared(i), sparse.pool[i % 3]) << i;
  // Dealt round-robin, frames 4 and 7 both hold pool[1] and frame 9 holds pool[0]; the update has
  // to separate them, giving pool[0], pool[1] and pool[2] in selection order.
  sparse.container->setSelection(Selection({4, 7, 9}));
  ASSERT_EQ(detail::updateSparseSharedImageSet(sparse), Success);
  int const frames[] = {4, 7, 9};
  for (int j = 0; j < 3; ++j) {
    EXPECT_EQ(sparse.container->getShared(frames[j]), sparse.pool[j]);
    EXPECT_EQ(sparse.container->getMatrix(frames[j])(0, 3), frames[j]);
  }
  // A selection larger than the pool is rejected.
  sparse.container->setSelection(Selection({1, 2, 3, 4}));
  Log::ScopedCapture log;
  EXPECT_EQ(detail::updateSparseSharedImageSet(sparse), WrongInput);
  EXPECT_EQ(log->records().size(), 1u);
}

TEST(SparseSharedImageSet, MixedSizesAndBadCounts) {
  auto mixed = floatSet({{2, 1, 1}, {3, 1, 1}, {2, 1, 1}});
  auto sparse = detail::createSparseSharedImageSetContainer(*mixed, 1, std::nullopt, 0);
  // One image was asked for, but the sizes differ, so each frame gets its own.
  EXPECT_EQ(sparse.pool.size(), 3u);
  sparse.container->setSelection(Selection({2}));
  EXPECT_EQ(detail::updateSparseSharedImageSet(sparse), Success);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sparse.container->getShared(i), sparse.pool[i]);

  EXPECT_EQ(detail::createSparseSharedImageSetContainer(*mixed, -1, std::nullopt, 0).pool.size(), 3u);

  auto uniform = floatSet({{2, 1, 1}, {2, 1, 1}});
  Log::ScopedCapture log;
  auto zero = detail::createSparseSharedImageSetContainer(*uniform, 0, std::nullopt, 0);
  EXPECT_EQ(zero.container, nullptr);
  EXPECT_EQ(log->records().size(), 1u);
  // The failed creation left a null container, which the update must reject instead of using.
  EXPECT_EQ(detail::updateSparseSharedImageSet(zero), WrongInput);
}

}  // namespace
}  // namespace Tessarin::CT::test
