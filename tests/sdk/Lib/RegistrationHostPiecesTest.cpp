// Host pieces the X-ray registration stands on: image pyramids, box masks and their editor, the
// transformation stash, sub-progress objects and the frame compounding run through AlgorithmUtils.
#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/PropertiesIO.h"
#include "Lib/AlgorithmUtils.h"
#include "Lib/GlVolumeCompounding.h"
#include "Lib/ImagePyramid.h"
#include "Lib/MaskEditor.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/SubProgress.h"
#include "Lib/TransformationStashDataComponent.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Tessarin;

namespace {

// Each pixel value encodes its own position, for example (3, 2, 1) holds 3 + 200 + 10000 = 10203,
// so an average or a wrong index can be worked out by hand.
std::shared_ptr<SharedImage> ramp(int w, int h, int slices = 1) {
  auto m = TypedImage<float>::create(Eigen::Vector3i(w, h, slices), 1);
  m->setSpacing(Eigen::Vector3d(0.5, 0.25, 2), true);
  for (int z = 0; z < slices; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) (*m)[(std::size_t(z) * h + y) * w + x] = float(x + 100 * y + 10000 * z);
  return std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(m)));
}

}  // namespace

// Each level halves the one above it and rounds odd sizes up: 9 x 6 becomes 5 x 3 and then 3 x 2.
// The pixel spacing has to change along with the size for the physical extent to stay equal.
TEST(ImagePyramid, BoxMeansKeepExtentAndFollowMasks) {
  auto base = ramp(9, 6);
  ImagePyramid p(base.get());
  p.createLevels(3);
  ASSERT_EQ(p.levels(), 3);
  EXPECT_EQ(p.level(0), base.get());
  EXPECT_EQ(p.level(3), nullptr);
  SharedImage const* l1 = p.level(1);
  EXPECT_EQ(l1->descriptor().size(), Eigen::Vector3i(5, 3, 1));
  EXPECT_TRUE(l1->descriptor().extent().isApprox(base->descriptor().extent(), 1e-12));
  // (x + 100 y) averaged over x in {2, 3}, y in {2, 3}; the odd last column averages one column.
  EXPECT_FLOAT_EQ(float(l1->mem()->valueAt(1, 1)), 2.5f + 250.0f);
  // Column 4 covers base column 8 alone, giving 8, while rows 0 and 1 average to 50.
  EXPECT_FLOAT_EQ(float(l1->mem()->valueAt(4, 0)), 8.0f + 50.0f);
  EXPECT_EQ(p.level(2)->descriptor().size(), Eigen::Vector3i(3, 2, 1));

  // A box mask follows to the coarser level, in that level's pixels; the level object stays the same.
  auto box = std::make_shared<BoxMask>(base->descriptor().size());
  // The box is in fractions of the image, so this keeps the right half. On level 1, five pixels
  // wide, pixel 1 has its centre at 1.5 / 5 = 0.3 and is outside, pixel 3 at 0.7 is inside.
  box->p_min = Eigen::Vector3d(0.5, 0, -1);
  base->setMask(box);
  // Callers may hold a level pointer across a mask change, so propagation must update the level in
  // place.
  SharedImage const* kept = p.level(1);
  // Carries the mask from level 0 to level 1 and no further, so level 2 needs its own call.
  p.propagateDown(0);
  EXPECT_EQ(p.level(1), kept);
  ASSERT_NE(p.level(1)->mask(), nullptr);
  EXPECT_FALSE(p.level(1)->mask()->isInside({1, 0, 0}));
  EXPECT_TRUE(p.level(1)->mask()->isInside({3, 0, 0}));
  EXPECT_EQ(p.level(2)->mask(), nullptr);  // not propagated yet
  // Removing a mask has to be propagated too, or level 1 would keep the old box.
  base->setMask(nullptr);
  p.propagateDown(0);
  EXPECT_EQ(p.level(1)->mask(), nullptr);
}

TEST(MaskEditor, BoxesPerFrame) {
  SharedImageSet set;
  set.add(ramp(8, 4));
  set.add(ramp(8, 4));
  MaskEditor editor(&set);
  std::vector<int> changed;
  // Records the frame of each change; the refused calls below must add nothing to it.
  editor.signalMaskChanged.connect(nullptr, [&](int f) { changed.push_back(f); });
  EXPECT_EQ(editor.mask(0), nullptr);
  EXPECT_FALSE(editor.setMaskType(MaskEditor::Box, 5));
  EXPECT_FALSE(editor.setMaskType(7, 0));
  // Selects both frames with the focus on frame 1, which is the frame that -1 stands for in the
  // next call.
  set.setSelection(Selection({0, 1}, 1));
  ASSERT_TRUE(editor.setMaskType(MaskEditor::Box, -1));  // the focus frame
  EXPECT_EQ(editor.mask(0), nullptr);
  ASSERT_NE(editor.mask(1), nullptr);
  Properties p;
  editor.configuration(&p);
  // A new box starts at the lower corner of the image, so it excludes nothing on that side until
  // configured.
  EXPECT_EQ(p.get<Eigen::Vector3d>("min"), Eigen::Vector3d(0, 0, -1));
  p.setParam("min", Eigen::Vector3d(0.25, 0.5, -1));
  p.setParam("max", Eigen::Vector3d(0.75, 1, 1));
  // Neither configuration nor configure takes a frame; here they act on frame 1, the focus frame
  // that was just given its box.
  editor.configure(&p);
  // This reference must not be used after the mask is set to None below.
  Mask const& m = *editor.mask(1);
  // Pixel centres (x + 0.5) / 8 within [0.25, 0.75]: x = 2..5; rows (y + 0.5) / 4 >= 0.5: y = 2, 3.
  for (int x = 0; x < 8; ++x)
    for (int y = 0; y < 4; ++y) EXPECT_EQ(m.isInside({x, y, 0}), x >= 2 && x <= 5 && y >= 2) << x << "," << y;
  ASSERT_TRUE(editor.setMaskType(MaskEditor::None, 1));
  EXPECT_EQ(editor.mask(1), nullptr);
  // One report each for creating, configuring and removing the mask, all for frame 1.
  EXPECT_EQ(changed, (std::vector<int>{1, 1, 1}));
}

