#pragma once
// The host's controllers: the generic parameter panel of an algorithm with its Compute button
// (DefaultAlgorithmController), the loader controller (IoController) and the frame the host draws around a
// controller (DefaultControllerDecorator).
//
// Panel rows come from the algorithm's configuration, one per top-level key, with the attributes of the key:
// "hidden" "true" leaves the row out, "read-only" "true" disables it, "values" (comma-separated) makes a
// choice box (of names for text values, of indices for numbers), "min"/"max" bound the spin boxes; bool
// values get a check box, int and double values spin boxes, everything else a line edit. An edit is written
// through the algorithm's configure with just that key. Refreshing the panel from the algorithm sets the
// widgets silently, so it never writes back.
#include <QPointer>
#include <QWidget>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Core/Properties.h"
#include "Core/Signal.h"
#include "Lib/DataList.h"
#include "Lib/Plugin/AlgorithmController.h"
#include "Widgets/OptimizationDialog.h"

class QFormLayout;
class QMenu;
class QPushButton;
class QVBoxLayout;
class QLabel;
class QToolButton;

namespace Tessarin {

class Algorithm;
class DisplayWidgetMulti;
class ParameterBase;
class IoAlgorithm;
class MainWindowBase;

/// Editors of the top-level keys of a configuration.
class ParameterPanel : public QWidget {
public:
  explicit ParameterPanel(QWidget* parent = nullptr);
  ~ParameterPanel() override;

  /// Rebuilds the rows when the keys changed, else sets the values silently.
  void setConfiguration(Properties const& p);
  /// The editor of a key, or null.
  QWidget* editor(std::string const& key) const;
  std::vector<std::string> keys() const;
  /// Called with the key and the edited value text when the user edits a row.
  std::function<void(std::string const&, std::string const&)> onEdited;

private:
  struct Row;
  void rebuild(Properties const& p);
  std::vector<std::unique_ptr<Row>> m_rows;
  QFormLayout* m_form;
};

class DefaultAlgorithmController : public QWidget, public AlgorithmController, public SignalReceiver {
public:
  /// `replaceOutput`: the outputs of a compute replace those of the previous compute in the data model.
  /// `closeAfterCompute`: a successful compute closes the algorithm (one-shot operations).
  DefaultAlgorithmController(Algorithm* algorithm, QString const& name, bool replaceOutput, bool closeAfterCompute);
  ~DefaultAlgorithmController() override;

  std::string title() const override;
  void init() override;
  virtual void copyAlgorithmConfiguration();
  virtual void pasteAlgorithmConfiguration();
  virtual void fillActionMenu(QMenu& menu);
  void onAlgorithmParametersChanged() override;
  void onAlgorithmOutputChanged() override {}
  /// Hands the outputs to the main window's data model (nothing without one).
  virtual void postprocessOutput(OwningDataList output);
  void duplicateAlgorithmOnSelectedData() override {}
  virtual void onCompute();
  /// Shows the algorithm's current values (rebuilding rows when the keys changed), silently.
  virtual void updatePropertiesWidget();
  /// After an edit of the panel has been written to the algorithm.
  virtual void onParameterChanged(std::string const& key);
  void closeAlgorithm(bool removeOutput) override;

  /// Runs of nested controllers are not recorded in the host's history.
  void setAddAlgorithmToHistory(bool on) { m_addToHistory = on; }
  bool addAlgorithmToHistory() const { return m_addToHistory; }

  QVBoxLayout* layout() const { return m_layout; }
  ParameterPanel* propertiesWidget() const { return m_propertiesWidget; }
  QPushButton* computeButton() const { return m_computeButton; }
  /// The optimisation dialog: made hidden by init for an optimising algorithm, else null until a
  /// subclass makes one. Deleted with the controller (or earlier by its Qt parent).
  OptimizationDialog* optimizationDialog() const { return m_optimizationDialog.data(); }
  /// Outputs the controller handed to the data model so far.
  std::vector<Data*> const& outputs() const { return m_outputs; }
  int computeCount() const { return m_computeCount; }
  bool replaceOutput() const { return m_replaceOutput; }
  bool closeAfterCompute() const { return m_closeAfterCompute; }

protected:
  /// The parameters whose types the panel follows (check boxes for booleans): the algorithm's own, and
  /// those of parts it writes at its top level (a solver's keys, say).
  virtual std::vector<ParameterBase const*> panelParameters() const;

  MainWindowBase* m_main = nullptr;
  DisplayWidgetMulti* m_disp = nullptr;
  ParameterPanel* m_propertiesWidget = nullptr;
  QPushButton* m_computeButton = nullptr;
  QPointer<OptimizationDialog> m_optimizationDialog;

private:
  QString m_name;
  bool m_replaceOutput, m_closeAfterCompute;
  bool m_addToHistory = true;
  bool m_initialised = false;
  QVBoxLayout* m_layout;
  std::vector<Data*> m_outputs;
  int m_computeCount = 0;
  Properties m_clipboard;
};

class IoController : public DefaultAlgorithmController {
public:
  IoController(IoAlgorithm* algorithm, bool replaceOutput, bool closeAfterCompute);
};

/// The frame around a controller: a title bar that folds and unfolds it, and a close button (shown once a
/// close handler is set: the host's frames of nested controllers have none).
class DefaultControllerDecorator : public QWidget {
public:
  DefaultControllerDecorator(QWidget* controller, QString const& title, QWidget* parent = nullptr);
  void setExpanded(bool expanded);
  bool expanded() const { return m_expanded; }
  QWidget* controller() const { return m_controller; }
  void setCloseHandler(std::function<void()> onClose);
  QToolButton* closeButton() const { return m_close; }

private:
  QWidget* m_controller;
  QToolButton* m_title;
  QToolButton* m_close;
  std::function<void()> m_onClose;
  bool m_expanded = true;
};

}  // namespace Tessarin
