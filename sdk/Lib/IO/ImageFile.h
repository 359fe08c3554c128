#pragma once
// Loading and saving image sets as NRRD or MetaImage files, chosen by the file extension
// (".nrrd", ".nhdr", ".mhd", ".mha"; ".tsr" goes to the native data file, TessarinFile.h).
//
// Placement: a file's origin, axis directions and spacing become each frame's descriptor spacing
// and image-to-world matrix (docs/formats.md, "World coordinates"). Saving writes frame 0's pose;
// all frames must share pixel type, size and channel count. Half-float frames are written as float.
// A failed load returns null and leaves nothing behind; a failed save leaves the previous file.
// Tests: tests/sdk/LibIO/ImageFileTest.cpp.
#include "Lib/IO/ImageLayout.h"
#include "Lib/IO/IoResult.h"

#include <memory>
#include <string>

namespace Tessarin {
class SharedImageSet;
class ImageDescriptor;
}

namespace Tessarin::IO {

enum class ImageFormat { Unknown, Nrrd, MetaImage, Native };

/// The format of a path by its extension (case-insensitive).
ImageFormat formatFromPath(std::string const& path);

struct SaveOptions {
  /// NRRD: gzip encoding; MetaImage: zlib-compressed data (".mha" only).
  bool compress = false;
};

/// Reads an image file into a new set named after the file's stem; null on failure, with the
/// reason in `result` (when given) and in the log.
std::unique_ptr<SharedImageSet> loadImageSet(std::string const& path, IoResult* result = nullptr);
/// Writes every frame of the set into one file.
IoResult saveImageSet(SharedImageSet const& set, std::string const& path, SaveOptions const& options = {});

/// The file layout of a set (frame 0's descriptor and pose); empty `problem` when it can be written.
ImageLayout layoutOfSet(SharedImageSet const& set, std::string& problem);
/// The image-to-world matrix that places a descriptor as a file layout says.
Eigen::Matrix4d matrixToWorldFromLayout(ImageLayout const& layout, ImageDescriptor const& descriptor);

}  // namespace Tessarin::IO
