// The workstation started the way a user starts it: offscreen and, where Xvfb is installed, on an X display.
#include "TessarinProcess.h"

#include <QImage>

#include <sys/stat.h>

#include <fstream>
#include <set>

namespace WorkstationTestFile {

using namespace TessarinTest;

class WorkstationTest : public TessarinProcessTest {
protected:
  /// Runs tessarin-workstation with `display` as its platform set-up ("QT_QPA_PLATFORM=offscreen" or an
  /// xvfb-run prefix).
  ProcessResult workstation(std::string const& args, std::string const& display) {
    auto out = m_dir / "ws-stdout.txt";
    auto err = m_dir / "ws-stderr.txt";
    std::string const cmd = "cd " + m_dir.string() + " && TESSARIN_PLUGIN_PATH=" + pluginPath() + " " + display +
                            " " + std::string(TESSARIN_BIN_DIR) + "/tessarin-workstation " + args + " >" +
                            out.string() + " 2>" + err.string();
    int const status = std::system(cmd.c_str());
    ProcessResult r;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  /// The middle of a view's picture, clear of the texts written over it (slice or frame, window and level at the
  /// corners, patient directions at the middle of the edges).
  static QImage content(fs::path const& png) {
    QImage const image(QString::fromStdString(png.string()));
    int const w = image.width(), h = image.height();
    return image.copy(w / 5, h / 5, w - 2 * (w / 5), h - 2 * (h / 5));
  }

  /// The box of the pixels of exactly this colour, empty when there are none.
  static QRect colourBox(QImage const& image, QColor colour) {
    int x0 = image.width(), y0 = image.height(), x1 = -1, y1 = -1;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (image.pixelColor(x, y) == colour) {
          x0 = std::min(x0, x);
          y0 = std::min(y0, y);
          x1 = std::max(x1, x);
          y1 = std::max(y1, y);
        }
    return x1 < 0 ? QRect() : QRect(QPoint(x0, y0), QPoint(x1, y1));
  }

  /// The mean grey of a box of the picture, given in fractions of its width and height.
  static double meanGray(QImage const& image, double x0, double x1, double y0, double y1) {
    double sum = 0;
    int n = 0;
    for (int y = int(y0 * image.height()); y < int(y1 * image.height()); ++y)
      for (int x = int(x0 * image.width()); x < int(x1 * image.width()); ++x, ++n) sum += qGray(image.pixel(x, y));
    return n ? sum / n : NAN;
  }

  static std::set<std::string> lines(std::string const& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.insert(line);
    return out;
  }
};

// The menu holds every algorithm the command line lists, by the same menu path, on either display.
TEST_F(WorkstationTest, MenuListsEveryAlgorithmOfTheCommandLine) {
  ProcessResult const listed = run("algorithms", "TESSARIN_PLUGIN_PATH=" + pluginPath());
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  std::set<std::string> expected;
  std::istringstream in(listed.out);
  for (std::string line; std::getline(in, line);) {
    auto const start = line.find_first_not_of(' ', line.find(' '));
    if (start == std::string::npos) continue;
    std::string path = line.substr(start);
    if (auto const tag = path.find("  ("); tag != std::string::npos) path = path.substr(0, tag);
    expected.insert(path);
  }
  ASSERT_TRUE(expected.count("CT;CT Reconstruction")) << listed.out;

  std::vector<std::string> displays = {"QT_QPA_PLATFORM=offscreen"};
  if (std::system("command -v xvfb-run >/dev/null 2>&1") == 0) displays.push_back("xvfb-run -a");
  for (auto const& display : displays) {
    SCOPED_TRACE(display);
    ProcessResult const menu = workstation("--list-menu", display);
    ASSERT_EQ(menu.exitCode, 0) << menu.err;
    std::set<std::string> const got = lines(menu.out);
    for (auto const& path : expected) EXPECT_TRUE(got.count(path)) << path << "\n" << menu.out;
  }
}

// Projections in, the reconstruction opened by its menu path and computed, the window saved as a picture.
TEST_F(WorkstationTest, ReconstructsASimulatedScanAndSavesTheWindow) {
  ProcessResult const demo =
      run("demo --size 32 --frames 36 --detector 48 --output " + (m_dir / "scan").string(),
          "TESSARIN_PLUGIN_PATH=" + pluginPath());
  ASSERT_EQ(demo.exitCode, 0) << demo.err;
  fs::path const shot = m_dir / "window.png";
  // The phantom gives the grid: 32^3, not the default 512^3.
  ProcessResult const r = workstation("--input " + (m_dir / "scan" / "projections.tsr").string() + " " +
                                          (m_dir / "scan" / "phantom.nrrd").string() +
                                          " --open \"CT;CT Reconstruction\" --compute --screenshot window " +
                                          shot.string() + " --quit",
                                      "QT_QPA_PLATFORM=offscreen");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  ASSERT_TRUE(fs::exists(shot)) << r.out << r.err;
  QImage const window(QString::fromStdString(shot.string()));
  ASSERT_FALSE(window.isNull()) << "a PNG";
  // The default 1400 x 860, fitted to the screen: Qt 5's offscreen platform has one of 800 x 600.
  EXPECT_EQ(window.size(), QSize(800, 600)) << "the window at its default size, fitted to the screen";
  // A window with views and a panel, not a blank image: the reconstruction's box in the MPR views among them.
  EXPECT_FALSE(colourBox(window, QColor(255, 255, 0)).isEmpty());
  std::set<QRgb> colours;
  for (int y = 0; y < window.height(); y += 4)
    for (int x = 0; x < window.width(); x += 4) colours.insert(window.pixel(x, y));
  EXPECT_GT(colours.size(), 50u);
}

// A failing step ends the script with exit 1 and a line naming it, and no picture is written after it; so does a
// computation without any OpenGL driver, instead of a signal from the GL loader.
TEST_F(WorkstationTest, FailedStepsExitNonZeroAndWriteNoPicture) {
  ProcessResult const demo =
      run("demo --size 16 --frames 12 --detector 24 --output " + (m_dir / "scan").string(),
          "TESSARIN_PLUGIN_PATH=" + pluginPath());
  ASSERT_EQ(demo.exitCode, 0) << demo.err;
  std::string const projections = (m_dir / "scan" / "projections.tsr").string();
  struct Case {
    char const* what;
    std::string args;
    std::string env;
    std::string message;
  } const cases[] = {
      {"a compute that fails", "--input " + projections + " --open \"CT;Metal Artifact Reduction\" --compute", "",
       "Metal Artifact Reduction failed (status 1): The threshold is not manually specified"},
      {"an input that is not there", "--input " + (m_dir / "none.tsr").string() + " --open CT.Reconstruction --compute",
       "", "cannot open " + (m_dir / "none.tsr").string()},
      {"data an algorithm refuses", "--input " + (m_dir / "scan" / "phantom.nrrd").string() +
                                        " --open CT.CBCTPostProcessing --compute", "",
       "it accepts: a reconstructed CT volume and its cone-beam projections"},
      {"frames the calibration refuses", "--input " + projections + " --open \"CT;Cone-beam Calibration\" --compute",
       "", "it accepts: cone-beam frames of raw detector intensities"},
      {"no OpenGL driver", "--input " + projections + " --open \"CT;CT Reconstruction\" --compute",
       "__EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent.json", "no OpenGL context: cannot compute"},
      // A view cannot be drawn without a context: no blank picture passes for one.
      {"a view's picture without an OpenGL driver", "--input " + projections + " --screenshot 2d " +
                                                        (m_dir / "after.png").string(),
       "__EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent.json", "no OpenGL context: cannot draw view 2d"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path const shot = m_dir / "after.png";
    fs::remove(shot);
    ProcessResult const r = workstation(c.args + " --screenshot window " + shot.string() + " --quit",
                                        c.env + " QT_QPA_PLATFORM=offscreen");
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(shot));
  }
}

// Under X, the MPR views at three slices and the 2-D view at three frames give three different pictures each.
TEST_F(WorkstationTest, SlicesAndFramesGiveDifferentPicturesUnderX) {
  if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xvfb-run";
  ProcessResult const demo =
      run("demo --size 24 --frames 12 --detector 32 --output " + (m_dir / "scan").string(),
          "TESSARIN_PLUGIN_PATH=" + pluginPath());
  ASSERT_EQ(demo.exitCode, 0) << demo.err;
  std::string args = "--input " + (m_dir / "scan" / "projections.tsr").string() + " " +
                     (m_dir / "scan" / "volume.nrrd").string();
  std::vector<std::string> pictures;
  for (std::string const view : {"mpr0", "mpr1", "mpr2", "2d"})
    for (int at : {3, 12, 20}) {
      int const n = view == "2d" ? at / 2 + 1 : at;  // frames 2, 7, 11 of 12
      std::string const file = (m_dir / (view + "-" + std::to_string(n) + ".png")).string();
      args += " --slice " + view + " " + std::to_string(n) + " --screenshot " + view + " " + file;
      pictures.push_back(file);
    }
  ProcessResult const r = workstation(args, "xvfb-run -a");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // Judged by the image, not by the slice counter written over it.
  for (std::size_t v = 0; v < 4; ++v)
    for (std::size_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(fs::exists(pictures[3 * v + i])) << pictures[3 * v + i];
      for (std::size_t j = 0; j < i; ++j)
        EXPECT_NE(content(pictures[3 * v + i]), content(pictures[3 * v + j])) << pictures[3 * v + i] << " " << pictures[3 * v + j];
    }
}

// After "CT Reconstruction" on the demo the reconstruction's volume (its yellow bounding box) fills most of each
// MPR view's shorter side, though its outer region and the scan's source lie far beyond it.
TEST_F(WorkstationTest, TheReconstructionFillsTheMprViewsUnderX) {
  if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xvfb-run";
  ProcessResult const demo =
      run("demo --size 32 --frames 36 --detector 48 --output " + (m_dir / "scan").string(),
          "TESSARIN_PLUGIN_PATH=" + pluginPath());
  ASSERT_EQ(demo.exitCode, 0) << demo.err;
  std::string args = "--input " + (m_dir / "scan" / "projections.tsr").string() + " " +
                     (m_dir / "scan" / "phantom.nrrd").string() + " --open \"CT;CT Reconstruction\" --compute";
  for (char const* view : {"mpr0", "mpr1", "mpr2"})
    args += std::string(" --screenshot ") + view + " " + (m_dir / (std::string(view) + ".png")).string();
  ProcessResult const r = workstation(args, "xvfb-run -a -s \"-screen 0 1600x1000x24\"");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  for (char const* view : {"mpr0", "mpr1", "mpr2"}) {
    SCOPED_TRACE(view);
    QImage const image(QString::fromStdString((m_dir / (std::string(view) + ".png")).string()));
    ASSERT_FALSE(image.isNull());
    QRect const box = colourBox(image, QColor(255, 255, 0));
    ASSERT_FALSE(box.isEmpty());
    int const shorter = std::min(image.width(), image.height());
    EXPECT_GE(std::max(box.width(), box.height()), 0.8 * shorter)
        << box.width() << "x" << box.height() << " in " << image.width() << "x" << image.height();
  }
}

// One start reconstructs, simulates a scan of the result, opens the X-ray registration on the volume and the
// shots, and draws each view: the 2-D view shows a simulated shot (raw intensities: the phantom's middle
// attenuated, the detector beside it unattenuated, the opposite of the line-integral projections it was made
// from), the MPR view the reconstructed phantom inside its box and nothing around it.
TEST_F(WorkstationTest, ScriptedReconstructionIsHandedToTheRegistration) {
  ProcessResult const demo =
      run("demo --size 16 --frames 12 --detector 24 --output " + (m_dir / "scan").string(),
          "TESSARIN_PLUGIN_PATH=" + pluginPath());
  ASSERT_EQ(demo.exitCode, 0) << demo.err;
  std::string args = "--input " + (m_dir / "scan" / "projections.tsr").string() + " " +
                     (m_dir / "scan" / "phantom.nrrd").string() +
                     " --open \"CT;CT Reconstruction\" --compute --select 3 1 --open \"CT;Cone-beam Simulation\" "
                     "--compute --select reconstruction 4 --open \"CT;XRay 2D-3D Registration\"";
  for (char const* view : {"window", "2d", "3d", "mpr0", "mpr1", "mpr2"})
    args += std::string(" --screenshot ") + view + " " + (m_dir / (std::string(view) + ".png")).string();
  ProcessResult const r = workstation(args, "QT_QPA_PLATFORM=offscreen");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  for (char const* view : {"window", "2d", "3d", "mpr0", "mpr1", "mpr2"})
    EXPECT_TRUE(fs::exists(m_dir / (std::string(view) + ".png"))) << view;
  QImage const shot(QString::fromStdString((m_dir / "2d.png").string()));
  ASSERT_FALSE(shot.isNull());
  EXPECT_LT(meanGray(shot, 0.45, 0.55, 0.48, 0.52), 60) << "the phantom's middle attenuates";
  EXPECT_GT(meanGray(shot, 0.08, 0.12, 0.48, 0.52), 180) << "the detector beside the phantom";
  EXPECT_GT(meanGray(shot, 0.88, 0.92, 0.48, 0.52), 180) << "the detector beside the phantom";
  QImage const slice(QString::fromStdString((m_dir / "mpr0.png").string()));
  ASSERT_FALSE(slice.isNull());
  double const inside = meanGray(slice, 0.3, 0.7, 0.45, 0.55);
  EXPECT_GT(inside, 30) << "the reconstructed phantom";
  EXPECT_LT(inside, 220);
  EXPECT_LT(meanGray(slice, 0.3, 0.7, 0.2, 0.3), 5) << "nothing outside the volume";
}

// A controller that closes itself after its compute (Copy Cone-Beam Geometry) takes a second --compute calmly:
// a note, exit 0, not a call through a deleted controller.
TEST_F(WorkstationTest, ASecondComputeOfAControllerThatClosedItselfIsANote) {
  ProcessResult const demo =
      run("demo --size 16 --frames 12 --detector 24 --output " + (m_dir / "scan").string(),
          "TESSARIN_PLUGIN_PATH=" + pluginPath());
  ASSERT_EQ(demo.exitCode, 0) << demo.err;
  std::string const p = (m_dir / "scan" / "projections.tsr").string();
  ProcessResult const r = workstation("--input " + p + " " + p +
                                          " --open \"CT;Copy Cone-Beam Geometry\" --compute --compute --quit",
                                      "QT_QPA_PLATFORM=offscreen");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("closed itself after its compute"), std::string::npos) << r.err;
}

// A reconstruction computed in the window is saved as File > Save does (the native file beside the viewer copy,
// committed together) and the command line takes it back as a CT volume; saving without a selection, or into a
// folder that cannot be written, or before the reconstruction was computed, is refused with a message and writes
// nothing.
TEST_F(WorkstationTest, FileSaveWritesWhatTheCommandLineReadsBack) {
  ProcessResult const demo =
      run("demo --size 16 --frames 12 --detector 24 --output " + (m_dir / "scan").string(),
          "TESSARIN_PLUGIN_PATH=" + pluginPath());
  ASSERT_EQ(demo.exitCode, 0) << demo.err;
  std::string const projections = (m_dir / "scan" / "projections.tsr").string();
  fs::path const saved = m_dir / "kept" / "head.tsr";
  fs::create_directories(saved.parent_path());
  // The phantom gives the grid (16^3, not the default 512^3).
  ProcessResult const r = workstation("--input " + projections + " " + (m_dir / "scan" / "phantom.nrrd").string() +
                                          " --open \"CT;CT Reconstruction\" --compute --save " + saved.string() +
                                          " --quit",
                                      "QT_QPA_PLATFORM=offscreen");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(saved)) << r.out << r.err;
  EXPECT_TRUE(fs::exists(m_dir / "kept" / "head.nrrd")) << r.out << r.err;
  std::set<std::string> left;
  for (auto const& e : fs::directory_iterator(saved.parent_path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"head.tsr", "head.nrrd"})) << "no staging folder or probe left behind";

  // Taken back: a CT volume with its projections is what the post-processing accepts.
  ProcessResult const back = run("run CT.CBCTPostProcessing --input " + saved.string() + " " + projections +
                                     " --output " + (m_dir / "post").string(),
                                 "TESSARIN_PLUGIN_PATH=" + pluginPath());
  EXPECT_EQ(back.exitCode, 0) << back.out << back.err;

  struct Case {
    char const* what;
    std::string args;
    std::string message;
    fs::path file;
  } const refused[] = {
      {"nothing selected", "--input " + projections + " --save " + (m_dir / "none.tsr").string(),
       "Select the data set to save", m_dir / "none.tsr"},
      {"a folder inside a file", "--input " + projections + " --select 1 --save " +
                                     (m_dir / "plain" / "x.tsr").string(),
       "Cannot save", m_dir / "plain" / "x.tsr"},
      // Nothing goes beside a device or a FIFO into its folder.
      {"a device", "--input " + projections + " --select 1 --save /dev/null",
       "Cannot save to /dev/null: it is a device, not a data file", "/dev/null.nrrd"},
      {"a FIFO", "--input " + projections + " --select 1 --save " + (m_dir / "fifo.tsr").string(),
       "it is a FIFO, not a data file", m_dir / "fifo.nrrd"},
      // Before its compute the volume holds the grid's (the phantom's) pixels: no result to save.
      {"a reconstruction not computed", "--input " + projections + " " + (m_dir / "scan" / "phantom.nrrd").string() +
                                            " --open \"CT;CT Reconstruction\" --select reconstruction --save " +
                                            (m_dir / "early.tsr").string(),
       "it was not computed yet", m_dir / "early.tsr"},
  };
  { std::ofstream(m_dir / "plain") << "a file, not a folder\n"; }
  ASSERT_EQ(::mkfifo((m_dir / "fifo.tsr").c_str(), 0600), 0);
  for (Case const& c : refused) {
    SCOPED_TRACE(c.what);
    ProcessResult const bad = workstation(c.args, "QT_QPA_PLATFORM=offscreen");
    EXPECT_EQ(bad.exitCode, 1) << bad.out << bad.err;
    EXPECT_NE(bad.err.find(c.message), std::string::npos) << bad.err;
    EXPECT_FALSE(fs::exists(c.file));
  }
}

