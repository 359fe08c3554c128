#pragma once
// Base of every algorithm the host runs: configurable through its parameters, computed once inputs are set,
// reporting a status and handing out its outputs once.
//
// Status: 0 success, 1 error, 2 unusable input, 3 cancelled. A new algorithm reports 1 until its compute
// succeeds, so an algorithm that never ran never reads as a success.
// Actions are named operations a user interface offers next to compute ("Apply", "Reset"...): registered with
// an id, a label and a function returning a Status, run with runAction(id).
#include "Core/Configurable.h"
#include "Lib/DataList.h"
#include "Lib/Progress.h"

#include <functional>
#include <string>
#include <vector>

namespace Tessarin {

class Algorithm : public Configurable {
public:
  enum Status : int {
    Success = 0,
    Error = 1,
    UnusableInput = 2,
    Cancelled = 3,
  };

  /// What the factory that made the algorithm recorded: full id, display name, the data it was made for.
  struct FactoryInfo {
    FactoryInfo() = default;
    FactoryInfo(std::string id, std::string name, DataList data)
        : id(std::move(id)), name(std::move(name)), data(std::move(data)) {}
    std::string id;
    std::string name;
    DataList data;
  };

  struct Action {
    std::string id;
    std::string label;
    std::function<Status()> function;
  };

  Algorithm() = default;
  ~Algorithm() override;

  virtual void compute() = 0;
  /// Moves the outputs to the caller; later calls return what was produced since. Default: nothing.
  virtual OwningDataList takeOutput() { return {}; }
  virtual void setProgress(Progress* progress) { m_progress = progress; }
  Progress* progress() const { return m_progress; }
  virtual int status() const { return m_status; }
  /// Whether the last compute failed on its configuration rather than on its data: a key nothing reads or a
  /// value that does not parse, found only while computing (in a parameter file the algorithm reads itself).
  /// A host reports it as a configuration error.
  bool configurationRefused() const { return m_configurationRefused; }
  /// Whether the algorithm may live on after `data` is deleted. The host asks every open algorithm before it
  /// deletes data and closes those that answer false. Here: false for the data it was made for (its factory
  /// inputs), true for any other; algorithms that keep other data (an output they go on writing) say so.
  virtual bool survivesDataDeletion(Data const* data) const;

  /// The caller will not read the inputs again after compute() (a pipeline step whose inputs no later step
  /// names): an algorithm may then take their pixels over instead of copying them, leaving the inputs in an
  /// unspecified state. Off by default.
  void setInputsExpendable(bool expendable) { m_inputsExpendable = expendable; }
  bool inputsExpendable() const { return m_inputsExpendable; }

  FactoryInfo const& factoryInfo() const { return m_factoryInfo; }
  void setFactoryInfo(FactoryInfo info) { m_factoryInfo = std::move(info); }

  /// Adds an action (an id registered twice keeps the first, with a warning in "Algorithm").
  void registerAction(std::string const& id, std::string const& label, std::function<Status()> function);
  std::vector<Action> const& actions() const { return m_actions; }
  /// Runs the action and returns its status; Error with a log line for an unknown id. Exceptions of the action
  /// are caught and reported as Error.
  Status runAction(std::string const& id);

protected:
  void setStatus(int status) { m_status = status; }
  void setConfigurationRefused(bool refused) { m_configurationRefused = refused; }

  int m_status = Error;
  bool m_configurationRefused = false;
  Progress* m_progress = nullptr;

private:
  FactoryInfo m_factoryInfo;
  std::vector<Action> m_actions;
  bool m_inputsExpendable = false;
};

}  // namespace Tessarin
