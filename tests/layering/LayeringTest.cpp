// The layer order of docs/architecture.md and the includes of src/, sdk/ and app/ against it.
#include "layering/Layering.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace TessarinLayering;

namespace {

// Binary mode hands the bytes on unchanged, so CR and CRLF reach includes() as they stand in the
// file. A file that cannot be opened gives an empty string; parseOrder() then reports a missing
// block, which stops the tests that read the written order.
std::string readFile(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The environment variable wins, so a built test can be pointed at another checkout. Unset or
// empty, it falls back to the path compiled in through the macro. The null test has to come before
// the dereference.
fs::path sourceRoot() {
  char const* dir = std::getenv("TESSARIN_SOURCE_DIR");
  return dir && *dir ? fs::path(dir) : fs::path(TESSARIN_LAYERING_SOURCE_DIR);
}

// The ranks that the tests below rely on: sdk/Core 0, sdk/Lib 1, sdk/GL and sdk/ML 2, src/base 3,
// src/geometry 4, src/reconstruction/hu 5, src/reconstruction 6, src/corrections 7, src/plugin 8,
// src/python 9. The descriptions are dropped because reading a line stops at its first word that
// is no folder. Inserting a line shifts the numbers after it.
std::string const kSmallOrder = R"(# Title

Text before the list; `src/x` here is no layer.

```layers
sdk/Core                  the lowest
sdk/Lib
sdk/GL sdk/ML             siblings
src/base
src/geometry              with the matrix files
src/reconstruction/hu
src/reconstruction
src/corrections
src/plugin
src/python
apart src/python
allow src/geometry/A.cpp -> src/python/P.h
```

```layers
src/ignored
```
)";

}  // namespace

TEST(LayerOrder, ParsesLayersSiblingsApartAndAllowedIncludes) {
  Order o = parseOrder(kSmallOrder);
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(o.errors.empty()) << o.errors.front();
  // Ten layer lines give eleven folders, since sdk/GL and sdk/ML share one line.
  EXPECT_EQ(o.rank.size(), 11u);
  EXPECT_EQ(o.rank.at("sdk/Core"), 0);
  EXPECT_EQ(o.rank.at("sdk/GL"), o.rank.at("sdk/ML"));
  EXPECT_LT(o.rank.at("src/reconstruction/hu"), o.rank.at("src/reconstruction"));
  EXPECT_LT(o.rank.at("src/reconstruction"), o.rank.at("src/corrections"));
  // Layers count from 0, and neither the apart nor the allow line uses up a number. The apart
  // folder still needs its own layer line to get a rank.
  EXPECT_EQ(o.rank.at("src/python"), 9);
  EXPECT_FALSE(o.rank.count("src/x"));        // prose outside the block
  EXPECT_FALSE(o.rank.count("src/ignored"));  // only the first block counts
  EXPECT_EQ(o.apart, std::set<std::string>{"src/python"});
  EXPECT_TRUE(o.allowed.count({"src/geometry/A.cpp", "src/python/P.h"}));
}

// Each text has a single fault, so the first error is the one meant. The messages for malformed
// lines end with the line itself, hence the search for a part of the text instead of equality.
TEST(LayerOrder, ReportsAFaultyList) {
  struct Case {
    char const* text;
    char const* error;
  };
  // In the duplicate case src/a keeps rank 0 from its first line, and the second mention only adds
  // the error. The malformed allow line has three words where four are required. The apart folder
  // is looked up after the whole block is read, so its place relative to the layer lines does not
  // matter.
  Case const cases[] = {
      {"no block at all\n", "no ```layers block"},
      {"```layers\nsrc/a\nsrc/b src/a\n```\n", "folder listed twice: src/a"},
      {"```layers\nsrc/a\nallow src/a/X.h src/b/Y.h\n```\n", "malformed allow line"},
      {"```layers\nsrc/a\napart src/b\n```\n", "apart folder not in the order: src/b"},
      {"```layers\nsrc/a\njust words\n```\n", "line names no folder"},
      {"```layers\nsrc/a\n", "not closed"},
  };
  for (Case const& c : cases) {
    Order o = parseOrder(c.text);
    // Has to be fatal: the next line calls front(), which is undefined on an empty list.
    ASSERT_FALSE(o.errors.empty()) << c.text;
    EXPECT_NE(o.errors.front().find(c.error), std::string::npos) << c.text << " gave: " << o.errors.front();
  }
}

