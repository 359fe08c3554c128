#pragma once
// Projection sets and calibration files for the preprocessing tests.
#include "ImageMath/ImageMathFixtures.h"

#include "Core/Log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace Tessarin::CT::test {

using ImageMath::test::Fill;

/// A set of n frames of w x h pixels; frame k holds f(x, y, k, 0) stored.
inline std::unique_ptr<SharedImageSet> makeFrames(PixelType type, int w, int h, int n, Fill const& f) {
  std::vector<std::shared_ptr<SharedImage>> frames;
  for (int k = 0; k < n; ++k)
    frames.push_back(ImageMath::test::makeImage(type, Eigen::Vector3i(w, h, 1), 1,
                                                [&](int x, int y, int, int c) { return f(x, y, k, c); }));
  return ImageMath::test::makeSet(frames);
}

/// The value a frame's pixel stands for (stored / scale - shift).
inline double valueAt(SharedImage const& frame, int x, int y) {
  ImageDescriptor const& d = frame.mem()->descriptor();
  return d.storageToValue(frame.mem()->valueAt(x, y));
}

/// Lets the information lines of the preprocessing categories through while alive (tests keep the rest of
/// the log to warnings).
struct PreprocessingInfoLog {
  PreprocessingInfoLog() { Log::setCategoryLevel("CT.ProjectionPreProcessing", Log::Info); }
  ~PreprocessingInfoLog() { Log::setCategoryLevel("CT.ProjectionPreProcessing", Log::Warning); }
};

/// A folder of its own per test, removed afterwards.
class TempFolder {
public:
  TempFolder() {
    auto const* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    m_path = std::filesystem::path(::testing::TempDir()) / ("tessarin_preprocessing_" + name);
    std::filesystem::remove_all(m_path);
    std::filesystem::create_directories(m_path);
  }
  ~TempFolder() { std::filesystem::remove_all(m_path); }
  std::string file(std::string const& name) const { return (m_path / name).string(); }

  /// Writes the values as raw elements of T.
  template <typename T>
  std::string write(std::string const& name, std::vector<double> const& values) const {
    std::vector<T> data(values.begin(), values.end());
    return writeBytes(name, data.data(), data.size() * sizeof(T));
  }
  std::string writeBytes(std::string const& name, void const* data, std::size_t bytes) const {
    std::ofstream out(file(name), std::ios::binary);
    out.write(static_cast<char const*>(data), std::streamsize(bytes));
    return file(name);
  }

private:
  std::filesystem::path m_path;
};

}  // namespace Tessarin::CT::test
