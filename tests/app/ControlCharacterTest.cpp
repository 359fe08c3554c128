// Control characters from files never reach the terminal raw: for every kind of file a value comes from, a
// value holding "ESC ] 0 ; x BEL" (retitles the window) and "ESC [ 2 J" (clears it) is reported by the real
// `tessarin` command escaped, with the exit code of that kind of refusal.
#include "app/TessarinProcess.h"
#include "support/DicomFixture.h"

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace ControlCharacterTestFile {

using namespace TessarinTest;

// As written into XML (character references), into binary headers, and as every message must show it.
std::string const kXml = "&#x1b;]0;x&#x7;&#x1b;[2J";
std::string const kRaw = "\x1b]0;x\x07\x1b[2J";
std::string const kShown = "\\x1b]0;x\\x07\\x1b[2J";

/// The first byte a terminal would obey (a control character other than newline and tab, DEL, a C1 byte), or -1.
std::ptrdiff_t firstRawControl(std::string const& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char const c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f || (c >= 0x80 && c < 0xa0)) return std::ptrdiff_t(i);
  }
  return -1;
}

class ControlCharacterTest : public DemoAcquisitionTest {
protected:
  fs::path write(std::string const& name, std::string const& text) {
    fs::path const path = m_dir / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string pipeline(std::string const& name, std::string const& step) {
    return write(name, "<?xml version=\"1.0\"?>\n<properties name=\"pipeline\"><properties name=\"step\">" + step +
                           "</properties></properties>\n")
        .string();
  }
  /// A small DICOM X-ray series whose second frame's source-detector distance holds the value.
  std::string dicomScan(std::string const& sdd) {
    fs::path const dir = m_dir / "dicom";
    fs::create_directories(dir);
    for (int k = 0; k < 4; ++k) {
      Tessarin::test::DicomFixture f(Tessarin::test::kDxUid, 8, 8);
      std::vector<Uint16> pixels(64, 100);
      f.dataset().putAndInsertUint16Array(DCM_PixelData, pixels.data(), pixels.size());
      f.set(DCM_InstanceNumber, std::to_string(k + 1))
          .set(DCM_PositionerPrimaryAngle, std::to_string(90.0 * k))
          .set(DCM_DistanceSourceToDetector, k == 1 ? sdd : "1000")
          .set(DCM_DistanceSourceToPatient, "500")
          .set(DCM_ImagerPixelSpacing, "1\\1");
      EXPECT_TRUE(f.save((dir / ("f" + std::to_string(k) + ".dcm")).string()));
    }
    return dir.string();
  }
};

TEST_F(ControlCharacterTest, ValuesFromEveryKindOfFileReachTheTerminalEscaped) {
  std::string const out = " --output " + (m_dir / "out").string();
  std::string const scan = projections().string();
  std::string const recon = "<param name=\"problem\" value=\"LeastSquaresProblem\" />";
  struct Case {
    char const* what;
    std::function<std::string()> args;  ///< writes the files, gives the command line
    int exitCode;
  } const cases[] = {
      {"a run --config value",
       [&] { return "run CT.SheppLogan" + out + " --config " +
                    write("shepp.xml", "<properties name=\"SheppLogan\"><param name=\"dim\" value=\"8" + kXml +
                                           "\" /></properties>").string(); },
       2},
      {"a describe --config value",
       [&] { return "describe CT.SheppLogan --config " +
                    write("shepp.xml", "<properties name=\"SheppLogan\"><param name=\"dim\" value=\"8" + kXml +
                                           "\" /></properties>").string(); },
       2},
      {"a VolumeDescriptor value",
       [&] { return "run CT.Reconstruction --input " + scan + out + " --config " +
                    write("grid.xml", "<properties name=\"Reconstruction\">" + recon +
                                          "<param name=\"solver\" value=\"FDK\" /><properties name=\"VolumeDescriptor\">"
                                          "<param name=\"spacing\" value=\"1 1 1" + kXml + "\" /></properties></properties>")
                        .string(); },
       2},
      // A solver this build does not have is a configuration error, refused before anything is computed.
      {"the reconstruction's solver",
       [&] { return "run CT.Reconstruction --input " + scan + out + " --config " +
                    write("solver.xml", "<properties name=\"Reconstruction\">" + recon + "<param name=\"solver\" value=\"FDK" +
                                            kXml + "\" /></properties>").string(); },
       2},
      {"a pipeline step's algorithm",
       [&] { return "pipeline " + pipeline("a.xml", "<param name=\"algorithm\" value=\"CT.SheppLogan" + kXml + "\" />") + out; },
       2},
      {"a pipeline step's inputs",
       [&] { return "pipeline " + pipeline("i.xml", "<param name=\"algorithm\" value=\"CT.SheppLogan\" />"
                                                    "<param name=\"inputs\" value=\"scan" + kXml + "\" />") +
                    " --input " + scan + out; },
       2},
      {"a pipeline step's configuration value",
       [&] { return "pipeline " + pipeline("v.xml", "<param name=\"algorithm\" value=\"CT.SheppLogan\" />"
                                                    "<param name=\"inputs\" value=\"\" /><properties name=\"configuration\">"
                                                    "<param name=\"dim\" value=\"8" + kXml + "\" /></properties>") + out; },
       2},
      {"a raw folder's parameters.xml value",
       [&] {
         std::string frame;
         for (int i = 0; i < 32 * 448; ++i) frame += std::string("\xe8\x03", 2);
         for (int k = 0; k < 3; ++k) write("raw/p" + std::to_string(k) + ".raw", frame);
         write("raw/parameters.xml", "<?xml version=\"1.0\"?>\n<properties name=\"Properties\"><properties name=\"ReconLoader\">"
                                     "<param name=\"loadSkip\" value=\"1" + kXml + "\" /></properties></properties>\n");
         return "run CT.ConeBeamReconLoaderExtra" + out + " --config " +
                write("load.xml", "<properties name=\"ConeBeamReconLoaderExtra\"><param name=\"location\" value=\"" +
                                      (m_dir / "raw").string() + "\" /></properties>").string();
       },
       2},
      {"a DICOM geometry value",
       [&] { return "run CT.Reconstruction --input " + dicomScan("1000" + kRaw) + out; }, 1},
      {"an NRRD modality",
       [&] { return "run CT.Reconstruction" + out + " --input " +
                    write("m.nrrd", "NRRD0004\ntype: uint8\ndimension: 3\nsizes: 2 2 2\nencoding: raw\nTessarin_Modality:=CT" +
                                        kRaw + "\n\n" + std::string(8, '\x01')).string(); },
       1},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(m_dir / "out");
    ProcessResult const r = run(c.args());
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(firstRawControl(r.out), -1) << r.out;
    EXPECT_EQ(firstRawControl(r.err), -1) << r.err;
    EXPECT_NE(r.err.find(kShown), std::string::npos) << "the value is still named:\n" << r.err;
    EXPECT_FALSE(fs::exists(m_dir / "out") && !fs::is_empty(m_dir / "out"));
  }
}

// The DICOM library logs its warnings through std::cerr, past the C streams: a file whose value representation
// bytes are C2 9B (a C1 control sequence introducer in UTF-8) reaches the terminal escaped all the same.
TEST_F(ControlCharacterTest, TheDicomLibrarysOwnWarningsReachTheTerminalEscaped) {
  fs::path const dir = dicomScan("1000");
  fs::path const file = dir / "f1.dcm";
  std::string bytes = slurp(file);
  // DistanceSourceToPatient (0018,1111) in explicit little-endian: its tag, then "DS".
  std::string const tag("\x18\x00\x11\x11" "DS", 6);
  std::size_t const at = bytes.find(tag);
  ASSERT_NE(at, std::string::npos);
  bytes[at + 4] = '\xc2';
  bytes[at + 5] = '\x9b';
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  ProcessResult const r = run("run CT.Reconstruction --input " + dir.string() + " --output " + (m_dir / "out").string());
  EXPECT_EQ(firstRawControl(r.out), -1) << r.out;
  EXPECT_EQ(firstRawControl(r.err), -1) << r.err;
  EXPECT_NE(r.err.find("\\xc2\\x9b"), std::string::npos) << r.err;
}

}  // namespace ControlCharacterTestFile
