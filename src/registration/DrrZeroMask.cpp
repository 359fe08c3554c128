#include "registration/DrrZeroMask.h"

#include "ImageMath/MaskLeaf.h"
#include "ImageMath/OperatorNodes.h"
#include "ImageMath/Scalar.h"
#include "ImageMath/Stash.h"
#include "ImageMath/WrapperNodes.h"
#include "Lib/SharedImageSet.h"

#include <algorithm>

namespace Tessarin::CT {

namespace {

using namespace Tessarin::ImageMath;

/// The shot mask asked at the shot pixel a reduced-resolution DRR pixel covers. CPU form only: the GPU
/// form of the wrapped mask reads its own pixel grid.
class ShotPixelMask : public Mask {
public:
  ShotPixelMask(std::shared_ptr<Mask> shotMask, int divisor) : m_shotMask(std::move(shotMask)), m_divisor(divisor) {}
  unsigned maskValue(Eigen::Vector3i const& p, Eigen::Vector4f const& v) const override {
    return m_shotMask->maskValue(Eigen::Vector3i(p.x() * m_divisor, p.y() * m_divisor, p.z()), v);
  }
  bool requiresPixelValue() const override { return m_shotMask->requiresPixelValue(); }
  Mask const* shotMask() const { return m_shotMask.get(); }
  int divisor() const { return m_divisor; }

private:
  std::shared_ptr<Mask> m_shotMask;
  int m_divisor;
};

template <typename T>
auto zeroExpression(int channels, std::shared_ptr<Mask> shotMask) {
  StashVariable<T> v(channels);
  return MaskLeaf(v, std::move(shotMask)) * (v != 0.0).template cast<float>();
}

template <typename T>
using ZeroMaskBase = OperandMask<decltype(zeroExpression<T>(1, nullptr)), T>;

/// The CPU value is the expression's, computed here: the mask leaf's own per-pixel stash is keyed by the
/// position alone, so a second question about the same position with other DRR values would get the first
/// answer. The GPU form is the expression's.
template <typename T>
class ZeroMask : public ZeroMaskBase<T> {
public:
  ZeroMask(int channels, std::shared_ptr<Mask> shotMask)
      : ZeroMaskBase<T>(zeroExpression<T>(channels, shotMask)),
        m_channels(std::clamp(channels, 0, 4)),
        m_shotMask(std::move(shotMask)) {}

  unsigned maskValue(Eigen::Vector3i const& position, Eigen::Vector4f const& pixelValue) const override {
    Eigen::Vector4f held = Eigen::Vector4f::Zero();
    for (int k = 0; k < m_channels; ++k) held[k] = float(internal::asValueType<T>(double(pixelValue[k])));
    if (!m_shotMask || !(internal::asValueType<T>(double(pixelValue[0])) != 0.0)) return 0;
    return m_shotMask->maskValue(position, held);
  }
  Mask const* shotMask() const { return m_shotMask.get(); }

private:
  int m_channels;
  std::shared_ptr<Mask> m_shotMask;
};

template <typename T>
bool holdsShotMask(Mask const* mask, Mask const* shotMask, int divisor) {
  auto const* zero = dynamic_cast<ZeroMask<T> const*>(mask);
  if (!zero) return false;
  Mask const* held = zero->shotMask();
  if (divisor == 1) return held && held == shotMask;
  auto const* scaled = dynamic_cast<ShotPixelMask const*>(held);
  return scaled && scaled->shotMask() == shotMask && scaled->divisor() == divisor;
}

/// The shot pixel types with a zero mask; half-float shots take the float one.
template <typename F>
void zeroMaskTypeSwitch(PixelType type, F&& f) {
  switch (type) {
    case PixelType::Byte: f(TypeTag<std::int8_t>{}); break;
    case PixelType::UByte: f(TypeTag<std::uint8_t>{}); break;
    case PixelType::Short: f(TypeTag<std::int16_t>{}); break;
    case PixelType::UShort: f(TypeTag<std::uint16_t>{}); break;
    case PixelType::Int: f(TypeTag<std::int32_t>{}); break;
    case PixelType::UInt: f(TypeTag<std::uint32_t>{}); break;
    case PixelType::Float:
    case PixelType::HalfFloat: f(TypeTag<float>{}); break;
    case PixelType::Double: f(TypeTag<double>{}); break;
    default: break;
  }
}

}  // namespace

std::shared_ptr<Mask> makeDrrZeroMask(PixelType shotType, int channels, std::shared_ptr<Mask> shotMask, int divisor) {
  if (!shotMask) return nullptr;
  if (divisor > 1) shotMask = std::make_shared<ShotPixelMask>(std::move(shotMask), divisor);
  std::shared_ptr<Mask> made;
  zeroMaskTypeSwitch(shotType, [&](auto tag) {
    using T = typename decltype(tag)::Type;
    made = std::make_shared<ZeroMask<T>>(channels, shotMask);
  });
  return made;
}

bool isDrrZeroMaskOf(Mask const* mask, PixelType shotType, Mask const* shotMask, int divisor) {
  bool same = false;
  zeroMaskTypeSwitch(shotType, [&](auto tag) {
    using T = typename decltype(tag)::Type;
    same = holdsShotMask<T>(mask, shotMask, std::max(divisor, 1));
  });
  return same;
}

bool applyDrrZeroMask(SharedImageSet& drr, PixelType shotType, int channels, std::shared_ptr<Mask> const& shotMask,
                      int divisor) {
  SharedImage* image = drr.get(-1);
  if (!image || !shotMask) return false;
  if (isDrrZeroMaskOf(image->mask().get(), shotType, shotMask.get(), divisor)) return true;
  std::shared_ptr<Mask> mask = makeDrrZeroMask(shotType, channels, shotMask, divisor);
  if (!mask) return false;
  for (int i = 0; i < drr.size(); ++i) drr.get(i)->setMask(mask);
  return true;
}

}  // namespace Tessarin::CT
