/*
 * Pins the string helpers' behaviour in three independent tests: text splitting and ordering,
 * exact number round trips, and rejection of malformed numbers, which parseNumber reports as an
 * empty optional.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Core/String.h"

using namespace Tessarin;

TEST(String, SplitJoinTrim) {
  EXPECT_EQ(String::split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(String::split("a,,b", ",", true), (std::vector<std::string>{"a", "b"}));
  // Trimming must precede the empty check, so that the " " between the semicolons is dropped too.
  EXPECT_EQ(String::split(" a ; ;b", ";", String::SkipEmpty | String::TrimPieces), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(String::split("", ";"), (std::vector<std::string>{""}));
  EXPECT_EQ(String::join({"x", "y", "z"}, ", "), "x, y, z");
  EXPECT_EQ(String::trim(" \t a b \n"), "a b");
  EXPECT_EQ(String::splitCamelCase("sourceDetDistance"), (std::vector<std::string>{"source", "Det", "Distance"}));
  // The last capital of a run starts the next word when lowercase follows: "HUValue" gives "HU",
  // "Value".
  EXPECT_EQ(String::splitCamelCase("readHUValue"), (std::vector<std::string>{"read", "HU", "Value"}));
  EXPECT_EQ(String::replaceAllCopy("aXbXc", "X", "--"), "a--b--c");
  // Replaced text must not be scanned again, or this would never end.
  EXPECT_EQ(String::replaceAllCopy("aaa", "a", "aa"), "aaaaaa");
  // Digit runs compare as numbers, 2 < 10; plain character order would put "frame10" first.
  EXPECT_TRUE(String::naturalLess("frame2", "frame10"));
  EXPECT_FALSE(String::naturalLess("frame10", "frame2"));
}

TEST(String, NumbersRoundTripExactly) {
  for (double v : {0.1, 1.0 / 3.0, -2.5e-300, 4.9e-324, 1.7976931348623157e308, -0.0}) {
    auto back = String::parseNumber<double>(String::formatNumber(v));
    ASSERT_TRUE(back.has_value()) << v;
    // -0.0 == 0.0, so the equality check alone would miss a lost sign.
    EXPECT_EQ(std::signbit(*back), std::signbit(v));
    EXPECT_EQ(*back, v);
  }
  float f = 0.1f;
  EXPECT_EQ(String::parseNumber<float>(String::formatNumber(f)), f);
  EXPECT_TRUE(std::isnan(*String::parseNumber<double>(String::formatNumber(std::nan("")))));
  EXPECT_EQ(String::parseNumber<double>("-inf"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(String::parseNumber<double>(" +1.5 "), 1.5);
  // Underflow yields zero, not failure.
  EXPECT_EQ(String::parseNumber<double>("1e-999"), 0.0);
}

TEST(String, MalformedNumbersFail) {
  for (char const* t : {"", "abc", "1.5x", "1 2", "--1"}) EXPECT_FALSE(String::parseNumber<double>(t)) << t;
  for (char const* t : {"1.5", "3e2", "99999999999", "0x10", ""}) EXPECT_FALSE(String::parseNumber<int>(t)) << t;
  EXPECT_FALSE(String::parseNumber<unsigned>("-1"));
  // One above the 8-bit maximum of 255 must fail, not wrap to 0.
  EXPECT_FALSE(String::parseNumber<unsigned char>("256"));
  EXPECT_EQ(String::parseNumber<bool>("True"), true);
  EXPECT_FALSE(String::parseNumber<bool>("2"));
}
