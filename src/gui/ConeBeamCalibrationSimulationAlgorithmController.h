#pragma once
// Controller of the calibration simulation: the generic parameter panel without the "Geometry" block, the
// legacy geometry editor of the simulation's geometry algorithm (owned here, shown expanded by the main
// window; the algorithm stays the simulation's), and a 2-D view of its own showing the distorted and the
// undistorted projections with one fiducial per projected marker of the current frame: red without
// distortion, blue with, green for the initial estimate. The undistorted set's focus follows the distorted
// set's through one connection, moved to the new sets after each compute.
// Tests: tests/gui/SimulationControllersTest.cpp.
#include <QPointer>

#include <memory>
#include <vector>

#include "Core/Signal.h"
#include "Widgets/AlgorithmControllers.h"
#include "Widgets/Manipulators.h"

namespace Tessarin {
class GlPoint;
class ImageView2D;
class SharedImageSet;
}  // namespace Tessarin

namespace Tessarin::CT {

class ConeBeamCalibrationSimulationAlgorithm;
class ConeBeamGeometryController;

class ConeBeamCalibrationSimulationAlgorithmController : public DefaultAlgorithmController {
public:
  using Fiducial = Interactive<GlPoint, Manipulator>;

  explicit ConeBeamCalibrationSimulationAlgorithmController(ConeBeamCalibrationSimulationAlgorithm* algorithm);
  ~ConeBeamCalibrationSimulationAlgorithmController() override;

  void init() override;
  void onAlgorithmOutputChanged() override;
  void onCompute() override;
  void updatePropertiesWidget() override;
  void onParameterChanged(std::string const& name) override;
  void postprocessOutput(OwningDataList output) override;

  /// Removes every fiducial from the marker view and deletes it.
  void clear();
  void updateMarkerProjections(SharedImageSet* set);

  ImageView2D* markerView() const { return m_markerView.data(); }
  std::vector<std::unique_ptr<Fiducial>> const& fiducials() const { return m_fiducials; }
  ConeBeamGeometryController* geometryController() const { return m_geometryController.get(); }
  /// The simulated sets: the algorithm's while it holds them, else those it handed over.
  SharedImageSet* distortedSet() const;
  SharedImageSet* undistortedSet() const;

private:
  void followFocus();
  void onDataDeleting(Data* data);

  QPointer<ImageView2D> m_markerView;
  ConeBeamCalibrationSimulationAlgorithm* m_algorithm;
  std::vector<std::unique_ptr<Fiducial>> m_fiducials;
  std::unique_ptr<ConeBeamGeometryController> m_geometryController;
  // The sets of the last compute once handed over (to the data model, or kept here without one).
  SharedImageSet* m_distorted = nullptr;
  SharedImageSet* m_undistorted = nullptr;
  OwningDataList m_kept;
  SharedImageSet* m_followed = nullptr;
  std::shared_ptr<SignalConnection> m_focusConnection;
  // The window and display may go before this controller (a controller made outside the window).
  QPointer<MainWindowBase> m_liveMain;
  QPointer<DisplayWidgetMulti> m_liveDisplay;
};

}  // namespace Tessarin::CT
