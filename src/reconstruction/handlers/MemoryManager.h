#pragma once
// Where the projections b of the solver's problem live during a solve. AlwaysUploadToGL (0): at the start
// the whole set is uploaded once if any frame lacks a GPU copy. StreamToGL (1): before each subset step the
// subset's frames are uploaded, after it they keep their main-memory copy only. A change of the option
// (drop all GPU copies, or upload the set) is carried out at the next start event, on the thread that runs
// the solve and owns the GL context, never on the thread that changes the setting. The last of the five
// handlers every solver installs. Tests: tests/reconstruction/EventHandlersGlTest.
#include "reconstruction/EventHandler.h"

#include "Core/Parameter.h"

namespace Tessarin::CT {

class Solver;

class MemoryManager : public EventHandler {
public:
  enum MemoryOption : int { AlwaysUploadToGL = 0, StreamToGL = 1 };

  explicit MemoryManager(Solver const& solver);
  bool ignoresGridAxes() const override { return true; }

  Parameter<MemoryOption> p_memoryManagement{"memoryManagement", AlwaysUploadToGL};

  /// Whether an option change waits for the next start event.
  bool hasPendingChange() const { return m_pendingChange; }

protected:
  void startImpl(SharedImageSet& x, Event e, Progress* progress) override;
  void preSubIterationImpl(SharedImageSet& x, Event e, Progress* progress, Selection const& subset) override;
  void postSubIterationImpl(SharedImageSet& x, Event e, Progress* progress, Selection const& subset) override;

private:
  SharedImageSet const* projections() const;
  void uploadIfMissing(SharedImageSet const& b) const;

  Solver const& m_solver;
  bool m_pendingChange = false;
};

}  // namespace Tessarin::CT
