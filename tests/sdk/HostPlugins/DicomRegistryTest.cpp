/*
 * Registers a loader for one UID in the IOD registry, then calls the stored factory directly. The
 * exact UID must yield an object carrying the very data set and UID handed in, and near misses
 * must yield null. The factory list is static state shared across the process, so the test works
 * on the entry at its back and takes that off at the end.
 */
#include "Dicom/IOD_Registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace Tessarin;

namespace {

struct RecordingIOD : Dicom::IOD {
  // The base is initialised before the members, so it reads u while u still holds its text; the
  // move into uid comes last.
  RecordingIOD(DcmDataset& ds, std::string u) : Dicom::IOD(ds, u), dataset(&ds), uid(std::move(u)) {}
  DcmDataset* dataset;
  std::string uid;
};

}  // namespace

TEST(DicomRegistryTest, LoaderAnswersExactlyItsUid) {
  auto before = Dicom::IOD_Registry::m_loaderFactories.size();
  Dicom::IOD_Registry::registerLoaderIOD<RecordingIOD>("1.2.840.10008.5.1.4.1.1.12.1");
  ASSERT_EQ(Dicom::IOD_Registry::m_loaderFactories.size(), before + 1);
  auto const& loader = Dicom::IOD_Registry::m_loaderFactories.back();

  // The loader only passes the data set on; it never looks into it.
  alignas(16) char storage[64] = {};
  auto& dataset = *reinterpret_cast<DcmDataset*>(storage);

  std::unique_ptr<Dicom::IOD> hit = loader(dataset, "1.2.840.10008.5.1.4.1.1.12.1");
  auto* iod = dynamic_cast<RecordingIOD*>(hit.get());
  ASSERT_NE(iod, nullptr);
  EXPECT_EQ(iod->dataset, &dataset);
  EXPECT_EQ(iod->uid, "1.2.840.10008.5.1.4.1.1.12.1");

  // The third text is the 28-character UID plus one NUL. The explicit length 29 keeps that NUL, so
  // a loader comparing C strings would wrongly match it.
  for (std::string uid : {std::string("1.2.840.10008.5.1.4.1.1.12.1.1"), std::string("1.2.840.10008.5.1.4.1.1.12.1 "),
                          std::string("1.2.840.10008.5.1.4.1.1.12.1\0", 29), std::string("1.2.840.10008.5.1.4.1.1.12"),
                          std::string()})
    EXPECT_EQ(loader(dataset, uid), nullptr) << uid.size();
  // This leaves the reference loader dangling, so it has to follow the last call through it.
  Dicom::IOD_Registry::m_loaderFactories.pop_back();
}
