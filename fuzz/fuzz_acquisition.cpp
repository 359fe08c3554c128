// Acquisition folders: ITEX frame files, an acquisition's "parameters.xml" or XML parameter file, detector
// calibration maps. A load either succeeds with frames or fails and hands over nothing; an ITEX file that
// loads has the size its header announces.
#include "FuzzSupport.h"
#include "Lib/DataList.h"
#include "Lib/TypedImage.h"
#include "io/ConeBeamReconLoader.h"
#include "io/DetectorCalibration.h"
#include "io/ProjectionLoader.h"

namespace {

using namespace TessarinFuzz;
using namespace Tessarin;
using namespace Tessarin::CT;

void itex(fs::path const& dir, std::uint8_t const* data, std::size_t size) {
  fs::path input = writeInput(dir / "f0.img", data, size);
  ImageDescriptor descriptor;
  bool const header = ProjectionRawFileLoaderExtra::checkITEX(input.string(), descriptor);
  auto image = ProjectionRawFileLoaderExtra::loadITEX(input.string());
  if (image && (!header || image->width() != descriptor.width() || image->height() != descriptor.height()))
    violated("an ITEX file loads with another size than its header announces");
}

template <typename Loader>
void acquisition(fs::path const& location) {
  Loader loader;
  loader.setLocation(location.string());
  loader.compute();
  OwningDataList out = loader.takeOutput();
  if (loader.status() != Algorithm::Success && !out.empty()) violated("a failed acquisition load hands over data");
  if (loader.status() == Algorithm::Success && out.empty()) violated("an acquisition load succeeds without data");
}

// The first input byte splits the rest into a parameter text and a frame file.
void parameterFile(fs::path const& dir, std::uint8_t const* data, std::size_t size, bool xmlLoader) {
  if (size < 1) return;
  std::size_t const split = std::min<std::size_t>(size - 1, std::size_t(data[0]) * 16);
  fs::path parameters = writeInput(dir / (xmlLoader ? "acquisition.xml" : "parameters.xml"), data + 1, split);
  writeInput(dir / "f0.img", data + 1 + split, size - 1 - split);
  if (xmlLoader)
    acquisition<ConeBeamReconLoaderXml>(parameters);
  else
    acquisition<ConeBeamReconLoader>(dir);
}

void calibrationMaps(fs::path const& dir, std::uint8_t const* data, std::size_t size) {
  std::size_t const half = size / 2;
  writeInput(dir / "offsetMean.raw", data, half);
  writeInput(dir / "mask.raw", data + half, size - half);
  DetectorCalibration calibration;
  calibration.loadCalibration(dir.string(), 8, 4, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  if (size < 1) return 0;
  fs::path dir = freshFolder("acquisition");
  switch (data[0] % 4) {
    case 0: itex(dir, data + 1, size - 1); break;
    case 1: parameterFile(dir, data + 1, size - 1, false); break;
    case 2: parameterFile(dir, data + 1, size - 1, true); break;
    default: calibrationMaps(dir, data + 1, size - 1); break;
  }
  return 0;
}
