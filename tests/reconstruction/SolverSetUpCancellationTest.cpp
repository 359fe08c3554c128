// A cancellation while an iterative solver sets up (SART's column and row sums, MLEM's sensitivity, CG's first
// residual: each a whole pass over the frames before the first step) ends the solve with
// status 3 within a frame of that pass and hands nothing over; the set-up reports progress as it starts, so a
// progress dialog shows at once. Cheap for CI: every solve stops at its first report or soon after.
#include "FDKTestSupport.h"
#include "reconstruction/projector/GlCBCTProjector.h"
#include "reconstruction/LeastSquaresProblem.h"
#include "reconstruction/handlers/Initializer.h"
#include "reconstruction/solvers/CG.h"
#include "reconstruction/solvers/MLEM.h"
#include "reconstruction/solvers/SART.h"
#include "support/GlContext.h"
#include "support/Slowdown.h"

#include "Lib/Progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Tessarin::CT {
namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<SharedImageSet> constantVolume(int n, float value) {
  auto mem = TypedImage<float>::create(Eigen::Vector3i::Constant(n), 1);
  // The grid fills the field of view whatever n: 128 mm across.
  mem->setSpacing(Eigen::Vector3d::Constant(128.0 / n), true);
  std::fill(mem->pointer(), mem->pointer() + mem->elementCount(), value);
  auto set = std::make_unique<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::move(mem))));
  return set;
}

/// Records the texts it hears and cancels the progress, from the reporting thread, once `when` holds.
class CancelWhen : public Progress::Listener {
public:
  explicit CancelWhen(std::function<bool(double, std::string const&)> when) : m_when(std::move(when)) {}

  void progressChanged(Progress const& progress, double fraction, std::string const& text) override {
    std::lock_guard lock(m_mutex);
    if (texts.empty() || texts.back() != text) texts.push_back(text);
    if (!cancelled && m_when && m_when(fraction, text)) {
      cancelledAt = Clock::now();
      cancelled = true;
      const_cast<Progress&>(progress).cancel();
    }
    m_heard.notify_all();
  }

  /// Waits until a report with one of these texts came (or the progress was cancelled, or a minute went by).
  void waitFor(std::vector<std::string> const& any) {
    std::unique_lock lock(m_mutex);
    m_heard.wait_for(lock, std::chrono::seconds(60), [&] {
      return cancelled || std::any_of(any.begin(), any.end(), [&](std::string const& text) {
               return std::find(texts.begin(), texts.end(), text) != texts.end();
             });
    });
  }

  std::mutex m_mutex;
  std::vector<std::string> texts;
  bool cancelled = false;
  Clock::time_point cancelledAt;

private:
  std::function<bool(double, std::string const&)> m_when;
  std::condition_variable m_heard;
};

class SolverSetUpCancellation : public Tessarin::Test::GlTest {
protected:
  CT::Test::ShaderRepository m_shaders;
  // 36 frames of 128^2 pixels (256 mm at the detector, 128 mm at the axis) around a full turn, all ones.
  std::unique_ptr<SharedImageSet> b = CT::Test::makeProjections(
      [] {
        CT::Test::ScanSpec s;
        s.frames = 36;
        s.width = s.height = 128;
        s.detSizeX = s.detSizeY = 256;
        s.angleRange = 350;
        return s;
      }(),
      [](int, int, int) { return 1.f; });
};

struct Case {
  char const* name;
  int n;
  char const* setUpText;
  /// Builds the solver on the problem and runs it with the progress.
  std::function<Status(LeastSquaresProblem&, Progress&)> solve;
  /// Cancels at the report where this holds; null: another thread cancels while the column sums run.
  std::function<bool(double, std::string const&)> when;
  /// The texts of the passes one of which must have reported: the path the set-up took.
  std::vector<std::string> passes;
};

std::size_t voxelsOtherThan(SharedImageSet const& x, float start) {
  MemImage const* v = x.mem(0);
  std::size_t changed = 0;
  for (std::size_t i = 0; i < v->elementCount(); ++i) changed += v->elementAsDouble(i) != start;
  return changed;
}