// A volume from a file without the CT mark is not taken as a reconstruction until Data > Mark as CT volume marks
// it; File > Save then keeps the mark in the viewer copy.
TEST_F(WorkstationTest, MarkAsCtVolumeMakesAVolumeFromElsewhereAReconstruction) {
  ProcessResult const demo =
      run("demo --size 16 --frames 12 --detector 24 --output " + (m_dir / "scan").string(),
          "TESSARIN_PLUGIN_PATH=" + pluginPath());
  ASSERT_EQ(demo.exitCode, 0) << demo.err;
  std::string const projections = (m_dir / "scan" / "projections.tsr").string();
  // The demo's volume as another program writes it: without our modality key.
  std::string header = slurp(m_dir / "scan" / "volume.nrrd");
  std::string const key = "Tessarin_Modality:=CT\n";
  if (auto at = header.find(key); at != std::string::npos) header.erase(at, key.size());
  ASSERT_EQ(header.find("Tessarin_Modality"), std::string::npos);
  fs::path const plain = m_dir / "plain.nrrd";
  std::ofstream(plain, std::ios::binary) << header;
  std::string const open = "--input " + projections + " " + plain.string();

  ProcessResult const refused = workstation(open + " --open CT.CBCTPostProcessing --quit", "QT_QPA_PLATFORM=offscreen");
  EXPECT_EQ(refused.exitCode, 1) << refused.out << refused.err;
  // The refusal names the panel as the menu does and the entry that marks the volume.
  EXPECT_NE(refused.err.find("Post Processing takes only volumes marked as CT, and \"plain\" is not: select it and "
                             "pick Data > Mark as CT volume"),
            std::string::npos)
      << refused.err;

  fs::path const saved = m_dir / "marked.tsr";
  ProcessResult const marked = workstation(open + " --select 2 --action markAsCT --save " + saved.string() +
                                               " --select 1 2 --open CT.CBCTPostProcessing --quit",
                                           "QT_QPA_PLATFORM=offscreen");
  EXPECT_EQ(marked.exitCode, 0) << marked.out << marked.err;
  EXPECT_NE(slurp(m_dir / "marked.nrrd").find("Tessarin_Modality:=CT"), std::string::npos);

  ProcessResult const unknown = workstation(open + " --action noSuchEntry --quit", "QT_QPA_PLATFORM=offscreen");
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_NE(unknown.err.find("no menu entry noSuchEntry"), std::string::npos) << unknown.err;
}

