// The debug image log keeps nothing while disabled, and deep copies in arrival order while enabled.
#include "Lib/DataLogger.h"

#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

namespace Tessarin {
namespace {

// Builds a 3 x 2 image with the same value in each pixel, so reading any one pixel tells which
// image was logged.
std::shared_ptr<SharedImage> image(float value) {
  auto mem = TypedImage<float>::create(Eigen::Vector3i(3, 2, 1));
  mem->fillStorage(value);
  return std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(mem)));
}

// The log is static state, so it is cleared first and left disabled and empty at the end.
TEST(DataLogger, KeepsCopiesOnlyWhileEnabled) {
  DataLogger::clear();
  SharedImageSet set(image(1.f));
  DataLogger::setEnabled(false);
  DataLogger::addImage(set, "ignored");
  EXPECT_EQ(DataLogger::size(), 0u);

  DataLogger::setEnabled(true);
  DataLogger::addImage(set, "DRR");
  DataLogger::addImage(*image(2.f), "Deformation frame 0");
  DataLogger::addImage(set);
  set.mem(0)->fillStorage(9.0);  // the log holds its own pixels
  // Disabling stops new entries but keeps those already logged; the three are still there to be
  // taken.
  DataLogger::setEnabled(false);

  std::vector<DataLogger::Entry> entries = DataLogger::takeEntries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "DRR");
  EXPECT_EQ(entries[0].images->name(), "DRR");
  EXPECT_EQ(entries[0].images->mem(0)->valueAt(2, 1), 1.0);
  EXPECT_EQ(entries[1].name, "Deformation frame 0");
  // A single image is wrapped in a set of one frame, so entries look alike for both kinds of
  // input.
  ASSERT_EQ(entries[1].images->size(), 1);
  EXPECT_EQ(entries[1].images->mem(0)->valueAt(0, 0), 2.0);
  EXPECT_EQ(entries[2].name, "");
  // Taking the entries also empties the log.
  EXPECT_EQ(DataLogger::size(), 0u);
}

}  // namespace
}  // namespace Tessarin