// The start is the caller's (no initialisation), so that a voxel changed by the solve shows.
void keepStart(Solver& solver) {
  for (auto& h : solver.handlers())
    if (auto* init = dynamic_cast<Initializer*>(h.get())) init->p_initialization = Initializer::None;
}

template <typename S>
Status solveWith(LeastSquaresProblem& problem, Progress& progress) {
  S solver(problem);
  keepStart(solver);
  solver.maxIterations = 2;
  return solver.solve(&progress);
}

Status sartInSubsets(LeastSquaresProblem& problem, Progress& progress) {
  SART solver(problem);
  keepStart(solver);
  solver.subsetSize = 6;
  solver.maxIterations = 2;
  return solver.solve(&progress);
}

// The set-up's task comes first, then the projector's (or the closed form's) stepped inside it; every row cancels
// before the first step of the iterations.
TEST_F(SolverSetUpCancellation, ACancelDuringTheSetUpEndsTheSolveWithinAFrameAndHandsNothingOver) {
  TESSARIN_REQUIRE_GL();
  std::string const sart = "SART: column and row sums...";
  auto inner = [](std::string setUp) {
    return [setUp](double, std::string const& text) { return text != setUp; };
  };
  // The sums come in closed form for the rays' pair, from a pass of ones through the footprints' pair.
  std::vector<std::string> const columns{"Column sums...", "Backprojection..."},
      rows{"Row sums...", "Forward projection..."},
      projector{"Forward projection...", "Backprojection..."};
  Case const cases[] = {
      // At the first report: the set-up's own, which comes before any pass.
      {"SART 256^3, at the first report", 256, sart.c_str(), sartInSubsets,
       [](double, std::string const&) { return true; }, columns},
      // Part way through the column sums, from a thread of its own as a window's Cancel or a SIGTERM does.
      {"SART 256^3, another thread in the column sums", 256, sart.c_str(), sartInSubsets, nullptr, columns},
      // The row sums run after the column sums: at the first report of their own pass.
      {"SART 128^3, in the row sums", 128, sart.c_str(), sartInSubsets,
       [sart](double, std::string const& text) {
         return text != sart && text != "Column sums..." && text != "Backprojection...";
       },
       rows},
      {"MLEM 128^3, in the sensitivity", 128, "MLEM: sensitivity...", solveWith<MLEM>, inner("MLEM: sensitivity..."),
       columns},
      {"CG 128^3, in the first residual", 128, "CG: first residual...", solveWith<CG>, inner("CG: first residual..."),
       projector},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    float const start = 0.5f;
    auto x = constantVolume(c.n, start);
    LeastSquaresProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, *b), *b);
    Progress progress;
    CancelWhen listener(c.when);
    progress.addListener(&listener);
    std::thread canceller;
    Clock::time_point threadCancelledAt{};
    if (!c.when)
      canceller = std::thread([&] {
        listener.waitFor(columns);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        threadCancelledAt = Clock::now();
        progress.cancel();
      });
    Status const status = c.solve(problem, progress);
    Clock::time_point const ended = Clock::now();
    if (canceller.joinable()) canceller.join();
    progress.removeListener(&listener);

    EXPECT_EQ(status, Cancelled);
    std::lock_guard lock(listener.m_mutex);
    Clock::time_point const cancelledAt = c.when ? listener.cancelledAt : threadCancelledAt;
    ASSERT_TRUE(c.when ? listener.cancelled : progress.isCancelled());
    double const seconds = std::chrono::duration<double>(ended - cancelledAt).count();
    EXPECT_LT(seconds, 1.0 * Tessarin::Test::kSanitizerSlowdown) << "from the cancel to the end of the solve";
    RecordProperty(std::string(c.name) + " seconds", std::to_string(seconds));

    ASSERT_FALSE(listener.texts.empty());
    EXPECT_EQ(listener.texts.front(), c.setUpText) << "the first report is the set-up's";
    EXPECT_EQ(std::count(listener.texts.begin(), listener.texts.end(), std::string("Solver...")), 0)
        << "no iteration began";
    EXPECT_TRUE(std::any_of(c.passes.begin(), c.passes.end(), [&](std::string const& t) {
      return std::find(listener.texts.begin(), listener.texts.end(), t) != listener.texts.end();
    })) << "the set-up's pass reported: " << c.passes.front();
    EXPECT_EQ(voxelsOtherThan(*x, start), 0u) << "voxels changed by a cancelled set-up";
  }
}