// violation() works on path strings and the parsed order alone, so none of these files needs to
// exist.
TEST(LayerOrder, JudgesEachInclude) {
  Order o = parseOrder(kSmallOrder);
  struct Case {
    char const* file;
    char const* target;
    char const* why;  // empty: allowed
  };
  // The order of the checks in violation() decides several cases. src/geometry/A.cpp may include
  // src/python/P.h, although that is rank 4 reaching up to 9 into an apart folder, because the
  // allowed pair is looked up before both rules. src/python to src/base points down from 9 to 3
  // and is still refused, as the apart rule comes before the ranks; it applies only between two
  // src/ folders, so src/python may include sdk/Core.
  Case const cases[] = {
      {"src/geometry/A.h", "src/base/F.h", ""},
      {"src/geometry/sub/A.h", "src/geometry/B.h", ""},
      {"src/base/F.h", "src/geometry/A.h", "points up: src/geometry is above src/base"},
      // A listed sub-folder is a layer of its own, found before its parent.
      {"src/reconstruction/X.cpp", "src/reconstruction/hu/H.h", ""},
      {"src/corrections/metal/M.cpp", "src/reconstruction/hu/H.h", ""},
      {"src/reconstruction/hu/H.cpp", "src/corrections/metal/M.h", "points up: src/corrections is above"},
      {"src/reconstruction/hu/H.cpp", "src/reconstruction/X.h", "points up: src/reconstruction is above"},
      // The host: itself and the SDK, never the plug-ins' code.
      {"app/main.cpp", "sdk/Lib/X.h", ""},
      {"app/workstation/W.cpp", "app/RunSupport.h", ""},
      {"app/main.cpp", "src/plugin/R.h", "app/ includes src/"},
      {"app/workstation/W.cpp", "src/python/P.h", "app/ includes src/"},
      {"src/base/F.h", "sdk/Core/Log.h", ""},
      {"sdk/Lib/X.h", "src/base/F.h", "sdk/ includes src/"},
      {"sdk/Lib/X.h", "sdk/GL/Y.h", "points up: sdk/GL is above sdk/Lib"},
      {"sdk/GL/X.h", "sdk/ML/Y.h", "sdk/GL and sdk/ML are on one layer"},
      // The separate plug-in: only the SDK below it, and reached only by the listed include.
      {"src/python/P.cpp", "sdk/Core/Log.h", ""},
      {"src/python/P.cpp", "src/base/F.h", "separate plug-ins"},
      {"src/plugin/R.cpp", "src/python/P.h", "separate plug-ins"},
      {"src/geometry/A.cpp", "src/python/P.h", ""},
      {"src/geometry/B.cpp", "src/python/P.h", "separate plug-ins"},
      {"src/geometry/A.cpp", "src/python/Q.h", "separate plug-ins"},
      {"src/unknown/U.cpp", "src/base/F.h", "its folder is not in the layer order"},
      {"src/geometry/A.cpp", "src/unknown/U.h", "the included file's folder is not in the layer order"},
  };
  for (Case const& c : cases) {
    std::string why = violation(o, c.file, c.target);
    // An allowed include needs an exact comparison: searching for an empty text succeeds in any
    // string and would hide a refusal.
    if (*c.why == '\0')
      EXPECT_EQ(why, "") << c.file << " -> " << c.target;
    else
      EXPECT_NE(why.find(c.why), std::string::npos) << c.file << " -> " << c.target << " gave: \"" << why << "\"";
  }
}

TEST(LayerOrder, ReadsBothIncludeFormsWithAnyLineEnds) {
  std::string const text =
      "#include \"a/b.h\"\n"
      "  #  include \"c.h\" // trailing\n"
      "#include <vector>\n"
      "#include<Lib/Image.h>\r\n"
      "// #include \"commented.h\"\n"
      "auto s = \"#include \\\"in a string\\\"\";\n"
      "#pragma once\r#include\t\"d/e.h\"\r\n"
      "#include \"last.h\"";
  using I = Include;
  // The extra parentheses around the vector are needed: the preprocessor would otherwise split the
  // macro's arguments at the commas inside the braces.
  EXPECT_EQ(includes(text), (std::vector<I>{{"a/b.h", true}, {"c.h", true}, {"vector", false},
                                            {"Lib/Image.h", false}, {"d/e.h", true}, {"last.h", true}}));
}

