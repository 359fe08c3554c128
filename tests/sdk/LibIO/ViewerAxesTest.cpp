// Stacks of 2-D frames (projections) as viewers built on ITK read them: the header has as many spatial axes as
// the space has dimensions, the frame axis last with spacing 1 along the frames' normal; our reader still gives
// back the frames with their pixel spacing and pose.
#include "IoTestSupport.h"
#include "support/HeaderFields.h"

#include "Lib/IO/ImageFile.h"
#include "Lib/SharedImageSet.h"

#include <Eigen/Geometry>

#include <map>

namespace Tessarin::IO {
namespace {

using test::TempDir;

std::map<std::string, std::string> fieldsOfFile(std::string const& path) {
  std::ifstream in(path, std::ios::binary);
  return TessarinTest::headerFields(in);
}

using TessarinTest::numbersIn;

TEST(ViewerAxes, ProjectionStacksHaveThreeSpatialAxes) {
  TempDir dir;
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()).toRotationMatrix();
  pose.topRightCorner<3, 1>() = Eigen::Vector3d(-4, 2.5, 7);
  auto set = std::make_unique<SharedImageSet>();
  for (int f = 0; f < 3; ++f) {
    ImageDescriptor d(PixelType::Float, Eigen::Vector3i(4, 5, 1), 1);
    d.setSpacing({0.5, 0.25, 3.0}, true);
    auto mem = MemImage::create(d);
    static_cast<float*>(mem->data())[0] = static_cast<float>(f + 1);
    auto image = std::make_shared<SharedImage>(std::move(mem));
    image->setMatrixToWorld(pose);
    set->add(std::move(image));
  }
  // Where the first pixel's centre lies, and the axes scaled by their spacings, worked out from the pose.
  Eigen::Matrix3d const rotation = pose.topLeftCorner<3, 3>();
  Eigen::Vector3d const firstPixel = pose.topRightCorner<3, 1>() + rotation * Eigen::Vector3d(-0.75, -0.5, 0);

  for (std::string const extension : {".nrrd", ".mhd"}) {
    SCOPED_TRACE(extension);
    std::string const path = dir.file("stack" + extension);
    ASSERT_TRUE(saveImageSet(*set, path).ok);
    auto fields = fieldsOfFile(path);
    std::vector<double> axes, origin, spacing(3, 1.0);
    if (extension == ".nrrd") {
      // ITK's rule: the domain axes (kinds domain/space/time or none given) number the space's dimensions.
      EXPECT_EQ(fields["dimension"], "3");
      EXPECT_EQ(fields["sizes"], "4 5 3");
      EXPECT_EQ(fields["kinds"], "domain domain domain");
      EXPECT_EQ(fields["space"], "left-posterior-superior");
      axes = numbersIn(fields["space directions"]);
      origin = numbersIn(fields["space origin"]);
    } else {
      EXPECT_EQ(fields["NDims"], "3");
      EXPECT_EQ(fields["DimSize"], "4 5 3");
      spacing = numbersIn(fields["ElementSpacing"]);
      for (double v : numbersIn(fields["TransformMatrix"])) axes.push_back(v);
      for (int k = 0; k < 3; ++k)
        for (int r = 0; r < 3; ++r) axes[3 * k + r] *= spacing[k];
      origin = numbersIn(fields["Offset"]);
    }
    ASSERT_EQ(axes.size(), 9u);
    ASSERT_EQ(origin.size(), 3u);
    Eigen::Vector3d const expectedSpacing(0.5, 0.25, 1.0);
    for (int k = 0; k < 3; ++k) {
      Eigen::Vector3d const axis(axes[3 * k], axes[3 * k + 1], axes[3 * k + 2]);
      EXPECT_TRUE(axis.isApprox(rotation.col(k) * expectedSpacing[k], 1e-12)) << k << ": " << axis.transpose();
    }
    EXPECT_TRUE(Eigen::Vector3d(origin[0], origin[1], origin[2]).isApprox(firstPixel, 1e-12));

    auto back = loadImageSet(path);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 3);
    for (int f = 0; f < 3; ++f) {
      EXPECT_EQ(back->get(f)->descriptor().size(), Eigen::Vector3i(4, 5, 1));
      EXPECT_EQ(static_cast<float const*>(back->mem(f)->data())[0], static_cast<float>(f + 1));
      EXPECT_TRUE(back->get(f)->matrixToWorld().isApprox(pose, 1e-12)) << back->get(f)->matrixToWorld();
    }
    EXPECT_TRUE(back->get(0)->descriptor().spacing().head<2>().isApprox(Eigen::Vector2d(0.5, 0.25)));
  }
}

// A single image is as much a one-slice volume as a 2-D frame: it keeps the slice spacing it has (a one-slice
// reconstruction asked with 0.8 mm slices was written with 1, and as a 2-D MetaImage without any).
TEST(ViewerAxes, AOneSliceImageKeepsItsSliceSpacing) {
  TempDir dir;
  ImageDescriptor d(PixelType::Float, Eigen::Vector3i(6, 5, 1), 1);
  d.setSpacing({0.5, 0.25, 0.8}, true);
  SharedImageSet set(std::make_shared<SharedImage>(MemImage::create(d)));
  for (std::string const extension : {".nrrd", ".mhd"}) {
    SCOPED_TRACE(extension);
    std::string const path = dir.file("slice" + extension);
    ASSERT_TRUE(saveImageSet(set, path).ok);
    auto fields = fieldsOfFile(path);
    if (extension == ".nrrd") {
      EXPECT_EQ(fields["sizes"], "6 5 1");
      std::vector<double> const axes = numbersIn(fields["space directions"]);
      ASSERT_EQ(axes.size(), 9u);
      EXPECT_EQ(axes[8], 0.8);
    } else {
      EXPECT_EQ(fields["NDims"], "3");
      EXPECT_EQ(numbersIn(fields["ElementSpacing"]), (std::vector<double>{0.5, 0.25, 0.8}));
    }
    auto back = loadImageSet(path);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 1);
    EXPECT_EQ(back->get(0)->descriptor().size(), Eigen::Vector3i(6, 5, 1));
    EXPECT_TRUE(back->get(0)->descriptor().spacing().isApprox(Eigen::Vector3d(0.5, 0.25, 0.8), 1e-15))
        << back->get(0)->descriptor().spacing().transpose();
  }
}

}  // namespace
}  // namespace Tessarin::IO
