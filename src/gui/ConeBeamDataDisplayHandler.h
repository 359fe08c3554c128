#pragma once
// How the host shows cone-beam projection sets: in 3-D views as a ConeBeamGeometryVisualisation (one per
// set, shared by the views), in 2-D views as an image of the slice. Records live from the first show of a
// set until the set is deleted; a deleted set's visualisation is taken out of every view first.
#include <memory>
#include <set>
#include <unordered_map>

#include "Core/Signal.h"
#include "Widgets/Views.h"

namespace Tessarin::CT {

class ConeBeamGeometryVisualisation;

class ConeBeamDataDisplayHandler : public DataDisplayHandler, public SignalReceiver {
public:
  static constexpr char const* kId = "Tessarin.CT.ConeBeamDataDisplayHandler";

  ConeBeamDataDisplayHandler();
  ~ConeBeamDataDisplayHandler() override;

  bool handlesType(Data const* data) const override;
  bool canBeShownInView(Data const* data, GUI::View const& view) const override;
  void show(Data* data, GUI::View& view) override;
  void hide(Data* data, GUI::View& view) override;
  void onViewDeleted(GUI::View& view) override;
  QWidget* createDisplayOptionsWidget(Data* data, GUI::DisplayBase& display, GUI::View& view) override;
  void onConeBeamDataDeleted(Data const* data);

  /// The visualisation of a shown set, or null.
  ConeBeamGeometryVisualisation* visualisation(Data const* data) const;
  std::size_t recordCount() const { return m_records.size(); }

private:
  struct DisplayInfo {
    std::unique_ptr<ConeBeamGeometryVisualisation> visualisation;
    std::set<GUI::View*> views;
  };
  std::unordered_map<Data const*, DisplayInfo> m_records;
};

}  // namespace Tessarin::CT
