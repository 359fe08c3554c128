/*
 * Checks how signals deliver and how connections end. Callbacks run in connection order, and they
 * may connect, disconnect, emit again, throw or delete the signal while it delivers. An entry cut
 * during a delivery stays listed until the outermost one ends, which the tests see by comparing
 * numListEntries() inside and after the emission. Signal and receiver may be destroyed in either
 * order, and each end then drops the connection.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Core/Signal.h"

using namespace Tessarin;

namespace {
struct Recorder : SignalReceiver {
  std::string log;
  void onValue(int v) { log += "r" + std::to_string(v); }
  void onAny() { log += "a"; }
};
}  // namespace

TEST(Signal, DeliversInConnectionOrderWithArguments) {
  Signal<int> s;
  std::string log;
  s.connect(nullptr, [&](int v) { log += "1:" + std::to_string(v) + " "; });
  s.connect(nullptr, [&] { log += "2 "; });
  Recorder r;
  s.connect(&r, &Recorder::onValue);
  s.connect(&r, &Recorder::onAny);
  s.emitSignal(7);
  EXPECT_EQ(log, "1:7 2 ");
  EXPECT_EQ(r.log, "r7a");
  EXPECT_EQ(s.numConnections(), 4u);
}

TEST(Signal, EmptyCallbackGivesNoConnection) {
  Signal<> s;
  std::function<void()> empty;
  EXPECT_EQ(s.connect(nullptr, empty), nullptr);
  EXPECT_EQ(s.numConnections(), 0u);
  s.emitSignal();
}

// The delivery rules of connections changed while the signal delivers.
TEST(Signal, ConnectDuringDeliveryRunsFromNextEmissionAfterEarlierOnes) {
  Signal<> s;
  std::string log;
  bool added = false;
  s.connect(nullptr, [&] {
    log += "A";
    if (!added) {
      // Without this flag each emission would add one more "N" callback.
      added = true;
      s.connect(nullptr, [&] { log += "N"; });
    }
  });
  s.connect(nullptr, [&] { log += "B"; });
  s.emitSignal();
  EXPECT_EQ(log, "AB");
  EXPECT_EQ(s.numConnections(), 3u);
  log.clear();
  s.emitSignal();
  EXPECT_EQ(log, "ABN");
}

TEST(Signal, DisconnectDuringDeliverySkipsLaterEntryAndPrunesAtEnd) {
  Signal<> s;
  std::string log;
  std::shared_ptr<SignalConnection> later;
  std::size_t entriesDuring = 0;
  s.connect(nullptr, [&] {
    log += "A";
    // The second connection is cut before its turn, so this same emission must skip it.
    later->disconnect();
    entriesDuring = s.numListEntries();
  });
  later = s.connect(nullptr, [&] { log += "B"; });
  s.connect(nullptr, [&] { log += "C"; });
  s.emitSignal();
  EXPECT_EQ(log, "AC");
  EXPECT_EQ(entriesDuring, 3u);  // still listed while delivering
  EXPECT_EQ(s.numListEntries(), 2u);
  EXPECT_FALSE(later->isConnected());
}

TEST(Signal, SelfReemissionIsSwallowedUnlessAllowed) {
  Signal<int> s;
  int calls = 0;
  s.connect(nullptr, [&](int depth) {
    ++calls;
    // Were re-emission allowed, the depth would run from 0 to 3 and give four calls; the nested
    // emission is dropped, so there is one.
    if (depth < 3) s.emitSignal(depth + 1);
  });
  s.emitSignal(0);
  EXPECT_EQ(calls, 1);

  calls = 0;
  Signal<int> t;
  t.connect(nullptr, [&](int depth) {
    ++calls;
    if (depth < 1) {
      // Permission is given inside the callback and holds at once: depth 0 emits depth 1, which
      // stops, so two calls.
      t.setReemissionAllowed(true);
      t.emitSignal(depth + 1);
    }
  });
  t.emitSignal(0);
  EXPECT_EQ(calls, 2);
}

TEST(Signal, CallbackThatCutItselfMayReemitAndNestedWalkDoesNotClean) {
  Signal<> s;
  int b = 0;
  std::shared_ptr<SignalConnection> self;
  std::size_t entriesAfterNested = 0;
  self = s.connect(nullptr, [&] {
    self->disconnect();
    s.emitSignal();  // goes ahead: the delivering connection is no longer connected
    entriesAfterNested = s.numListEntries();
  });
  s.connect(nullptr, [&] { ++b; });
  s.emitSignal();
  // The nested emission calls this callback once, and the outer one then goes on and calls it
  // again.
  EXPECT_EQ(b, 2);
  // The nested walk must not remove the cut entry, as the outer walk is still going through the
  // list; the outer one removes it at its end.
  EXPECT_EQ(entriesAfterNested, 2u);
  EXPECT_EQ(s.numListEntries(), 1u);
}

TEST(Signal, BlockedSignalAndBlockedConnectionDeliverNothing) {
  Signal<> s;
  int a = 0, b = 0;
  auto ca = s.connect(nullptr, [&] { ++a; });
  s.connect(nullptr, [&] { ++b; });
  {
    SignalBlocker blocker(s);
    EXPECT_TRUE(s.isBlocked());
    s.emitSignal();
  }
  EXPECT_FALSE(s.isBlocked());
  EXPECT_EQ(a + b, 0);
  ca->setBlocked(true);
  s.emitSignal();
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
}

TEST(Signal, ReceiverEndsItsConnectionsWhenDestroyed) {
  Signal<int> s;
  std::shared_ptr<SignalConnection> handle;
  {
    Recorder r;
    handle = s.connect(&r, &Recorder::onValue);
    EXPECT_EQ(r.numReceiverConnections(), 1u);
  }
  EXPECT_FALSE(handle->isConnected());
  EXPECT_EQ(s.numConnections(), 0u);
  s.emitSignal(1);  // would crash if the dead receiver were called
}

TEST(Signal, DestroyedSignalCutsHandlesAndTellsReceivers) {
  Recorder r;
  std::shared_ptr<SignalConnection> handle;
  {
    Signal<int> s;
    handle = s.connect(&r, &Recorder::onValue);
  }
  EXPECT_FALSE(handle->isConnected());
  EXPECT_EQ(handle->signal(), nullptr);
  EXPECT_EQ(r.numReceiverConnections(), 0u);
  handle->disconnect();  // harmless after the signal is gone
}

TEST(Signal, ExceptionInCallbackRestoresAndCleans) {
  Signal<> s;
  std::shared_ptr<SignalConnection> second;
  s.connect(nullptr, [&] {
    // Leaves a cut entry behind before throwing, so the count of 1 below shows that the cleaning
    // also runs when an exception leaves the emission.
    second->disconnect();
    throw std::runtime_error("boom");
  });
  second = s.connect(nullptr, [] {});
  EXPECT_THROW(s.emitSignal(), std::runtime_error);
  EXPECT_FALSE(s.isDelivering());
  EXPECT_EQ(s.numListEntries(), 1u);
}

TEST(Signal, SignalDestroyedByItsOwnCallbackStopsSafely) {
  auto* s = new Signal<>;
  int later = 0;
  // The callback frees the signal, so the emission must not touch the list again, and the test has
  // no delete of its own.
  s->connect(nullptr, [&] { delete s; });
  s->connect(nullptr, [&] { ++later; });
  s->emitSignal();
  EXPECT_EQ(later, 0);
}

TEST(Signal, CopiedSignalStartsEmpty) {
  Signal<> s;
  int n = 0;
  s.connect(nullptr, [&] { ++n; });
  Signal<> copy(s);
  copy.emitSignal();
  EXPECT_EQ(n, 0);
  EXPECT_EQ(copy.numConnections(), 0u);
}

TEST(Signal, ConstObjectsCanBeObservedAndEmit) {
  struct Data {
    Signal<Data const*> signalDeleted;
  };
  // The object is const, so connecting and emitting must both work through a const signal.
  Data const d;
  Recorder r;
  Data const* seen = nullptr;
  d.signalDeleted.connect(&r, [&](Data const* p) { seen = p; });
  d.signalDeleted.emitSignal(&d);
  EXPECT_EQ(seen, &d);
}
