// The real-valued copy viewers get: CT sets of any shape hold stored / scale - shift, projections keep their
// stored numbers.
#include "app/ViewerCopy.h"

#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

using namespace Tessarin;

namespace {

/// A set of `count` uint16 images of `size` storing HU as (HU + 1024) x 4; pixel k of image i stores 4000 + 10 i + k.
std::unique_ptr<SharedImageSet> huSet(int count, Eigen::Vector3i const& size, Data::Modality modality) {
  auto set = std::make_unique<SharedImageSet>();
  for (int i = 0; i < count; ++i) {
    auto mem = TypedImage<std::uint16_t>::create(size, 1);
    for (std::size_t k = 0; k < mem->elementCount(); ++k) mem->pointer()[k] = std::uint16_t(4000 + 10 * i + k);
    mem->setShift(1024.0);
    mem->setScale(4.0);
    set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  }
  set->setModality(modality);
  return set;
}

}  // namespace

TEST(ViewerCopyTest, CTSetsOfAnyShapeGetTheirRealValues) {
  struct Case {
    char const* name;
    int count;
    Eigen::Vector3i size;
    Data::Modality modality;
  };
  for (Case const& c : {Case{"one volume", 1, {4, 3, 2}, Data::NA}, Case{"several volumes", 3, {4, 3, 2}, Data::CT},
                        Case{"a CT stack of slices", 2, {4, 3, 1}, Data::CT}}) {
    SCOPED_TRACE(c.name);
    auto set = huSet(c.count, c.size, c.modality);
    auto copy = App::realValuedCopy(*set);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->size(), c.count);
    for (int i = 0; i < c.count; ++i) {
      MemImage const* m = copy->mem(i);
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->type(), PixelType::Float);
      for (std::size_t k = 0; k < m->elementCount(); ++k)
        EXPECT_DOUBLE_EQ(m->elementAsDouble(k), (4000.0 + 10 * i + k) / 4.0 - 1024.0) << "image " << i << " pixel " << k;
    }
  }
  // Frames that are not CT (projections, a raw stack) keep their stored numbers: no copy.
  EXPECT_EQ(App::realValuedCopy(*huSet(3, {4, 3, 1}, Data::NA)), nullptr);
}
