/*
 * Seals byte blocks with a key and opens them again, and converts between bytes and hexadecimal
 * text. Both directions share one layout, so the offset 24 and kOverhead must change together in
 * encrypt and decrypt.
 */
#include "Core/Cryptography.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace Tessarin::Cryptography {

namespace {
void ensureSodium() {
  // The static runs sodium_init once and keeps its result, so after a failure every later call
  // throws as well.
  static int const state = sodium_init();  // 0 first time, 1 when already done, -1 on failure
  if (state < 0) throw std::runtime_error("libsodium could not be initialised");
}
}  // namespace

std::optional<ByteBuffer> MonoCypher::decrypt(ByteBufferView const& data, Key const& key) {
  ensureSodium();
  if (data.size() < kOverhead) return std::nullopt;
  // 50 stored bytes hold 10 plain ones; exactly 40 is accepted and stands for an empty text.
  std::size_t plainSize = data.size() - kOverhead;
  ByteBuffer plain(plainSize);
  unsigned long long written = 0;
  auto const* nonce = data.bytes();
  // The length passed includes the tag: for 50 stored bytes it is 26, that is 10 + 16.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.bytes(), &written, nullptr, data.bytes() + 24,
                                                 data.size() - 24, nullptr, 0, nonce, key.data()) != 0)
    return std::nullopt;
  if (written != plainSize) return std::nullopt;
  return plain;
}

ByteBuffer MonoCypher::encrypt(ByteBufferView const& plain, Key const& key) {
  ensureSodium();
  Nonce nonce;
  randombytes_buf(nonce.data(), nonce.size());
  return encrypt(plain, key, nonce);
}

ByteBuffer MonoCypher::encrypt(ByteBufferView const& plain, Key const& key, Nonce const& nonce) {
  ensureSodium();
  ByteBuffer out(plain.size() + kOverhead);
  // The nonce goes in front in the clear, because decrypt needs it and reads it from there.
  std::memcpy(out.bytes(), nonce.data(), nonce.size());
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.bytes() + 24, &written, plain.bytes(), plain.size(), nullptr, 0,
                                             nullptr, nonce.data(), key.data());
  return out;
}

std::optional<Key> keyFromHex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Key key;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make one byte, high half first: "1f" gives 1 * 16 + 15 = 31.
    key[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return key;
}

std::string toHex(ByteBufferView const& bytes) {
  static char const* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out += digits[bytes.bytes()[i] >> 4];
    out += digits[bytes.bytes()[i] & 15];
  }
  return out;
}

}  // namespace Tessarin::Cryptography
