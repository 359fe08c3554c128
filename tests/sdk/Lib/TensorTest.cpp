// The one-dimensional tensor: sizes, its binary form (and streams that lie about it), and the
// modification signal of changes and write accessors.
#include "Lib/Tensor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

namespace Tessarin {
namespace {

/// Counts the tensor's modification signals.
struct Counter {
  // Each test reads this as the number of signals since the Counter was built, so it is built
  // after the setup calls.
  int n = 0;
  SignalConnectionHandle c;
  // The lambda holds the address of this Counter, so the object has to stay where it was built
  // while the connection lives.
  explicit Counter(Tensor<1> const& t) { c = t.signalModified.connect(nullptr, [this](Data const*) { ++n; }); }
};

// Resizes first and then copies through a write accessor, which signals when it goes out of scope.
// Tests therefore call this before they attach a Counter, or the setup would show up in the count.
void fill(Tensor<1>& t, std::vector<double> const& v) {
  t.resize(v.size());
  Tensor<1>::Access a(t);
  std::copy(v.begin(), v.end(), a.data());
}

// Also works on an empty tensor: a null pointer plus a length of 0 gives an empty range and so an
// empty vector.
std::vector<double> contents(Tensor<1> const& t) { return std::vector<double>(t.data(), t.data() + t.bufferLength()); }

TEST(Tensor1, SizesAndDescription) {
  Tensor<1> t;
  t.resize(5);
  EXPECT_EQ(t.bufferLength(), 5u);
  // Five doubles of 8 bytes each: bufferLength() counts values, bufferSize() counts bytes.
  EXPECT_EQ(t.bufferSize(), 40u);
  EXPECT_EQ(t.size(), (std::vector<unsigned long>{5}));
  EXPECT_EQ(t.order(), 1);
  EXPECT_EQ(t.describe(), "Tensor of size 5");
  EXPECT_EQ(t.kind(), Data::TENSOR);
  EXPECT_EQ(int(t.kind()), 12);
  EXPECT_EQ(t.matrixConvention(), 1);
  EXPECT_TRUE(t.bounds().isEmpty());
  t.resize(0);
  EXPECT_EQ(t.data(), nullptr);
  EXPECT_EQ(t.describe(), "Tensor of size 0");
}

TEST(Tensor1, ResizeToTheSameCountKeepsValuesAndEmitsOnce) {
  Tensor<1> t;
  fill(t, {1, 2, 3});
  Counter count(t);
  t.resize(3);
  EXPECT_EQ(contents(t), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(count.n, 1);
}

TEST(Tensor1, BinaryFormRoundTrips) {
  Tensor<1> t;
  fill(t, {1.5, -2.25, 1e300});
  std::stringstream s;
  ASSERT_TRUE(t.serialize(s));
  std::string bytes = s.str();
  // An 8-byte count followed by three 8-byte values: 8 + 3 * 8 = 32.
  ASSERT_EQ(bytes.size(), 32u);
  std::uint64_t count = 0;
  std::memcpy(&count, bytes.data(), 8);
  EXPECT_EQ(count, 3u);
  double second = 0;
  // Value i starts at byte 8 + 8 * i, so offset 16 is value 1.
  std::memcpy(&second, bytes.data() + 16, 8);
  EXPECT_EQ(second, -2.25);
  Tensor<1> u;
  // The target starts with another size and value, so loading has to both resize and overwrite it,
  // and still signal just once.
  fill(u, {9});
  Counter c(u);
  EXPECT_TRUE(u.deserialize(s));
  EXPECT_EQ(contents(u), (std::vector<double>{1.5, -2.25, 1e300}));
  EXPECT_EQ(c.n, 1);
}

TEST(Tensor1, ZeroCountLoadsEmptyButReportsFalse) {
  std::uint64_t zero = 0;
  std::stringstream s(std::string(reinterpret_cast<char*>(&zero), 8));
  Tensor<1> t;
  fill(t, {4, 5});
  Counter c(t);
  // False does not always mean unchanged: a well-formed count of zero empties the tensor and
  // signals, while a truncated stream leaves the old values in place.
  EXPECT_FALSE(t.deserialize(s));
  EXPECT_EQ(t.bufferLength(), 0u);
  EXPECT_EQ(c.n, 1);
}

/// A stream that cannot seek: its length is unknown until read.
class ForwardOnlyBuffer : public std::streambuf {
public:
  // The read pointers refer to m_data itself, so the string must be in its final place before setg
  // runs. Seeking is not overridden, and the std::streambuf default reports failure.
  explicit ForwardOnlyBuffer(std::string data) : m_data(std::move(data)) {
    setg(m_data.data(), m_data.data(), m_data.data() + m_data.size());
  }

private:
  std::string m_data;
};

TEST(Tensor1, ShortOrForgedStreamsFailAndKeepTheOldValues) {
  Tensor<1> source;
  fill(source, {1, 2, 3});
  std::stringstream good;
  source.serialize(good);
  std::string const bytes = good.str();
  // 2^60 values of 8 bytes would take 2^63 bytes, more than a signed 64-bit size can express,
  // while only 24 bytes of values follow the count.
  std::uint64_t const forged = std::uint64_t(1) << 60;
  std::string huge(reinterpret_cast<char const*>(&forged), 8);
  huge += bytes.substr(8);
  struct Case {
    char const* what;
    std::string data;
  };
  // 20 bytes hold the count and one and a half values; 5 bytes end inside the count itself.
  for (Case const& c : {Case{"truncated values", bytes.substr(0, 20)}, Case{"truncated count", bytes.substr(0, 5)},
                        Case{"count beyond the stream", huge}}) {
    for (bool seekable : {true, false}) {
      Tensor<1> t;
      fill(t, {7, 8});
      bool ok;
      if (seekable) {
        std::stringstream s(c.data);
        ok = t.deserialize(s);
      } else {
        ForwardOnlyBuffer buffer(c.data);
        std::istream s(&buffer);
        ok = t.deserialize(s);
      }
      EXPECT_FALSE(ok) << c.what << (seekable ? "" : " (forward only)");
      EXPECT_EQ(contents(t), (std::vector<double>{7, 8})) << c.what;
    }
  }
  // A forward-only stream that holds the values loads like any other.
  ForwardOnlyBuffer buffer(bytes);
  std::istream s(&buffer);
  Tensor<1> t;
  EXPECT_TRUE(t.deserialize(s));
  EXPECT_EQ(contents(t), (std::vector<double>{1, 2, 3}));
}

TEST(Tensor1, StreamsThatAreNotGoodChangeNothing) {
  Tensor<1> t;
  fill(t, {1});
  Counter c(t);
  std::stringstream s;
  s.setstate(std::ios::failbit);
  EXPECT_FALSE(t.serialize(s));
  EXPECT_FALSE(t.deserialize(s));
  EXPECT_EQ(contents(t), (std::vector<double>{1}));
  EXPECT_EQ(c.n, 0);
}

TEST(Tensor1, WriteAccessEmitsAtItsEndAndForgetsADeletedTensor) {
  auto t = std::make_unique<Tensor<1>>(2);
  Counter c(*t);
  {
    // The inner scope decides when the signal comes: writing through data() is silent, and leaving
    // the block emits once.
    Tensor<1>::Access a(*t);
    a.data()[1] = 4.0;
    EXPECT_EQ(c.n, 0);
  }
  EXPECT_EQ(c.n, 1);
  { Tensor<1>::ConstAccess r(*t); }
  EXPECT_EQ(c.n, 1) << "read access emits nothing";
  auto access = std::make_unique<Tensor<1>::Access>(*t);
  // The tensor dies while the accessor is still open. The accessor must notice this, since its own
  // end would otherwise signal through a dangling pointer.
  t.reset();
  EXPECT_EQ(access->tensor(), nullptr);
  EXPECT_EQ(access->data(), nullptr);
  access.reset();  // nothing to emit to
}

}  // namespace
}  // namespace Tessarin