TEST(LayerOrder, ChecksATreeNamingFileAndInclude) {
  // The process id keeps test processes running at the same time out of each other's tree; the
  // removal below clears what an earlier run with the same id may have left.
  fs::path root = fs::temp_directory_path() / ("tessarin-layering-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // The temporary stream is closed at the end of its statement, so each file is complete on disk
  // before checkTree() reads it.
  auto write = [&](char const* rel, std::string const& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  };
  write("sdk/Core/Log.h", "#pragma once\n");
  write("sdk/Lib/Image.h", "#include \"Core/Log.h\"\n");
  // Two refusals for different reasons: sdk/Lib is above sdk/Core, and base/F.h is not found
  // beside the file but under src/, which sdk/ must not include.
  write("sdk/Core/Bad.cpp", "#include \"Lib/Image.h\"\n#include \"base/F.h\"\n");
  // Only the first include resolves inside the tree, and it points down. The other two land
  // nowhere and are skipped without a finding.
  write("src/base/F.h", "#include \"Core/Log.h\"\n#include <vector>\n#include \"not/in/the/tree.h\"\n");
  write("src/geometry/Local.h", "#pragma once\n");
  write("src/geometry/A.cpp", "#include \"Local.h\"\n#include \"base/F.h\"\n#include \"Lib/Image.h\"\n");
  write("src/base/Up.cpp", "#include \"../geometry/Local.h\"\n");
  // Reported although it includes nothing: a C++ file in an unlisted folder is itself a finding,
  // with an empty include.
  write("src/stray/S.cpp", "int s;\n");
  // This folder is unlisted too, but the extension is not one of C++, so the file is passed over
  // before its folder is looked up.
  write("src/shaders/X.frag", "#include \"anything.glsl\"\n");
  Order o = parseOrder("```layers\nsdk/Core\nsdk/Lib\nsrc/base\nsrc/geometry\n```\n");
  ASSERT_TRUE(o.errors.empty());

  std::vector<Finding> f = checkTree(root, o);
  // The findings hold their own strings, so the tree can go before the assertions; a fatal one
  // would leave the function and skip a later removal.
  fs::remove_all(root);
  ASSERT_EQ(f.size(), 4u);
  // Findings come sorted by file, then include, comparing bytes: upper-case "Lib/Image.h" stands
  // before "base/F.h", whatever order the directory walk took.
  EXPECT_EQ(f[0].file, "sdk/Core/Bad.cpp");
  EXPECT_EQ(f[0].include, "Lib/Image.h");
  EXPECT_NE(f[0].why.find("points up"), std::string::npos);
  EXPECT_EQ(f[1].file, "sdk/Core/Bad.cpp");
  EXPECT_EQ(f[1].include, "base/F.h");
  EXPECT_EQ(f[1].why, "sdk/ includes src/");
  EXPECT_EQ(f[2].file, "src/base/Up.cpp");  // a relative include is resolved beside the file
  EXPECT_EQ(f[2].include, "../geometry/Local.h");
  EXPECT_EQ(f[3].file, "src/stray/S.cpp");
  EXPECT_EQ(f[3].why, "its folder is not in the layer order");
}

// Includes the order is there to refuse: each once pointed the wrong way before its file moved.
TEST(LayerOrder, TheWrittenOrderRefusesTheOldIncludes) {
  // The order comes from the document itself, so editing its layers block can make this test fail
  // without any change to the code.
  Order o = parseOrder(readFile(sourceRoot() / "docs/architecture.md"));
  ASSERT_TRUE(o.errors.empty()) << o.errors.front();
  // Only the strings are judged, so a pair stays valid here after its files have been renamed or
  // removed.
  std::pair<char const*, char const*> const refused[] = {
      {"src/geometry/GeometryGenerator.h", "src/plugin/Factory.h"},
      {"src/reconstruction/ReconstructionAlgorithm.cpp", "src/plugin/Factory.h"},
      {"src/geometry/ProjectionMatrixFiles.cpp", "src/calibration/VisionDeviceParameters.h"},
      {"src/io/ProjectionMatrixIoAlgorithm.cpp", "src/calibration/VisionDeviceParameters.h"},
      {"src/geometry/ConeBeamGeometryAlgorithm.cpp", "src/io/ProjectionMatrixIoAlgorithm.h"},
      {"src/simulation/spectral/SpectralXRaySimulation.h", "src/io/ProjectionMatrixIoAlgorithm.h"},
      {"src/simulation/spectral/SpectralXRaySimulation.cpp", "src/io/ProjectionMatrixIoAlgorithm.h"},
      {"src/reconstruction/solvers/GeneralizedBackprojection.cpp", "src/simulation/BallPhantom.h"},
      {"src/simulation/spectral/XRaySpectrum.cpp", "src/plugin/TessarinCTXRayDataRepository.h"},
      {"src/python/Repository_PythonPluginResources.h", "src/plugin/resources/EmbeddedResources.h"},
      // The plug-in folder only registers and exports: nothing below it reaches up into it.
      {"src/gui/Controller.cpp", "src/plugin/CTPlugin.h"},
      {"src/ml/Operation.cpp", "src/gui/Controller.h"},
      {"src/geometry/X.cpp", "src/ImageMath/../io/ProjectionLoader.h"},
      {"sdk/Widgets/X.cpp", "src/gui/Controller.h"},
      // The HU calibration stands below the reconstruction that applies it.
      {"src/reconstruction/hu/HUCalibrationAlgorithm.cpp", "src/reconstruction/CBCTPostProcessing.h"},
      {"app/RunSupport.cpp", "src/plugin/CTPlugin.h"},
  };
  for (auto const& [file, target] : refused) {
    // folderOf() compares prefixes and does not resolve "..". Without this step
    // src/ImageMath/../io/ProjectionLoader.h would count as src/ImageMath; normalised, it is
    // src/io/ProjectionLoader.h.
    std::string t = fs::path(target).lexically_normal().generic_string();
    // Any reason will do, so layers can be rearranged as long as each pair remains refused.
    EXPECT_NE(violation(o, file, t), "") << file << " -> " << t;
  }
  // The one include between the two plug-ins: the spectrum finds the Python plug-in by its type.
  EXPECT_EQ(violation(o, "src/simulation/spectral/XRaySpectrum.cpp", "src/python/PythonPlugin.h"), "");
  // An allow line covers one exact pair of files, so another header of the same folder is still
  // refused to the same source.
  EXPECT_NE(violation(o, "src/simulation/spectral/XRaySpectrum.cpp", "src/python/PythonSettings.h"), "");
}

TEST(LayerOrder, EveryIncludeOfTheTreeFollowsTheWrittenOrder) {
  fs::path const root = sourceRoot();
  Order o = parseOrder(readFile(root / "docs/architecture.md"));
  ASSERT_TRUE(o.errors.empty()) << o.errors.front();
  // ADD_FAILURE does not end the test, so one run lists all the refused includes. A finding for an
  // unlisted folder has no include, and that part of the message is then left out.
  for (Finding const& f : checkTree(root, o))
    ADD_FAILURE() << f.file << (f.include.empty() ? "" : ": #include \"" + f.include + "\"") << ": " << f.why;
}

// A test of the check itself: a clean tree passes, and one back edge planted in it, in any include form,
// extension, line end or top folder, is found and named.
TEST(LayerOrder, APlantedBackEdgeIsFoundInEveryForm) {
  // The name differs from the other temporary tree's, since both tests can run in one process and
  // so share the process id.
  fs::path root = fs::temp_directory_path() / ("tessarin-layering-planted-" + std::to_string(::getpid()));
  fs::remove_all(root);
  auto write = [&](std::string const& rel, std::string const& text) {
    fs::create_directories((root / rel).parent_path());
    // Binary mode writes the line ends exactly as given, which the CR and CRLF cases depend on.
    std::ofstream(root / rel, std::ios::binary) << text;
  };
  write("sdk/Core/Log.h", "#pragma once\n");
  write("sdk/Lib/Image.h", "#include <Core/Log.h>\r\n");
  write("src/base/F.h", "#include \"Core/Log.h\"\n");
  write("src/geometry/G.h", "#include <base/F.h>\n#include \"Lib/Image.h\"\n");
  write("src/python/P.h", "#include <Lib/Image.h>\n");
  write("app/main.cpp", "#include \"Lib/Image.h\"\n#include <Core/Log.h>\n#include <vector>\n");
  // Resolves beside the file to app/main.cpp, so the host including itself across its sub-folders
  // is part of the clean tree.
  write("app/workstation/W.cpp", "#include \"../main.cpp\"\n");
  Order o = parseOrder("```layers\nsdk/Core\nsdk/Lib\nsrc/base\nsrc/geometry\nsrc/python\napart src/python\n```\n");
  ASSERT_TRUE(o.errors.empty());
  // The baseline has to be empty, because each case below expects exactly one finding, the planted
  // one.
  std::vector<Finding> clean = checkTree(root, o);
  for (Finding const& f : clean) ADD_FAILURE() << "clean tree: " << f.file << ": " << f.why;

  struct Case {
    char const* file;
    char const* text;
    char const* why;
  };
  // Each file holds one refused include. Up.HPP is recognised because extensions are lower-cased
  // first. In Cr.cpp the lone CR must end the comment line, or the include would be read as part
  // of it. The path ../../src/base/F.h is normalised to src/base/F.h before it is judged.
  Case const cases[] = {
      {"src/base/Angle.cpp", "#include <geometry/G.h>\n", "points up"},
      {"src/base/Up.cxx", "#include \"geometry/G.h\"\n", "points up"},
      {"src/base/Up.hh", "#include \"geometry/G.h\"\n", "points up"},
      {"src/base/Up.ipp", "#include \"geometry/G.h\"\n", "points up"},
      {"src/base/Up.c", "#include \"geometry/G.h\"\n", "points up"},
      {"src/base/Up.HPP", "#include \"../geometry/G.h\"\n", "points up"},
      {"src/base/Crlf.cpp", "// first\r\n#include \"geometry/G.h\"\r\n", "points up"},
      {"src/base/Cr.cpp", "// first\r#include \"geometry/G.h\"\r", "points up"},
      {"src/python/Across.cpp", "#include <base/F.h>\n", "separate plug-ins"},
      {"src/geometry/Across.hpp", "#include <python/P.h>\n", "separate plug-ins"},
      {"sdk/Lib/Down.inl", "#include <base/F.h>\n", "sdk/ includes src/"},
      {"app/Plugin.cpp", "#include <geometry/G.h>\n", "app/ includes src/"},
      {"app/workstation/Plugin.h", "#include \"../../src/base/F.h\"\n", "app/ includes src/"},
  };
  for (Case const& c : cases) {
    write(c.file, c.text);
    std::vector<Finding> f = checkTree(root, o);
    // Removed before the assertions and before the next case, so that planted files do not add up.
    fs::remove(root / c.file);
    ASSERT_EQ(f.size(), 1u) << c.file;
    EXPECT_EQ(f[0].file, c.file);
    EXPECT_NE(f[0].why.find(c.why), std::string::npos) << c.file << " gave: " << f[0].why;
  }
  fs::remove_all(root);
}

// The projector's folder is a room of its own: from outside it (src, sdk, app) only its public header is
// included; its detail headers serve its own sources and its tests.
TEST(LayerOrder, OnlyTheProjectorsPublicHeaderIsIncludedFromOutsideItsFolder) {
  fs::path const root = sourceRoot();
  // The trailing slash matters: without it, a sibling folder whose name merely begins with
  // "projector" would count as part of the room.
  std::string const room = "src/reconstruction/projector/";
  std::string const publicHeader = room + "GlCBCTProjector.h";
  // If the public header were moved, includes of it would no longer resolve and be skipped, and
  // the check below could pass without testing anything.
  ASSERT_TRUE(fs::is_regular_file(root / publicHeader));
  for (char const* top : {"src", "sdk", "app"}) {
    // Unlike checkTree(), this walk does not skip a missing top folder: the iterator throws, so
    // all three must exist under the root.
    for (fs::directory_entry const& e : fs::recursive_directory_iterator(root / top)) {
      if (!e.is_regular_file() || !isCppFile(e.path())) continue;
      std::string const file = e.path().lexically_relative(root).generic_string();
      if (file.rfind(room, 0) == 0) continue;
      for (Include const& inc : includes(readFile(e.path()))) {
        // Quoted, relative and angle-bracket forms all come out as one path relative to the root,
        // so a single prefix test covers them. The layer rules cannot express this check, as they
        // judge whole folders and would let any higher layer include the detail headers.
        std::optional<std::string> target = resolve(root, file, inc);
        if (target && target->rfind(room, 0) == 0 && *target != publicHeader)
          ADD_FAILURE() << file << ": #include \"" << inc.path << "\" reaches into the projector's folder";
      }
    }
  }
}
