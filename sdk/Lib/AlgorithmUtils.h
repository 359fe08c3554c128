#pragma once
// Running a host algorithm in one call: create it through its createCompatible, configure, compute, take
// the outputs. Nothing (with an error in "AlgorithmUtils") when the data does not fit or the run fails;
// the statuses 0 and -1 count as success.
#include "Core/Log.h"
#include "Core/Properties.h"
#include "Lib/Algorithm.h"

#include <memory>
#include <optional>

namespace Tessarin::AlgorithmUtils {

template <typename T>
std::optional<OwningDataList> execute(DataList const& data, Properties const& config = Properties(),
                                      Progress* progress = nullptr) {
  Algorithm* raw = nullptr;
  if (!T::createCompatible(data, &raw) || !raw) {
    delete raw;
    Log::error("AlgorithmUtils", "Called execute with incompatible input data list.");
    return std::nullopt;
  }
  std::unique_ptr<Algorithm> a(raw);
  a->configure(&config);
  a->setProgress(progress);
  a->compute();
  if (a->status() != 0 && a->status() != -1) {
    Log::error("AlgorithmUtils", "Execution of algorithm failed, returned status code: {}", a->status());
    return std::nullopt;
  }
  return a->takeOutput();
}

}  // namespace Tessarin::AlgorithmUtils