TEST(TransformationStash, ConfigurationKeepsEveryDigit) {
  TransformationStashDataComponent s;
  Eigen::Matrix4d a = Eigen::Matrix4d::Identity();
  // Neither 1/3 nor the root of 2 has a finite decimal form, so the exact comparison after the XML
  // round trip fails if digits are dropped.
  a(0, 3) = 1.0 / 3.0;
  a(1, 2) = -std::sqrt(2.0);
  s.setOriginal({a});
  s.append("x_orig", {a});
  s.append("x_reg", {a * a});
  // A repeated name is appended, not replaced: names() lists it twice, while matrices() returns
  // the latest entry, the cube of a.
  s.append("x_reg", {a * a * a});
  EXPECT_EQ(s.names(), (std::vector<std::string>{"x_orig", "x_reg", "x_reg"}));
  EXPECT_EQ(s.matrices("x_reg")->at(0), a * a * a);
  EXPECT_EQ(s.matrices("none"), nullptr);
  Properties p("stash");
  s.configuration(&p);
  auto back = PropertiesIO::loadFromString(PropertiesIO::toXml(p));
  ASSERT_NE(back, nullptr);
  TransformationStashDataComponent t;
  t.configure(back.get());
  EXPECT_TRUE(t == s);
  // A malformed entry leaves the component as it was.
  Properties bad;
  // The entry has a name but no matrices. configure must refuse it without first clearing what t
  // holds.
  bad.addSubProperties("Entry")->setParam("name", "y");
  t.configure(&bad);
  EXPECT_TRUE(t == s);
}

TEST(SubProgress, MovesItsShareAndSeesCancellation) {
  Progress parent;
  Progress::Task task(&parent, 10, "outer");
  {
    // Maps the whole of sub onto the second half of task, so the nested task can run without
    // knowing its share.
    SubProgress sub(task, 0.5, 1.0);
    Progress::Task inner(&sub, 4, "inner");
    inner.setCurrentStep(2);
    EXPECT_EQ(task.currentStep(), 7);  // 0.5 + 0.5 * 0.5 = 0.75 of 10 steps
    EXPECT_FALSE(inner.wasCanceled());
    task.cancel();
    // The step between the cancel and the check gives sub an update through which to notice that
    // its parent task was cancelled.
    inner.setCurrentStep(3);
    EXPECT_TRUE(inner.wasCanceled());
  }
  Progress cancelled;
  cancelled.cancel();
  Progress::Task t2(&cancelled, 2, "x");
  // Built on a task that is already cancelled, so it must report this without any step being made.
  SubProgress sub2(t2, 0, 0.5);
  EXPECT_TRUE(sub2.isCancelled());
}

TEST(GlVolumeCompounding, MeanOfTheFramesThroughExecute) {
  SharedImageSet set;
  set.setModality(Data::CT);
  set.add(ramp(4, 3, 2));
  set.add(ramp(4, 3, 2));
  auto* second = set.get(1)->mem();
  // All 24 voxels (4 x 3 x 2) of the second frame become 2, which makes the mean at (3, 2, 1)
  // equal to (10203 + 2) / 2 = 5102.5.
  for (std::size_t k = 0; k < 24; ++k) second->setElementFromDouble(k, 2.0);
  auto out = AlgorithmUtils::execute<GlVolumeCompounding>(DataList{&set});
  ASSERT_TRUE(out);
  auto mean = out->extractFirstImage();
  ASSERT_NE(mean, nullptr);
  EXPECT_EQ(mean->modality(), Data::CT);
  EXPECT_FLOAT_EQ(float(mean->get(0)->mem()->valueAt(3, 2, 1)), (3 + 200 + 10000 + 2) / 2.0f);
  EXPECT_TRUE(mean->get(0)->descriptor().spacing().isApprox(Eigen::Vector3d(0.5, 0.25, 2)));

  Log::ScopedCapture capture;
  // A third frame of another size cannot be averaged with the first two, so the algorithm runs but
  // ends with status 2.
  set.add(ramp(2, 2, 2));
  EXPECT_FALSE(AlgorithmUtils::execute<GlVolumeCompounding>(DataList{&set}));
  EXPECT_TRUE(capture->contains(Log::Error, "AlgorithmUtils", "Execution of algorithm failed, returned status code: 2"));
  // An empty list is turned away as unsuitable input, with a message of its own instead of a
  // status code.
  EXPECT_FALSE(AlgorithmUtils::execute<GlVolumeCompounding>(DataList{}));
  EXPECT_TRUE(capture->contains(Log::Error, "AlgorithmUtils", "Called execute with incompatible input data list."));
}
