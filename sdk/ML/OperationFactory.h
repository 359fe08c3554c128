#pragma once
// The process-wide factory of C++ machine-learning operations, and the creation function that
// plug-ins register for each operation class.
#include "Core/Log.h"
#include "Core/Properties.h"
#include "ML/Factory.h"
#include "ML/Operation.h"

#include <memory>
#include <optional>
#include <typeinfo>

namespace Tessarin::ML {

using OperationFactory = Factory<Operation, std::optional<const Properties>>;

OperationFactory& getCppOperationFactory();

/// A new `T`, configured from `properties` when given. A rejected configuration is logged as an
/// error in the category of T's type name and gives null.
template <typename T>
std::unique_ptr<T> makeUniqueOperation(std::optional<const Properties> properties) {
  auto op = std::make_unique<T>();
  if (!properties) return op;
  std::string error;
  try {
    if (!op->configure(*properties)) error = "Failed to configure operation with the given properties.";
  } catch (OperationException const& e) {
    error = e.what();
  }
  if (error.empty()) return op;
  Log::error(typeid(T).name(), "{}", error);
  return nullptr;
}

}  // namespace Tessarin::ML