// The footprints' column table of a set of real size takes a while to make before the set-up's first pass: a
// cancel from another thread while it is made (the projector's count of the cancel's reads shows it is under
// way) ends the making within a frame, and the solve before its first batch of frames, with nothing handed over.
TEST_F(SolverSetUpCancellation, ACancelWhileTheColumnTableIsMadeEndsTheSolveBeforeItsFirstBatch) {
  TESSARIN_REQUIRE_GL();
  // 120 frames of 256^2 into 128^3: some 120 table frames of a few milliseconds each on every thread.
  CT::Test::ScanSpec spec;
  spec.frames = 120;
  spec.width = spec.height = 256;
  spec.detSizeX = spec.detSizeY = 256;
  spec.angleRange = 357;
  auto const frames = CT::Test::makeProjections(spec, [](int, int, int) { return 1.f; });
  struct TableCase {
    char const* name;
    std::function<Status(LeastSquaresProblem&, Progress&)> solve;
  };
  TableCase const cases[] = {{"CG", solveWith<CG>}, {"SART", sartInSubsets}};
  for (TableCase const& c : cases) {
    SCOPED_TRACE(c.name);
    float const start = 0.5f;
    auto x = constantVolume(128, start);
    auto projector = std::make_unique<GlCBCTProjector>(*x, *frames);
    GlCBCTProjector const& A = *projector;
    LeastSquaresProblem problem(*x, std::move(projector), *frames);
    Progress progress;
    std::atomic<bool> solving{true};
    long long checksAtCancel = 0;
    Clock::time_point cancelledAt{};
    std::thread canceller([&] {
      // A few dozen of the table's frames under way: well inside its making.
      while (solving && A.footprintColumnTableChecks() < 24) std::this_thread::yield();
      if (!solving) return;
      checksAtCancel = A.footprintColumnTableChecks();
      cancelledAt = Clock::now();
      progress.cancel();
    });
    Status const status = c.solve(problem, progress);
    Clock::time_point const ended = Clock::now();
    solving = false;
    canceller.join();

    EXPECT_EQ(status, Cancelled);
    ASSERT_GT(checksAtCancel, 0) << "the solve ended before the table was under way";
    EXPECT_EQ(A.footprintColumnTableStops(), 1) << "the cancel ended the making of the table";
    // Each thread reads the cancel once more at most before it leaves the making.
    EXPECT_LT(A.footprintColumnTableChecks(), spec.frames) << "the table was made to its end";
    EXPECT_EQ(A.footprintColumnFrames(), 0) << "a batch of frames went by columns after the cancel";
    double const seconds = std::chrono::duration<double>(ended - cancelledAt).count();
    EXPECT_LT(seconds, 1.0 * Tessarin::Test::kSanitizerSlowdown) << "from the cancel to the end of the solve";
    RecordProperty(std::string(c.name) + " seconds", std::to_string(seconds));
    EXPECT_EQ(voxelsOtherThan(*x, start), 0u) << "voxels changed by a cancelled set-up";
  }
}

