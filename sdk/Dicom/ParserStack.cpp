#include "Dicom/ParserStack.h"

#include <zlib.h>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

namespace Tessarin::Dicom {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kSanitizerFactor = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr std::size_t kSanitizerFactor = 4;
#else
constexpr std::size_t kSanitizerFactor = 1;
#endif
#else
constexpr std::size_t kSanitizerFactor = 1;
#endif

/// What the library's recursion takes per level (reading an item and its sequence, or destroying them), with a
/// wide margin over what an optimised build uses (DicomImport.NestingAtTheLimitParsesOnASmallStack runs it).
constexpr std::size_t kStackPerLevel = std::size_t(8) << 10;
/// The import's own frames and the library's work at any one level.
constexpr std::size_t kStackBase = std::size_t(8) << 20;

/// Counts (FFFE,E000) in either byte order (FE FF 00 E0, FF FE E0 00) across the calls, and among them the items
/// that may hold a level below them: an item the library reads has its length in the tag's byte order, and one
/// of length 0, or of undefined length whose next tag is the item delimiter (FFFE,E00D), holds nothing. The last
/// eleven bytes of each call are kept, so that a tag, its length and the tag after it are seen whole once. Both
/// orders hold FE, which memchr finds at memory speed.
struct TagCounter {
  static constexpr std::size_t kLook = 12;  // a tag, its length and the next tag
  std::uint64_t count = 0, holders = 0;
  bool directory = false;  ///< a (0004,1220) tag in either byte order
  std::vector<unsigned char> work;
  void add(unsigned char const* p, std::size_t n) {
    work.insert(work.end(), p, p + n);
    if (!directory && work.size() >= 4)
      directory = ::memmem(work.data(), work.size(), "\x04\x00\x20\x12", 4) ||
                  ::memmem(work.data(), work.size(), "\x00\x04\x12\x20", 4);
    if (work.size() < kLook) return;
    scan(work.size() - (kLook - 1));
    work.erase(work.begin(), work.end() - static_cast<std::ptrdiff_t>(kLook - 1));
  }
  /// The tags that start in the bytes kept, with what follows them so far (a tag cut short holds anything).
  void finish() {
    if (work.size() >= 4) scan(work.size() - 3);
    work.clear();
  }

private:
  /// Tags that start before `limit`; the bytes from `limit` on are kept for the next call.
  void scan(std::size_t limit) {
    unsigned char const* const w = work.data();
    std::size_t const size = work.size();
    for (auto const* q = static_cast<unsigned char const*>(std::memchr(w, 0xFE, size)); q;
         q = q + 1 < w + size ? static_cast<unsigned char const*>(std::memchr(q + 1, 0xFE, std::size_t(w + size - q - 1)))
                              : nullptr) {
      std::size_t const at = std::size_t(q - w);
      if (at > limit) break;
      if (at < limit && at + 3 < size && w[at + 1] == 0xFF && w[at + 2] == 0x00 && w[at + 3] == 0xE0) item(at, false);
      if (at >= 1 && at - 1 < limit && at + 2 < size && w[at - 1] == 0xFF && w[at + 1] == 0xE0 && w[at + 2] == 0x00)
        item(at - 1, true);
    }
  }
  void item(std::size_t at, bool big) {
    ++count;
    unsigned char const* const w = work.data();
    std::size_t const size = work.size();
    if (at + 8 > size) {
      ++holders;
      return;
    }
    std::uint32_t const length = big ? std::uint32_t(w[at + 4]) << 24 | std::uint32_t(w[at + 5]) << 16 |
                                           std::uint32_t(w[at + 6]) << 8 | w[at + 7]
                                     : std::uint32_t(w[at + 7]) << 24 | std::uint32_t(w[at + 6]) << 16 |
                                           std::uint32_t(w[at + 5]) << 8 | w[at + 4];
    if (length == 0) return;
    if (length == 0xFFFFFFFFu && at + 12 <= size) {
      unsigned char const* const next = w + at + 8;
      bool const delimiter = big ? next[0] == 0xFF && next[1] == 0xFE && next[2] == 0xE0 && next[3] == 0x0D
                                 : next[0] == 0xFE && next[1] == 0xFF && next[2] == 0x0D && next[3] == 0xE0;
      if (delimiter) return;
    }
    ++holders;
  }
};

}  // namespace

