#pragma once
// One image with up to two copies of its pixels: a CPU copy (`MemImage`) and a GPU copy (`GpuImage`, made by
// libTessarinGL), plus its pose, mask and deformation.
//
// Dirty flags: each copy is either current or stale. Writing one copy and calling setDirtyMem (CPU copy
// written) or setDirtyGl (GPU copy written) makes the other copy stale; the next access to the stale copy
// refreshes it: `mem()` downloads (GpuImage::download) and `gl()` uploads. `mem()` creates the CPU copy on
// demand for a GPU-only image.
//
// GPU hook: libTessarinGL defines `gl()` (declared here, so callers that use it link libTessarinGL) and uses
// `gpuImage`, `setGpuImage`, `markGlCurrent` and `memForUpload` to create and refresh the GPU copy. Nothing in
// libTessarinLib needs a GL context unless a GPU copy exists and is newer than the CPU copy.
//
// Pose: `matrix()` maps world to image space (ImageDescriptorWorld.h), `matrixToWorld()` is its inverse.
#include "Lib/Deformation.h"
#include "Lib/GpuImage.h"
#include "Lib/ImageDescriptorWorld.h"
#include "Lib/Mask.h"
#include "Lib/MemImage.h"

#include <memory>
#include <mutex>

namespace Tessarin {

class GlImage;

class SharedImage {
public:
  /// An image without pixels (descriptor of 0 x 0 x 0).
  SharedImage();
  explicit SharedImage(std::shared_ptr<MemImage> mem);
  explicit SharedImage(std::unique_ptr<MemImage> mem) : SharedImage(std::shared_ptr<MemImage>(std::move(mem))) {}
  explicit SharedImage(std::shared_ptr<GpuImage> gpu);
  /// Either kind of image (dispatched on its location).
  explicit SharedImage(std::shared_ptr<Image> image);
  SharedImage(SharedImage const&) = delete;
  SharedImage& operator=(SharedImage const&) = delete;
  ~SharedImage();

  /// Descriptor of the current copy (the CPU copy when both are current).
  ImageDescriptor const& descriptor() const;
  ImageDescriptorWorld descriptorWorld() const { return ImageDescriptorWorld(descriptor(), m_matrixToWorld); }
  /// The current copy as an image (the CPU copy when both are current); null without pixels.
  Image const* img() const;
  /// False for an image without any copy.
  bool valid() const { return m_mem || m_gpu; }

  // --- CPU copy ---------------------------------------------------------------------------
  /// The current CPU copy; downloads or creates it when needed. Null only when there are no pixels at all or
  /// the download failed (logged). Call setDirtyMem after writing it.
  MemImage* mem() const;
  std::shared_ptr<MemImage> sharedMem() const;
  /// The CPU copy as TypedImage<T>, or null when T is not its element type.
  template <typename T>
  TypedImage<T>* typedMem() const {
    MemImage* m = mem();
    return m ? m->typed<T>() : nullptr;
  }
  bool hasMem() const { return m_mem != nullptr; }
  bool isMemCurrent() const { return m_mem && m_memCurrent; }

  // --- GPU copy ----------------------------------------------------------------------------
  bool hasGl() const { return m_gpu != nullptr; }
  bool isGlCurrent() const { return m_gpu && m_gpuCurrent; }
  /// The current GPU copy, created or refreshed on demand. Defined in libTessarinGL.
  GlImage* gl() const;

  /// The CPU copy has been written: a GPU copy is now stale.
  void setDirtyMem();
  /// The GPU copy has been written: a CPU copy is now stale.
  void setDirtyGl();
  /// Keeps only the copy at `location` (refreshing it first); false when that copy cannot be had (no GPU
  /// copy to keep, or a failed download).
  bool makeExclusive(Image::Location location);

  /// For libTessarinGL: the GPU copy as it is (no refresh), and installing one. A newly installed copy counts
  /// as current; the CPU copy keeps its state unless `memStale` is set.
  GpuImage* gpuImage() const { return m_gpu.get(); }
  std::shared_ptr<GpuImage> sharedGpuImage() const { return m_gpu; }
  void setGpuImage(std::shared_ptr<GpuImage> gpu, bool memStale = false);
  /// For libTessarinGL after uploading the CPU copy: the GPU copy is current again.
  void markGlCurrent() { m_gpuCurrent = m_gpu != nullptr; }
  /// The CPU copy when it is current, else null (what an upload may read without a download).
  MemImage const* memForUpload() const { return isMemCurrent() ? m_mem.get() : nullptr; }

  /// Replaces the pixels by another image (either location); the other copy is dropped. Pose, mask and
  /// deformation stay. A null image leaves an image without pixels.
  void assign(std::shared_ptr<Image> image);
  /// An independent copy: pixels (the GPU copy is copied on the GPU when possible, else through memory),
  /// pose, and the same mask and deformation objects. Null when the pixels could not be read.
  std::unique_ptr<SharedImage> clone() const;

  // --- geometry -----------------------------------------------------------------------------
  void setSpacing(Eigen::Vector3d const& spacing, bool isMetric);
  /// Intensity mapping of both copies (stored s stands for s / scale - shift).
  void setShiftAndScale(double shift, double scale);

  Eigen::Matrix4d matrix() const { return matrixFromWorld(); }
  void setMatrix(Eigen::Matrix4d const& worldToImage) { setMatrixFromWorld(worldToImage); }
  Eigen::Matrix4d matrixFromWorld() const;
  void setMatrixFromWorld(Eigen::Matrix4d const& worldToImage);
  Eigen::Matrix4d const& matrixToWorld() const { return m_matrixToWorld; }
  void setMatrixToWorld(Eigen::Matrix4d const& imageToWorld) { m_matrixToWorld = imageToWorld; }

  Eigen::Matrix4d worldToPixelMatrix() const { return descriptorWorld().worldToPixelMatrix(); }
  Eigen::Matrix4d pixelToWorldMatrix() const { return descriptorWorld().pixelToWorldMatrix(); }
  Eigen::Matrix4d worldToTextureMatrix() const { return descriptorWorld().worldToTextureMatrix(); }
  Eigen::Matrix4d textureToWorldMatrix() const { return descriptorWorld().textureToWorldMatrix(); }
  Eigen::Matrix4d imageToTextureMatrix() const { return descriptorWorld().imageToTextureMatrix(); }
  Eigen::Matrix4d textureToImageMatrix() const { return descriptorWorld().textureToImageMatrix(); }
  Eigen::Vector3d worldToPixel(Eigen::Vector3d const& w) const { return descriptorWorld().worldToPixel(w); }
  Eigen::Vector3d pixelToWorld(Eigen::Vector3d const& p) const { return descriptorWorld().pixelToWorld(p); }

  // --- attachments ---------------------------------------------------------------------------
  std::shared_ptr<Mask> mask() const { return m_mask; }
  void setMask(std::shared_ptr<Mask> mask) { m_mask = std::move(mask); }
  std::shared_ptr<Deformation> deformation() const { return m_deformation; }
  void setDeformation(std::shared_ptr<Deformation> deformation) { m_deformation = std::move(deformation); }

private:
  bool syncMemLocked() const;

  mutable std::mutex m_mutex;
  mutable std::shared_ptr<MemImage> m_mem;
  std::shared_ptr<GpuImage> m_gpu;
  mutable bool m_memCurrent = false;
  bool m_gpuCurrent = false;
  Eigen::Matrix4d m_matrixToWorld = Eigen::Matrix4d::Identity();
  std::shared_ptr<Mask> m_mask;
  std::shared_ptr<Deformation> m_deformation;
};

}  // namespace Tessarin
