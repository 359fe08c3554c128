// The escaping every message passes through: what a terminal would obey is written as \xNN, text is kept.
#include "Core/Log.h"
#include "Core/TerminalText.h"

#include <gtest/gtest.h>

#include <string>

namespace TerminalTextTestFile {

using namespace Tessarin;

struct Case {
  char const* what;
  std::string text;
  std::string shown;
};

Case const kCases[] = {
    {"plain text, newline and tab", "a b\tc\nd", "a b\tc\nd"},
    {"window title (OSC ... BEL)", "\x1b]0;x\x07", "\\x1b]0;x\\x07"},
    {"clear screen (CSI 2 J)", "\x1b[2J", "\\x1b[2J"},
    {"carriage return, NUL, DEL", std::string("a\rb\0c\x7f", 6), "a\\x0db\\x00c\\x7f"},
    {"UTF-8 letters and signs", "\xc3\xa9 \xc2\xb5m \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9 \xc2\xb5m \xe2\x82\xac \xf0\x9f\x98\x80"},
    {"C1 control as a raw byte (8-bit CSI)", "\x9b"
                                             "2J",
     "\\x9b2J"},
    {"C1 control UTF-8 encoded (U+009B)", "\xc2\x9b"
                                          "2J",
     "\\xc2\\x9b2J"},
    {"overlong form", "\xc0\xaf", "\\xc0\\xaf"},
    {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
    {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    {"no lead byte", "\xf5\xff", "\\xf5\\xff"},
    {"a sequence cut short at the end", "x\xe2\x82", "x\\xe2\\x82"},
    {"a sequence cut short by a control", "\xe2\x1b[2J", "\\xe2\\x1b[2J"},
    {"a backslash stays", "C:\\x", "C:\\x"},
};

TEST(TerminalText, EscapesWhatATerminalObeysAndKeepsText) {
  for (Case const& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(String::terminalSafe(c.text), c.shown);
  }
}

// A stream writes its text in pieces cut anywhere, also inside a UTF-8 sequence: the pieces together read as
// the whole text does.
TEST(TerminalText, PiecesCutAnywhereGiveTheWholeText) {
  for (Case const& c : kCases) {
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      SCOPED_TRACE(std::string(c.what) + ", cut at " + std::to_string(cut));
      std::string out, pending = c.text.substr(0, cut);
      std::size_t const taken = String::appendTerminalSafe(pending, out, false);
      ASSERT_LE(taken, pending.size());
      EXPECT_LT(pending.size() - taken, 4u) << "only an unfinished sequence waits";
      pending = pending.substr(taken) + c.text.substr(cut);
      EXPECT_EQ(String::appendTerminalSafe(pending, out, true), pending.size());
      EXPECT_EQ(out, c.shown);
    }
  }
}

// Every sink, the capture of tests and the workstation's panel alike, gets the escaped message and category.
TEST(TerminalText, EverySinkGetsEscapedMessages) {
  Log::ScopedCapture capture;
  Log::error("Test.Escape", "value '{}' of a file", "\x1b]0;x\x07\x1b[2J");
  Log::log(Log::Warning, "Test\x1b[2J", "plain");
  auto const records = capture->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "value '\\x1b]0;x\\x07\\x1b[2J' of a file");
  EXPECT_EQ(records[1].category, "Test\\x1b[2J");
  EXPECT_FALSE(capture->containsText("\x1b"));
}

}  // namespace TerminalTextTestFile
