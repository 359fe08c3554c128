// Computes that write the geometry of their shots or projections in place, run from their panels in a main
// window on llvmpipe and stopped right after their first write that moved the geometry: by the progress
// dialog's Cancel, or by a failure. What stays is the geometry before Compute, bit for bit. And a
// registration left to its end is what File > Save writes with the shots.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QStatusBar>

#include <cstring>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "Core/Log.h"
#include "Core/Properties.h"
#include "Core/PropertiesIO.h"
#include "Lib/AlgorithmFactory.h"
#include "Lib/Geometry/Pose.h"
#include "Lib/MemImage.h"
#include "Lib/SharedImage.h"
#include "Widgets/AlgorithmControllers.h"
#include "Widgets/MainWindowBase.h"
#include "Widgets/OptimizationDialog.h"
#include "geometry/ConeBeamDataLoader.h"
#include "geometry/ConeBeamMetadata.h"
#include "gui/CTAlgorithmControllerFactory.h"
#include "gui/GuiFixtures.h"
#include "gui/RegistrationWindowFixture.h"
#include "plugin/CTAlgorithmFactory.h"
#include "registration/AutoFocusMotionCompensationAlgorithm.h"
#include "registration/GeometrySelfCalibration.h"
#include "registration/Gl2D3DRegistration.h"
#include "registration/XRay2D3DRegistrationAlgorithm.h"

namespace Tessarin::CT {
namespace inplace_writes_test {

constexpr int kShot = 32;

/// Every frame's projection matrix: what a view or a reconstruction makes of the geometry.
std::string frameMatrices(SharedImageSet const& s) {
  ConeBeamGeometry const& g = ConeBeamMetadata::get(s)->geometry();
  std::string out;
  for (int i = 0; i < s.size(); ++i) {
    Eigen::Matrix4d const m = g.matrix(i, s.size());
    out.append(reinterpret_cast<char const*>(m.data()), sizeof(double) * 16);
  }
  return out;
}

/// The whole geometry as bytes: the 17 parameters, every per-frame deviation (sizes included), the stored
/// matrices, the frames' matrices and the metadata's configuration text.
std::string geometryBits(SharedImageSet const& s) {
  ConeBeamMetadata const& md = *ConeBeamMetadata::get(s);
  ConeBeamGeometry const& g = md.geometry();
  std::string out;
  auto put = [&out](void const* p, std::size_t n) { out.append(static_cast<char const*>(p), n); };
  auto putSize = [&](std::size_t n) { put(&n, sizeof n); };
  put(g.parameters(), sizeof(double) * std::size_t(ConeBeamGeometry::numPars()));
  ConeBeamFramePars const& f = g.framePars;
  putSize(f.motionTags.size());
  for (bool t : f.motionTags) out += t ? '1' : '0';
  for (auto const* v : {&f.detMotionPars, &f.detAffinePars, &f.splitAngles}) {
    putSize(v->size());
    put(v->data(), sizeof(double) * v->size());
  }
  putSize(f.isoZoneStarts.size());
  put(f.isoZoneStarts.data(), sizeof(int) * f.isoZoneStarts.size());
  for (auto const* list : {&f.isoMatrices, &f.isoRelativeMatrices, &g.projectionMatrices, &g.modelViewMatrices}) {
    putSize(list->size());
    for (Eigen::Matrix4d const& m : *list) put(m.data(), sizeof(double) * 16);
  }
  out += frameMatrices(s);
  Properties p("ConeBeamData");
  md.configuration(&p);
  out += PropertiesIO::toXml(p);
  return out;
}

/// How a run is stopped once it has moved the geometry.
enum class Stop { Cancel, Fail };

/// The algorithm as the factory makes it, with a hook at its cost function: at the first trial that moved
/// the geometry it clicks the progress dialog's Cancel, or remembers to fail. From then on the trials are
/// scored without touching the geometry again, so the run ends at once.
template <typename Base>
class Stopping : public Base {
public:
  template <typename... Args>
  Stopping(Stop stop, SharedImageSet& watched, Args&&... args)
      : Base(std::forward<Args>(args)...), m_stop(stop), m_watched(watched) {}
  using Base::evaluate;
  double evaluate(int n, double const* x, double* g) override {
    if (wrote) return 0.0;
    double const v = Base::evaluate(n, x, g);
    if (x && n > 0 && frameMatrices(m_watched) != m_start) {
      wrote = true;
      if (m_stop == Stop::Cancel && onFirstWrite) onFirstWrite();
    }
    return v;
  }
  void compute() override {
    m_start = frameMatrices(m_watched);
    Base::compute();
    if (m_stop == Stop::Fail && wrote) {
      Log::error("Test.InPlaceWrites", "The run failed after it had written the geometry");
      this->setStatus(Algorithm::Error);
    }
  }
  std::function<void()> onFirstWrite;
  bool wrote = false;

private:
  Stop m_stop;
  SharedImageSet& m_watched;
  std::string m_start;
};

/// The optimiser of a level run from the X-ray registration's optimisation dialog (the level's registration
/// is the driver's own, so the hook sits here): one trial that moves the pose, then the progress dialog's
/// Cancel clicked, or the method failing.
class StoppingOptimizer : public Optimizer {
public:
  explicit StoppingOptimizer(Stop stop) : Optimizer(ConeBeamGeometry::numPars(), nullptr, {}), m_stop(stop) {}
  std::function<void()> onFirstWrite;
  SharedImageSet* watched = nullptr;  ///< the set whose geometry the level writes
  bool wrote = false;

protected:
  RunStatus run(std::function<double(Eigen::VectorXd const&)> const& f, Eigen::VectorXd& y) override {
    std::string const start = watched ? frameMatrices(*watched) : std::string();
    Eigen::VectorXd moved = y;
    for (int i = 9; i <= 14; ++i) moved[i] += 1.5;  // the pose values the registration optimises
    f(moved);
    wrote = watched && frameMatrices(*watched) != start;
    if (m_stop == Stop::Fail) throw std::runtime_error("the method failed after its first trial");
    if (onFirstWrite) onFirstWrite();
    f(moved);  // the trial after the click sees the Cancel
    return Converged;
  }

private:
  Stop m_stop;
};

class InPlaceWritesTest : public test::RegistrationWindowTest<kShot> {
protected:
  void SetUp() override {
    RegistrationWindowTest::SetUp();
    // The shots 4 mm and 3 degrees off the truth, so that the registration moves them.
    ConeBeamMetadata::get(*m_shots)->geometry().setIsoMatrix(
        Pose::eulerToMat(Eigen::Vector3d(4, -4, 3), Eigen::Vector3d(2, -2, 2)));
    // A full circle of 12 projections with the detector 1.5 mm off, for the two that reconstruct.
    ConeBeamGeometry g = test::trueGeometry();
    g.angleRange = 330;
    g.detOffsetX = 1.5;
    m_scan = test::shots(g, 12, kShot, kShot);
  }
  void TearDown() override {
    m_scan.reset();
    RegistrationWindowTest::TearDown();
  }

