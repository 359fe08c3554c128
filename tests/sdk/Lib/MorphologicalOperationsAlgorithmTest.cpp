// Morphology against a brute-force reference: each output pixel is the max (dilation) or min (erosion) over
// the clipped box around it, computed directly; closing and opening are the two compositions. Also: in-place
// runs change the input and mark it, copies leave it alone, bad sizes are refused.
#include "Lib/MorphologicalOperationsAlgorithm.h"

#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Tessarin;

namespace {

// The fixed seed makes the dots the same on each run. About one pixel in eleven is 1 and the rest
// are 0, which leaves gaps for a dilation to fill.
std::unique_ptr<TypedImage<std::uint8_t>> pattern(int w, int h, int d) {
  auto m = TypedImage<std::uint8_t>::create(Eigen::Vector3i(w, h, d), 1);
  unsigned s = 7;
  for (std::size_t i = 0; i < m->elementCount(); ++i) {
    s = s * 1103515245u + 12345u;
    m->pointer()[i] = (s >> 16) % 11 == 0 ? 1 : 0;  // sparse dots
  }
  return m;
}

// The box has side 2r + 1 and is cut off at the image border, so outside pixels take no part: with
// r = 1, column 0 looks at columns 0 and 1 only. Padding with zeros instead would erode the whole
// border. Results are appended with x fastest, matching the element order that values() returns.
std::vector<int> reference(TypedImage<std::uint8_t> const& in, int r, bool dilate) {
  std::vector<int> out;
  for (int z = 0; z < in.slices(); ++z)
    for (int y = 0; y < in.height(); ++y)
      for (int x = 0; x < in.width(); ++x) {
        // These starting values are neutral for 8-bit pixels, so the first pixel in the box
        // replaces them or equals them.
        int best = dilate ? 0 : 255;
        for (int k = std::max(0, z - r); k <= std::min(in.slices() - 1, z + r); ++k)
          for (int j = std::max(0, y - r); j <= std::min(in.height() - 1, y + r); ++j)
            for (int i = std::max(0, x - r); i <= std::min(in.width() - 1, x + r); ++i)
              best = dilate ? std::max<int>(best, in.at(i, j, k)) : std::min<int>(best, in.at(i, j, k));
        out.push_back(best);
      }
  return out;
}

std::vector<int> values(TypedImage<std::uint8_t> const& m) {
  return std::vector<int>(m.pointer(), m.pointer() + m.elementCount());
}

// The clone supplies only the size; its pixels are overwritten, so v needs one value for each
// element. This lets a second reference pass run on the result of the first.
std::unique_ptr<TypedImage<std::uint8_t>> fromValues(std::vector<int> const& v, TypedImage<std::uint8_t> const& like) {
  auto m = like.cloneTyped();
  for (std::size_t i = 0; i < v.size(); ++i) m->pointer()[i] = std::uint8_t(v[i]);
  return m;
}

}  // namespace

TEST(MorphologicalOperations, ModesMatchTheBruteForceBox) {
  struct Case {
    int mode, size, w, h, d;
  };
  for (Case c : {Case{0, 3, 17, 13, 1}, Case{1, 3, 17, 13, 1}, Case{3, 3, 17, 13, 1}, Case{2, 5, 16, 9, 1},
                 Case{0, 10, 31, 23, 1}, Case{3, 3, 9, 8, 5}, Case{0, 1, 7, 7, 1}}) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " size " << c.size << " depth " << c.d);
    auto in = pattern(c.w, c.h, c.d);
    // Integer division gives the radius: size 3 means 1, size 10 means 5 and thus a box 11 wide,
    // and size 1 means 0, which must leave the image as it is.
    int const r = c.size / 2;
    std::vector<int> expected;
    if (c.mode == 0) expected = reference(*in, r, true);
    if (c.mode == 1) expected = reference(*in, r, false);
    // Closing dilates first and then erodes; mode 2 below is opening, with the two steps swapped.
    // The order matters, as the two give different images.
    if (c.mode == 3) expected = reference(*fromValues(reference(*in, r, true), *in), r, false);
    if (c.mode == 2) expected = reference(*fromValues(reference(*in, r, false), *in), r, true);
    // apply() overwrites its argument, so it gets a clone.
    auto work = in->cloneTyped();
    ASSERT_TRUE(MorphologicalOperationsAlgorithm::apply(*work, c.mode, c.size));
    EXPECT_EQ(values(*work), expected);
  }
}

TEST(MorphologicalOperations, InPlaceChangesTheInputAndACopyDoesNot) {
  auto in = pattern(12, 10, 1);
  std::vector<int> const before = values(*in);
  // Radius 1 has to agree with the algorithm's default size, because this test never calls
  // setOpSize().
  std::vector<int> const dilated = reference(*in, 1, true);
  for (bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace);
    // The set receives a clone, so both rounds start from the same pixels and the in-place one
    // cannot spoil the pattern.
    SharedImageSet set(std::shared_ptr<Image>(in->cloneTyped()));
    MorphologicalOperationsAlgorithm alg(set);
    alg.setMode(MorphologicalOperationsAlgorithm::Dilation);
    alg.setInPlace(inPlace);
    alg.compute();
    ASSERT_EQ(alg.status(), 0);
    OwningDataList out = alg.takeOutput();
    auto const* inputNow = set.get(0)->typedMem<std::uint8_t>();
    EXPECT_EQ(values(*inputNow), inPlace ? dilated : before);
    // An in-place run delivers its result through the input set alone, so the output list stays
    // empty.
    EXPECT_EQ(out.size(), inPlace ? 0u : 1u);
  }
}

TEST(MorphologicalOperations, RefusesSizesBelowOneAndEmptySets) {
  SharedImageSet set(std::shared_ptr<Image>(pattern(5, 5, 1)));
  MorphologicalOperationsAlgorithm alg(set);
  alg.setOpSize(0);
  alg.compute();
  EXPECT_EQ(alg.status(), 2);
  SharedImageSet empty;
  // The size keeps its default here, so the empty set is the only reason for the refusal.
  MorphologicalOperationsAlgorithm none(empty);
  none.compute();
  EXPECT_EQ(none.status(), 2);
}
