// The number box as a user types into it: whole numbers in every notation, the reason for what is refused,
// the digits it shows; the count box the same way, taking only whole numbers.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QtTest/QTest>

#include <string>

#include "Widgets/IntegerSpinBox.h"
#include "Widgets/NumberSpinBox.h"
#include "sdk/Widgets/QtTestApp.h"

namespace Tessarin {
namespace {

/// Selects the text, types as a user does and presses Enter.
void typeIn(QAbstractSpinBox& box, QString const& text) {
  box.setFocus();
  // The typed text replaces what is selected. Qt leaves a suffix out of the selection, so it stays
  // in place while the number is overwritten.
  box.selectAll();
  QTest::keyClicks(&box, text);
  // Return ends the edit. The boxes take or refuse a text only then, so without this key the
  // callers would check too early.
  QTest::keyClick(&box, Qt::Key_Return);
  QCoreApplication::processEvents();
}

TEST(NumberSpinBox, TypedNumbersArriveWholeOnceTheEditEnds) {
  ::Tessarin::Test::qtApp();
  NumberSpinBox box;
  // Has to hold every number typed below, the largest in size being -2500; otherwise a refusal
  // would be mistaken for a parsing error.
  box.setRange(-1e6, 1e6);
  box.show();
  int told = 0;
  double last = 0;
  QObject::connect(&box, QOverload<double>::of(&QDoubleSpinBox::valueChanged), [&](double v) {
    ++told;
    last = v;
  });
  struct Case {
    char const* typed;
    double value;
  };
  // Neighbouring rows differ in value, which the count of signals below relies on: typing the
  // value already held would be no change. The last row, 1e-12, also shows that small numbers are
  // not rounded to a fixed count of decimals.
  for (Case const& c : {Case{"1.4", 1.4}, Case{"-0.75", -0.75}, Case{"12.25", 12.25}, Case{"3e-2", 0.03},
                        Case{"-2.5E+3", -2500}, Case{"+7", 7}, Case{".5", 0.5}, Case{"1e-12", 1e-12}}) {
    SCOPED_TRACE(c.typed);
    int const before = told;
    typeIn(box, c.typed);
    EXPECT_EQ(box.value(), c.value);
    // While "12.25" is typed the text passes through 1, 12 and 12.2. A count of one proves that
    // none of these was announced.
    EXPECT_EQ(told, before + 1) << "told once, when the edit ended";
    EXPECT_EQ(last, c.value);
    EXPECT_TRUE(box.refusal().empty());
  }
}

TEST(NumberSpinBox, WhatIsNoNumberInRangeIsRefusedWithItsReason) {
  ::Tessarin::Test::qtApp();
  NumberSpinBox box;
  box.setRange(1, 1000);
  // The value that each refusal in the table has to fall back to.
  box.setValue(250);
  box.show();
  struct Case {
    char const* typed;
    char const* reason;
  };
  // Three reasons are told apart: a number outside the range, a text that is no number, and one
  // that breaks off, such as "2e" with no digits after the exponent sign. A comma is not taken as
  // a decimal point.
  for (Case const& c : {Case{"0.5", "\"0.5\" is outside 1 .. 1000"}, Case{"3e4", "\"3e4\" is outside 1 .. 1000"},
                        Case{"1,5", "\"1,5\" is not a number"}, Case{"2e", "\"2e\" is not a whole number"},
                        Case{"abc", "\"abc\" is not a number"}, Case{"+-3", "\"+-3\" is not a number"}}) {
    SCOPED_TRACE(c.typed);
    typeIn(box, c.typed);
    EXPECT_EQ(box.value(), 250) << "the value is kept";
    // The refused text must not stay in the box; it shows the kept value again.
    EXPECT_EQ(box.text(), "250");
    EXPECT_EQ(box.refusal(), std::string(c.reason) + "; kept 250");
  }
  typeIn(box, "12.5");
  EXPECT_EQ(box.value(), 12.5);
  EXPECT_TRUE(box.refusal().empty()) << "a taken edit clears the reason";
}

TEST(NumberSpinBox, ShowsTheDigitsAValueHasAndKeepsItsSuffixApart) {
  ::Tessarin::Test::qtApp();
  struct Case {
    double value;
    int digits;
    char const* shown;
  };
  // 0.1 + 0.2 is stored as 0.30000000000000004. Fifteen digits hide that tail and show 0.3, while
  // the seventeen used further down keep it.
  for (Case const& c : {Case{2.5e-7, 15, "2.5e-07"}, Case{0.1 + 0.2, 15, "0.3"}, Case{65535, 15, "65535"},
                        Case{0.7071067811865476, 7, "0.7071068"}, Case{-1.25, 7, "-1.25"}, Case{1e20, 15, "1e+20"}}) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(NumberSpinBox::format(c.value, c.digits).toStdString(), c.shown);
    double back = 0;
    // Seventeen significant digits are enough to tell any two doubles apart, so the comparison
    // below can be exact.
    EXPECT_TRUE(NumberSpinBox::parse(NumberSpinBox::format(c.value, 17), back));
    EXPECT_EQ(back, c.value) << "17 digits read back exactly";
  }
  NumberSpinBox box;
  box.setRange(-1e4, 1e4);
  box.setSuffix(" mm");
  box.show();
  typeIn(box, "4.25e1");
  EXPECT_EQ(box.value(), 42.5);
  // The text includes the suffix although only the number was typed, and the exponent notation is
  // turned into plain digits.
  EXPECT_EQ(box.text(), "42.5 mm");
  // Goes in by code instead of the keyboard, which must not round the value either.
  box.setValue(2.5e-7);
  EXPECT_EQ(box.value(), 2.5e-7) << "the box keeps every digit of the value";
}

TEST(IntegerSpinBox, TakesAWholeNumberInAnyNotationAndRefusesTheRestWithItsReason) {
  ::Tessarin::Test::qtApp();
  IntegerSpinBox box;
  box.setRange(-50, 100000);
  box.setValue(7);
  box.show();
  int told = 0;
  QObject::connect(&box, QOverload<int>::of(&QSpinBox::valueChanged), [&](int) { ++told; });
  // Rows build on each other: "1e3" sets 1000, "1.4" is refused and keeps it, "2.5e2" sets 250.
  // "3e9" is too large for an int and must be refused as out of range, not wrap around. "12.0"
  // counts as whole, and as the box already holds 12 it is taken without a signal.
  struct Case {
    char const* typed;
    int value;              ///< what the box holds after the edit
    char const* refusal;    ///< empty: taken
  };
  // In order: each refusal keeps the value the row before left.
  for (Case const& c : {Case{"1e3", 1000, ""}, Case{"1.4", 1000, "\"1.4\" is not a whole number; kept 1000"},
                        Case{"2.5e2", 250, ""}, Case{"-0.75", 250, "\"-0.75\" is not a whole number; kept 250"},
                        Case{"12.25", 250, "\"12.25\" is not a whole number; kept 250"},
                        Case{"3e-2", 250, "\"3e-2\" is not a whole number; kept 250"},
                        Case{"0.95", 250, "\"0.95\" is not a whole number; kept 250"}, Case{"1e5", 100000, ""},
                        Case{"-51", 100000, "\"-51\" is outside -50 .. 100000; kept 100000"},
                        Case{"3e9", 100000, "\"3e9\" is outside -50 .. 100000; kept 100000"},
                        Case{"-5", -5, ""}, Case{"+12", 12, ""}, Case{"12.0", 12, ""},
                        Case{"1,5", 12, "\"1,5\" is not a number; kept 12"},
                        Case{"40x", 12, "\"40x\" is not a number; kept 12"},
                        Case{"2.5e1", 25, ""}}) {
    SCOPED_TRACE(std::string("typed \"") + c.typed + "\"");
    int const before = told;
    // Read before typing, since the check at the end needs it to decide whether a signal was due.
    int const old = box.value();
    typeIn(box, c.typed);
    EXPECT_EQ(box.value(), c.value);
    EXPECT_EQ(box.refusal(), c.refusal);
    // Holds for both outcomes: "1e3" is rewritten as 1000, and a refused text gives way to the
    // kept number.
    EXPECT_EQ(box.text(), QString::number(c.value)) << "the box shows what it holds";
    EXPECT_EQ(told, before + (c.value != old ? 1 : 0)) << "told once, when the edit ended, and only of a change";
  }
}

}  // namespace
}  // namespace Tessarin
