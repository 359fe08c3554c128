#pragma once
// Running an algorithm of a known type in one call: created through its createCompatible on the data (a type
// without one is built on the list's only image set), configured from a property tree, given the progress,
// computed, and its outputs taken. Failures are logged in "AlgorithmUtils" and give nothing; statuses 0 and -1
// count as success.
// Tests: tests/sdk/Lib/AlgorithmUtilsTest.
#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/Algorithm.h"
#include "Lib/DataList.h"
#include "Lib/SharedImageSet.h"

#include <memory>
#include <optional>

namespace Tessarin::AlgorithmUtils {

template <typename A>
std::optional<OwningDataList> execute(DataList const& data, Properties const& properties = Properties(),
                                      Progress* progress = nullptr) {
  Algorithm* made = nullptr;
  bool compatible = false;
  if constexpr (requires { A::createCompatible(data, &made); }) {
    compatible = A::createCompatible(data, &made);
  } else {
    SharedImageSet* set = data.size() == 1 ? data.getImage() : nullptr;
    if (set) made = new A(*set);
    compatible = set != nullptr;
  }
  if (!compatible || !made) {
    delete made;
    Log::error("AlgorithmUtils", "Called execute with incompatible input data list.");
    return std::nullopt;
  }
  std::unique_ptr<Algorithm> algorithm(made);
  algorithm->configure(&properties);
  algorithm->setProgress(progress);
  algorithm->compute();
  int const status = algorithm->status();
  if (status != 0 && status != -1) {
    Log::error("AlgorithmUtils", "Execution of algorithm failed, returned status code: {}", status);
    return std::nullopt;
  }
  return algorithm->takeOutput();
}

}  // namespace Tessarin::AlgorithmUtils
