#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

typedef struct evp_pkey_st EVP_PKEY;

// Makes Firebase-style ID tokens for tests: unsigned ones as the Auth
// emulator issues them, and RS256 ones with a key pair made on the spot.
namespace ferrolyn::server::testing {

std::string base64Url(const std::string& bytes);

// Claims of a valid token for `projectId` and `uid`, issued `now`.
nlohmann::json idTokenClaims(const std::string& projectId, const std::string& uid, std::int64_t now);
std::string unsignedToken(const nlohmann::json& claims);

class SigningKey {
 public:
  SigningKey();  // a fresh 2048-bit RSA key
  std::string certificatePem() const;  // self-signed certificate of the key
  std::string sign(const nlohmann::json& claims, const std::string& keyId = "test-key") const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace ferrolyn::server::testing
