// `tessarin run CT.ProjectionPreProcessing` on a file of raw uint16 frames: line integrals scaled to 16 bits.
#include "Lib/IO/ImageFile.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

#include "app/TessarinProcess.h"

#include <cmath>

namespace fs = std::filesystem;
using namespace Tessarin;

namespace {

class PreprocessingRunTest : public TessarinTest::TessarinProcessTest {};

double raw(int x, int y, int k) { return 1000.0 * std::pow(2.0, (x + y + k) % 4); }

TEST_F(PreprocessingRunTest, RawFramesBecomeScaledLineIntegrals) {
  SharedImageSet frames;
  for (int k = 0; k < 3; ++k) {
    auto f = TypedImage<std::uint16_t>::create(Eigen::Vector3i(16, 8, 1));
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 16; ++x) f->at(x, y) = std::uint16_t(raw(x, y, k));
    frames.add(std::shared_ptr<MemImage>(std::move(f)));
  }
  fs::path input = m_dir / "frames.nrrd";
  ASSERT_TRUE(IO::saveImageSet(frames, input.string()));
  std::string out, err;
  int code = run("run CT.ProjectionPreProcessing --input " + input.string() + " --output " + (m_dir / "out").string(),
                 out, err);
  ASSERT_EQ(code, 0) << err;
  auto result = IO::loadImageSet((m_dir / "out" / "frames.nrrd").string());
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 3);
  // Air 8000, minimum 1000: a pixel x stores 65535 ln(8000 / x) / ln 8.
  for (int k = 0; k < 3; ++k)
    for (int x = 0; x < 4; ++x) {
      double want = 65535.0 * std::log(8000.0 / raw(x, 0, k)) / std::log(8.0);
      EXPECT_NEAR(result->mem(k)->valueAt(x, 0), want, 1.0) << "frame " << k << " x " << x;
    }
}

}  // namespace
