// The X-ray sampling operation: square output grids, a rotated ramp, the turned direction field and the
// refused items (left as they were).
#include "ml/XRaySamplingOperation.h"

#include "Core/Properties.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "ML/DataItem.h"

#include <gtest/gtest.h>

namespace Tessarin::CT {
namespace {

std::shared_ptr<SharedImageSet> image2d(int w, int h, std::function<double(int, int)> const& f,
                                        PixelType type = PixelType::Float, int channels = 1) {
  auto mem = MemImage::create(ImageDescriptor(type, Eigen::Vector3i(w, h, 1), channels));
  mem->setSpacing(Eigen::Vector3d(1, 1, 1), true);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) mem->setElementFromDouble((std::size_t(y) * w + x) * channels + c, f(x, y));
  auto set = std::make_shared<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::move(mem)));
  return set;
}

/// One pixel of 12 channels holding (1, 0) in each of its six pairs.
std::shared_ptr<ML::VectorElement> directionField(PixelType type = PixelType::Float) {
  auto set = std::make_shared<SharedImageSet>();
  auto mem = MemImage::create(ImageDescriptor(type, Eigen::Vector3i(1, 1, 1), 12));
  for (int k = 0; k < 12; ++k) mem->setElementFromDouble(std::size_t(k), k % 2 == 0 ? 1.0 : 0.0);
  set->add(std::make_shared<SharedImage>(std::move(mem)));
  return std::make_shared<ML::VectorElement>(set);
}

void configure(XRaySamplingOperation& op, double rotation) {
  Properties p;
  p.setParam("direction_field_name", std::string("dirs"));
  p.setParam("rotation", rotation);
  ASSERT_TRUE(op.configure(p));
}

double at(ML::DataItem const& item, std::string const& name, int x, int y, int c = 0) {
  auto* e = dynamic_cast<ML::SISBasedElement*>(item.get(name).get());
  return e->sis()->get(0)->mem()->valueAt(x, y, 0, c);
}

TEST(XRaySamplingOperationTest, OutputGridIsSquareWithTheFirstImagesWidth) {
  XRaySamplingOperation op;
  configure(op, 0.0);
  ML::DataItem item;
  item.set("xray", image2d(16, 8, [](int x, int) { return x; }));
  item.set("labels", image2d(16, 8, [](int, int) { return 1; }, PixelType::UByte));
  item.set("dirs", directionField());
  op.process(item);
  for (char const* name : {"xray", "labels"}) {
    auto* e = dynamic_cast<ML::ImageElement*>(item.get(name).get());
    EXPECT_EQ(e->sis()->get(0)->descriptor().size(), Eigen::Vector3i(16, 16, 1)) << name;
  }
  // The middle rows sit where the image was and keep the ramp.
  EXPECT_NEAR(at(item, "xray", 5, 8), 5.0, 1e-5);
  EXPECT_NEAR(at(item, "xray", 11, 7), 11.0, 1e-5);
  // No rotation: the field is as it was.
  EXPECT_EQ(at(item, "dirs", 0, 0, 0), 1.0);
  EXPECT_EQ(at(item, "dirs", 0, 0, 1), 0.0);
}

TEST(XRaySamplingOperationTest, QuarterTurnMakesARampVerticalAndTurnsTheDirections) {
  XRaySamplingOperation op;
  configure(op, 90.0);
  ML::DataItem item;
  item.set("xray", image2d(16, 16, [](int x, int) { return x; }));
  item.set("dirs", directionField());
  op.process(item);
  // Along a row of the output the ramp is constant; down a column it runs.
  for (int y = 2; y < 14; ++y) EXPECT_NEAR(at(item, "xray", 3, y), at(item, "xray", 12, y), 1e-4) << y;
  EXPECT_GT(std::abs(at(item, "xray", 8, 3) - at(item, "xray", 8, 12)), 8.0);
  // (1, 0) turned by -90 degrees is (0, -1); the doubled pairs turn by -180 degrees to (-1, 0).
  for (int p = 0; p < 6; ++p) {
    double const ex = p < 3 ? 0.0 : -1.0, ey = p < 3 ? -1.0 : 0.0;
    EXPECT_NEAR(at(item, "dirs", 0, 0, 2 * p), ex, 1e-6) << p;
    EXPECT_NEAR(at(item, "dirs", 0, 0, 2 * p + 1), ey, 1e-6) << p;
  }
}

