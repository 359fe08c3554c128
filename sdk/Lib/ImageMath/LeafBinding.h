#pragma once
// Sampling settings of image leaves and what the GL side needs to bind one: the expression library fills
// these in, the GPU runtime (libTessarinGL) binds textures and uploads the leaf's uniforms from them.
#include "Lib/ImageMath/DeviceStrategy.h"

#include <Eigen/Core>

#include <array>
#include <string>

namespace Tessarin {
class SharedImage;
}
namespace Tessarin::GL {
class Program;
}

namespace Tessarin::ImageMath::internal {

/// Sampling settings of an image leaf, copied across levels.
struct LeafSettings {
  bool raw = false;
  MagFilter filter = Nearest;
  Wrap wrap = ClampToEdge;
  std::array<float, 4> border{0.f, 0.f, 0.f, 0.f};
  Eigen::Vector3i offset = Eigen::Vector3i::Zero();     ///< blocks: first voxel, in block axis order
  Eigen::Vector3i size = Eigen::Vector3i::Zero();       ///< blocks: extent, in block axis order
  Eigen::Vector3i axisOrder = Eigen::Vector3i(0, 1, 2);  ///< block axis i runs along image axis axisOrder[i]
  Eigen::Vector3i inverse = Eigen::Vector3i(0, 1, 2);    ///< inverse[axisOrder[i]] = i
};

/// An image leaf as the GL side binds it: the texture uniform `name`, plus `name`Scale and `name`Shift
/// (and for blocks `name`Offset and `name`Border).
struct ImageLeafBinding {
  std::string name;
  SharedImage const* image = nullptr;  ///< null above the image level
  LeafSettings const* settings = nullptr;
  bool isBlock = false;
};

using ImageLeafUploader = bool (*)(GL::Program& program, ImageLeafBinding const& binding);
void setImageLeafUploader(ImageLeafUploader uploader);
/// False (nothing bound) while no uploader is installed.
bool uploadImageLeaf(GL::Program& program, ImageLeafBinding const& binding);

}  // namespace Tessarin::ImageMath::internal
