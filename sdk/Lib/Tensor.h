#pragma once
// Tensors of doubles as host data (kind 12). Tensor<1> is a vector of n doubles; its binary form is the
// count as 8 bytes followed by the n doubles, native byte order, no header (32 bytes for 3 values).
//
// Every change emits signalModified(this): resize (also to the same count), deserialize, and the end of
// a write accessor's life. A failed resize or load leaves the tensor as it was: the new buffer is made
// (and, when loading, filled) before the old one is dropped, and a count read from a stream is checked
// against the bytes the stream still holds before anything is allocated. Tests: tests/sdk/Lib/TensorTest.
#include "Lib/Data.h"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace Tessarin {

class TensorBase : public Data {
public:
  Kind kind() const override { return TENSOR; }
  /// Tensors have no image space: their matrix is data-to-world.
  int matrixConvention() const override { return 1; }
  Eigen::AlignedBox3d bounds() const override { return {}; }

  virtual int order() const = 0;
  /// Number of elements.
  virtual std::size_t bufferLength() const = 0;
  /// Bytes of the elements (8 per element).
  virtual std::size_t bufferSize() const = 0;
  /// Extent per axis.
  virtual std::vector<unsigned long> size() const = 0;
  /// False (nothing written) on a stream that is not good.
  virtual bool serialize(std::ostream& os) const = 0;
  /// False on a stream that is not good, a short or oversized count, or a short read.
  virtual bool deserialize(std::istream& is) = 0;

  /// Emitted with this tensor after its contents changed.
  mutable Signal<Data const*> signalModified;
};

template <int N>
class Tensor;

template <>
class Tensor<1> : public TensorBase {
public:
  Tensor() = default;
  explicit Tensor(unsigned long count) { resize(count); }
  Tensor(Tensor const&) = delete;
  Tensor& operator=(Tensor const&) = delete;
  ~Tensor() override = default;

  /// New count; the values are kept when the count is unchanged, else zero-filled.
  void resize(unsigned long count);

  int order() const override { return 1; }
  std::size_t bufferLength() const override { return m_count; }
  std::size_t bufferSize() const override { return m_count * sizeof(double); }
  std::vector<unsigned long> size() const override { return {m_count}; }
  std::string describe() const override;
  bool serialize(std::ostream& os) const override;
  bool deserialize(std::istream& is) override;

  double const* data() const { return m_buffer.get(); }

  /// Read access that notices the tensor's deletion (then data() is null).
  class ConstAccess : public SignalReceiver {
  public:
    explicit ConstAccess(Tensor const& tensor) : ConstAccess(&tensor) {}
    ConstAccess(ConstAccess const& other) : ConstAccess(other.m_tensor) {}
    ConstAccess& operator=(ConstAccess const& other) {
      m_tensor = other.m_tensor;
      return *this;
    }
    ~ConstAccess() override = default;

    Tensor const* tensor() const { return m_tensor; }
    double const* data() const { return m_tensor ? m_tensor->data() : nullptr; }
    void onDataDeleted(Data const* data);

  protected:
    explicit ConstAccess(Tensor const* tensor);
    Tensor const* m_tensor;
  };

  /// Write access: its end emits the tensor's modification signal (when the tensor still exists).
  class Access : public ConstAccess {
  public:
    explicit Access(Tensor& tensor) : ConstAccess(tensor) {}
    Access(Access const& other) = default;
    Access& operator=(Access const& other) = default;
    ~Access() override;

    double* data() const { return m_tensor ? const_cast<Tensor*>(m_tensor)->m_buffer.get() : nullptr; }
  };

private:
  void emitModified() const { signalModified.emitSignal(this); }

  unsigned long m_count = 0;
  std::unique_ptr<double[]> m_buffer;
};

}  // namespace Tessarin