// The window: a W x W grid of spacing k (per axis) shifted by (centre - 0.5) * max(E0 - E1, 0) from the image
// centre. On a 16 x 16 image of unit spacing placed at the origin whose value is x + 100 y (bilinear sampling
// keeps a linear function), output pixel (i, j) holds the input value at the position computed here.
TEST(XRaySamplingOperationTest, WindowAtItsCentreAndStretch) {
  for (Eigen::Vector2d const& k : {Eigen::Vector2d(0.5, 0.5), Eigen::Vector2d(0.75, 0.25)})
    for (double centre : {0.0, 0.5, 1.0}) {
      SCOPED_TRACE(testing::Message() << "stretch " << k.transpose() << ", centre " << centre);
      XRaySamplingOperation op;
      Properties p;
      p.setParam("direction_field_name", std::string("dirs"));
      p.setParam("center_tex", Eigen::Vector2d(centre, centre));
      p.setParam("side_stretching", k);
      ASSERT_TRUE(op.configure(p));
      ML::DataItem item;
      item.set("xray", image2d(16, 16, [](int x, int y) { return x + 100.0 * y; }));
      item.set("dirs", directionField());
      op.process(item);
      for (int i : {1, 5, 8, 14})
        for (int j : {2, 7, 12}) {
          // World position of the output pixel centre, then the input pixel coordinate (centre at 7.5).
          double const ox = (centre - 0.5) * (16.0 - 16.0 * k.x()), oy = (centre - 0.5) * (16.0 - 16.0 * k.y());
          double const xin = (i - 7.5) * k.x() + ox + 7.5, yin = (j - 7.5) * k.y() + oy + 7.5;
          EXPECT_NEAR(at(item, "xray", i, j), xin + 100.0 * yin, 1e-3) << i << " " << j;
        }
    }
}

TEST(XRaySamplingOperationTest, RefusedItemsKeepEveryElement) {
  struct Case {
    char const* what;
    std::function<void(ML::DataItem&)> setup;
    char const* message;
  };
  std::vector<Case> const cases = {
      {"no direction field", [](ML::DataItem& i) { i.pop("dirs"); }, "Missing direction field"},
      {"integer direction field", [](ML::DataItem& i) { i.set("dirs", directionField(PixelType::Short)); },
       "Direction field must be of type float"},
      {"image as direction field", [](ML::DataItem& i) { i.set("dirs", image2d(2, 2, [](int, int) { return 0; })); },
       "Direction field must be a vector element"},
      {"no image",
       [](ML::DataItem& i) { i.pop("xray"); },
       "No image elements found in input data item"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    XRaySamplingOperation op;
    configure(op, 30.0);
    ML::DataItem item;
    item.set("xray", image2d(8, 4, [](int x, int) { return x; }));
    item.set("dirs", directionField());
    c.setup(item);
    std::vector<std::pair<std::string, SharedImageSet*>> before;
    for (auto const& [n, e] : item.elements()) before.emplace_back(n, static_cast<ML::SISBasedElement&>(*e).sis().get());
    try {
      op.process(item);
      ADD_FAILURE() << "no error";
    } catch (ML::OperationException const& e) {
      EXPECT_EQ(std::string(e.what()), std::string("[ML.XRaySamplingOperation] ") + c.message);
    }
    std::vector<std::pair<std::string, SharedImageSet*>> after;
    for (auto const& [n, e] : item.elements()) after.emplace_back(n, static_cast<ML::SISBasedElement&>(*e).sis().get());
    EXPECT_EQ(before, after);
  }
}

TEST(XRaySamplingOperationTest, DirectionFieldNameIsRequired) {
  XRaySamplingOperation op;
  EXPECT_ANY_THROW(op.configure(Properties()));
}

}  // namespace
}  // namespace Tessarin::CT
