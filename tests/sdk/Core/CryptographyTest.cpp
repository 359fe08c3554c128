/*
 * Seals a text with a key, opens it again, and checks that a changed key, a changed byte or a
 * short buffer gives no value. The second test counts the records a timer leaves in a log capture.
 * It changes shared log levels and restores them before its ASSERT, which could leave the test
 * early.
 */
#include <gtest/gtest.h>

#include "Core/Cryptography.h"
#include "Core/Log.h"
#include "Core/Timer.h"

using namespace Tessarin;

TEST(Cryptography, RoundTripAndTamperingIsDetected) {
  auto key = Cryptography::keyFromHex("000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F");
  ASSERT_TRUE(key);
  std::string text = "uniform sampler2D projections;";
  ByteBuffer sealed = Cryptography::MonoCypher::encrypt(ByteBufferView(text.data(), text.size()), *key);
  EXPECT_EQ(sealed.size(), text.size() + Cryptography::MonoCypher::kOverhead);
  auto plain = Cryptography::MonoCypher::decrypt(sealed, *key);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->view(), text);

  Cryptography::Key wrong = *key;
  wrong[0] ^= 1;
  EXPECT_FALSE(Cryptography::MonoCypher::decrypt(sealed, wrong));
  ByteBuffer changed = sealed;
  // The text is 30 bytes long and the overhead comes on top, so index 30 lies inside the buffer.
  changed.data()[30] ^= 0x40;
  EXPECT_FALSE(Cryptography::MonoCypher::decrypt(changed, *key));
  EXPECT_FALSE(Cryptography::MonoCypher::decrypt(ByteBufferView(sealed.data(), 10), *key));
  // An empty plain text still carries nonce and tag.
  auto empty = Cryptography::MonoCypher::decrypt(Cryptography::MonoCypher::encrypt(ByteBufferView(), *key), *key);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);

  Cryptography::Nonce nonce{};
  auto a = Cryptography::MonoCypher::encrypt(ByteBufferView(text.data(), text.size()), *key, nonce);
  auto b = Cryptography::MonoCypher::encrypt(ByteBufferView(text.data(), text.size()), *key, nonce);
  EXPECT_EQ(a.view(), b.view());
  EXPECT_FALSE(Cryptography::keyFromHex("00"));
  // This string has the 64 characters of a full key, so it is the letter g that must be refused,
  // not the length.
  EXPECT_FALSE(Cryptography::keyFromHex(std::string(64, 'g')));
  EXPECT_EQ(Cryptography::toHex(ByteBufferView("\x01\xab", 2)), "01ab");
}

TEST(LoggingTimer, LogsOnceWhenItEnds) {
  Log::ScopedCapture capture;
  int old = Log::g_globalLevel;
  Log::g_globalLevel = Log::Debug;
  Log::setCategoryLevel("TimerTest", Log::Debug);
  {
    LoggingTimer t("fillHoles()", "TimerTest", true, Log::Debug, true);
    // Stopping by hand and then leaving the scope must give one record, not two.
    EXPECT_GE(t.stop(), 0.0);
  }
  Log::setCategoryLevel("TimerTest", 0);
  Log::g_globalLevel = old;
  auto records = capture->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(capture->contains(Log::Debug, "TimerTest", "fillHoles(): "));
}
