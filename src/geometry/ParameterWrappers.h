#pragma once
// Flat views of typed parameters as runs of doubles, for optimisers: each wrapper maps one parameter onto
// dim() doubles and writes them back in place (through setValue, so change notifications fire as usual).
// - ScalarParameterWrapper: 1 double, named after the parameter (or the given name);
// - VectorParameterWrapper: N doubles, "<name> [i]";
// - MatrixParameterWrapper: a rigid 4x4 as its six pose values (Pose.h layout), "<name> tx" … "<name> rz";
// - CombinedParameterWrapper: an ordered list of wrappers, concatenated.
// The wrappers borrow their parameters: they must not outlive them.
#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

#include "Core/Parameter.h"

namespace Tessarin {

class ParameterWrapperBase {
public:
  virtual ~ParameterWrapperBase() = default;
  virtual int dim() const = 0;
  virtual void serialize(double* values) const = 0;
  virtual void deserialize(double const* values) = 0;
  /// Name of double i (0 <= i < dim()).
  virtual std::string name(int i) const = 0;
  virtual std::unique_ptr<ParameterWrapperBase> clone() const = 0;
};

class ScalarParameterWrapper : public ParameterWrapperBase {
public:
  explicit ScalarParameterWrapper(Parameter<double>& p, std::string name = {}) : m_p(p), m_name(std::move(name)) {}
  int dim() const override { return 1; }
  void serialize(double* values) const override { values[0] = m_p.value(); }
  void deserialize(double const* values) override { m_p.setValue(values[0]); }
  std::string name(int) const override { return m_name.empty() ? m_p.name() : m_name; }
  std::unique_ptr<ParameterWrapperBase> clone() const override {
    return std::make_unique<ScalarParameterWrapper>(*this);
  }

private:
  Parameter<double>& m_p;
  std::string m_name;
};

template <int N>
class VectorParameterWrapper : public ParameterWrapperBase {
public:
  using Vector = Eigen::Matrix<double, N, 1>;
  explicit VectorParameterWrapper(Parameter<Vector>& p, std::string name = {}) : m_p(p), m_name(std::move(name)) {}
  int dim() const override { return N; }
  void serialize(double* values) const override {
    for (int i = 0; i < N; ++i)
      values[i] = m_p.value()[i];
  }
  void deserialize(double const* values) override {
    Vector v;
    for (int i = 0; i < N; ++i)
      v[i] = values[i];
    m_p.setValue(v);
  }
  std::string name(int i) const override {
    return (m_name.empty() ? m_p.name() : m_name) + " [" + std::to_string(i) + "]";
  }
  std::unique_ptr<ParameterWrapperBase> clone() const override {
    return std::make_unique<VectorParameterWrapper>(*this);
  }

private:
  Parameter<Vector>& m_p;
  std::string m_name;
};

class MatrixParameterWrapper : public ParameterWrapperBase {
public:
  explicit MatrixParameterWrapper(Parameter<Eigen::Matrix4d>& p, std::string name = {})
      : m_p(p), m_name(std::move(name)) {}
  int dim() const override { return 6; }
  void serialize(double* values) const override;
  void deserialize(double const* values) override;
  std::string name(int i) const override;
  std::unique_ptr<ParameterWrapperBase> clone() const override {
    return std::make_unique<MatrixParameterWrapper>(*this);
  }

private:
  Parameter<Eigen::Matrix4d>& m_p;
  std::string m_name;
};

class CombinedParameterWrapper : public ParameterWrapperBase {
public:
  CombinedParameterWrapper() = default;
  CombinedParameterWrapper(CombinedParameterWrapper const& other);
  CombinedParameterWrapper& operator=(CombinedParameterWrapper const&) = delete;

  void add(std::unique_ptr<ParameterWrapperBase> wrapper) {
    if (wrapper)
      m_wrappers.push_back(std::move(wrapper));
  }
  std::vector<std::unique_ptr<ParameterWrapperBase>> const& wrappers() const { return m_wrappers; }

  int dim() const override;
  void serialize(double* values) const override;
  void deserialize(double const* values) override;
  std::string name(int i) const override;
  /// A plain combination of clones of the same wrappers.
  std::unique_ptr<ParameterWrapperBase> clone() const override {
    return std::make_unique<CombinedParameterWrapper>(*this);
  }

private:
  std::vector<std::unique_ptr<ParameterWrapperBase>> m_wrappers;
};

}  // namespace Tessarin
