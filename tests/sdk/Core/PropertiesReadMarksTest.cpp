// Read marks of property trees: which keys a reader asked for, which never parsed, which blocks nobody opened.
// A host refuses a configuration by them, so a key read must never be reported, and a key not read always is.
#include "Core/Configurable.h"
#include "Core/Parameter.h"
#include "Core/Properties.h"

#include <gtest/gtest.h>

#include <functional>

namespace Tessarin {
namespace {

using Strings = std::vector<std::string>;

// Builds the tree that every test here reads. "dim" holds text that parses as an int, "spacing"
// has two numbers where Reader wants three, and "height" is no number at all. "dimension" begins
// with "dim", so matching keys by prefix would wrongly count it as read. The expected lists name
// the keys in the order set here, then the blocks.
Properties tree() {
  Properties p("config");
  p.setParam("dim", std::string("64"));
  p.setParam("spacing", std::string("1 1"));
  p.setParam("dimension", 32);
  p.setParam("label", std::string("head"));
  Properties* volume = p.subProperties("Volume", true);
  volume->setParam("width", 8);
  volume->setParam("height", std::string("tall"));
  p.subProperties("Unused", true)->setParam("x", 1);
  return p;
}

// Reads in two ways: through Parameter members bound to this object and through direct param()
// calls. It asks for neither "dimension" nor the block "Unused", so those two alone must be
// reported.
struct Reader : Configurable {
  Parameter<int> dim{"dim", 0, this};
  Parameter<Eigen::Vector3d> spacing{"spacing", Eigen::Vector3d::Ones(), this};
  void configure(Properties const* p) override {
    // This base call is what reads "dim" and "spacing"; without it both would be listed as unread.
    Configurable::configure(p);
    std::string label;
    p->param("label", label);
    if (Properties const* v = p->subProperties("Volume")) {
      int width = 0, height = 0;
      v->param("width", width);
      v->param("height", height);
    }
  }
};

TEST(PropertiesReadMarks, UnreadKeysBlocksAndUnparsableValuesAreNamed) {
  Properties p = tree();
  Reader reader;
  reader.configure(&p);
  // A block nobody opened is one entry ending in a slash, not one per key. A read that failed to
  // parse still counts as a read, so "spacing" is missing here and appears among the unparsable
  // keys instead.
  EXPECT_EQ(p.unreadKeys(), (Strings{"dimension", "Unused/"}));
  auto bad = p.unparsableKeys();
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_EQ(bad[0].path, "spacing");
  EXPECT_EQ(bad[0].text, "1 1");
  EXPECT_EQ(bad[0].expected, "a vector or matrix of the right size");
  EXPECT_EQ(bad[1].path, "Volume/height");
  EXPECT_EQ(bad[1].expected, "an integer");

  p.clearReadMarks();
  // Clearing also forgets that "Volume" was opened, so it folds back into one entry.
  EXPECT_EQ(p.unreadKeys(), (Strings{"dim", "spacing", "dimension", "label", "Volume/", "Unused/"}));
  EXPECT_TRUE(p.unparsableKeys().empty());
}

TEST(PropertiesReadMarks, WaysOfReadingThatCount) {
  struct Case {
    char const* what;
    std::function<void(Properties const&)> read;
    Strings unread;
  };
  Strings const all{"dim", "spacing", "dimension", "label", "Volume/", "Unused/"};
  for (auto const& c : std::vector<Case>{
           {"a presence check is no read", [](Properties const& p) { (void)p.hasParam("dim"); }, all},
           {"get", [](Properties const& p) { (void)p.get<int>("dim"); },
            {"spacing", "dimension", "label", "Volume/", "Unused/"}},
           {"text", [](Properties const& p) { (void)p.paramText("label"); },
            {"dim", "spacing", "dimension", "Volume/", "Unused/"}},
           {"a failed read, then one that parses", [](Properties const& p) {
              int n = 0;
              std::string s;
              // "head" is no integer, so this read fails; the string read after it succeeds and
              // must lift the failure, as the loop expects no unparsable keys.
              p.param("label", n);
              p.param("label", s);
            },
            {"dim", "spacing", "dimension", "Volume/", "Unused/"}},
           {"opening a block reads none of its keys", [](Properties const& p) { (void)p.subProperties("Volume"); },
            {"dim", "spacing", "dimension", "label", "Volume/width", "Volume/height", "Unused/"}},
           {"copying a block takes all of it", [](Properties const& p) { Properties copy(*p.subProperties("Volume")); },
            {"dim", "spacing", "dimension", "label", "Unused/"}},
           {"merging takes all of the source", [](Properties const& p) { Properties into; into.copyFrom(p); },
            {}},
       }) {
    SCOPED_TRACE(c.what);
    // A fresh tree for each case keeps the marks of one from reaching the next.
    Properties p = tree();
    c.read(p);
    EXPECT_EQ(p.unreadKeys(), c.unread);
    EXPECT_TRUE(p.unparsableKeys().empty());
  }
}

TEST(PropertiesReadMarks, ACopyStartsUnmarkedAndMarksTakeNoPartInComparisons) {
  Properties p = tree();
  Reader reader;
  reader.configure(&p);
  Properties copy(p);
  EXPECT_EQ(copy.unreadKeys(), (Strings{"dim", "spacing", "dimension", "label", "Volume/", "Unused/"}));
  EXPECT_TRUE(copy.unparsableKeys().empty());
  EXPECT_EQ(copy, p);
  EXPECT_EQ(copy, tree());
}

}  // namespace
}  // namespace Tessarin