  std::unique_ptr<SharedImageSet> m_scan;
};

TEST_F(InPlaceWritesTest, CancelOrFailureAfterTheFirstWriteLeavesTheGeometryBitForBit) {
  TESSARIN_REQUIRE_GL();
  struct Made {
    Algorithm* algorithm;
    std::function<void(std::function<void()>)> setHook;
    std::function<bool()> wrote;
    // A run started otherwise than by a compute button (it sets its hook there), whose status is that of
    // another algorithm, and a set of the algorithm's own that must come back too.
    std::function<void(DefaultAlgorithmController&)> start = {};
    std::function<int()> status = {};
    std::function<SharedImageSet*()> alsoKept = {};
  };
  struct Case {
    char const* name;
    bool onScan;             // the 12 projections, else the two shots and the volume
    char const* button;      // the panel's compute button, null for its generic one
    std::function<Made(Stop, SharedImageSet&, SharedImageSet*)> make;
  };
  auto made = [](auto* a) {
    return Made{a, [a](std::function<void()> hook) { a->onFirstWrite = std::move(hook); }, [a] { return a->wrote; }};
  };
  // One level of the X-ray registration run from its optimisation dialog (Advanced, then Run): level 0
  // writes the shots, level 1 its own copy, which a finished run then copies into the shots.
  auto levelRun = [](int level) {
    return [level](Stop stop, SharedImageSet& shots, SharedImageSet* volume) {
      auto* a = new XRay2D3DRegistrationAlgorithm(shots, *volume);
      a->p_numResolutionLevels = 2;
      a->p_currentResolutionLevel = level;
      auto opt = std::make_shared<StoppingOptimizer>(stop);
      Made m{a, [opt](std::function<void()> hook) { opt->onFirstWrite = std::move(hook); }, [opt] { return opt->wrote; }};
      m.start = [a, level, opt](DefaultAlgorithmController& panel) {
        Gl2D3DRegistration* R = a->nestedRegAlg(level);
        ASSERT_TRUE(R) << "the panel's opening built no level " << level;
        R->setOptimizer(opt);
        opt->watched = level > 0 ? a->ownedShotsWithGeom(level) : &a->shots();
        auto* advanced = panel.findChild<QCheckBox*>("advanced");
        ASSERT_TRUE(advanced);
        advanced->click();
        ASSERT_TRUE(panel.optimizationDialog());
        panel.optimizationDialog()->runButton()->click();
      };
      m.status = [a, level] { return a->nestedRegAlg(level) ? a->nestedRegAlg(level)->status() : -1; };
      m.alsoKept = [a, level] { return level > 0 ? a->ownedShotsWithGeom(level) : nullptr; };
      return m;
    };
  };
  std::vector<Case> const cases = {
      {"2D-3D Registration", false, nullptr,
       [&](Stop stop, SharedImageSet& shots, SharedImageSet* volume) {
         return made(new Stopping<Gl2D3DRegistration>(stop, shots, &shots, volume));
       }},
      {"Geometry Self-calibration", true, "selfCalibrationCompute",
       [&](Stop stop, SharedImageSet& scan, SharedImageSet*) {
         auto* a = new Stopping<GeometrySelfCalibration>(stop, scan, scan, nullptr);
         test::smallGrid(*a);
         return made(a);
       }},
      {"Auto Focus", true, "autoFocusCompute",
       [&](Stop stop, SharedImageSet& scan, SharedImageSet*) {
         auto* a = new Stopping<AutoFocusMotionCompensationAlgorithm>(stop, scan, scan);
         test::smallGrid(*a);
         a->p_numControlPoints = 3;
         return made(a);
       }},
      {"X-ray 2D-3D Registration, level 0 from the optimisation dialog", false, nullptr, levelRun(0)},
      {"X-ray 2D-3D Registration, level 1 from the optimisation dialog", false, nullptr, levelRun(1)},
  };
  for (Case const& c : cases)
    for (Stop stop : {Stop::Cancel, Stop::Fail}) {
      SCOPED_TRACE(std::string(c.name) + (stop == Stop::Cancel ? ", cancelled" : ", failed"));
      SharedImageSet& data = c.onScan ? *m_scan : *m_shots;
      Made m = c.make(stop, data, s_volume.get());
      auto* panel = dynamic_cast<DefaultAlgorithmController*>(window->addAlgorithm(std::unique_ptr<Algorithm>(m.algorithm)));
      ASSERT_TRUE(panel);
      panel->onFailure = [](std::string const&) {};  // no message box
      m.setHook([panel] {
        QProgressDialog* dialog = panel->computeDialog();
        ASSERT_TRUE(dialog);
        QPushButton* cancel = dialog->findChild<QPushButton*>();
        ASSERT_TRUE(cancel);
        cancel->click();
      });
      std::string const before = geometryBits(data);
      SharedImageSet* own = m.alsoKept ? m.alsoKept() : nullptr;
      std::string const ownBefore = own ? geometryBits(*own) : std::string();
      if (m.start) {
        m.start(*panel);
      } else {
        QPushButton* compute = c.button ? panel->findChild<QPushButton*>(c.button) : panel->computeButton();
        ASSERT_TRUE(compute);
        compute->click();
      }
      EXPECT_TRUE(m.wrote()) << "the run never moved the geometry";
      EXPECT_EQ(m.status ? m.status() : m.algorithm->status(),
                stop == Stop::Cancel ? int(Algorithm::Cancelled) : int(Algorithm::Error));
      QString const message = window->statusBar()->currentMessage();
      EXPECT_TRUE(message.contains(stop == Stop::Cancel ? "cancelled" : "failed")) << message.toStdString();
      EXPECT_TRUE(geometryBits(data) == before) << "the geometry is not the one before Compute";
      if (own) {
        EXPECT_TRUE(geometryBits(*own) == ownBefore) << "the level's geometry is not the one before the run";
      }
      window->closeAlgorithm(m.algorithm);
      QApplication::processEvents();
    }
}

// The registration's result is the shots' geometry: the panel says so, and the shots' cone-beam block (what
// File > Save writes with them) carries it, frame by frame and bit for bit.
TEST_F(InPlaceWritesTest, ARegistrationLeftToItsEndIsWhatTheSavedShotsHold) {
  TESSARIN_REQUIRE_GL();
  m_shots->setName("shots");
  std::string const before = frameMatrices(*m_shots);
  auto owned = std::make_unique<Gl2D3DRegistration>(m_shots.get(), s_volume.get());
  Gl2D3DRegistration* reg = owned.get();
  auto* panel = dynamic_cast<DefaultAlgorithmController*>(window->addAlgorithm(std::move(owned)));
  ASSERT_TRUE(panel);
  panel->computeButton()->click();
  ASSERT_EQ(reg->status(), Algorithm::Success);
  std::string const registered = frameMatrices(*m_shots);
  ASSERT_NE(registered, before) << "the registration moved nothing";
  QString const message = window->statusBar()->currentMessage();
  EXPECT_TRUE(message.startsWith("Similarity ") && message.contains("\"shots\"") && message.contains("File > Save"))
      << message.toStdString();

  std::ostringstream out;
  ASSERT_EQ(ConeBeamDataLoader().save(m_shots.get(), out, nullptr), 0);
  std::unique_ptr<SharedImageSet> back(static_cast<SharedImageSet*>(ConeBeamDataLoader().loadInstance(25, 1)));
  for (int i = 0; i < m_shots->size(); ++i)
    back->add(std::shared_ptr<Image>(MemImage::create(m_shots->get(i)->descriptor())));
  std::istringstream in(out.str());
  ASSERT_EQ(ConeBeamDataLoader().load(1, back.get(), in, nullptr), 0);
  EXPECT_TRUE(frameMatrices(*back) == registered) << "the saved shots do not hold the registered geometry";
  window->closeAlgorithm(reg);
  QApplication::processEvents();
}

}  // namespace inplace_writes_test
}  // namespace Tessarin::CT
