#pragma once
// Result of every operator, block, problem step and solver. Every value other than Success ends the
// caller's work; a caller that receives one returns it unchanged.

namespace Tessarin::CT {

enum Status : int {
  Success = 0,
  NotHandled = 1,       ///< the block does nothing (Block::runBlock)
  WrongInput = 2,       ///< unsuitable problem, wrong list/set/channel counts, meaningless configuration
  Cancelled = 3,        ///< the progress task was cancelled
  ProcessingError = 4,  ///< the operation could not run (missing kernel, aliasing sets, size mismatch)
};

}  // namespace Tessarin::CT
