#pragma once
// Named lists of per-frame matrices kept on an image set: the frames' poses as they were first seen
// (`original`) and every later pose an algorithm recorded, in the order recorded. Id
// "TransformationStashDataComponent". Configuration: "original" and one block "Entry" per entry holding
// "name" and "matrices" (4x4 matrices, rows separated by ';', matrices by '|'), numbers in round-trip
// precision. The native data file keeps it bit for bit in its own block ("STSH", docs/formats.md).
// Tests: tests/registration/XRay2D3DRegistrationTest.cpp, tests/sdk/LibIO/TessarinFileTest.cpp.
#include "Lib/DataComponent.h"

#include <Eigen/Core>

#include <string>
#include <utility>
#include <vector>

namespace Tessarin {

class TransformationStashDataComponent : public DataComponent<TransformationStashDataComponent> {
public:
  using Matrices = std::vector<Eigen::Matrix4d>;

  TransformationStashDataComponent() = default;
  TransformationStashDataComponent(TransformationStashDataComponent const&) = default;
  TransformationStashDataComponent& operator=(TransformationStashDataComponent const&) = default;
  bool operator==(TransformationStashDataComponent const& o) const {
    return m_original == o.m_original && m_entries == o.m_entries;
  }

  std::string id() const override { return "TransformationStashDataComponent"; }
  void configure(Properties const* p) override;
  void configuration(Properties* p) const override;

  void setOriginal(Matrices matrices) { m_original = std::move(matrices); }
  Matrices const& original() const { return m_original; }
  /// Appends an entry; an existing name is kept and the new entry added after it.
  void append(std::string const& name, Matrices matrices) { m_entries.emplace_back(name, std::move(matrices)); }
  std::vector<std::pair<std::string, Matrices>> const& entries() const { return m_entries; }
  std::vector<std::string> names() const;
  /// The matrices of the last entry of that name, or null.
  Matrices const* matrices(std::string const& name) const;
  void clear() {
    m_original.clear();
    m_entries.clear();
  }

private:
  Matrices m_original;
  std::vector<std::pair<std::string, Matrices>> m_entries;
};

}  // namespace Tessarin
