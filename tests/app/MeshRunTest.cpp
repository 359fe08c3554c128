// `tessarin run CT.SyntheticCTFromMesh` on an OBJ surface: the mesh file goes in as a surface and the
// synthetic CT comes out as a volume whose centre has the inside value of its distance to the faces.
#include "Lib/IO/ImageFile.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

#include "app/TessarinProcess.h"

#include <cmath>
#include <fstream>

namespace {

using namespace Tessarin;

class MeshRunTest : public TessarinTest::TessarinProcessTest {};

TEST_F(MeshRunTest, SyntheticCTOfAnOctahedron) {
  // |x| + |y| + |z| <= 20 mm: the centre lies 20 / sqrt(3) mm from every face.
  {
    std::ofstream obj(m_dir / "octa.obj");
    obj << "v 20 0 0\nv -20 0 0\nv 0 20 0\nv 0 -20 0\nv 0 0 20\nv 0 0 -20\n"
           "f 1 3 5\nf 3 2 5\nf 2 4 5\nf 4 1 5\nf 3 1 6\nf 2 3 6\nf 4 2 6\nf 1 4 6\n";
    std::ofstream cfg(m_dir / "ct.xml");
    cfg << "<?xml version=\"1.0\"?>\n<properties name=\"Synthetic CT From Mesh\">\n"
           "  <param name=\"insideDecay\" value=\"0.05\" />\n</properties>\n";
  }
  std::string out, err;
  ASSERT_EQ(run("run CT.SyntheticCTFromMesh --input octa.obj --config ct.xml --output result", out, err), 0) << err;
  auto set = IO::loadImageSet((m_dir / "result" / "Synthetic_CT.nrrd").string());
  ASSERT_TRUE(set) << out;
  auto const& d = set->get(0)->descriptor();
  ASSERT_EQ(d.pixelType(), PixelType::Float);
  EXPECT_GE(d.width() * d.spacing().x(), 40.0);
  auto const* img = dynamic_cast<TypedImage<float> const*>(set->mem(0));
  ASSERT_TRUE(img);
  float const centre = img->at(d.width() / 2, d.height() / 2, d.slices() / 2);
  // The nearest voxel centre is within half a voxel diagonal of the mesh centre.
  double const expected = std::exp(-0.05 * 20.0 / std::sqrt(3.0));
  EXPECT_NEAR(centre, expected, 0.05 * expected);
}

}  // namespace
