/*
 * Keeps a CPU and a GPU copy of one image consistent through two flags that say which copy is
 * current. Code that writes pixels marks its copy with setDirtyMem() or setDirtyGl(), and the next
 * mem(), sharedMem() or clone() that needs CPU pixels goes through syncMemLocked(), which
 * downloads a newer GPU copy. The functions here that change or refresh the copies hold m_mutex,
 * while the pose functions do not take it.
 */
#include "Lib/SharedImage.h"

#include "Core/Log.h"
#include "Core/WorkCounts.h"

#include <Eigen/LU>

#include <cstring>

namespace Tessarin {

namespace {
constexpr char const* kCategory = "Lib.SharedImage";

// A static object, so that descriptor() can return a reference even for an image without pixels.
ImageDescriptor const& emptyDescriptor() {
  static ImageDescriptor const d;
  return d;
}
}  // namespace

SharedImage::SharedImage() = default;

// The flag tests the member, not the argument, which has already been moved from. This relies on
// m_mem being declared before m_memCurrent.
SharedImage::SharedImage(std::shared_ptr<MemImage> mem) : m_mem(std::move(mem)), m_memCurrent(m_mem != nullptr) {}

SharedImage::SharedImage(std::shared_ptr<GpuImage> gpu) : m_gpu(std::move(gpu)), m_gpuCurrent(m_gpu != nullptr) {}

SharedImage::SharedImage(std::shared_ptr<Image> image) { assign(std::move(image)); }

SharedImage::~SharedImage() = default;

ImageDescriptor const& SharedImage::descriptor() const {
  if (m_mem && (m_memCurrent || !m_gpu)) return m_mem->descriptor();
  if (m_gpu) return m_gpu->descriptor();
  return emptyDescriptor();
}

Image const* SharedImage::img() const {
  if (m_mem && (m_memCurrent || !m_gpu)) return m_mem.get();
  return m_gpu.get();
}

// The caller must hold m_mutex. When neither copy is marked current, the CPU copy is taken as the
// valid one and no download happens.
bool SharedImage::syncMemLocked() const {
  if (m_mem && (m_memCurrent || !m_gpu || !m_gpuCurrent)) {
    m_memCurrent = true;
    return true;
  }
  if (!m_gpu) return false;
  // The GPU copy is newer (or the only one): download into a fresh buffer, so that a failed download leaves
  // the old CPU copy as it was.
  std::shared_ptr<MemImage> fresh = MemImage::create(m_gpu->descriptor());
  if (!fresh) return false;
  if (!m_gpu->download(*fresh)) {
    Log::error(kCategory, "Download of a GPU image ({}) to memory failed", m_gpu->descriptor().toString());
    return false;
  }
  fresh->setAttributesFrom(m_gpu->descriptor());
  // Copying into the old buffer lets its other owners see the new pixels, which works only if
  // type, size and channels match. Otherwise the buffer is replaced and those owners keep the old
  // pixels. A raw pointer from mem() does not count as an owner, so it must not be kept across a
  // replacement.
  if (m_mem && m_mem->byteSize() == fresh->byteSize() && m_mem->type() == fresh->type() &&
      m_mem->size() == fresh->size() && m_mem->channels() == fresh->channels() && m_mem.use_count() > 1) {
    // Others hold the old buffer (expression leaves, callers of sharedMem): refresh it in place.
    std::memcpy(m_mem->data(), fresh->data(), fresh->byteSize());
    m_mem->setAttributesFrom(fresh->descriptor());
  } else {
    m_mem = std::move(fresh);
  }
  m_memCurrent = true;
  return true;
}

MemImage* SharedImage::mem() const {
  std::lock_guard lock(m_mutex);
  return syncMemLocked() ? m_mem.get() : nullptr;
}

std::shared_ptr<MemImage> SharedImage::sharedMem() const {
  std::lock_guard lock(m_mutex);
  return syncMemLocked() ? m_mem : nullptr;
}

void SharedImage::setDirtyMem() {
  std::lock_guard lock(m_mutex);
  // Without a CPU copy nothing can have been written, and marking the GPU copy stale would leave
  // no source to refresh it from.
  if (!m_mem) return;
  m_memCurrent = true;
  if (m_gpu) m_gpuCurrent = false;
}

void SharedImage::setDirtyGl() {
  std::lock_guard lock(m_mutex);
  if (!m_gpu) return;
  m_gpuCurrent = true;
  if (m_mem) m_memCurrent = false;
}

bool SharedImage::makeExclusive(Image::Location location) {
  std::lock_guard lock(m_mutex);
  if (location == Image::Memory) {
    // The GPU copy may hold the only up-to-date pixels, so it is dropped only after the sync
    // succeeded. After a failed download both copies are still there.
    if (!syncMemLocked()) return false;
    m_gpu.reset();
    m_gpuCurrent = false;
    return true;
  }
  // Keeping only the GPU copy needs a current one; refreshing it is the GL layer's (gl()).
  if (!m_gpu || !m_gpuCurrent) return false;
  m_mem.reset();
  m_memCurrent = false;
  return true;
}

void SharedImage::setGpuImage(std::shared_ptr<GpuImage> gpu, bool memStale) {
  std::lock_guard lock(m_mutex);
  m_gpu = std::move(gpu);
  m_gpuCurrent = m_gpu != nullptr;
  if (m_gpu && memStale) m_memCurrent = false;
  // Once the GPU copy is removed, the CPU copy is all that is left and counts as current, even if
  // it was stale. Call mem() first if the newer GPU pixels are still needed.
  if (!m_gpu && m_mem) m_memCurrent = true;
}

void SharedImage::assign(std::shared_ptr<Image> image) {
  std::lock_guard lock(m_mutex);
  m_mem.reset();
  m_gpu.reset();
  // Both flags are cleared before the new image is looked at, so a null image or a failed cast
  // leaves a consistent image without pixels.
  m_memCurrent = m_gpuCurrent = false;
  if (!image) return;
  if (image->location() == Image::Memory) {
    m_mem = std::dynamic_pointer_cast<MemImage>(image);
    m_memCurrent = m_mem != nullptr;
  } else {
    m_gpu = std::dynamic_pointer_cast<GpuImage>(image);
    m_gpuCurrent = m_gpu != nullptr;
  }
}

std::unique_ptr<SharedImage> SharedImage::clone() const {
  std::lock_guard lock(m_mutex);
  std::unique_ptr<SharedImage> out;
  if (m_mem || m_gpu) countWork(Work::ImageCopy);
  // A current GPU copy is cloned directly, which avoids a download. If cloneGpu() returns null,
  // out stays empty and the copy goes through memory below. Either way the clone starts with a
  // single copy.
  if (m_gpu && m_gpuCurrent) {
    if (std::shared_ptr<GpuImage> g = m_gpu->cloneGpu()) out = std::make_unique<SharedImage>(std::move(g));
  }
  if (!out) {
    if (!m_mem && !m_gpu) {
      out = std::make_unique<SharedImage>();
    } else {
      // Calls the locked helper because m_mutex is already held here; mem() would lock it a second
      // time.
      if (!syncMemLocked()) return nullptr;
      std::unique_ptr<MemImage> copy;
      try {
        copy = m_mem->clone();
      } catch (std::bad_alloc const&) {
        Log::error(kCategory, "Cannot copy an image of {}: out of memory", m_mem->descriptor().toString());
        return nullptr;
      }
      out = std::make_unique<SharedImage>(std::move(copy));
    }
  }
  out->m_matrixToWorld = m_matrixToWorld;
  out->m_mask = m_mask;
  out->m_deformation = m_deformation;
  return out;
}

void SharedImage::setSpacing(Eigen::Vector3d const& spacing, bool isMetric) {
  std::lock_guard lock(m_mutex);
  if (m_mem) m_mem->setSpacing(spacing, isMetric);
  if (m_gpu) m_gpu->setSpacing(spacing, isMetric);
}

void SharedImage::setShiftAndScale(double shift, double scale) {
  std::lock_guard lock(m_mutex);
  // Both copies are changed, stale or not, so descriptor() reports the same mapping whichever copy
  // it reads. The pixels are untouched, so the flags stay as they are.
  for (Image* img : {static_cast<Image*>(m_mem.get()), static_cast<Image*>(m_gpu.get())}) {
    if (!img) continue;
    img->setShift(shift);
    img->setScale(scale);
  }
}

// Only the image-to-world matrix is stored, and the other direction is inverted at each call. Both
// functions need an invertible matrix.
Eigen::Matrix4d SharedImage::matrixFromWorld() const { return m_matrixToWorld.inverse(); }
void SharedImage::setMatrixFromWorld(Eigen::Matrix4d const& worldToImage) { m_matrixToWorld = worldToImage.inverse(); }

}  // namespace Tessarin
