// A CT volume saved and opened again is still a CT volume: the registrations and the CT post-processing ask
// for that mark, and a user's own files are how it reaches them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Lib/IO/ImageFile.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Lib/SharedImageSet.h"
#include "Lib/TypedImage.h"

namespace Tessarin::IO {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<SharedImageSet> volume() {
  auto mem = TypedImage<float>::create(Eigen::Vector3i(4, 3, 2), 1);
  for (std::size_t i = 0; i < mem->elementCount(); ++i) mem->pointer()[i] = float(i);
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  return set;
}

TEST(ModalityRoundTrip, NrrdAndTheNativeFileKeepTheModality) {
  fs::path const dir = fs::temp_directory_path() / ("modality-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case {
    char const* file;
    Data::Modality modality;
    bool asOverride;
  } const cases[] = {
      {"ct.nrrd", Data::CT, false},       {"xray.nrrd", Data::XRAY, false}, {"marked.nrrd", Data::CT, true},
      {"ct.tsr", Data::CT, false},        {"marked.tsr", Data::CT, true},   {"none.nrrd", Data::NA, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.file);
    auto set = volume();
    if (c.asOverride) set->setModalityOverride(c.modality);
    else set->setModality(c.modality);
    std::string const path = (dir / c.file).string();
    ASSERT_TRUE(saveImageSet(*set, path));
    auto back = loadImageSet(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->modality(), c.modality);
    EXPECT_EQ(back->kind(), Data::VOLUME);
    ASSERT_TRUE(back->mem(0));
    EXPECT_EQ(back->mem(0)->valueAt(3, 2, 1), 23.0);
  }
  // The NRRD field is text a user can read and write.
  std::ifstream in(dir / "ct.nrrd", std::ios::binary);
  std::string header(400, '\0');
  in.read(header.data(), 400);
  EXPECT_NE(header.find("\nTessarin_Modality:=CT\n"), std::string::npos);
  std::ifstream none(dir / "none.nrrd", std::ios::binary);
  std::string plain(400, '\0');
  none.read(plain.data(), 400);
  EXPECT_EQ(plain.find("Tessarin_Modality"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace Tessarin::IO
