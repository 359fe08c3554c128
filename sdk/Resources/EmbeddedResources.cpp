#include "Resources/EmbeddedResources.h"

#include "Core/Log.h"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#ifndef TESSARIN_RESOURCE_KEY_DEFAULT
#error "TESSARIN_RESOURCE_KEY_DEFAULT must be defined by the build"
#endif

namespace Tessarin::CT::Resources {

namespace {
// Plain entries are shader sources and data tables; anything claiming more is damaged.
constexpr unsigned long long kMaxPlainSize = 1ull << 30;

void logError(std::string const& message) {
  if (Log::isAccepted(Log::Error, kLogCategory)) Log::log(Log::Error, kLogCategory, message, {}, -1);
}

std::optional<ByteBuffer> decompress(ByteBufferView const& packed) {
  unsigned long long const size = ZSTD_getFrameContentSize(packed.data(), packed.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > kMaxPlainSize) return std::nullopt;
  ByteBuffer plain(static_cast<std::size_t>(size));
  // zstd wants a valid destination pointer even for an empty frame.
  char empty = 0;
  void* dst = size ? static_cast<void*>(plain.data()) : &empty;
  std::size_t const written = ZSTD_decompress(dst, static_cast<std::size_t>(size), packed.data(), packed.size());
  if (ZSTD_isError(written) || written != size) return std::nullopt;
  return plain;
}
}  // namespace

Table makeTable(std::span<EmbeddedEntry const> entries) {
  Table table;
  table.reserve(entries.size());
  for (auto const& entry : entries) {
    std::vector<ByteBufferView> blocks;
    blocks.reserve(entry.blockCount);
    for (std::size_t i = 0; i < entry.blockCount; ++i) blocks.emplace_back(entry.blocks[i].data, entry.blocks[i].size);
    table.try_emplace(entry.name, std::move(blocks));
  }
  return table;
}

Cryptography::Key defaultResourceKey() {
  static auto const key = Cryptography::keyFromHex(TESSARIN_RESOURCE_KEY_DEFAULT);
  return key.value();
}

std::optional<Cryptography::Key> resourceKey() {
  char const* text = std::getenv(kKeyVariable);
  if (!text || !*text) return defaultResourceKey();
  auto key = Cryptography::keyFromHex(text);
  if (!key)
    logError(fmt::format("{} is not 64 hexadecimal digits; built-in resources cannot be deciphered", kKeyVariable));
  return key;
}

std::optional<ByteBuffer> query(Table const& table, std::optional<Cryptography::Key> const& key,
                                std::string_view name, std::string const& repositoryName) {
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  auto const& blocks = it->second;

  ByteBuffer stored;
  if (blocks.size() == 1) {
    stored = blocks.front().copy();
  } else {
    std::size_t total = 0;
    for (auto const& block : blocks) total += block.size();
    stored = ByteBuffer(total);
    std::size_t offset = 0;
    for (auto const& block : blocks) {
      if (block.size()) std::memcpy(stored.data() + offset, block.data(), block.size());
      offset += block.size();
    }
  }

  std::optional<ByteBuffer> packed;
  if (key) packed = Cryptography::MonoCypher::decrypt(stored, *key);
  if (!packed) {
    logError("Error during decryption of resource " + std::string(name) + " from repository " + repositoryName);
    return std::nullopt;
  }
  auto plain = decompress(*packed);
  if (!plain) {
    logError("Error during decompression of resource " + std::string(name) + " from repository " + repositoryName);
    return std::nullopt;
  }
  return plain;
}

std::vector<std::string> sortedNames(Table const& table) {
  std::vector<std::string> names;
  names.reserve(table.size());
  for (auto const& [name, blocks] : table) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace Tessarin::CT::Resources
