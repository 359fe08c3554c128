/*
 * Moves known values between CPU memory and textures through SharedImage, GlImage and
 * SharedImageSet, and checks which copy counts as current. A SharedImage creates or refreshes the
 * missing or stale side when gl() or mem() is called. After writing to one side directly, the
 * tests call setDirtyMem() or setDirtyGl() so that the next access to the other side transfers the
 * data.
 */
#include "GL/GlImage.h"
#include "GL/ImageProgram.h"
#include "GL/ShaderSources.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"
#include "support/GlContext.h"

#include <gtest/gtest.h>

namespace Tessarin {
namespace {

using Tessarin::Test::GlTest;

// CPU write -> GPU read -> GPU write -> CPU read, with the dirty flags in between.
TEST_F(GlTest, SharedImageRoundTripThroughTheGpu) {
  ImageDescriptor d(PixelType::Float, 4, 3, 2, 1);
  d.setSpacing(Eigen::Vector3d(0.5, 0.5, 2.0), true);
  auto mem = MemImage::create(d);
  ASSERT_TRUE(mem);
  for (std::size_t i = 0; i < mem->elementCount(); ++i) mem->setElementFromDouble(i, double(i));
  SharedImage image(std::shared_ptr<MemImage>(std::move(mem)));
  EXPECT_FALSE(image.hasGl());

  // First GPU use creates the texture from the CPU copy.
  GlImage* gl = image.gl();
  ASSERT_NE(gl, nullptr);
  EXPECT_TRUE(image.isGlCurrent());
  EXPECT_TRUE(gl->texture().is3D());
  EXPECT_EQ(gl->descriptor().spacing(), d.spacing());
  std::vector<float> onGpu(24);
  gl->texture().download(onGpu.data());
  EXPECT_EQ(onGpu[23], 23.f);

  // CPU edit: the GPU copy is stale until the next gl().
  image.mem()->setElementFromDouble(5, 500.0);
  // Marks the CPU copy as the newer one, so the next gl() uploads it again. Without this the
  // texture would keep 5 in element 5.
  image.setDirtyMem();
  EXPECT_FALSE(image.isGlCurrent());
  ASSERT_EQ(image.gl(), gl);  // same texture, refreshed
  gl->texture().download(onGpu.data());
  EXPECT_EQ(onGpu[5], 500.f);

  // GPU edit: render value * 2 of a copy into the image's texture (never sampling the target).
  GL::ShaderSources::setText("Test/Double.frag",
                             "uniform sampler3D src;\nin vec3 tc;\nout vec4 c;\n"
                             "void main() { c = vec4(2.0 * texture(src, tc).r); }\n");
  // A separate texture made from the current CPU copy, which already holds the 500. Sampling a
  // texture while rendering into it gives undefined results in GL.
  GlImage source(*image.mem());
  // Nearest filtering hands the shader single stored values, never a blend of neighbours.
  source.texture().setFilter(GL_NEAREST, GL_NEAREST);
  GL::ImageProgram program("Test/Double.frag");
  program.setArgument("src", source);
  ASSERT_TRUE(program.compute(gl->texture()));
  program.unbindImages();
  program.disable();
  // The program wrote straight into the texture, so the image has to be told that its CPU copy is
  // now stale.
  image.setDirtyGl();
  EXPECT_FALSE(image.isMemCurrent());

  // CPU read downloads.
  MemImage* back = image.mem();
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(image.isMemCurrent());
  // Element 1 * 4 + 1 = 5 was edited to 500 and then doubled. The check below reads element (1 * 3
  // + 2) * 4 + 3 = 23, so 23 becomes 46.
  EXPECT_DOUBLE_EQ(back->valueAt(1, 1, 0), 1000.0);  // element 5
  EXPECT_DOUBLE_EQ(back->valueAt(3, 2, 1), 46.0);    // element 23
  EXPECT_EQ(back->descriptor().spacing(), d.spacing());
  GL::ShaderSources::removeText("Test/Double.frag");
}

TEST_F(GlTest, GpuOnlyImageGetsMemoryOnDemandAndClonesOnTheGpu) {
  // A row takes 5 * 3 * 2 = 30 bytes, which is not a multiple of GL's default 4-byte row
  // alignment, so padded transfers would shift the later rows.
  auto gpu = std::make_shared<GlImage>(PixelType::UShort, 5, 3, 1, 3);  // odd width, 3 channels
  ASSERT_TRUE(gpu->valid());
  std::vector<std::uint16_t> values(45);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint16_t>(1000 * i + 7);
  gpu->texture().upload(values.data());
  SharedImage image(std::static_pointer_cast<GpuImage>(gpu));
  EXPECT_FALSE(image.hasMem());
  MemImage* mem = image.mem();
  ASSERT_NE(mem, nullptr);
  // Channels are interleaved: element (2 * 5 + 4) * 3 + 2 = 44 holds 1000 * 44 + 7, which still
  // fits in 16 bits.
  EXPECT_EQ(mem->valueAt(4, 2, 0, 2), 44007.0);

  auto copy = gpu->cloneGpu();
  ASSERT_TRUE(copy);
  std::vector<std::uint16_t> back(45);
  static_cast<GlImage&>(*copy).texture().download(back.data());
  EXPECT_EQ(back, values);

  // The type and channel count are replaced while the size is taken from the source image.
  auto half = GlImage::makeCompatible(*gpu, 0x140B, false, 2);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->type(), PixelType::HalfFloat);
  EXPECT_EQ(half->channels(), 2);
  EXPECT_EQ(half->width(), 5);
}

TEST_F(GlTest, ImageParametersAreRestored) {
  GlImage image(PixelType::Float, 2, 2);
  image.texture().setFilter(GL_LINEAR, GL_LINEAR);
  {
    GlImageParameters p(image, GL_NEAREST, GL_REPEAT);
    EXPECT_EQ(image.texture().magFilter(), static_cast<GLenum>(GL_NEAREST));
    EXPECT_EQ(image.texture().wrap(), static_cast<GLenum>(GL_REPEAT));
  }
  EXPECT_EQ(image.texture().magFilter(), static_cast<GLenum>(GL_LINEAR));
  // The test never sets a wrap mode itself, so this is the mode the texture had before p changed
  // it.
  EXPECT_EQ(image.texture().wrap(), static_cast<GLenum>(GL_CLAMP_TO_EDGE));
}

TEST_F(GlTest, ImageSetFramesGetGpuCopies) {
  SharedImageSet set;
  for (int i = 0; i < 3; ++i) {
    auto m = MemImage::create(ImageDescriptor(PixelType::UByte, 3, 3));
    m->fillStorage(10.0 * i);
    set.add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(m))));
  }
  EXPECT_FALSE(set.hasGl(1));
  set.uploadGl();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(set.hasGl(i));
    std::vector<std::uint8_t> v(9);
    set.gl(i)->texture().download(v.data());
    EXPECT_EQ(v[4], 10 * i);
  }
  // The set has frames 0 to 2; an index past the end yields null.
  EXPECT_EQ(set.gl(7), nullptr);
}

}  // namespace
}  // namespace Tessarin
