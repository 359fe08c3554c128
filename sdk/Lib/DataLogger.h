#pragma once
// The host's debugging image log: algorithms hand intermediate images to it under a name ("DRR",
// "Deformation frame 3"). It does nothing unless enabled, so calls cost nothing in normal runs; when enabled
// it keeps a deep copy of every image handed in, in arrival order, until taken or cleared. Safe to call from
// any thread. Tests: tests/sdk/Lib/DataLoggerTest.cpp.
#include <memory>
#include <string>
#include <vector>

namespace Tessarin {

class SharedImage;
class SharedImageSet;

class DataLogger {
public:
  struct Entry {
    std::string name;
    std::unique_ptr<SharedImageSet> images;
  };

  static void setEnabled(bool enabled);
  static bool isEnabled();

  /// Copies the set (or the one image, as a one-frame set) when enabled; an image that cannot be copied is
  /// skipped.
  static void addImage(SharedImageSet const& images, std::string const& name = {});
  static void addImage(SharedImage const& image, std::string const& name = {});

  /// Number of entries held.
  static std::size_t size();
  /// Hands out every entry held and empties the log.
  static std::vector<Entry> takeEntries();
  static void clear();
};

}  // namespace Tessarin
