#pragma once
// Minimal PNG output for previews: 8-bit grey images, one IDAT chunk, no interlacing.
#include <cstdint>
#include <string>
#include <vector>

namespace Tessarin::App {

/// Writes `pixels` (row-major, top row first, width * height bytes) to `path` through a temporary file in the
/// same folder; false (and the previous file untouched) when the image is empty or the file cannot be written.
bool writeGreyPng(std::string const& path, int width, int height, std::vector<std::uint8_t> const& pixels);

}  // namespace Tessarin::App
