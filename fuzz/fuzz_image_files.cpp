// NRRD (attached and detached header) and MetaImage (.mha, .mhd) files: whatever loads, saves and loads back
// equal. The first byte picks the file name, the rest is the file; for a detached header two bytes (little
// endian) give the header's length and the data file follows it.
#include "FuzzSupport.h"
#include "Lib/IO/ImageFile.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace TessarinFuzz;
  if (size < 1) return 0;
  static char const* const names[] = {"in.nrrd", "in.nhdr", "in.mha", "in.mhd"};
  int const kind = data[0] % 4;
  fs::path dir = freshFolder("image");
  fs::path input = dir / names[kind];
  std::size_t const body = size - 1;
  if (kind == 1 || kind == 3) {
    // Detached: header, then its data file under the names the writers give it.
    if (body < 2) return 0;
    std::size_t const header = std::min<std::size_t>(body - 2, data[1] | (std::size_t(data[2]) << 8));
    std::uint8_t const* rest = data + 3 + header;
    std::size_t const restSize = body - 2 - header;
    writeInput(input, data + 3, header);
    writeInput(dir / "in.raw", rest, restSize);
    writeInput(dir / "in.raw.gz", rest, restSize);
  } else {
    writeInput(input, data + 1, body);
  }
  Tessarin::IO::IoResult result;
  auto loaded = Tessarin::IO::loadImageSet(input.string(), &result);
  if (!loaded) return 0;
  fs::path copy = dir / (std::string("copy") + input.extension().string());
  if (!Tessarin::IO::saveImageSet(*loaded, copy.string())) return 0;  // not every set is writable (e.g. empty)
  auto again = Tessarin::IO::loadImageSet(copy.string());
  if (!again) violated("a saved image file does not load");
  if (!sameImages(*loaded, *again)) violated("an image file does not load back equal");
  return 0;
}
