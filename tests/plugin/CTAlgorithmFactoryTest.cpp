/*
 * Checks the CT algorithm factory from its static registration table through to the objects it
 * creates. The table is first pinned to a literal list of ids and menu paths, then serves as the
 * source for what a factory instance should list, so a new or moved row needs a change only in the
 * literal list. Creation is tried with one algorithm that accepts an empty selection and declines
 * an image set. Log captures check that construction and declining stay silent.
 */
#include "plugin/CTAlgorithmFactory.h"

#include "Core/Log.h"
#include "Lib/SharedImageSet.h"
#include "simulation/SheppLogan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

using namespace Tessarin;
using namespace Tessarin::CT;

namespace {

// The menu the library offers once every algorithm exists, in registration order.
std::vector<std::pair<std::string, std::string>> const kExpectedTable = {
    {"ConeBeamGeometry", "CT;Legacy;Cone-beam Geometry"},
    {"ConeBeamReconLoaderExtra", "IO;CT;CBCT Raw Folder"},
    {"ConeBeamGeometryAlgorithm", "CT;Geometry"},
    {"ConeBeamCalibration", "CT;Cone-beam Calibration"},
    {"ConeBeamCalibrationSimulationAlgorithm", "CT;Cone-beam Calibration Simulation"},
    {"ProjectionPreProcessing", "CT;Projection Preprocessing"},
    {"ConvertToConeBeamData", "CT;Convert to Cone-beam Projections"},
    {"CombineConeBeamData", "CT;Combine Cone-beam Data"},
    {"CopyConeBeamGeometryAlgorithm", "CT;Copy Cone-Beam Geometry"},
    {"SheppLogan", "CT;Shepp-Logan Phantom"},
    {"RadonTransform", "CT;Radon Transform"},
    {"ConeBeamSimulation", "CT;Cone-beam Simulation"},
    {"BeamHardeningCompensation", "CT;Beam Hardening Compensation"},
    {"MetalArtifactReduction", "CT;Metal Artifact Reduction"},
    {"GeometrySelfCalibration", "CT;Geometry Self-calibration"},
    {"Reconstruction", "CT;CT Reconstruction"},
    {"AutoFocusMotionCompensationAlgorithm", "CT;Auto Focus Motion Compensation Algorithm"},
    {"RingArtifactReduction", "CT;Ring Artifact Reduction"},
    {"HUCalibration", "CT;Hounsfield Calibration"},
    {"CBCTPostProcessing", "CT;Post Processing"},
    {"Gl2D3DRegistration", "CT;Advanced;2D-3D Registration"},
    {"Eos2D3DRegistration", "CT;EOS 2D-3D Registration"},
    {"XRay2D3DRegistration", "CT;XRay 2D-3D Registration"},
    {"SyntheticCTFromMesh", "CT;Synthetic CT From Mesh"},
    {"Mesh2D3DRegistration", "CT;Mesh 2D-3D Registration"},
    {"GridBasedDistortionCorrection", "CT;Grid Based Distortion Correction"},
    {"ProjectionMatrixIoAlgorithm", "CT;Projection Matrix IO Algorithm"},
    {"ConeBeamForward", "CT;Cone-beam Forward Projection"},
    {"SpectralXRaySimulation", "CT;Spectral X-ray Simulation"},
};

}  // namespace

// Covers every row, including those with no registration function. The ids here are bare; the
// "CT." prefix appears only in the descriptors of a factory instance.
TEST(CTAlgorithmFactoryTest, TableHoldsEveryIdAndMenuPathInOrder) {
  auto table = CTAlgorithmFactory::registrationTable();
  // Has to stop the test on a mismatch, because the loop indexes both tables with the same i.
  ASSERT_EQ(table.size(), kExpectedTable.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].id, kExpectedTable[i].first) << i;
    EXPECT_EQ(table[i].menuPath, kExpectedTable[i].second) << i;
  }
}

TEST(CTAlgorithmFactoryTest, ListsTheRegisteredAlgorithmsInTableOrder) {
  // Must be in place before the factory is constructed, as registration happens there and a
  // message logged earlier than the capture would be missed.
  Log::ScopedCapture capture;
  CTAlgorithmFactory f;
  EXPECT_EQ(f.name(), "CT");
  EXPECT_TRUE(f.listed());
  EXPECT_TRUE(capture->records().empty());  // no duplicate among the rows

  std::vector<std::pair<std::string, std::string>> expected;
  // Rows with an empty registerInto are left out, so the list may be shorter than the table but
  // keeps its order. The row SheppLogan becomes "CT.SheppLogan" with its menu path unchanged.
  for (auto const& row : CTAlgorithmFactory::registrationTable())
    if (row.registerInto) expected.emplace_back(std::string("CT.") + row.id, row.menuPath);
  std::vector<std::pair<std::string, std::string>> listed;
  for (auto const& d : f.descriptors()) {
    listed.emplace_back(d.id, d.name);
    EXPECT_EQ(d.attributes, 0u) << d.id;
    // Compares two booleans, so it fails both when the raw folder loader lacks the flag and when
    // another algorithm has it.
    EXPECT_EQ(d.isIo, d.id == "CT.ConeBeamReconLoaderExtra") << d.id;
  }
  // One comparison covers the ids, the menu paths, their order and their number.
  EXPECT_EQ(listed, expected);

  // The algorithms that exist by now.
  auto const* shepp = f.algorithmDescriptor("CT.SheppLogan");
  ASSERT_NE(shepp, nullptr);
  EXPECT_EQ(shepp->name, "CT;Shepp-Logan Phantom");
  // The reverse lookup, from the C++ type to the prefixed id.
  EXPECT_EQ(f.registeredId<SheppLogan>(), "CT.SheppLogan");
}

// The phantom takes no input, so it shows both outcomes: created for an empty selection, declined
// once an image set is selected.
TEST(CTAlgorithmFactoryTest, CreatesByIdForTheSelectionsEachEntryAccepts) {
  CTAlgorithmFactory f;
  DataList empty;
  SharedImageSet set(std::shared_ptr<Image>(MemImage::create(ImageDescriptor(PixelType::Float, 4, 4, 4))));
  // Holds the address of the local set, which therefore has to outlive the list.
  DataList one{&set};

  auto a = f.instantiateAlgorithm("CT.SheppLogan", empty);
  ASSERT_TRUE(a);
  EXPECT_NE(dynamic_cast<SheppLogan*>(a.get()), nullptr);
  EXPECT_EQ(a->factoryInfo().id, "CT.SheppLogan");
  // The created object carries only the last part of the menu path, whereas its descriptor's name
  // is the full "CT;Shepp-Logan Phantom".
  EXPECT_EQ(a->factoryInfo().name, "Shepp-Logan Phantom");
  EXPECT_TRUE(a->factoryInfo().data.empty());

  // The list of offers has to agree with creation: what can be instantiated for a selection is
  // also offered for it, and below, what is declined is not.
  std::vector<std::string> offered;
  for (auto const* d : f.compatibleDescriptors(empty)) offered.push_back(d->id);
  EXPECT_NE(std::find(offered.begin(), offered.end(), "CT.SheppLogan"), offered.end());

  // Starts after the successful creation, so the check for silence concerns only the declined
  // request and the query that follows.
  Log::ScopedCapture capture;
  EXPECT_FALSE(f.instantiateAlgorithm("CT.SheppLogan", one));
  for (auto const* d : f.compatibleDescriptors(one)) EXPECT_NE(d->id, "CT.SheppLogan");
  EXPECT_TRUE(capture->records().empty());  // declining is not an error
}
