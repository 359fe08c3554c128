/*
 * Keeps both ends of a connection in step when either ends it. A cut through the signal reaches
 * detach, which makes the receiver drop its shared pointer. A receiver that ends clears its back
 * pointer first, then cuts through the signal. Pruning the signal's own list is left to
 * SignalImpl.
 */
#include "Core/Signal.h"

#include <algorithm>

namespace Tessarin {

SignalConnection::SignalConnection(private_cookie, SignalBase const& signal, SignalReceiver const* receiver)
    : m_signal(const_cast<SignalBase*>(&signal)), m_receiver(receiver) {}

void SignalConnection::disconnect() {
  if (m_connected && m_signal) m_signal->disconnect(this);
}

void SignalBase::detach(SignalConnection& connection, bool signalGone) {
  if (connection.m_connected) {
    connection.m_connected = false;
    if (SignalReceiver const* receiver = connection.m_receiver) receiver->removeConnection(&connection);
  }
  // After an ordinary cut the link stays, and the cleared m_connected alone turns later disconnect
  // calls into no-ops.
  if (signalGone) connection.m_signal = nullptr;
}

void SignalBase::registerWithReceiver(std::shared_ptr<SignalConnection> const& connection) {
  if (connection && connection->m_receiver) connection->m_receiver->addConnection(connection);
}

SignalReceiver::~SignalReceiver() { disconnectAll(); }

void SignalReceiver::addConnection(std::shared_ptr<SignalConnection> connection) const {
  if (connection) m_connections.push_back(std::move(connection));
}

void SignalReceiver::removeConnection(SignalConnection const* connection) const {
  std::erase_if(m_connections, [connection](auto const& c) { return c.get() == connection; });
}

void SignalReceiver::disconnectAll() {
  // The local list keeps each connection alive through its cut and leaves m_connections free to
  // change during the loop.
  auto connections = std::move(m_connections);
  m_connections.clear();
  for (auto& c : connections) {
    // The receiver is going away or forgetting everything: the signal must not call back into it.
    c->m_receiver = nullptr;
    c->disconnect();
  }
}

}  // namespace Tessarin
