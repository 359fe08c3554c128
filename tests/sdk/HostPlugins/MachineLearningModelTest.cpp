// The model runner: a linear filter file applied with clamped borders against a direct sum, and the
// refusals of malformed files.
#include "ML/MachineLearningModel.h"

#include "Core/Log.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace Tessarin::ML {
namespace {

// The process id in the file name keeps test runs side by side from overwriting each other's
// models. The stream is a temporary that closes at the end of its statement, so the text is on
// file before the path is returned. The caller removes the file.
std::string writeModel(std::string const& name, std::string const& text) {
  auto path = std::filesystem::temp_directory_path() / ("tessarin-model-" + std::to_string(::getpid()) + name);
  std::ofstream(path) << text;
  return path.string();
}

// Builds an image of v.size() x 1 x 1 voxels, so neighbours in v are neighbours along x.
std::unique_ptr<SharedImageSet> row(std::vector<float> const& v) {
  auto img = TypedImage<float>::create(Eigen::Vector3i(int(v.size()), 1, 1), 1);
  for (std::size_t i = 0; i < v.size(); ++i) (*img)[i] = v[i];
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(img))));
  return set;
}

TEST(MachineLearningModel, AppliesTheLinearFilter) {
  std::string const path = writeModel("smooth", "tessarin-linear-filter 1\nsize 3 1 1\nweights 0.25 0.5 0.25\nbias 1\n");
  auto in = row({4, 8, 0, 2});
  MachineLearningModel model(in.get());
  model.configPath = path;
  model.compute();
  ASSERT_EQ(model.status(), Algorithm::Success);
  auto out = model.takeOutput().extractFirstImage();
  ASSERT_TRUE(out);
  // m points into the image held by out, which therefore has to outlive the comparisons.
  MemImage const* m = out->mem(0);
  // Clamped borders: the first pixel's left neighbour is itself.
  double const want[] = {1 + 0.25 * 4 + 0.5 * 4 + 0.25 * 8, 1 + 0.25 * 4 + 0.5 * 8 + 0, 1 + 2 + 0 + 0.5,
                         1 + 0 + 1 + 0.5};
  // The expected values are 6, 6, 3.5 and 2.5. The last pixel, for example, uses itself as right
  // neighbour: 1 + 0.25 * 0 + 0.5 * 2 + 0.25 * 2 = 2.5. These weights and inputs are exact in
  // binary, so the comparison needs no wider tolerance.
  for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(m->elementAsDouble(std::size_t(i)), want[i]);
  std::filesystem::remove(path);
}

TEST(MachineLearningModel, RefusesMalformedModels) {
  struct Case {
    char const* name;
    std::string text;
    // A part of the log text that tells which check refused the file; the status is the same for
    // all the cases.
    std::string message;
  };
  // The extent 99999 is odd, so the "huge" case is refused for its size although it shares its
  // message with the even one. The "short" case gives two weights where the 3 x 1 x 1 kernel needs
  // three.
  std::vector<Case> const cases = {
      {"magic", "onnx 1\n", "not a linear filter model"},
      {"even", "tessarin-linear-filter 1\nsize 2 1 1\n", "odd extents"},
      {"huge", "tessarin-linear-filter 1\nsize 99999 1 1\n", "odd extents"},
      {"short", "tessarin-linear-filter 1\nsize 3 1 1\nweights 1 2\n", "finite numbers"},
      {"no bias", "tessarin-linear-filter 1\nsize 1 1 1\nweights 1\n", "lacks"},
      {"key", "tessarin-linear-filter 1\nscale 2\n", "unknown key"},
      // One weight read for a 1x1x1 kernel, then a larger kernel that would read 27.
      {"size after weights", "tessarin-linear-filter 1\nsize 1 1 1\nweights 1\nsize 3 3 3\nbias 0\n",
       "'size' after 'weights'"},
  };
  auto in = row({1, 2});
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string const path = writeModel(c.name, c.text);
    MachineLearningModel model(in.get());
    model.configPath = path;
    // A new capture for each case keeps a message logged by an earlier file from satisfying this
    // one.
    Log::ScopedCapture capture;
    model.compute();
    EXPECT_EQ(model.status(), Algorithm::UnusableInput);
    EXPECT_TRUE(capture->containsText(c.message));
    // A refused model must leave no image behind, not even a partly filled one.
    EXPECT_FALSE(model.takeOutput().extractFirstImage());
    std::filesystem::remove(path);
  }
  MachineLearningModel missing(in.get());
  // A file that cannot be opened ends in the same status as a malformed one.
  missing.configPath = "/nonexistent/model.txt";
  missing.compute();
  EXPECT_EQ(missing.status(), Algorithm::UnusableInput);
}

}  // namespace
}  // namespace Tessarin::ML
