#pragma once
// Where an image expression may run, and the texture sampling modes of image leaves.
//
// A node's strategy is the minimum over its operands; the values are compared as integers.
namespace Tessarin::ImageMath {

enum DeviceStrategy : int {
  CpuOnly = 0,  ///< only the CPU can evaluate it
  Gpu = 1,      ///< evaluate on the GPU, also when the target has no GPU copy yet
  Either = 2,   ///< the GPU when the target already has a GPU copy, else the CPU
};

constexpr DeviceStrategy minStrategy(DeviceStrategy a, DeviceStrategy b) { return a < b ? a : b; }

/// Texture magnification filter of an image leaf (OpenGL constants).
enum MagFilter : int { Nearest = 0x2600, Linear = 0x2601 };

/// Texture wrap mode of an image leaf (OpenGL constants). The CPU distinguishes only clamp-to-border.
enum Wrap : int { ClampToEdge = 0x812F, ClampToBorder = 0x812D, Repeat = 0x2901, MirroredRepeat = 0x8370 };

}  // namespace Tessarin::ImageMath