// The decision whether a frame goes by columns works out the frame's shares: they are kept for the table that
// decision leads to, so a solve whose table fits works each frame out once (the set-up's transpose decides
// every frame before its first pass, then makes the table pass by pass from what it kept).
TEST_F(SolverSetUpCancellation, ASolveWorksEachFrameOfItsColumnTableOutOnce) {
  TESSARIN_REQUIRE_GL();
  auto x = constantVolume(64, 0.f);
  auto projector = std::make_unique<GlCBCTProjector>(*x, *b);
  GlCBCTProjector const& A = *projector;
  LeastSquaresProblem problem(*x, std::move(projector), *b);
  CG solver(problem);
  solver.maxIterations = 1;
  Progress progress;
  ASSERT_EQ(solver.solve(&progress), Success);
  EXPECT_GE(A.footprintColumnFrames(), 2 * b->size()) << "every frame went by columns both ways";
  EXPECT_EQ(A.footprintColumnTableFrames(), b->size()) << "frames whose shares were worked out, counted again";
}

// Lending the progress to the projector for the set-up's passes (stepped, drawn in place) must not change a bit
// of the result: the same solves with and without a progress object, on a phantom's projections.
TEST_F(SolverSetUpCancellation, ASolveWithAProgressGivesTheBitsOfOneWithout) {
  TESSARIN_REQUIRE_GL();
  // 24 frames of 48^2 over the same field, a 32^3 grid: small enough for a few solves.
  CT::Test::ScanSpec spec;
  spec.frames = 24;
  spec.width = spec.height = 48;
  spec.detSizeX = spec.detSizeY = 256;
  spec.angleRange = 345;
  auto b = CT::Test::makeProjections(spec);
  auto truth = constantVolume(32, 0.f);
  {
    // A centred cube of ones in a 32^3 grid: projections with edges, from the same projector.
    auto* t = dynamic_cast<TypedImage<float>*>(truth->get(0)->mem());
    for (int z = 8; z < 24; ++z)
      for (int y = 10; y < 22; ++y)
        for (int x = 6; x < 26; ++x) t->pointer()[(std::size_t(z) * 32 + y) * 32 + x] = 1.f;
    truth->get(0)->setDirtyMem();
    GlCBCTProjector A(*truth, *b);
    ASSERT_EQ(A.apply(*truth, *b, nullptr), Success);
  }
  using Run = std::function<Status(LeastSquaresProblem&, Progress*)>;
  auto sart = [](LeastSquaresProblem& problem, Progress* progress) {
    SART solver(problem);
    solver.subsetSize = 6;
    solver.maxIterations = 2;
    return solver.solve(progress);
  };
  auto mlem = [](LeastSquaresProblem& problem, Progress* progress) {
    MLEM solver(problem);
    solver.subsetSize = 12;
    solver.maxIterations = 2;
    return solver.solve(progress);
  };
  auto cg = [](LeastSquaresProblem& problem, Progress* progress) {
    CG solver(problem);
    solver.maxIterations = 2;
    return solver.solve(progress);
  };
  for (auto const& [name, run] : {std::pair<char const*, Run>{"SART", sart}, {"MLEM", mlem}, {"CG", cg}}) {
    SCOPED_TRACE(name);
    std::vector<std::unique_ptr<SharedImageSet>> out;
    for (bool withProgress : {false, true}) {
      auto x = constantVolume(32, 0.f);
      LeastSquaresProblem problem(*x, std::make_unique<GlCBCTProjector>(*x, *b), *b);
      Progress progress;
      ASSERT_EQ(run(problem, withProgress ? &progress : nullptr), Success);
      out.push_back(std::move(x));
    }
    MemImage const* a = out[0]->mem(0);
    MemImage const* c = out[1]->mem(0);
    ASSERT_EQ(a->byteSize(), c->byteSize());
    EXPECT_EQ(std::memcmp(a->data(), c->data(), a->byteSize()), 0) << "the volumes differ";
    double largest = 0;
    for (std::size_t i = 0; i < a->elementCount(); ++i) largest = std::max(largest, std::abs(a->elementAsDouble(i)));
    EXPECT_GT(largest, 0.1) << "the solve did something";
  }
}

}  // namespace
}  // namespace Tessarin::CT
