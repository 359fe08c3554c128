#pragma once
// Synchronous signals with connection handles and receivers that end their connections.
//
// Delivery rules (tests/sdk/Core/SignalTest.cpp checks each):
// - callbacks run inside emitSignal, in connection order;
// - a connection made during delivery is not called by that emission; it is appended after the
//   earlier connections and called from the next emission on;
// - a connection cut during delivery is skipped from then on and leaves the list when the
//   outermost emission ends;
// - while a still-connected callback runs, emitting the same signal again does nothing (no
//   self re-emission), unless setReemissionAllowed(true) was called for the next emission;
// - a blocked signal (setBlocked, SignalBlocker) delivers nothing;
// - destroying a signal marks every connection not connected and tells each receiver to forget
//   it; destroying a SignalReceiver disconnects all its connections. A signal destroyed from one
//   of its own callbacks stops delivering safely.
// No locking: a signal and its connections are used from one thread at a time.
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace Tessarin {

class SignalBase;
class SignalReceiver;

/// One link from a signal to a callback; shared by the signal's list, the receiver and handles.
class SignalConnection {
  struct private_cookie {
    explicit private_cookie() = default;
  };

public:
  SignalConnection(private_cookie, SignalBase const& signal, SignalReceiver const* receiver);
  SignalConnection(SignalConnection const&) = delete;
  SignalConnection& operator=(SignalConnection const&) = delete;

  bool isConnected() const { return m_connected; }
  /// Cuts the connection; harmless when already cut or when the signal is gone.
  void disconnect();
  /// A blocked connection is skipped by emissions but stays connected.
  void setBlocked(bool blocked) { m_blocked = blocked; }
  bool isBlocked() const { return m_blocked; }
  SignalBase const* signal() const { return m_signal; }
  SignalReceiver const* receiver() const { return m_receiver; }

private:
  friend class SignalBase;
  friend class SignalReceiver;
  SignalBase* m_signal;
  SignalReceiver const* m_receiver;
  bool m_connected = true;
  bool m_blocked = false;
};

using SignalConnectionHandle = std::shared_ptr<SignalConnection>;

class SignalBase {
public:
  SignalBase() = default;
  SignalBase(SignalBase const&) = delete;
  SignalBase& operator=(SignalBase const&) = delete;
  virtual ~SignalBase() = default;

  virtual void disconnect(SignalConnection* connection) = 0;
  virtual void setBlocked(bool blocked) { m_blocked = blocked; }
  bool isBlocked() const { return m_blocked; }

protected:
  std::shared_ptr<SignalConnection> createConnection(SignalReceiver const* receiver) const {
    return std::make_shared<SignalConnection>(SignalConnection::private_cookie{}, *this, receiver);
  }
  /// Marks the connection cut and lets its receiver forget it (does not touch the signal's lists);
  /// signalGone also clears the connection's link to the signal.
  static void detach(SignalConnection& connection, bool signalGone);
  static void registerWithReceiver(std::shared_ptr<SignalConnection> const& connection);

  bool m_blocked = false;
};

/// Base of objects whose connections must end with them. Copies start without connections.
class SignalReceiver {
public:
  SignalReceiver() = default;
  SignalReceiver(SignalReceiver const&) {}
  SignalReceiver& operator=(SignalReceiver const&) { return *this; }
  virtual ~SignalReceiver();

  void addConnection(std::shared_ptr<SignalConnection> connection) const;
  void removeConnection(SignalConnection const* connection) const;
  /// Cuts every connection this receiver holds.
  void disconnectAll();
  std::size_t numReceiverConnections() const { return m_connections.size(); }

private:
  mutable std::vector<std::shared_ptr<SignalConnection>> m_connections;
};

/// A signal carrying Args. The Async form is accepted for source compatibility and delivers
/// synchronously as well.
template <bool Async, typename... Args>
class SignalImpl : public SignalBase {
public:
  using Callback = std::function<void(Args...)>;

  SignalImpl() = default;
  /// A copied object gets a fresh signal: connections belong to the original.
  SignalImpl(SignalImpl const&) : SignalBase() {}
  SignalImpl(SignalImpl&&) noexcept : SignalBase() {}
  SignalImpl& operator=(SignalImpl const&) { return *this; }
  SignalImpl& operator=(SignalImpl&&) noexcept { return *this; }

  ~SignalImpl() override {
    if (!m_state) return;
    auto state = m_state;  // a running emission may still hold the state
    state->alive = false;
    for (auto* list : {&state->active, &state->pending})
      for (auto& entry : *list)
        detach(*entry.first, true);
    if (!state->delivering) {
      state->active.clear();
      state->pending.clear();
    }
  }

  /// Connects a callable taking Args (or nothing). The receiver may be null: the connection then
  /// lives until it is cut or the signal dies. An empty callable gives an empty handle.
  template <typename F>
    requires(!std::is_member_function_pointer_v<std::decay_t<F>>)
  std::shared_ptr<SignalConnection> connect(SignalReceiver const* receiver, F&& f) const {
    if constexpr (std::is_invocable_v<std::decay_t<F>&, Args...>) {
      return connectImpl(receiver, Callback(std::forward<F>(f)));
    } else {
      static_assert(std::is_invocable_v<std::decay_t<F>&>, "callback must take the signal's arguments or none");
      if constexpr (std::is_constructible_v<bool, std::decay_t<F> const&>) {
        if (!static_cast<bool>(f)) return {};
      }
      return connectImpl(receiver, Callback([g = std::forward<F>(f)](Args...) mutable { g(); }));
    }
  }

  /// Connects a member function of a receiver object (taking Args or nothing).
  template <typename R, typename M>
    requires std::is_member_function_pointer_v<M>
  std::shared_ptr<SignalConnection> connect(R* object, M method) const {
    static_assert(std::is_base_of_v<SignalReceiver, std::remove_cv_t<R>>,
                  "member-function connections need a SignalReceiver so they end with the object");
    if (!object || !method) return {};
    if constexpr (std::is_invocable_v<M, R*, Args...>) {
      return connectImpl(object, Callback([object, method](Args... args) { (object->*method)(args...); }));
    } else {
      return connectImpl(object, Callback([object, method](Args...) { (object->*method)(); }));
    }
  }

  /// Delivers to every connection unless blocked or swallowed as a self re-emission.
  void emitSignal(Args... args) const {
    if (m_blocked || !m_state) return;
    SignalConnection* delivering = m_state->delivering;
    if (delivering && delivering->isConnected() && !delivering->isBlocked() && !m_state->reemit) return;
    m_state->reemit = false;
    emitSignalImpl(args...);
  }
  void operator()(Args... args) const { emitSignal(args...); }

  void disconnect(SignalConnection* connection) override {
    if (!connection || !connection->isConnected() || connection->signal() != this) return;
    detach(*connection, false);
    if (m_state && !m_state->delivering) cleanConnections();
  }
  void disconnect(std::shared_ptr<SignalConnection> const& connection) { disconnect(connection.get()); }
  /// Cuts every connection of this signal.
  void disconnectAll() const {
    if (!m_state) return;
    for (auto* list : {&m_state->active, &m_state->pending})
      for (auto& entry : *list)
        if (entry.first->isConnected()) detach(*entry.first, false);
    if (!m_state->delivering) cleanConnections();
  }

  /// Lets the next emission requested during delivery go ahead once.
  void setReemissionAllowed(bool allowed) const {
    if (allowed && !m_state) m_state = std::make_shared<State>();
    if (m_state) m_state->reemit = allowed;
  }
  bool isDelivering() const { return m_state && m_state->delivering; }

  /// Connected entries, including those made during the current delivery.
  std::size_t numConnections() const {
    if (!m_state) return 0;
    std::size_t n = 0;
    for (auto* list : {&m_state->active, &m_state->pending})
      for (auto& entry : *list)
        if (entry.first->isConnected()) ++n;
    return n;
  }
  /// Entries still held in the delivery list (cut ones included until pruned); for tests.
  std::size_t numListEntries() const { return m_state ? m_state->active.size() + m_state->pending.size() : 0; }

private:
  using Entry = std::pair<std::shared_ptr<SignalConnection>, Callback>;
  struct State {
    std::vector<Entry> active;
    std::vector<Entry> pending;
    SignalConnection* delivering = nullptr;
    bool reemit = false;
    bool alive = true;
  };

  std::shared_ptr<SignalConnection> connectImpl(SignalReceiver const* receiver, Callback f) const {
    if (!f) return {};
    if (!m_state) m_state = std::make_shared<State>();
    auto connection = createConnection(receiver);
    (m_state->delivering ? m_state->pending : m_state->active).emplace_back(connection, std::move(f));
    if (receiver) registerWithReceiver(connection);
    return connection;
  }

  void emitSignalImpl(Args... args) const {
    std::shared_ptr<State> state = m_state;  // survives the signal being destroyed by a callback
    SignalConnection* previous = state->delivering;
    struct Restore {
      SignalImpl const* self;
      State* state;
      SignalConnection* previous;
      ~Restore() {
        state->delivering = previous;
        if (previous) return;
        if (state->alive) self->cleanConnections();
        else {
          state->active.clear();
          state->pending.clear();
        }
      }
    } restore{this, state.get(), previous};
    // Connections made during delivery go to the pending list, so the active list keeps its size.
    std::size_t n = state->active.size();
    for (std::size_t i = 0; i < n && state->alive; ++i) {
      Entry& entry = state->active[i];
      if (!entry.first->isConnected() || entry.first->isBlocked()) continue;
      state->delivering = entry.first.get();
      Callback& callback = entry.second;
      callback(args...);
    }
  }

  void cleanConnections() const {
    State& s = *m_state;
    if (!s.pending.empty()) {
      for (auto& e : s.pending) s.active.push_back(std::move(e));
      s.pending.clear();
    }
    std::erase_if(s.active, [](Entry const& e) { return !e.first->isConnected(); });
  }

  // Connecting and emitting do not change what the owning object is, so they work on const objects.
  mutable std::shared_ptr<State> m_state;
};

template <typename... Args>
using Signal = SignalImpl<false, Args...>;

/// Blocks a signal for its lifetime and restores the previous state afterwards.
class SignalBlocker {
public:
  explicit SignalBlocker(SignalBase& signal) : SignalBlocker(&signal) {}
  explicit SignalBlocker(SignalBase* signal) : m_signal(signal), m_was(signal ? signal->isBlocked() : false) {
    if (m_signal) m_signal->setBlocked(true);
  }
  ~SignalBlocker() {
    if (m_signal) m_signal->setBlocked(m_was);
  }
  SignalBlocker(SignalBlocker const&) = delete;
  SignalBlocker& operator=(SignalBlocker const&) = delete;

private:
  SignalBase* m_signal;
  bool m_was;
};

}  // namespace Tessarin