// Under X, Ctrl+wheel zooms an MPR view about its centre and a right-button drag pans it: the reconstruction's
// yellow bounding box shrinks by 1.2 a notch out and then follows the pointer.
TEST_F(WorkstationTest, ZoomAndPanMoveTheMprPictureUnderX) {
  if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xvfb-run";
  ProcessResult const demo =
      run("demo --size 24 --frames 24 --detector 32 --output " + (m_dir / "scan").string(),
          "TESSARIN_PLUGIN_PATH=" + pluginPath());
  ASSERT_EQ(demo.exitCode, 0) << demo.err;
  auto shot = [&](char const* name) { return (m_dir / (std::string(name) + ".png")).string(); };
  std::string const args = "--input " + (m_dir / "scan" / "projections.tsr").string() + " " +
                           (m_dir / "scan" / "phantom.nrrd").string() +
                           " --open \"CT;CT Reconstruction\" --compute --screenshot mpr2 " + shot("fitted") +
                            " --zoom mpr2 -1 --screenshot mpr2 " + shot("out") + " --pan mpr2 10 6 --screenshot mpr2 " +
                           shot("panned");
  ProcessResult const r = workstation(args, "xvfb-run -a -s \"-screen 0 1600x1000x24\"");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  QRect const fitted = colourBox(QImage(QString::fromStdString(shot("fitted"))), QColor(255, 255, 0));
  QRect const out = colourBox(QImage(QString::fromStdString(shot("out"))), QColor(255, 255, 0));
  QRect const panned = colourBox(QImage(QString::fromStdString(shot("panned"))), QColor(255, 255, 0));
  ASSERT_FALSE(fitted.isEmpty());
  ASSERT_FALSE(out.isEmpty());
  ASSERT_FALSE(panned.isEmpty());
  EXPECT_NEAR(out.width(), fitted.width() / 1.2, 3);
  EXPECT_NEAR(out.height(), fitted.height() / 1.2, 3);
  EXPECT_NEAR(out.center().x(), fitted.center().x(), 2);
  EXPECT_NEAR(out.center().y(), fitted.center().y(), 2);
  EXPECT_NEAR(panned.left() - out.left(), 10, 2);
  EXPECT_NEAR(panned.top() - out.top(), 6, 2);
  // A pan moves the picture without scaling it; the box may lose a few columns where it meets the view's edge.
  EXPECT_EQ(panned.height(), out.height());
  EXPECT_NEAR(panned.width(), out.width(), 3);
}

// A menu path nobody registered is refused, not silently ignored.
TEST_F(WorkstationTest, AnUnknownAlgorithmFails) {
  ProcessResult const r = workstation("--open \"CT;No Such Thing\" --quit", "QT_QPA_PLATFORM=offscreen");
  EXPECT_NE(r.exitCode, 0) << r.out << r.err;
}

}  // namespace WorkstationTestFile