ItemTagCount countItemTags(std::string const& path, std::optional<std::uint64_t> inflateAt, std::uint64_t cap,
                           std::function<bool()> const& cancelled, std::optional<ByteRange> unread,
                           std::optional<ByteRange> inflatedUnread) {
  ItemTagCount result;
  std::ifstream in(path, std::ios::binary);
  if (!in) return result;
  result.opened = true;
  auto stop = [&, calls = 0]() mutable {
    if (!cancelled || ++calls % 64) return false;  // every 4 MB
    return result.cancelled = cancelled();
  };
  std::vector<unsigned char> buffer(1 << 16);
  TagCounter raw;
  std::uint64_t at = 0;
  while (raw.count <= cap && !stop()) {
    in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    std::streamsize const got = in.gcount();
    if (got <= 0) break;
    std::uint64_t const end = at + static_cast<std::uint64_t>(got);
    // Bytes the library is given as zeros: they hold no tag.
    if (unread && unread->begin < end && unread->end > at) {
      std::uint64_t const from = std::max(unread->begin, at), to = std::min(unread->end, end);
      std::memset(buffer.data() + (from - at), 0, static_cast<std::size_t>(to - from));
    }
    raw.add(buffer.data(), static_cast<std::size_t>(got));
    at = end;
  }
  raw.finish();
  result.raw = raw.count;
  result.rawHolders = raw.holders;
  result.directoryRecords = raw.directory;
  if (!inflateAt || result.cancelled) return result;

  in.clear();
  in.seekg(static_cast<std::streamoff>(*inflateAt));
  z_stream z{};
  if (!in || inflateInit2(&z, -MAX_WBITS) != Z_OK) return result;
  std::vector<unsigned char> out(1 << 16);
  TagCounter inflated;
  // One buffer's worth of output, its item tags counted: the status and the bytes it made.
  auto const inflateStep = [&]() -> std::pair<int, std::size_t> {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int const rc = inflate(&z, Z_NO_FLUSH);
    std::size_t const n = out.size() - z.avail_out;
    // Inflated bytes the library is given as zeros: they hold no tag.
    std::uint64_t const at = result.inflatedBytes, end = at + n;
    if (inflatedUnread && inflatedUnread->begin < end && inflatedUnread->end > at) {
      std::uint64_t const from = std::max(inflatedUnread->begin, at), to = std::min(inflatedUnread->end, end);
      std::memset(out.data() + (from - at), 0, static_cast<std::size_t>(to - from));
    }
    inflated.add(out.data(), n);
    result.inflatedBytes += n;
    return {rc, n};
  };
  bool more = true;
  while (more && inflated.count <= cap && !stop()) {
    in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    std::streamsize const got = in.gcount();
    if (got <= 0) break;
    z.next_in = buffer.data();
    z.avail_in = static_cast<uInt>(got);
    while (z.avail_in > 0 && inflated.count <= cap && !stop()) {
      if (inflateStep().first != Z_OK) {  // the end of the stream or a fault in it: the library reads no further either
        more = false;
        break;
      }
    }
  }
  // Output still held inside the stream once all input is in.
  while (more && inflated.count <= cap && !stop()) {
    z.next_in = nullptr;
    z.avail_in = 0;
    auto const [rc, n] = inflateStep();
    if (rc != Z_OK || n == 0) break;
  }
  inflateEnd(&z);
  inflated.finish();
  result.inflated = inflated.count;
  result.inflatedHolders = inflated.holders;
  result.directoryRecords = result.directoryRecords || inflated.directory;
  return result;
}

bool readInflatedBytes(std::string const& path, std::uint64_t inflateAt, ByteRange range, unsigned char* out) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(inflateAt));
  z_stream z{};
  if (!in || range.end < range.begin || inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
  std::vector<unsigned char> input(1 << 16), scratch(1 << 16);
  std::uint64_t at = 0;  // inflated bytes so far
  bool ended = false;
  while (at < range.end && !ended) {
    if (z.avail_in == 0) {
      in.read(reinterpret_cast<char*>(input.data()), static_cast<std::streamsize>(input.size()));
      std::streamsize const got = in.gcount();
      if (got <= 0) break;
      z.next_in = input.data();
      z.avail_in = static_cast<uInt>(got);
    }
    // Before the range into scratch space, inside it straight into `out`.
    bool const inside = at >= range.begin;
    std::uint64_t const room = inside ? range.end - at : range.begin - at;
    z.next_out = inside ? out + (at - range.begin) : scratch.data();
    z.avail_out = static_cast<uInt>(std::min<std::uint64_t>(room, inside ? std::uint64_t(1) << 30 : scratch.size()));
    uInt const asked = z.avail_out;
    int const rc = inflate(&z, Z_NO_FLUSH);
    at += asked - z.avail_out;
    if (rc == Z_STREAM_END) ended = true;
    else if (rc != Z_OK && rc != Z_BUF_ERROR) break;
  }
  inflateEnd(&z);
  return at >= range.end;
}

std::size_t parserStackBytes(std::uint64_t levels) {
  std::uint64_t const capped = std::min(levels, kMaxItemTags + 1);
  return kSanitizerFactor * (kStackBase + static_cast<std::size_t>(capped) * kStackPerLevel);
}

bool runOnReservedStack(std::size_t stackBytes, std::function<void()> const& job) {
  std::size_t const page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t const size = (std::max(stackBytes, std::size_t(PTHREAD_STACK_MIN)) + page - 1) / page * page + page;
  // Reserved, not committed: the recursion commits what it touches, and nothing counts against the system's
  // commit limit until then.
  void* const base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                            -1, 0);
  if (base == MAP_FAILED) return false;
  // Small pages: a huge page would commit (and zero) 2 MB for the first few frames of each parse.
  ::madvise(base, size, MADV_NOHUGEPAGE);
  // The lowest page stays unmapped for access: a recursion past the reservation stops there.
  ::mprotect(base, page, PROT_NONE);
  pthread_attr_t attr;
  bool started = pthread_attr_init(&attr) == 0;
  pthread_t thread;
  if (started) {
    started = pthread_attr_setstack(&attr, base, size) == 0 &&
              pthread_create(&thread, &attr, [](void* arg) -> void* {
                (*static_cast<std::function<void()> const*>(arg))();
                return nullptr;
              }, const_cast<std::function<void()>*>(&job)) == 0;
    pthread_attr_destroy(&attr);
  }
  if (started) pthread_join(thread, nullptr);
  ::munmap(base, size);
  return started;
}

}  // namespace Tessarin::Dicom
