/*
 * Checks the digest, Base64 and random-text helpers against fixed expected values. Raw digest
 * bytes pass through a local hex function first, while refused Base64 input shows up as a result
 * that tests false.
 */
#include "crypto.h"

#include <gtest/gtest.h>

namespace ferrolyn::server {
namespace {

// The loop variable is unsigned so that the shift gives 0 to 15 even for bytes from 0x80 up: 0xfe
// gives 15 and 14, written "fe".
std::string hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char c : bytes) {
    text.push_back(digits[c >> 4]);
    text.push_back(digits[c & 0x0f]);
  }
  return text;
}

TEST(CryptoTest, DigestsMatchPublishedVectors) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231, test case 2.
  EXPECT_EQ(hex(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(CryptoTest, Base64FollowsRfc4648) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
  }
}

TEST(CryptoTest, Base64DecodingRefusesMalformedText) {
  // Padding must be complete and at the end, and even a trailing newline is refused.
  for (const char* text : {"Zg", "Zg=", "Z===", "Zm9v!", "Zm=v", "Zm9v\n"}) {
    EXPECT_FALSE(base64Decode(text)) << text;
  }
}

TEST(CryptoTest, Base64UrlDecodingTakesTheUrlAlphabetWithoutPadding) {
  EXPECT_EQ(base64UrlDecode("AP_-"), std::string("\0\xff\xfe", 3));
  EXPECT_EQ(base64UrlDecode("Zm9vYg"), "foob");
  EXPECT_EQ(base64UrlDecode(""), "");
  for (const char* text : {"AP/+", "Zm9vYg==", "Z", "Zm9v*"}) EXPECT_FALSE(base64UrlDecode(text)) << text;
}

TEST(CryptoTest, RandomHexHasTheAskedLengthAndVaries) {
  const std::string first = randomHex(32);
  // The argument counts bytes, and each byte becomes two digits.
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first, randomHex(32));
}

}  // namespace
}  // namespace ferrolyn::server
