#pragma once
// Controller of the generator geometry editor: the parameter panel and a plot of nine per-frame series
// (detector translation and Euler rotation, source position), optionally relative to another generator's
// geometry, with markers at the current frame ("wn*") and at a motion model's control points ("yn*").
#include <memory>

#include "Widgets/AlgorithmControllers.h"

namespace Tessarin {
class PlotView;
}

namespace Tessarin::CT {

class GeometryAlgorithm;

class GeometryAlgorithmController : public DefaultAlgorithmController {
public:
  explicit GeometryAlgorithmController(GeometryAlgorithm* algorithm);
  ~GeometryAlgorithmController() override;

  void init() override;
  void onAlgorithmParametersChanged() override;
  void onParameterChanged(std::string const& name) override;
  void updatePlotView();
  PlotView* plotView() const { return m_plot.get(); }

private:
  GeometryAlgorithm* m_algorithm;
  std::unique_ptr<PlotView> m_plot;
};

}  // namespace Tessarin::CT
