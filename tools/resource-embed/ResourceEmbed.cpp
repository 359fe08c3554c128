// Build-time embedder of resource entries: reads files, compresses each into one zstd frame,
// enciphers it with the resource key and writes a C++ source of constant byte arrays plus a
// function returning the entry table (see sdk/Resources/EmbeddedResources.h).
//
//   tessarin-resource-embed --output FILE.cpp --function NAME --key HEX [--block-size N]
//                           [--base DIR] FILE...
//
// Entry names are the file paths relative to --base, with "/" separators. The nonce of an entry is
// a keyed hash of its name and compressed bytes, so the same inputs give the same output and
// different contents never share a nonce. The output is written to a temporary file and renamed.
#include "Core/ByteBuffer.h"
#include "Core/Cryptography.h"

#include <sodium.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace Tessarin;

namespace {

struct Options {
  fs::path output;
  std::string function;
  std::optional<Cryptography::Key> key;
  std::size_t blockSize = 0;
  fs::path base;
  std::vector<fs::path> files;
};

int usage(std::string const& why) {
  std::cerr << "tessarin-resource-embed: " << why << "\n"
            << "usage: tessarin-resource-embed --output FILE.cpp --function NAME --key HEX [--block-size N] "
               "[--base DIR] FILE...\n";
  return 2;
}

bool isIdentifier(std::string const& s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

std::optional<std::string> readFile(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::string cString(std::string const& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string entryName(fs::path const& file, fs::path const& base) {
  if (base.empty()) return file.filename().generic_string();
  return fs::relative(file, base).generic_string();
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "--output" || a == "--function" || a == "--key" || a == "--block-size" || a == "--base") {
      auto v = value();
      if (!v) return usage(a + " needs a value");
      if (a == "--output") opt.output = *v;
      else if (a == "--function") opt.function = *v;
      else if (a == "--key") {
        opt.key = Cryptography::keyFromHex(*v);
        if (!opt.key) return usage("the key must be 64 hexadecimal digits");
      } else if (a == "--block-size") {
        try {
          opt.blockSize = std::stoul(*v);
        } catch (...) {
          return usage("bad block size " + *v);
        }
      } else opt.base = *v;
    } else if (a.rfind("--", 0) == 0) {
      return usage("unknown option " + a);
    } else {
      opt.files.emplace_back(a);
    }
  }
  if (opt.output.empty()) return usage("no --output");
  if (!isIdentifier(opt.function)) return usage("--function must be a C++ identifier");
  if (!opt.key) return usage("no --key");
  if (sodium_init() < 0) return usage("libsodium could not be initialised");

  std::ostringstream arrays, blocks, entries;
  std::size_t blockIndex = 0;
  std::vector<std::string> seen;
  for (auto const& file : opt.files) {
    auto plain = readFile(file);
    if (!plain) {
      std::cerr << "tessarin-resource-embed: cannot read " << file << "\n";
      return 1;
    }
    std::string const name = entryName(file, opt.base);
    if (name.empty() || name.rfind("..", 0) == 0) {
      std::cerr << "tessarin-resource-embed: " << file << " is not below " << opt.base << "\n";
      return 1;
    }
    for (auto const& s : seen)
      if (s == name) {
        std::cerr << "tessarin-resource-embed: entry " << name << " given twice\n";
        return 1;
      }
    seen.push_back(name);

    ByteBuffer packed(ZSTD_compressBound(plain->size()));
    std::size_t const packedSize = ZSTD_compress(packed.data(), packed.size(), plain->data(), plain->size(), 19);
    if (ZSTD_isError(packedSize)) {
      std::cerr << "tessarin-resource-embed: cannot compress " << file << ": " << ZSTD_getErrorName(packedSize) << "\n";
      return 1;
    }
    ByteBufferView const packedView(packed.data(), packedSize);

    Cryptography::Nonce nonce;
    crypto_generichash_state state;
    crypto_generichash_init(&state, opt.key->data(), opt.key->size(), nonce.size());
    crypto_generichash_update(&state, reinterpret_cast<unsigned char const*>(name.data()), name.size() + 1);
    crypto_generichash_update(&state, packedView.bytes(), packedView.size());
    crypto_generichash_final(&state, nonce.data(), nonce.size());
    ByteBuffer stored = Cryptography::MonoCypher::encrypt(packedView, *opt.key, nonce);

    std::size_t const step = opt.blockSize ? opt.blockSize : stored.size();
    std::size_t const first = blockIndex;
    for (std::size_t offset = 0; offset < stored.size(); offset += step) {
      std::size_t const n = std::min(step, stored.size() - offset);
      arrays << "// " << name << "\nunsigned char const TessarinResource" << blockIndex << "[] = {";
      for (std::size_t k = 0; k < n; ++k) {
        if (k % 16 == 0) arrays << "\n  ";
        char buf[8];
        std::snprintf(buf, sizeof buf, "0x%02x,", stored.bytes()[offset + k]);
        arrays << buf;
      }
      arrays << "\n};\n";
      blocks << "  {TessarinResource" << blockIndex << ", sizeof(TessarinResource" << blockIndex << ")},\n";
      ++blockIndex;
    }
    entries << "  {" << cString(name) << ", kBlocks + " << first << ", " << (blockIndex - first) << "},\n";
  }

  std::ostringstream out;
  out << "// Generated by tessarin-resource-embed from " << opt.files.size() << " file(s); do not edit.\n"
      << "#include \"Resources/EmbeddedResources.h\"\n\n"
      << "namespace Tessarin::CT::Resources {\n";
  if (opt.files.empty()) {
    out << "\nstd::span<EmbeddedEntry const> " << opt.function << "() { return {}; }\n";
  } else {
    out << "namespace {\n\n"
        << arrays.str() << "\nEmbeddedBlock const kBlocks[] = {\n"
        << blocks.str() << "};\n\nEmbeddedEntry const kEntries[] = {\n"
        << entries.str() << "};\n\n}  // namespace\n\n"
        << "std::span<EmbeddedEntry const> " << opt.function << "() { return kEntries; }\n";
  }
  out << "\n}  // namespace Tessarin::CT::Resources\n";

  fs::path const temp = opt.output.string() + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << out.str();
    file.close();
    if (!file) {
      std::cerr << "tessarin-resource-embed: cannot write " << temp << "\n";
      return 1;
    }
  }
  std::error_code ec;
  fs::rename(temp, opt.output, ec);
  if (ec) {
    std::cerr << "tessarin-resource-embed: cannot rename " << temp << " to " << opt.output << ": " << ec.message()
              << "\n";
    fs::remove(temp, ec);
    return 1;
  }
  return 0;
}
