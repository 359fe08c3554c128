#pragma once
// Bases of the operation tags of image expressions: the GLSL text of an operation applied to its operands'
// texts. The tags themselves (with their CPU formulas) are in the expression library.
#include <string>

namespace Tessarin::ImageMath::ImgOps {

/// How a binary node makes its operation's text compile for any operand types: operator texts take float,
/// int and vector operands as they are; function texts need operands of one type; comparisons give bool
/// vectors; a conjunction needs bool scalars; the guarded division tests each channel.
enum class GlslForm { Operator, Function, Comparison, Conjunction, DivideIfNotZero };

class BinaryImgOpGl {
public:
  virtual ~BinaryImgOpGl() = default;
  virtual std::string evalString(std::string const& a, std::string const& b) const = 0;
  virtual GlslForm glslForm() const { return GlslForm::Operator; }
};

class UnaryImgOpGl {
public:
  virtual ~UnaryImgOpGl() = default;
  virtual std::string evalString(std::string const& a) const = 0;
};

}  // namespace Tessarin::ImageMath::ImgOps
