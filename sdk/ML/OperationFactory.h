#pragma once
// The process-wide factory of C++ machine-learning operations, and the creation function that
// plug-ins register for each operation class.
#include "Core/Log.h"
#include "Core/Properties.h"
#include "ML/Factory.h"
#include "ML/Operation.h"

#include <memory>
#include <optional>
#include <exception>

namespace Tessarin::ML {

using OperationFactory = Factory<Operation, std::optional<const Properties>>;

OperationFactory& getCppOperationFactory();

/// A new `T`, configured from `properties` when given. A rejected configuration (false, or any exception:
/// none leaves the creator) is logged as an error in "ML." + the operation's name and gives null.
template <typename T>
std::unique_ptr<T> makeUniqueOperation(std::optional<const Properties> properties) {
  auto op = std::make_unique<T>();
  if (!properties) return op;
  std::string error;
  try {
    if (!op->configure(*properties)) error = "Failed to configure operation with the given properties.";
  } catch (std::exception const& e) {
    error = e.what();
  }
  if (error.empty()) return op;
  Log::error("ML." + op->name(), "{}", error);
  return nullptr;
}

}  // namespace Tessarin::ML
