// The native data file, cone-beam block included: whatever loads, saves and loads back with the same data
// and the same frames.
#include "FuzzSupport.h"
#include "Lib/DataList.h"
#include "Lib/IO/TessarinFile.h"
#include "geometry/ConeBeamDataLoader.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  using namespace TessarinFuzz;
  using namespace Tessarin;
  // The fuzzer calls this function many times in one process; the static initialiser makes the
  // registration happen once.
  static bool const registered = (TessarinFile::addPlugin(new CT::ConeBeamDataLoader), true);
  (void)registered;
  fs::path dir = freshFolder("native");
  fs::path input = writeInput(dir / "in.tsr", data, size);
  OwningDataList loaded;
  if (!TessarinFile(input.string()).load(loaded)) return 0;
  fs::path copy = dir / "copy.tsr";
  if (!TessarinFile(copy.string()).save(loaded.dataList())) return 0;
  OwningDataList again;
  if (!TessarinFile(copy.string()).load(again)) violated("a saved native file does not load");
  // Checked before the loop, which indexes again with positions taken from loaded.
  if (again.size() != loaded.size()) violated("a native file does not load back with the same items");
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    auto const* a = dynamic_cast<SharedImageSet const*>(loaded[i]);
    auto const* b = dynamic_cast<SharedImageSet const*>(again[i]);
    // The cast gives null for an item that is not an image set, so one null of the two means the
    // kind changed. When both are null, the contents are not compared.
    if ((a == nullptr) != (b == nullptr)) violated("a native file item changes kind");
    if (a && !sameImages(*a, *b)) violated("a native file image set does not load back equal");
  }
  return 0;
}
