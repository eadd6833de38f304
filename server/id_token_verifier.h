#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "time_text.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace ferrolyn::server {

struct IdTokenClaims {
  std::string uid;
  std::string email;
  std::string displayName;
  bool emailVerified = false;
};

struct IdTokenCheck {
  std::optional<IdTokenClaims> claims;
  std::string failure;  // why it was refused; for the server log only
};

// Checks Firebase ID tokens. With the Auth emulator its unsigned tokens
// ("alg": "none") are accepted after the claim checks; otherwise RS256
// signatures are verified against certificates loaded at start-up, so no
// request ever waits for a key download.
class IdTokenVerifier {
 public:
  static IdTokenVerifier forEmulator(std::string projectId);
  // `certificates` is PEM text with one or more certificates, or Google's
  // JSON object mapping key ids to PEM certificates. Throws when it holds none.
  static IdTokenVerifier withCertificates(std::string projectId, std::string_view certificates);

  IdTokenCheck verify(std::string_view token, TimePoint now) const;

 private:
  using PublicKey = std::shared_ptr<EVP_PKEY>;
  IdTokenVerifier(std::string projectId, bool emulator) : projectId_(std::move(projectId)), emulator_(emulator) {}
  bool signatureMatches(std::string_view keyId, std::string_view signedPart, std::string_view signature) const;

  std::string projectId_;
  bool emulator_;
  std::map<std::string, PublicKey> keysById_;
  std::vector<PublicKey> keysWithoutId_;
};

}  // namespace ferrolyn::server
