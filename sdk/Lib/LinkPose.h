#pragma once
// Pose linking: several data objects whose poses are coupled, so that when one moves the others follow and
// keep their placement relative to it.
//
// How to read, write and watch the pose of a kind of data comes from a LinkHandler that a plug-in registers
// (registerHandler); the first registered handler that accepts a datum serves it. A LinkPose object holds the
// linked data: when one of them reports a change (through the connection its handler made), the change of its
// pose, D = new * old^-1, is applied to every other linked datum (pose := D * pose).
// Tests: tests/geometry/PoseLinkHandlerTest.cpp (with the cone-beam handler).
#include <Eigen/Core>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Core/Signal.h"

namespace Tessarin {

class Data;

class LinkPose : public SignalReceiver {
public:
  using Slot = void (LinkPose::*)(Data const*);

  /// Four stateless functions: acceptance test, connection to the datum's change notification (calling the slot
  /// on the link with the datum; the connection's receiver is the link), get pose, set pose.
  struct LinkHandler {
    std::function<bool(Data const*)> accept;
    std::function<std::shared_ptr<SignalConnection>(LinkPose*, Data const*, Slot)> connect;
    std::function<Eigen::Matrix4d(Data const*)> getPose;
    std::function<void(Data*, Eigen::Matrix4d const&)> setPose;
  };

  /// Adds a handler to the process-wide registry (handlers with a missing function are ignored).
  static void registerHandler(LinkHandler handler);
  /// The first registered handler that accepts the datum.
  static std::optional<LinkHandler> handlerFor(Data const* data);
  static void clearHandlers();

  LinkPose() = default;
  LinkPose(LinkPose const&) = delete;
  LinkPose& operator=(LinkPose const&) = delete;
  ~LinkPose();

  /// Links a datum; false when no handler accepts it or it is linked already.
  bool add(Data* data);
  void remove(Data* data);
  std::size_t size() const { return m_entries.size(); }

  /// The slot the handlers' connections call: applies the datum's pose change to the other linked data.
  void dataChanged(Data const* data);

private:
  struct Entry {
    Data* data;
    LinkHandler handler;
    Eigen::Matrix4d pose;
    std::shared_ptr<SignalConnection> connection;
  };
  std::vector<Entry> m_entries;
  bool m_propagating = false;
};

}  // namespace Tessarin
