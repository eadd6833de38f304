/*
 * Wraps OpenSSL hashing, base64 and random bytes in functions that work on strings, which here
 * often hold raw bytes rather than text. Malformed input to the decoders yields nullopt, while a
 * failing HMAC or random generator throws. base64UrlDecode only translates its input to the
 * standard alphabet and leaves the decoding to base64Decode.
 */
#include "crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <stdexcept>

namespace ferrolyn::server {
namespace {

std::string toHex(const unsigned char* bytes, std::size_t length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    // High half first, so the byte 0x0f becomes "0f" and the length is always twice the input.
    hex.push_back(digits[bytes[i] >> 4]);
    hex.push_back(digits[bytes[i] & 0x0f]);
  }
  return hex;
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return toHex(digest, sizeof digest);
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &length)) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(mac), length);
}

std::string base64Encode(std::string_view bytes) {
  // Each started group of 3 bytes takes 4 characters: 4 bytes give 4 * (6 / 3) = 8. The NUL that
  // EVP_EncodeBlock adds lands on the string's own terminator.
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

std::optional<std::string> base64Decode(std::string_view text) {
  // Empty text passes and decodes to empty bytes, so a caller that needs content must check for
  // it.
  if (text.size() % 4 != 0) return std::nullopt;
  // Padding: at most two "=", and only at the very end.
  const std::size_t padding = text.size() - std::min(text.size(), text.find_last_not_of('=') + 1);
  if (padding > 2) return std::nullopt;
  // EVP_DecodeBlock tolerates surrounding whitespace; this loop refuses it, as well as a "="
  // before the end.
  for (const char c : text.substr(0, text.size() - padding)) {
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!alphabet) return std::nullopt;
  }
  // "TQ==" gets a 3-byte buffer, EVP_DecodeBlock reports 3, and taking off 2 for the padding
  // leaves the single byte "M".
  std::string bytes(3 * (text.size() / 4), '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes; drop them again.
  bytes.resize(static_cast<std::size_t>(written) - padding);
  return bytes;
}

std::optional<std::string> base64UrlDecode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    // Characters of the standard alphabet are refused, so each value has one spelling.
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=') return std::nullopt;
  }
  // One leftover character holds 6 bits, less than a byte. Two or three are filled up with "=", as
  // "TQ" to "TQ==".
  if (standard.size() % 4 == 1) return std::nullopt;
  while (standard.size() % 4 != 0) standard.push_back('=');
  return base64Decode(standard);
}

std::string randomHex(std::size_t byteCount) {
  std::string bytes(byteCount, '\0');
  // Throws rather than handing out predictable names or ids.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(byteCount)) != 1) {
    throw std::runtime_error("secure random generator failed");
  }
  return toHex(reinterpret_cast<const unsigned char*>(bytes.data()), byteCount);
}

}  // namespace ferrolyn::server
