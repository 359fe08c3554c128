#pragma once
// Placeholder leaves. A Variable stands for the value a consumer computes (an operator's result in an
// output expression such as output + X); the consumer substitutes an image for it or defines the GLSL
// vec4 "varval" it reads. A StringLeaf is a fixed GLSL text with a descriptor, for trees that are only
// turned into shader code. Neither has a CPU value: trees holding them are never evaluated on the CPU.
#include "ImageMath/ExprBaseTpl.h"

#include "Lib/ImageMath/ExprInterface.h"
#include "Lib/ImageMath/WrapperNodes.h"

namespace Tessarin::ImageMath {

class Variable : public ExprBaseTpl<Variable>, public ExprInterface, public internal::VariableGl {
public:
  static constexpr Level kLevel = Level::None;
  static constexpr bool kHasVariable = true;
  static constexpr bool kCpu = false;

  explicit Variable(int channels = 1) : m_channels(channels) {}

  ImageDescriptor imgDesc() const override {
    ImageDescriptor d(PixelType::UByte, 0, 0, 0, m_channels);
    return d;
  }
  int numImgs() const override { return 0; }
  DeviceStrategy deviceStrategy() const override { return Either; }
  PixelType valuePixelType() const { return PixelType::UByte; }
  int channels() const { return m_channels; }

  Variable convertToSharedImgExpr(unsigned long) const { return *this; }
  template <typename P>
  Variable convertToMemImgExpr() const { return *this; }
  template <typename Leaf>
  Leaf substituteVariable(Leaf const& leaf) const { return leaf; }
  template <typename F>
  void forEachLeaf(F&& f) const { f(*this); }
  double eval(std::uint64_t, Position const&) const { return 0.0; }

private:
  int m_channels;
};

class StringLeaf : public ExprBaseTpl<StringLeaf>, public ExprInterface, public internal::PlainLeafGl {
public:
  static constexpr Level kLevel = Level::None;
  static constexpr bool kHasVariable = false;
  static constexpr bool kCpu = false;

  StringLeaf(std::string text, ImageDescriptor const& descriptor)
      : m_text(std::move(text)), m_descriptor(descriptor) {}

  ImageDescriptor imgDesc() const override { return m_descriptor; }
  int numImgs() const override { return 0; }
  DeviceStrategy deviceStrategy() const override { return Either; }
  PixelType valuePixelType() const { return m_descriptor.pixelType(); }

  std::string evalString(bool = false) const override { return m_text; }

  StringLeaf convertToSharedImgExpr(unsigned long) const { return *this; }
  template <typename P>
  StringLeaf convertToMemImgExpr() const { return *this; }
  template <typename Leaf>
  StringLeaf substituteVariable(Leaf const&) const { return *this; }
  template <typename F>
  void forEachLeaf(F&& f) const { f(*this); }
  double eval(std::uint64_t, Position const&) const { return 0.0; }

private:
  std::string m_text;
  ImageDescriptor m_descriptor;
};

}  // namespace Tessarin::ImageMath
