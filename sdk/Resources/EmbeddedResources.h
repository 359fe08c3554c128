#pragma once
// Resource entries embedded in the library at build time, and the shared lookup of the built-in
// repositories.
//
// Stored form of an entry (written by tools/resource-embed): the file's bytes compressed as one
// zstd frame, then enciphered with Cryptography::MonoCypher (nonce | ciphertext | tag) under the
// resource key. An entry may be split into several blocks; they are joined in order before
// deciphering. The key is the setting TESSARIN_RESOURCE_KEY (64 hex digits) whose default is the
// key the build used. It is not a secret: it only keeps the stored bytes from being plain text.
#include "Core/ByteBuffer.h"
#include "Core/Cryptography.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Tessarin::CT::Resources {

/// Log category of failed queries.
inline constexpr char const* kLogCategory = "Core.Resource.Repository";
/// Name of the key setting (environment variable).
inline constexpr char const* kKeyVariable = "TESSARIN_RESOURCE_KEY";

struct EmbeddedBlock {
  unsigned char const* data;
  std::size_t size;
};

/// One entry of a generated table: its name and its blocks, in order.
struct EmbeddedEntry {
  char const* name;
  EmbeddedBlock const* blocks;
  std::size_t blockCount;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

/// Entry name to its stored blocks; views over the embedded arrays, which are never copied.
using Table = std::unordered_map<std::string, std::vector<ByteBufferView>, StringHash, std::equal_to<>>;

/// The table of a generated entry list; of repeated names the first is kept.
Table makeTable(std::span<EmbeddedEntry const> entries);

/// The key from TESSARIN_RESOURCE_KEY, or the build's default when the variable is unset or
/// empty. A value that is not 64 hex digits gives no key (and an error line), so every query
/// fails instead of silently using another key.
std::optional<Cryptography::Key> resourceKey();
/// The key the build enciphered the embedded entries with.
Cryptography::Key defaultResourceKey();

/// The plain bytes of entry `name`: joined, deciphered and decompressed. Absent entries give an
/// empty optional silently; an entry that cannot be deciphered (wrong key, damaged bytes) or
/// decompressed gives an empty optional and an error line naming the entry and the repository.
std::optional<ByteBuffer> query(Table const& table, std::optional<Cryptography::Key> const& key,
                                std::string_view name, std::string const& repositoryName);

/// Entry names in sorted order.
std::vector<std::string> sortedNames(Table const& table);

/// Generated at build time from src/shaders/.
std::span<EmbeddedEntry const> shaderResources();
/// Generated at build time from the X-ray data tables.
std::span<EmbeddedEntry const> xrayDataResources();

}  // namespace Tessarin::CT::Resources
