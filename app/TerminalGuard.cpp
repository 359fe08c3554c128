#include "TerminalGuard.h"

#include "Core/TerminalText.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <streambuf>
#include <string>

namespace Tessarin::App {

namespace {

struct GuardedStream {
  int fd;
  std::string pending;  ///< the start of a UTF-8 sequence whose end is still to come
};

GuardedStream g_out{STDOUT_FILENO, {}}, g_err{STDERR_FILENO, {}};
std::FILE* g_rawErr = stderr;
bool g_guarded = false;

bool writeAll(int fd, std::string const& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t const n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The stream's lock is held around each call, so the pending bytes need no lock of their own.
ssize_t guardedWrite(void* cookie, char const* data, std::size_t size) {
  auto& stream = *static_cast<GuardedStream*>(cookie);
  stream.pending.append(data, size);
  std::string out;
  std::size_t const taken = String::appendTerminalSafe(stream.pending, out, false);
  stream.pending.erase(0, taken);
  if (!writeAll(stream.fd, out)) return -1;
  return static_cast<ssize_t>(size);
}

int guardedClose(void* cookie) {
  auto& stream = *static_cast<GuardedStream*>(cookie);
  std::string out;
  String::appendTerminalSafe(stream.pending, out, true);
  stream.pending.clear();
  return writeAll(stream.fd, out) ? 0 : -1;
}

// std::cout, std::cerr and std::clog write through the C stream they were made for, taken when the library
// started: that stream is the unguarded one. A library that logs through them (the DICOM toolkit does) then
// reaches the terminal raw; this buffer hands every byte to the guarded stream instead, unbuffered, so that
// C and C++ writes keep their order.
class GuardedStreamBuffer : public std::streambuf {
public:
  explicit GuardedStreamBuffer(std::FILE* stream) : m_stream(stream) {}

protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    return std::fputc(c, m_stream) == EOF ? traits_type::eof() : c;
  }
  std::streamsize xsputn(char const* data, std::streamsize size) override {
    return static_cast<std::streamsize>(std::fwrite(data, 1, static_cast<std::size_t>(size), m_stream));
  }
  int sync() override { return std::fflush(m_stream) == 0 ? 0 : -1; }

private:
  std::FILE* m_stream;
};

std::FILE* openGuarded(GuardedStream& stream, int mode) {
  cookie_io_functions_t const functions{nullptr, guardedWrite, nullptr, guardedClose};
  std::FILE* f = ::fopencookie(&stream, "w", functions);
  if (f) std::setvbuf(f, nullptr, mode, mode == _IONBF ? 0 : BUFSIZ);
  return f;
}

}  // namespace

void guardStandardStreams() {
  if (g_guarded) return;
  std::fflush(stdout);
  std::fflush(stderr);
  std::FILE* out = openGuarded(g_out, ::isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF);
  std::FILE* err = openGuarded(g_err, _IONBF);
  if (!out || !err) {
    if (out) std::fclose(out);
    if (err) std::fclose(err);
    return;
  }
  g_rawErr = stderr;
  stdout = out;
  stderr = err;
  // Never freed: the C++ streams may be written to until the very end, static destructors included.
  std::cout.flush();
  std::cerr.flush();
  std::cout.rdbuf(new GuardedStreamBuffer(out));
  auto* errBuffer = new GuardedStreamBuffer(err);
  std::cerr.rdbuf(errBuffer);
  std::clog.rdbuf(errBuffer);
  g_guarded = true;
}

std::FILE* terminalControlStream() { return g_rawErr; }

}  // namespace Tessarin::App
