#pragma once
// Frame loaders of the acquisition loaders: read the frames of one acquisition into a target image set.
//
// `load(skip)` visits the acquisition frame numbers k = 0, s+1, 2(s+1), ... that the valid-frames list
// allows (all when it is empty) and appends each frame it can read. A frame that cannot be read (wrong
// size, unreadable) is logged and left out; loadedFrames() lists the acquisition frame number of every
// appended frame, in set order, so that geometry read later stays with its frame instead of shifting.
// Every append is made under the borrowed mutex (when set); after it, the frame-appended callback gets the
// frame's index in the set (the acquisition loader schedules its preprocessing there).
//
// Raw folders: files whose name (not the folder part) matches "(\.(img|raw|RAW)$)|(raw\.[0-9]{4})", in
// byte-wise order of their paths; the detector format is the first table row whose byte size is that of the
// first file. The extended loader knows more rows and falls back to ITEX files (".img" with a 64-byte header
// giving width, height and a comment length) when the raw scan finds at most one file. ITEX headers are
// checked against the file size before any allocation. Log category "CT.ProjectionRawFileLoader" (ITEX:
// "CT.ProjectionRawFileLoader.Extra"). Tests: tests/io/AcquisitionLoaderTest.cpp.
#include "Core/Properties.h"
#include "Lib/DataList.h"
#include "Lib/ImageDescriptor.h"
#include "Lib/MemImage.h"
#include "Lib/Progress.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Tessarin {
class SharedImage;
class SharedImageSet;
class TessarinFileGroup;
template <typename T>
class TypedImage;
}

namespace Tessarin::CT {

class ProjectionLoader {
public:
  explicit ProjectionLoader(SharedImageSet& target) : m_target(&target) {}
  virtual ~ProjectionLoader() = default;
  ProjectionLoader(ProjectionLoader const&) = delete;
  ProjectionLoader& operator=(ProjectionLoader const&) = delete;

  virtual void load(int frameSkip) = 0;

  /// The format list becomes this one descriptor; the selected index is kept.
  void setFormat(ImageDescriptor const& descriptor) { m_formats.assign(1, descriptor); }
  void addFormat(ImageDescriptor const& descriptor) { m_formats.push_back(descriptor); }
  std::vector<ImageDescriptor> const& formats() const { return m_formats; }
  int selectedFormat() const { return m_selected; }
  /// The selected format, or an empty unsigned 8-bit descriptor when none is selected.
  ImageDescriptor format() const;

  void setValidFrames(std::vector<bool> const& valid) { m_validFrames = valid; }
  std::vector<bool> const& validFrames() const { return m_validFrames; }
  /// Whether acquisition frame k may be loaded under the valid-frames list.
  bool isValidFrame(int k) const;

  void setProgress(Progress* progress) { m_progress = progress; }
  void setMutex(std::mutex* mutex) { m_mutex = mutex; }
  void setFrameAppended(std::function<void(int)> callback) { m_frameAppended = std::move(callback); }

  /// Acquisition frame number of every frame appended by the last load, in set order.
  std::vector<int> const& loadedFrames() const { return m_loadedFrames; }
  SharedImageSet& target() const { return *m_target; }
  /// The set that receives the frames from now on (borrowed).
  void setTarget(SharedImageSet& target) { m_target = &target; }

protected:
  /// Appends under the mutex, records the frame number and calls the callback.
  void append(std::unique_ptr<MemImage> image, int frameNumber);
  void append(std::shared_ptr<SharedImage> frame, int frameNumber);

  SharedImageSet* m_target;
  std::vector<ImageDescriptor> m_formats;
  int m_selected = -1;
  Progress* m_progress = nullptr;
  std::mutex* m_mutex = nullptr;
  std::vector<bool> m_validFrames;
  std::vector<int> m_loadedFrames;
  std::function<void(int)> m_frameAppended;
};

class ProjectionRawFileLoader : public ProjectionLoader {
public:
  explicit ProjectionRawFileLoader(SharedImageSet& target);

  /// Scans the folder, sorts the frame files and selects the format; the number of files, or 0.
  virtual int setFolder(std::string const& folder);
  void load(int frameSkip) override;

  std::vector<std::string> const& files() const { return m_files; }
  /// Why the last setFolder found no frames although the folder holds an entry named like one that is no
  /// file (a folder, a pipe, a device, a broken link); empty otherwise.
  std::string const& folderError() const { return m_folderError; }
  /// Unsigned 16-bit, one slice, one channel.
  static ImageDescriptor uint16Format(int width, int height);

protected:
  std::vector<std::string> m_files;
  std::string m_folderError;
};

class ProjectionRawFileLoaderExtra : public ProjectionRawFileLoader {
public:
  explicit ProjectionRawFileLoaderExtra(SharedImageSet& target);

  int setFolder(std::string const& folder) override;
  void load(int frameSkip) override;
  bool itexMode() const { return m_itex; }

  /// Whether the file has an ITEX header of 16-bit type; fills the descriptor (unsigned 16-bit, its size).
  static bool checkITEX(std::string const& path, ImageDescriptor& descriptor);
  /// The pixels of an ITEX file, or null (a warning names the file) when it is not a 16-bit ITEX file or is
  /// shorter than its header announces.
  static std::unique_ptr<MemImage> loadITEX(std::string const& path);

private:
  bool m_itex = false;
};

/// Frames, calibration maps, parameter tree and matrices of an acquisition stored in a native data file: group
/// 1234 with usage 1 the frames (an image set), 2 the offset map, 3 the gain maps (float images), 4 the mask
/// (uint8); the group's tree holds "Config" (the parameter tree) and "Matrices"/"Data"/"ModelView",
/// "Projection" (one 4x4 matrix per acquisition frame number). Frames are shared with the file's set.
class ProjectionTessarinFileLoader : public ProjectionLoader {
public:
  static constexpr int kGroupId = 1234;
  explicit ProjectionTessarinFileLoader(SharedImageSet& target);
  ~ProjectionTessarinFileLoader() override;

  void setFileName(std::string const& name) { m_fileName = name; }
  std::string const& fileName() const { return m_fileName; }
  /// Reads the file; false (an error names it) when it cannot be read or has no acquisition group.
  bool loadFile();
  /// Appends frames 0, s+1, ... of the frame item to the target, then the matrices of the appended frames.
  void load(int frameSkip) override;

  int frameCount() const { return m_frameCount; }
  TypedImage<float>* offsetMap() const { return m_offset; }
  std::vector<TypedImage<float>*> gainMaps() const { return m_gains; }
  TypedImage<unsigned char>* mask() const { return m_mask; }
  Properties const* configuration() const { return m_configuration.get(); }

private:
  std::string m_fileName;
  TypedImage<float>* m_offset = nullptr;
  std::vector<TypedImage<float>*> m_gains;
  TypedImage<unsigned char>* m_mask = nullptr;
  std::unique_ptr<Properties> m_configuration;
  std::unique_ptr<TessarinFileGroup> m_group;
  OwningDataList m_data;
  SharedImageSet* m_frames = nullptr;
  int m_frameCount = 0;
};

}  // namespace Tessarin::CT
