#pragma once
// Authenticated enciphering of resource blocks: XChaCha20-Poly1305 (libsodium) with a 32-byte key.
//
// Stored form: 24-byte nonce, then the ciphertext, then the 16-byte tag. decrypt checks the tag, so
// a wrong key or a changed byte gives no result instead of garbage.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "Core/ByteBuffer.h"

namespace Tessarin::Cryptography {

using Key = std::array<unsigned char, 32>;
using Nonce = std::array<unsigned char, 24>;

struct MonoCypher {
  static constexpr std::size_t kOverhead = 24 + 16;

  /// The plain bytes, or nothing when the data is too short, the key is wrong or the data was changed.
  static std::optional<ByteBuffer> decrypt(ByteBufferView const& data, Key const& key);
  /// Enciphers with a fresh random nonce.
  static ByteBuffer encrypt(ByteBufferView const& plain, Key const& key);
  /// Enciphers with the given nonce (reproducible build outputs); never reuse a nonce with one key
  /// for different contents.
  static ByteBuffer encrypt(ByteBufferView const& plain, Key const& key, Nonce const& nonce);
};

/// 64 hexadecimal digits to a key (either case); nothing for any other text.
std::optional<Key> keyFromHex(std::string_view hex);
std::string toHex(ByteBufferView const& bytes);

}  // namespace Tessarin::Cryptography
