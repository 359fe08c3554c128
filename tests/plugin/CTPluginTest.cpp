/*
 * Follows the plug-in object from construction through repeated init() to destruction, mostly by
 * watching process-wide state: the number of repositories registered as TessarinCT and the lists
 * held by the factory registry. Because that state outlives a single test, the plug-in sits in an
 * inner scope wherever its clean-up is checked, and the state is read again once the scope has
 * closed. The other tests look at fixed texts, at a factory that yields nothing, and at component
 * ids that can be created after init().
 */
#include "plugin/CTPlugin.h"

#include "Core/Resource.h"
#include "Lib/AlgorithmFactory.h"
#include "Lib/DataComponent.h"
#include "Lib/Plugin/AlgorithmControllerFactory.h"
#include "Lib/Plugin/DataAnnotationFactory.h"
#include "plugin/CTDataAnnotationFactory.h"
#include "plugin/Repository_TessarinCT.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace Tessarin;
using namespace Tessarin::CT;

TEST(CTPluginTest, IdentityTexts) {
  CTPlugin p;
  EXPECT_STREQ(CTPlugin::id(), "Tessarin.CT");
  EXPECT_EQ(p.author(), "Tessarin GmbH");
  // Eight letters, a space and four letters give 13, so no terminator is counted.
  EXPECT_EQ(p.author().size(), 13u);
  EXPECT_EQ(p.description(), "Plugin for Computed Tomography and interventional X-Ray");
  EXPECT_EQ(p.dependencies(),
            (std::vector<std::string>{"Tessarin.Reg", "Tessarin.Seg", "Tessarin.Dicom", "Tessarin.ML"}));
}

TEST(CTPluginTest, DestroyingWithoutInitTouchesNothing) {
  // Taken as a baseline instead of assuming zero, so earlier registrations do not matter.
  int before = Resource::repositoryCount("TessarinCT");
  auto factories = FactoryRegistry::get().algorithmFactories().size();
  {
    CTPlugin p;
    EXPECT_EQ(p.shaderRepository(), nullptr);
    EXPECT_EQ(p.algorithmFactory(), nullptr);
  }
  EXPECT_EQ(Resource::repositoryCount("TessarinCT"), before);
  EXPECT_EQ(FactoryRegistry::get().algorithmFactories().size(), factories);
}

TEST(CTPluginTest, InitRegistersOnceEvenWhenRunTwice) {
  // The checks below use the absolute counts 1 and 0, so a leftover registration has to stop the
  // test here.
  ASSERT_EQ(Resource::repositoryCount("TessarinCT"), 0);
  {
    CTPlugin p;
    EXPECT_EQ(p.init(), 0);
    auto const* first = p.shaderRepository();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Resource::repositoryCount("TessarinCT"), 1);
    ASSERT_NE(p.algorithmFactory(), nullptr);
    EXPECT_EQ(p.algorithmFactory()->name(), "CT");
    EXPECT_TRUE(p.algorithmFactory()->listed());
    ASSERT_NE(p.algorithmControllerFactory(), nullptr);
    EXPECT_EQ(p.algorithmControllerFactory()->name(), "CT");
    EXPECT_FALSE(p.algorithmControllerFactory()->listed());
    ASSERT_NE(p.dataAnnotationFactory(), nullptr);
    EXPECT_EQ(p.dataAnnotationFactory()->name(), "DataAnnotation");
    EXPECT_NE(FactoryRegistry::get().algorithmFactory("CT"), nullptr);

    EXPECT_EQ(p.init(), 0);
    EXPECT_EQ(Resource::repositoryCount("TessarinCT"), 1);
    int ctFactories = 0;
    // Each comparison adds 0 or 1. Counting is needed because a lookup by name could not reveal a
    // duplicate.
    for (auto* f : FactoryRegistry::get().algorithmFactories()) ctFactories += f->name() == "CT";
    EXPECT_EQ(ctFactories, 1);
  }
  // The destroyed plug-in takes its repository and its algorithm factory with it.
  EXPECT_EQ(Resource::repositoryCount("TessarinCT"), 0);
  EXPECT_EQ(FactoryRegistry::get().algorithmFactory("CT"), nullptr);
}

TEST(CTPluginTest, DataAnnotationFactoryOffersNothing) {
  CTDataAnnotationFactory f;
  EXPECT_FALSE(f.listed());
  EXPECT_EQ(f.cloneData(nullptr), nullptr);
}

TEST(CTPluginTest, InitRegistersTheConeBeamDataComponents) {
  CTPlugin p;
  ASSERT_EQ(p.init(), 0);
  auto& factory = DataComponentFactory::get();
  for (char const* id :
       {"ConeBeamMetadata", "CT.Detector", "CT.Source", "DetectorPropertiesDataComponent", "ConeBeamDisplayOptions"}) {
    SCOPED_TRACE(id);
    auto component = factory.create(id);
    ASSERT_NE(component, nullptr);
    EXPECT_EQ(component->id(), id);
  }
}
