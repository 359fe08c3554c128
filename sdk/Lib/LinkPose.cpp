/*
 * Couples the poses of several data objects through handlers looked up in a process-wide,
 * mutex-guarded registry. add stores a copy of the handler and the current pose; each later
 * notification is compared with that stored pose, and the difference is passed on to the other
 * entries.
 */
#include "Lib/LinkPose.h"

#include <Eigen/LU>

#include <algorithm>
#include <mutex>

#include "Core/Log.h"

namespace Tessarin {

namespace {

std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}

std::vector<LinkPose::LinkHandler>& registry() {
  // Allocated once and never deleted, so the list stays usable while other static objects are
  // being destroyed.
  static auto* list = new std::vector<LinkPose::LinkHandler>();
  return *list;
}

}  // namespace

void LinkPose::registerHandler(LinkHandler handler) {
  if (!handler.accept || !handler.connect || !handler.getPose || !handler.setPose) return;
  std::lock_guard lock(registryMutex());
  registry().push_back(std::move(handler));
}

std::optional<LinkPose::LinkHandler> LinkPose::handlerFor(Data const* data) {
  // Handlers are copied under the lock and asked outside it, so an accept function may itself use
  // the registry without deadlock.
  std::vector<LinkHandler> handlers;
  {
    std::lock_guard lock(registryMutex());
    handlers = registry();
  }
  for (LinkHandler const& h : handlers)
    if (h.accept(data)) return h;
  return std::nullopt;
}

void LinkPose::clearHandlers() {
  std::lock_guard lock(registryMutex());
  registry().clear();
}

LinkPose::~LinkPose() {
  for (Entry& e : m_entries)
    if (e.connection) e.connection->disconnect();
}

bool LinkPose::add(Data* data) {
  if (!data || std::any_of(m_entries.begin(), m_entries.end(), [&](Entry const& e) { return e.data == data; }))
    return false;
  auto handler = handlerFor(data);
  if (!handler) return false;
  Entry e{data, *handler, handler->getPose(data), nullptr};
  e.connection = handler->connect(this, data, &LinkPose::dataChanged);
  m_entries.push_back(std::move(e));
  return true;
}

void LinkPose::remove(Data* data) {
  auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](Entry const& e) { return e.data == data; });
  if (it == m_entries.end()) return;
  if (it->connection) it->connection->disconnect();
  m_entries.erase(it);
}

void LinkPose::dataChanged(Data const* data) {
  // Setting the other poses below can trigger this slot again; the flag stops those echoes from
  // propagating further.
  if (m_propagating) return;
  auto moved = std::find_if(m_entries.begin(), m_entries.end(), [&](Entry const& e) { return e.data == data; });
  if (moved == m_entries.end()) return;
  Eigen::Matrix4d const now = moved->handler.getPose(data);
  Eigen::FullPivLU<Eigen::Matrix4d> lu(moved->pose);
  // No relative change can be derived from a singular old pose, so the new one just becomes the
  // baseline.
  if (!lu.isInvertible()) {
    moved->pose = now;
    return;
  }
  // If the datum moves from x = 10 to x = 15, the change is +5 and a linked datum at 2 goes to 7.
  Eigen::Matrix4d const change = now * lu.inverse();
  moved->pose = now;
  m_propagating = true;
  for (Entry& e : m_entries) {
    if (&e == &*moved) continue;
    e.handler.setPose(e.data, change * e.pose);
    // Read back rather than assumed, so the baseline is what the datum really holds after the set.
    e.pose = e.handler.getPose(e.data);
  }
  m_propagating = false;
}

}  // namespace Tessarin
