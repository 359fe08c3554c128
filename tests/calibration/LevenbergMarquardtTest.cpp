#include "calibration/geometric/LevenbergMarquardt.h"

#include <gtest/gtest.h>

#include <cmath>

#include "Core/Log.h"
#include "Lib/Progress.h"

using namespace Tessarin;

namespace {

// y = a·exp(b·t) sampled without noise; residual model - data.
struct ExpData {
  std::vector<double> t, y;
};
ExpData expData() {
  ExpData d;
  for (int i = 0; i < 20; ++i) {
    d.t.push_back(i * 0.1);
    d.y.push_back(2.5 * std::exp(-1.3 * i * 0.1));
  }
  return d;
}
struct Counting {
  mutable int eps = 0, jac = 0;
  void residual(Eigen::VectorXd const& x, ExpData const& d, Eigen::VectorXd& e) const {
    ++eps;
    for (std::size_t i = 0; i < d.t.size(); ++i) e(Eigen::Index(i)) = x(0) * std::exp(x(1) * d.t[i]) - d.y[i];
  }
  void jacobian(Eigen::VectorXd const& x, ExpData const& d, Eigen::MatrixXd& J) const {
    ++jac;
    for (std::size_t i = 0; i < d.t.size(); ++i) {
      J(Eigen::Index(i), 0) = std::exp(x(1) * d.t[i]);
      J(Eigen::Index(i), 1) = x(0) * d.t[i] * std::exp(x(1) * d.t[i]);
    }
  }
};

int runFit(LevenbergMarquardt& lm, Eigen::VectorXd& x, Counting const& c, int maxIt, double minChange, double target,
           Progress* progress = nullptr) {
  ExpData const d = expData();
  auto eps = [&](Eigen::VectorXd const& p, ExpData const& a, Eigen::VectorXd& e) { c.residual(p, a, e); };
  auto jac = [&](Eigen::VectorXd const& p, ExpData const& a, Eigen::MatrixXd& J) { c.jacobian(p, a, J); };
  return lm.run(x, d, eps, jac, maxIt, minChange, target, progress, 0.01);
}

double initialError(Eigen::VectorXd const& x) {
  Eigen::VectorXd e(20);
  Counting().residual(x, expData(), e);
  return e.norm();
}

}  // namespace

TEST(LevenbergMarquardt, InitRejectsEmptySizesWithTheFirstMessageOnly) {
  struct Case {
    int parameters, residuals;
    char const* message;
    char const* absent;
  };
  for (Case c : {Case{0, 10, "Invalid number of Parameters", "Invalid number of measurements"},
                 Case{6, 0, "Invalid number of measurements", "Invalid number of Parameters"},
                 Case{0, 0, "Invalid number of Parameters", "Invalid number of measurements"}}) {
    Log::ScopedCapture capture;
    LevenbergMarquardt lm;
    lm.init(c.parameters, c.residuals);
    EXPECT_TRUE(capture->contains(Log::Error, "Base.LevenbergMarquardt", c.message));
    EXPECT_FALSE(capture->containsText(c.absent));
    Eigen::VectorXd x = Eigen::VectorXd::Zero(2);
    Counting counter;
    EXPECT_EQ(runFit(lm, x, counter, 10, 1e-9, 1e-9), -1);
    EXPECT_EQ(counter.eps, 0);
  }
}

TEST(LevenbergMarquardt, StatusesOfTheStoppingRules) {
  LevenbergMarquardt lm;
  lm.init(2, 20);
  {
    // Exact start: the initial error equals the target and no Jacobian is needed.
    Eigen::VectorXd x(2);
    x << 2.4, -1.3;
    Counting c;
    double const e0 = initialError(x);
    EXPECT_EQ(runFit(lm, x, c, 10, -1, e0), 1);
    EXPECT_EQ(c.jac, 0);
  }
  {
    Eigen::VectorXd x(2);
    x << 1, 0;
    Counting c;
    EXPECT_EQ(runFit(lm, x, c, 0, 1e-12, 1e-12), 2);
    EXPECT_EQ(x, Eigen::Vector2d(1, 0));
  }
  {
    // Converges from afar onto the exponential; a loose change bound stops it first.
    Eigen::VectorXd x(2);
    x << 1, 0;
    Counting c;
    int const status = runFit(lm, x, c, 200, 1e-14, 1e-10);
    EXPECT_TRUE(status == 0 || status == 1) << status;
    EXPECT_NEAR(x(0), 2.5, 1e-6);
    EXPECT_NEAR(x(1), -1.3, 1e-6);
    // One residual per iteration plus the first, at most one Jacobian per iteration.
    EXPECT_LE(c.jac, c.eps - 1);
  }
  {
    // Below the target and less change than minChange at once: the change rule wins.
    Eigen::VectorXd x(2);
    x << 2.5 + 1e-3, -1.3;
    Counting c;
    double const e0 = initialError(x);
    EXPECT_EQ(runFit(lm, x, c, 50, e0, 0.5 * e0), 0);
  }
}

TEST(LevenbergMarquardt, CancelledBeforeTheFirstIterationKeepsTheParameters) {
  LevenbergMarquardt lm;
  lm.init(2, 20);
  Progress progress;
  progress.cancel();
  Eigen::VectorXd x(2);
  x << 1, 0;
  Counting c;
  EXPECT_EQ(runFit(lm, x, c, 10, 1e-12, 1e-12, &progress), 3);
  EXPECT_EQ(x, Eigen::Vector2d(1, 0));
}

TEST(LevenbergMarquardt, ARejectedStepResolvesWithoutANewJacobian) {
  // e(x) = atan(x) from x = 2: the undamped Gauss-Newton step overshoots to -3.5, where |e| is larger, so it is
  // rejected and solved again with more damping from the same Jacobian.
  LevenbergMarquardt lm;
  lm.init(1, 1);
  int jac = 0, eps = 0;
  auto e = [&](Eigen::VectorXd const& x, int, Eigen::VectorXd& r) {
    ++eps;
    r(0) = std::atan(x(0));
  };
  auto J = [&](Eigen::VectorXd const& x, int, Eigen::MatrixXd& m) {
    ++jac;
    m(0, 0) = 1 / (1 + x(0) * x(0));
  };
  Eigen::VectorXd x(1);
  x << 2;
  lm.run(x, 0, e, J, 50, 1e-14, 1e-12, nullptr, 1e-9);
  EXPECT_NEAR(x(0), 0.0, 1e-9);
  EXPECT_LT(jac, eps - 1);
}
