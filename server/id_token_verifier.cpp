/*
 * Checks identity tokens (JWTs) and extracts the user's claims from them. A verifier is made
 * either for the emulator, which takes unsigned tokens only, or with certificates, whose public
 * keys then check RS256 signatures. verify() splits the token, settles the signature question
 * first and only then judges audience, issuer, times and subject. It reports a refusal as a reason
 * text without claims, whereas unusable certificates throw while the verifier is being built.
 */
#include "id_token_verifier.h"

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "crypto.h"

namespace ferrolyn::server {
namespace {

using Json = nlohmann::json;

// Tolerated clock difference between the identity provider and us.
constexpr std::int64_t clockSkewSeconds = 300;
// Counted in bytes, not characters.
constexpr std::size_t maxUidLength = 128;

std::vector<std::shared_ptr<EVP_PKEY>> publicKeysFromPem(std::string_view pem) {
  std::vector<std::shared_ptr<EVP_PKEY>> keys;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  // Reading stops at the end of the text or at the first block that cannot be read; keys found
  // before it are kept. X509_get_pubkey returns its own reference, so the certificate can be freed
  // at once.
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    EVP_PKEY* key = X509_get_pubkey(certificate);
    X509_free(certificate);
    if (key) keys.emplace_back(key, &EVP_PKEY_free);
  }
  return keys;
}

std::optional<Json> jsonSegment(std::string_view segment) {
  const auto bytes = base64UrlDecode(segment);
  if (!bytes) return std::nullopt;
  // With exceptions switched off, bad JSON comes back as a discarded value instead of throwing on
  // client input.
  Json value = Json::parse(*bytes, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// A missing claim and one of the wrong type both read as empty, which the comparisons and the
// subject check in verify() then refuse.
std::string textClaim(const Json& payload, const char* name) {
  const auto it = payload.find(name);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::int64_t> timeClaim(const Json& payload, const char* name) {
  const auto it = payload.find(name);
  if (it == payload.end() || !it->is_number()) return std::nullopt;
  // Fractions are cut off, so 1000.9 counts as 1000.
  return it->get<std::int64_t>();
}

IdTokenCheck refused(std::string why) { return IdTokenCheck{std::nullopt, std::move(why)}; }

}  // namespace

IdTokenVerifier IdTokenVerifier::forEmulator(std::string projectId) {
  return IdTokenVerifier(std::move(projectId), true);
}

// Accepts a JSON object from key id to PEM text, or else plain PEM with one or more certificates.
// Entries that give no key are skipped as long as one usable key remains.
IdTokenVerifier IdTokenVerifier::withCertificates(std::string projectId, std::string_view certificates) {
  IdTokenVerifier verifier(std::move(projectId), false);
  const Json map = Json::parse(certificates, nullptr, false);
  if (!map.is_discarded() && map.is_object()) {
    for (const auto& [keyId, pem] : map.items()) {
      if (!pem.is_string()) continue;
      auto keys = publicKeysFromPem(pem.get<std::string>());
      // Only the first certificate of an entry counts for its key id.
      if (!keys.empty()) verifier.keysById_[keyId] = keys.front();
    }
  } else {
    verifier.keysWithoutId_ = publicKeysFromPem(certificates);
  }
  if (verifier.keysById_.empty() && verifier.keysWithoutId_.empty()) {
    throw std::runtime_error("no usable certificate in the identity provider certificate file");
  }
  return verifier;
}

bool IdTokenVerifier::signatureMatches(std::string_view keyId, std::string_view signedPart,
                                       std::string_view signature) const {
  // Keys without an id are all tried; a key with an id is tried only when the token names it. An
  // unknown id thus leaves no candidate, and the result is false.
  std::vector<PublicKey> candidates = keysWithoutId_;
  if (const auto it = keysById_.find(std::string(keyId)); it != keysById_.end()) {
    candidates.push_back(it->second);
  }
  for (const PublicKey& key : candidates) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // OpenSSL reports errors with zero or negative values, so only exactly 1 may count as a match.
    if (EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(signedPart.data()),
                         signedPart.size()) == 1) {
      return true;
    }
  }
  return false;
}

IdTokenCheck IdTokenVerifier::verify(std::string_view token, TimePoint now) const {
  const auto firstDot = token.find('.');
  const auto secondDot = firstDot == std::string_view::npos ? firstDot : token.find('.', firstDot + 1);
  // Exactly two dots are required: one too few or one too many is refused.
  if (secondDot == std::string_view::npos || token.find('.', secondDot + 1) != std::string_view::npos) {
    return refused("not a JWT");
  }
  const auto header = jsonSegment(token.substr(0, firstDot));
  const auto payload = jsonSegment(token.substr(firstDot + 1, secondDot - firstDot - 1));
  if (!header || !payload) return refused("malformed JWT segments");

  const std::string algorithm = textClaim(*header, "alg");
  const std::string_view signatureText = token.substr(secondDot + 1);
  if (emulator_) {
    // No signature is checked in this mode, so it accepts whatever claims a token states and fits
    // the emulator only.
    if (algorithm != "none" || !signatureText.empty()) return refused("emulator mode expects unsigned tokens");
  } else {
    // The algorithm is fixed here, so the token's own header cannot switch the check off with
    // "none".
    if (algorithm != "RS256") return refused("algorithm is not RS256");
    const auto signature = base64UrlDecode(signatureText);
    // The signature covers the first two segments as sent, still encoded and with the dot between
    // them.
    if (!signature || !signatureMatches(textClaim(*header, "kid"), token.substr(0, secondDot), *signature)) {
      return refused("signature does not verify");
    }
  }

  if (textClaim(*payload, "aud") != projectId_) return refused("wrong audience");
  if (textClaim(*payload, "iss") != "https://securetoken.google.com/" + projectId_) return refused("wrong issuer");
  const std::int64_t nowSeconds = unixSeconds(now);
  const auto expires = timeClaim(*payload, "exp");
  // No clock tolerance here: a token whose expiry equals the current second is already refused.
  if (!expires || *expires <= nowSeconds) return refused("expired");
  const auto issued = timeClaim(*payload, "iat");
  // The issue time may be missing. At 1000 a token issued at 1300 still passes, one issued at 1301
  // does not.
  if (issued && *issued > nowSeconds + clockSkewSeconds) return refused("issued in the future");
  const std::string subject = textClaim(*payload, "sub");
  if (subject.empty() || subject.size() > maxUidLength) return refused("bad subject");

  IdTokenClaims claims;
  claims.uid = subject;
  claims.email = textClaim(*payload, "email");
  claims.displayName = textClaim(*payload, "name");
  const auto verified = payload->find("email_verified");
  // Only a JSON true counts; the text "true" or a missing claim leaves the address unverified.
  claims.emailVerified = verified != payload->end() && verified->is_boolean() && verified->get<bool>();
  return IdTokenCheck{claims, {}};
}

}  // namespace ferrolyn::server
