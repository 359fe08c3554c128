#include "Core/TerminalText.h"

#include <algorithm>

namespace Tessarin::String {

namespace {

void appendHex(std::string& out, unsigned char c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[c >> 4];
  out += kDigits[c & 15];
}

/// The length of the UTF-8 sequence a byte starts (0: none) and the range its second byte must lie in, which
/// keeps out overlong forms, surrogates and values past U+10FFFF.
struct Lead {
  std::size_t length;
  unsigned char low, high;
};

Lead leadOf(unsigned char c) {
  if (c >= 0xc2 && c <= 0xdf) return {2, 0x80, 0xbf};
  if (c == 0xe0) return {3, 0xa0, 0xbf};
  if (c == 0xed) return {3, 0x80, 0x9f};
  if (c >= 0xe1 && c <= 0xef) return {3, 0x80, 0xbf};
  if (c == 0xf0) return {4, 0x90, 0xbf};
  if (c >= 0xf1 && c <= 0xf3) return {4, 0x80, 0xbf};
  if (c == 0xf4) return {4, 0x80, 0x8f};
  return {0, 0, 0};
}

bool plainByte(unsigned char c) { return (c >= 0x20 && c < 0x7f) || c == '\n' || c == '\t'; }

}  // namespace

std::size_t appendTerminalSafe(std::string_view text, std::string& out, bool atEnd) {
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char const c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (plainByte(c)) out += static_cast<char>(c);
      else appendHex(out, c);
      ++i;
      continue;
    }
    Lead const lead = leadOf(c);
    std::size_t k = 1;  // bytes of the sequence seen to be right
    while (k < lead.length && i + k < text.size()) {
      unsigned char const t = static_cast<unsigned char>(text[i + k]);
      if (k == 1 ? (t < lead.low || t > lead.high) : (t < 0x80 || t > 0xbf)) break;
      ++k;
    }
    if (lead.length && k < lead.length && i + k == text.size() && !atEnd) break;  // its end comes next
    if (!lead.length || k < lead.length) {
      appendHex(out, c);
      ++i;
      continue;
    }
    // U+0080 to U+009F are the C1 controls (CSI, OSC, ...), which some terminals obey in UTF-8 too.
    if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      appendHex(out, c);
      appendHex(out, static_cast<unsigned char>(text[i + 1]));
    } else {
      out.append(text.substr(i, lead.length));
    }
    i += lead.length;
  }
  return i;
}

std::string terminalSafe(std::string_view text) {
  // Most messages need nothing: they are handed back as they are.
  if (std::all_of(text.begin(), text.end(), [](char c) { return plainByte(static_cast<unsigned char>(c)); }))
    return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  appendTerminalSafe(text, out, true);
  return out;
}

}  // namespace Tessarin::String
