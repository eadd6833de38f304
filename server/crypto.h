#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Thin wrappers over OpenSSL libcrypto for the few primitives the service uses.
namespace ferrolyn::server {

std::string sha256Hex(std::string_view data);
// Raw 32-byte HMAC-SHA256 of `data` under `key`.
std::string hmacSha256(std::string_view key, std::string_view data);
std::string base64Encode(std::string_view bytes);
// Standard alphabet with padding; none on malformed input.
std::optional<std::string> base64Decode(std::string_view text);
// URL-safe alphabet, padding optional (JWT segments); none on malformed input.
std::optional<std::string> base64UrlDecode(std::string_view text);
// Lower-case hex of `byteCount` bytes from the secure generator.
std::string randomHex(std::size_t byteCount);

}  // namespace ferrolyn::server
