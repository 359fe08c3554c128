#pragma once
// The host's controllers: the generic parameter panel of an algorithm with its Compute button
// (DefaultAlgorithmController), the loader controller (IoController) and the frame the host draws around a
// controller (DefaultControllerDecorator).
//
// Panel rows come from the algorithm's configuration, one per key (sub-blocks as titled groups), with the
// attributes of the key:
// "hidden" "true" leaves the row out, "read-only" "true" disables it, "values" (comma-separated) makes a
// choice box (of names for text values, of indices for numbers), "min"/"max" bound the spin boxes; bool
// values get a check box, int and double values spin boxes, everything else a line edit. An edit is written
// through the algorithm's configure with just that key (a key of a block: with that whole top-level block as
// the algorithm wrote it, so readers that rebuild a block from its keys keep the others); a key the algorithm
// did not read is logged as not taken. Refreshing the panel from the algorithm sets the
// widgets silently, so it never writes back.
#include <QPointer>
#include <QWidget>

#include <functional>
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
class QGroupBox;
class QMenu;
class QProgressDialog;
class QPushButton;
class QVBoxLayout;
class QLabel;
class QToolButton;

namespace Tessarin {

class Algorithm;
class DisplayWidgetMulti;
class ParameterBase;
class IoAlgorithm;
class SharedImageSet;
class MainWindowBase;

/// How a compute behind the progress dialog ended: refused (another compute runs, or the sets it writes
/// cannot be kept), its owner gone meanwhile, or the work's status.
enum class ComputeEnd { Refused, Gone, Succeeded, Cancelled, Failed };

/// A compute the window runs behind its progress dialog.
struct ComputeRequest {
  std::string title;                     ///< dialog title and the start of every message
  Algorithm* runner = nullptr;           ///< whose progress feeds the dialog and whose status counts
  std::function<void()> work;            ///< by default runner's compute
  std::function<int()> status;           ///< the work's Algorithm status, by default the runner's
  std::vector<SharedImageSet*> inPlace;  ///< sets the work writes in place: copied first, put back unless it succeeded
  std::function<void()> restore;         ///< puts back what else it writes in place (a geometry, poses) unless it succeeded
  std::function<void()> putBack;         ///< called after they were put back
  QProgressDialog** dialog = nullptr;    ///< holds the running dialog, null outside the compute
};

/// Runs the request behind a modal progress dialog parented to `main` (else `owner`), shown at once and fed
/// by the runner's progress reports: the window keeps painting (the GL views show their last picture
/// meanwhile, since the compute owns the context) and the dialog's Cancel cancels the progress task. The
/// status bar says "<title> cancelled" or "<title> failed: <reason>" until the next message; `failure`
/// receives a failure's reason (the runner's error lines). Gone when `owner` was deleted meanwhile.
/// Refused while another compute runs. What the runner declares it writes in place (InPlaceWriter) is kept too.
ComputeEnd runCompute(QWidget* owner, MainWindowBase* main, ComputeRequest const& request, std::string* failure = nullptr);
/// Whether a compute behind the progress dialog is running (its dialog processes events meanwhile).
bool computeRunning();
/// A failure's reason in a non-modal message box.
void showComputeFailure(QWidget* parent, std::string const& title, std::string const& reason);

/// Editors of a configuration: rows of its keys and, for every sub-block, a titled group of that block's rows
/// (nested as the tree is), so a grid or a simulation's frame size is set where its block sits.
class ParameterPanel : public QWidget {
public:
  explicit ParameterPanel(QWidget* parent = nullptr);
  ~ParameterPanel() override;

  /// Rebuilds the rows when the shown keys or blocks changed, else sets the values silently.
  void setConfiguration(Properties const& p);
  /// The editor of a key ("key", or "Block/key" inside a group), or null.
  QWidget* editor(std::string const& key) const;
  /// Paths of every row, top-level keys first, then each group's rows.
  std::vector<std::string> keys() const;
  /// The group of a block ("Block/", "Block/Inner/"), or null.
  QGroupBox* group(std::string const& path) const;
  /// Called with the key's path and the edited value text when the user edits a row.
  std::function<void(std::string const&, std::string const&)> onEdited;

private:
  struct Row;
  void rebuild(Properties const& p);
  void addRows(Properties const& p, std::string const& prefix, QFormLayout* form);
  std::vector<std::unique_ptr<Row>> m_rows;
  std::vector<std::pair<std::string, QGroupBox*>> m_groups;
  std::vector<std::string> m_shown;
  QVBoxLayout* m_layout;
  QWidget* m_content = nullptr;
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
  /// Computes through runCompute and hands the outputs over when it succeeded; the status bar says
  /// "<title> done" then.
  virtual void onCompute();
  /// Whether some controller's compute is running (its dialog processes events meanwhile).
  static bool computeRunning();
  /// The running compute's progress dialog, null outside a compute.
  QProgressDialog* computeDialog() const { return m_computeDialog; }
  /// What the last failed compute gave as its reason (empty after a success).
  std::string const& lastFailure() const { return m_lastFailure; }
  /// Shows a failure's reason; by default a non-modal message box. Tests and scripts may take it instead.
  std::function<void(std::string const&)> onFailure;
  /// Shows the algorithm's current values (rebuilding rows when the keys changed), silently.
  virtual void updatePropertiesWidget();
  /// After an edit of the panel has been written to the algorithm.
  virtual void onParameterChanged(std::string const& key);
  void closeAlgorithm(bool removeOutput) override;

  /// The title shown in the controller's frame and its messages, in place of the algorithm's name (before the
  /// host places the controller).
  void setName(QString const& name) { m_name = name; }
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
  /// Runs `work` (the compute of `runner`, or the stages a subclass drives on it) through the free
  /// runCompute, with the sets of setsWrittenInPlace kept and put back unless it succeeded, so a cancelled or
  /// failed compute changes nothing the user sees or saves; a failure's reason also goes to onFailure (else
  /// a dialog).
  ComputeEnd runCompute(Algorithm* runner, std::function<void()> const& work);
  /// Image sets the compute writes into in place (a volume shown before it was computed, then rewritten by
  /// every run): kept before each compute and put back when it does not succeed.
  virtual std::vector<SharedImageSet*> setsWrittenInPlace() const { return {}; }
  /// What else the compute writes in place (a geometry, poses, a pose matrix), kept before each compute: the
  /// function returned puts it back when the compute does not succeed. None by default.
  virtual std::function<void()> keepWrittenState() { return {}; }
  /// After runCompute put the kept sets (and the state keepWrittenState kept) back.
  virtual void setsPutBack() {}
  /// The parameters whose types the panel follows (check boxes for booleans): the algorithm's own, and
  /// those of parts it writes at its top level (a solver's keys, say).
  virtual std::vector<ParameterBase const*> panelParameters() const;
  /// Gives each key of panelParameters written in `p` (a configuration of the algorithm, perhaps with blocks
  /// taken out) its declared type, so the panel chooses its editor from the type alone.
  void declareParameterTypes(Properties& p) const;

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
  QProgressDialog* m_computeDialog = nullptr;
  std::string m_lastFailure;
  void showFailure(std::string const& reason);
  /// The title for messages: never empty.
  std::string shownTitle() const;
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
