#pragma once
// Progress of long work, with nesting and cancellation.
//
// A `Progress` holds a stack of open tasks. A `Progress::Task` opened while another is open is its child and
// stands for the parent's current step: the overall fraction is (current + child fraction) / steps, applied
// from the innermost task outwards. So a solver that opens a 10-step task inside step 3 of a 5-step task
// moves the overall fraction from 0.6 to 0.8.
//
// Cancellation: `Progress::cancel()` cancels every task (open now or opened later, until resetCancel), and
// only stores an atomic flag, so a SIGINT handler may call it. `Task::cancel()` cancels that task and every
// task opened below it; `wasCanceled()`/`isCancelled()` see both. Tasks may be stepped from worker threads.
// A task on a null Progress still counts its steps and can be cancelled on its own.
// Listeners (the app's terminal progress bar) hear every change. Tests: tests/sdk/Lib/ProgressTest.cpp.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Tessarin {

class Progress {
public:
  class Listener {
  public:
    virtual ~Listener() = default;
    /// Overall fraction in [0, 1] and the text of the innermost open task. Called on the thread that made
    /// the change, without the progress object's lock held.
    virtual void progressChanged(Progress const& progress, double fraction, std::string const& text) = 0;
  };

  class Task {
  public:
    /// An ended task: steps and cancellation do nothing.
    Task() = default;
    Task(Progress* progress, int steps, std::string const& text);
    Task(Task&& other) noexcept;
    /// Ends this task first; assigning Task() ends it.
    Task& operator=(Task&& other) noexcept;
    Task(Task const&) = delete;
    Task& operator=(Task const&) = delete;
    ~Task();

    void setCurrentStep(int step);
    void incrementStep(int n = 1);
    int currentStep() const;
    int steps() const;
    void setSteps(int steps);
    void setText(std::string const& text);
    /// Own fraction current / steps in [0, 1]; 0 for a task without steps.
    double fraction() const;

    /// Cancels this task and the tasks opened below it.
    void cancel();
    /// Whether this task, one of its parents or its progress object was cancelled.
    bool wasCanceled() const;
    bool isCancelled() const { return wasCanceled(); }

    /// Closes the task (the destructor does it too).
    void end();
    bool isOpen() const { return m_node != nullptr; }

  private:
    friend class Progress;
    struct Node;
    std::shared_ptr<Node> m_node;
  };

  Progress();
  virtual ~Progress();
  Progress(Progress const&) = delete;
  Progress& operator=(Progress const&) = delete;

  void cancel() { m_cancelled.store(true, std::memory_order_relaxed); }
  bool isCancelled() const { return m_cancelled.load(std::memory_order_relaxed); }
  bool wasCanceled() const { return isCancelled(); }
  void resetCancel() { m_cancelled.store(false, std::memory_order_relaxed); }

  /// Overall fraction of the open tasks (0 when none is open).
  double fraction() const;
  /// Text of the innermost open task.
  std::string text() const;
  /// Number of open tasks.
  int depth() const;

  /// The listener must outlive its registration.
  void addListener(Listener* listener);
  void removeListener(Listener* listener);

private:
  void add(std::shared_ptr<Task::Node> const& node);
  void remove(Task::Node const* node);
  void notify();
  double fractionLocked() const;

  mutable std::mutex m_mutex;
  std::vector<std::shared_ptr<Task::Node>> m_stack;
  std::vector<Listener*> m_listeners;
  std::atomic<bool> m_cancelled{false};
};

}  // namespace Tessarin
