/*
 * Keeps a stack of open tasks, turns their step counts into one overall fraction and tells
 * listeners about changes. Opening a task pushes a node that its handle and the stack own
 * together, and ending it takes the node off again. Step calls write the node's atomics without
 * the stack lock, then notify() takes that lock, works out fraction and text, and calls the
 * listeners after releasing it. Where both locks are held, m_mutex is taken before a node's
 * textMutex.
 */
#include "Lib/Progress.h"

#include <algorithm>

namespace Tessarin {

// State shared by the task handle, the progress stack and, through parent, the nodes of tasks
// opened below it. A child therefore keeps its parent's node alive, so a cancelled parent is still
// seen after its own handle has ended.
struct Progress::Task::Node {
  Progress* progress = nullptr;
  std::shared_ptr<Node> parent;
  std::atomic<int> steps{0};
  std::atomic<int> current{0};
  std::atomic<bool> cancelled{false};
  std::mutex textMutex;
  std::string text;

  // Reads steps once, so the zero test and the division use the same value even if setSteps() runs
  // in between. The clamp makes step 7 of 5 count as 1.0 and a negative step as 0.0.
  double ownFraction() const {
    int const n = steps.load(std::memory_order_relaxed);
    if (n <= 0) return 0.0;
    return std::clamp(static_cast<double>(current.load(std::memory_order_relaxed)) / n, 0.0, 1.0);
  }
};

// --- Task --------------------------------------------------------------------------------------

Progress::Task::Task(Progress* progress, int steps, std::string const& text) : m_node(std::make_shared<Node>()) {
  m_node->progress = progress;
  m_node->steps = steps;
  m_node->text = text;
  // Must come last: add() notifies, and listeners are handed the text and a fraction that uses the
  // steps.
  if (progress) progress->add(m_node);
}

Progress::Task::Task(Task&& other) noexcept : m_node(std::move(other.m_node)) {}

Progress::Task& Progress::Task::operator=(Task&& other) noexcept {
  // Without this test a self-move would end the task and lose its node.
  if (this != &other) {
    end();
    m_node = std::move(other.m_node);
  }
  return *this;
}

Progress::Task::~Task() { end(); }

void Progress::Task::end() {
  if (!m_node) return;
  // Emptying the handle first makes a second end() do nothing, while the local pointer keeps the
  // node alive during remove().
  std::shared_ptr<Node> node = std::move(m_node);
  if (node->progress) node->progress->remove(node.get());
}

void Progress::Task::setCurrentStep(int step) {
  if (!m_node) return;
  m_node->current.store(step, std::memory_order_relaxed);
  if (m_node->progress) m_node->progress->notify();
}

void Progress::Task::incrementStep(int n) {
  if (!m_node) return;
  m_node->current.fetch_add(n, std::memory_order_relaxed);
  if (m_node->progress) m_node->progress->notify();
}

int Progress::Task::currentStep() const { return m_node ? m_node->current.load(std::memory_order_relaxed) : 0; }
int Progress::Task::steps() const { return m_node ? m_node->steps.load(std::memory_order_relaxed) : 0; }

void Progress::Task::setSteps(int steps) {
  if (!m_node) return;
  m_node->steps.store(steps, std::memory_order_relaxed);
  if (m_node->progress) m_node->progress->notify();
}

void Progress::Task::setText(std::string const& text) {
  if (!m_node) return;
  {
    std::lock_guard lock(m_node->textMutex);
    m_node->text = text;
  }
  if (m_node->progress) m_node->progress->notify();
}

double Progress::Task::fraction() const { return m_node ? m_node->ownFraction() : 0.0; }

void Progress::Task::cancel() {
  if (m_node) m_node->cancelled.store(true, std::memory_order_relaxed);
}

bool Progress::Task::wasCanceled() const {
  if (!m_node) return false;
  if (m_node->progress && m_node->progress->isCancelled()) return true;
  // Walks from this node outwards, so with three nested tasks cancelling the outermost stops all
  // three, while cancelling the innermost stops only that one.
  for (Node const* n = m_node.get(); n; n = n->parent.get())
    if (n->cancelled.load(std::memory_order_relaxed)) return true;
  return false;
}

// --- Progress ----------------------------------------------------------------------------------

Progress::Progress() = default;

Progress::~Progress() {
  // Tasks that outlive their progress object keep counting on their own.
  std::lock_guard lock(m_mutex);
  for (auto& node : m_stack) node->progress = nullptr;
}

void Progress::add(std::shared_ptr<Task::Node> const& node) {
  {
    std::lock_guard lock(m_mutex);
    // The parent is the innermost task at the moment of opening and stays the same even if that
    // task leaves the stack first.
    node->parent = m_stack.empty() ? nullptr : m_stack.back();
    m_stack.push_back(node);
  }
  // Called after the block has released m_mutex, because notify() locks the same non-recursive
  // mutex.
  notify();
}

void Progress::remove(Task::Node const* node) {
  {
    std::lock_guard lock(m_mutex);
    // Normally the innermost task ends first; a task ended out of order just leaves the stack.
    auto it = std::find_if(m_stack.begin(), m_stack.end(), [node](auto const& n) { return n.get() == node; });
    if (it == m_stack.end()) return;
    m_stack.erase(it);
  }
  notify();
}

// The caller must hold m_mutex. Works outwards from the innermost task: with an outer task at 3 of
// 5 and an inner one at 5 of 10, f starts at 0.5 and becomes (3 + 0.5) / 5 = 0.7.
double Progress::fractionLocked() const {
  if (m_stack.empty()) return 0.0;
  double f = m_stack.back()->ownFraction();
  for (auto it = std::next(m_stack.rbegin()); it != m_stack.rend(); ++it) {
    Task::Node const& n = **it;
    int const steps = n.steps.load(std::memory_order_relaxed);
    // A task without steps cannot scale its child, so the child's fraction passes through
    // unchanged.
    if (steps <= 0) continue;
    f = std::clamp((n.current.load(std::memory_order_relaxed) + f) / steps, 0.0, 1.0);
  }
  return f;
}

double Progress::fraction() const {
  std::lock_guard lock(m_mutex);
  return fractionLocked();
}

std::string Progress::text() const {
  std::lock_guard lock(m_mutex);
  if (m_stack.empty()) return {};
  std::lock_guard textLock(m_stack.back()->textMutex);
  return m_stack.back()->text;
}

int Progress::depth() const {
  std::lock_guard lock(m_mutex);
  return static_cast<int>(m_stack.size());
}

void Progress::addListener(Listener* listener) {
  std::lock_guard lock(m_mutex);
  // Null and repeated registrations are ignored, so a listener hears each notification once.
  if (listener && std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end())
    m_listeners.push_back(listener);
}

void Progress::removeListener(Listener* listener) {
  std::lock_guard lock(m_mutex);
  std::erase(m_listeners, listener);
}

void Progress::notify() {
  std::vector<Listener*> listeners;
  double f = 0.0;
  std::string t;
  {
    std::lock_guard lock(m_mutex);
    if (m_listeners.empty()) return;
    // Calling from a copy of the list, with the lock released, lets a listener call fraction(),
    // text() or removeListener() without deadlock.
    listeners = m_listeners;
    f = fractionLocked();
    if (!m_stack.empty()) {
      std::lock_guard textLock(m_stack.back()->textMutex);
      t = m_stack.back()->text;
    }
  }
  for (Listener* l : listeners) l->progressChanged(*this, f, t);
}

}  // namespace Tessarin
