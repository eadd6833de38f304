/*
 * Runs ID tokens through the verifier in its two modes: emulator mode, which takes unsigned
 * tokens, and certificate mode, which takes signed ones. One table of claim changes is run in both
 * modes, so a claim rule has to hold in each. The remaining tests vary what surrounds the claims:
 * the signature, the key id and the certificate text. Time is passed to the verifier as a fixed
 * value, which keeps the expiry results independent of the real clock.
 */
#include "id_token_verifier.h"

#include <gtest/gtest.h>

#include <functional>

#include "token_factory.h"

namespace ferrolyn::server {
namespace {

using testing::idTokenClaims;
using testing::SigningKey;
using testing::unsignedToken;

// The same instant is kept twice, as seconds for the claims and as a time point for the verifier.
// Both have to move together, or the boundary rows in the claim table lose their meaning.
constexpr std::int64_t now = 1800000000;
const TimePoint nowTime = Clock::from_time_t(now);

struct ClaimCase {
  const char* name;
  // Edits a freshly built, valid set of claims in place, so a refused row differs from the valid
  // one in a single claim.
  std::function<void(nlohmann::json&)> change;
  bool accepted;
};

// The rows pin the edges of the rules. An expiry equal to the current second already counts as
// expired, an issue time 60 seconds ahead is tolerated while 3600 seconds is not, and a subject of
// 129 characters is refused.
const ClaimCase claimCases[] = {
    {"valid", [](nlohmann::json&) {}, true},
    {"other project audience", [](nlohmann::json& c) { c["aud"] = "demo-other"; }, false},
    {"other project issuer",
     [](nlohmann::json& c) { c["iss"] = "https://securetoken.google.com/demo-other"; }, false},
    {"expired", [](nlohmann::json& c) { c["exp"] = now - 1; }, false},
    {"expiring this second", [](nlohmann::json& c) { c["exp"] = now; }, false},
    {"no expiry", [](nlohmann::json& c) { c.erase("exp"); }, false},
    {"issued far in the future", [](nlohmann::json& c) { c["iat"] = now + 3600; }, false},
    {"issued slightly ahead (clock skew)", [](nlohmann::json& c) { c["iat"] = now + 60; }, true},
    {"empty subject", [](nlohmann::json& c) { c["sub"] = ""; }, false},
    {"subject not a text", [](nlohmann::json& c) { c["sub"] = 42; }, false},
    {"subject too long", [](nlohmann::json& c) { c["sub"] = std::string(129, 'u'); }, false},
};

TEST(IdTokenVerifierTest, EmulatorModeChecksEveryClaim) {
  const auto verifier = IdTokenVerifier::forEmulator("demo-ferrolyn");
  for (const ClaimCase& c : claimCases) {
    auto claims = idTokenClaims("demo-ferrolyn", "user-1", now);
    c.change(claims);
    // The row name and the verifier's own failure text are printed on a mismatch, since the loop
    // would otherwise not tell which row went wrong.
    const IdTokenCheck check = verifier.verify(unsignedToken(claims), nowTime);
    EXPECT_EQ(check.claims.has_value(), c.accepted) << c.name << ": " << check.failure;
  }
}

TEST(IdTokenVerifierTest, CertificateModeChecksEveryClaim) {
  const SigningKey key;
  const auto verifier = IdTokenVerifier::withCertificates("demo-ferrolyn", key.certificatePem());
  for (const ClaimCase& c : claimCases) {
    auto claims = idTokenClaims("demo-ferrolyn", "user-1", now);
    c.change(claims);
    // Signing happens after the change, so the signature fits the altered claims and a refusal has
    // to come from the claim rule itself.
    const IdTokenCheck check = verifier.verify(key.sign(claims), nowTime);
    EXPECT_EQ(check.claims.has_value(), c.accepted) << c.name << ": " << check.failure;
  }
}

TEST(IdTokenVerifierTest, ReadsAccountClaims) {
  auto claims = idTokenClaims("demo-ferrolyn", "user-1", now);
  claims["name"] = "Erika Muster";
  claims["email_verified"] = true;
  const IdTokenCheck check = IdTokenVerifier::forEmulator("demo-ferrolyn").verify(unsignedToken(claims), nowTime);
  // An assertion that ends the test is needed here, because the lines below dereference the
  // optional claims.
  ASSERT_TRUE(check.claims);
  EXPECT_EQ(check.claims->uid, "user-1");
  EXPECT_EQ(check.claims->email, "user-1@example.com");
  EXPECT_EQ(check.claims->displayName, "Erika Muster");
  EXPECT_TRUE(check.claims->emailVerified);
}

TEST(IdTokenVerifierTest, CertificateModeRefusesWrongSignatures) {
  const SigningKey key;
  const SigningKey otherKey;
  const auto verifier = IdTokenVerifier::withCertificates("demo-ferrolyn", key.certificatePem());
  const auto claims = idTokenClaims("demo-ferrolyn", "user-1", now);

  const std::string good = key.sign(claims);
  auto tamperedClaims = claims;
  tamperedClaims["sub"] = "someone-else";
  // Swaps the middle segment only. The first piece ends with the first dot and the last piece
  // starts at the second one, so "h.p.s" becomes "h.q.s" with the old signature still attached.
  const std::string tampered = good.substr(0, good.find('.') + 1) + testing::base64Url(tamperedClaims.dump()) +
                               good.substr(good.rfind('.'));
  // The row with the signature removed keeps its last dot and so still has three segments, the
  // last one empty, whereas "abc.def" has only two.
  const struct {
    const char* name;
    std::string token;
  } cases[] = {
      {"signed by another key", otherKey.sign(claims)},
      {"payload changed after signing", tampered},
      {"unsigned emulator token", unsignedToken(claims)},
      {"signature removed", good.substr(0, good.rfind('.') + 1)},
      {"not a JWT", "abc.def"},
      {"garbage segments", "%%%.%%%.%%%"},
  };
  // The untouched token must pass first. Without this, a verifier that refuses everything would
  // satisfy the loop below.
  EXPECT_TRUE(verifier.verify(good, nowTime).claims);
  for (const auto& c : cases) EXPECT_FALSE(verifier.verify(c.token, nowTime).claims) << c.name;
}

TEST(IdTokenVerifierTest, EmulatorModeRefusesSignedTokens) {
  // An RS256 token cannot be checked without keys; emulator mode has none.
  const SigningKey key;
  const auto verifier = IdTokenVerifier::forEmulator("demo-ferrolyn");
  EXPECT_FALSE(verifier.verify(key.sign(idTokenClaims("demo-ferrolyn", "user-1", now)), nowTime).claims);
}

TEST(IdTokenVerifierTest, KeyIdMapSelectsTheCertificate) {
  const SigningKey first;
  const SigningKey second;
  // Certificates may also come as a JSON object from key id to PEM text, in place of a single PEM
  // text.
  const nlohmann::json map = {{"key-a", first.certificatePem()}, {"key-b", second.certificatePem()}};
  const auto verifier = IdTokenVerifier::withCertificates("demo-ferrolyn", map.dump());
  const auto claims = idTokenClaims("demo-ferrolyn", "user-1", now);
  EXPECT_TRUE(verifier.verify(second.sign(claims, "key-b"), nowTime).claims);
  // The signature fits the certificate of key-b, but the token names key-a. It is refused, so the
  // named certificate decides and the others are not tried; an unknown id likewise has no
  // fallback.
  EXPECT_FALSE(verifier.verify(second.sign(claims, "key-a"), nowTime).claims);
  EXPECT_FALSE(verifier.verify(second.sign(claims, "unknown"), nowTime).claims);
}

TEST(IdTokenVerifierTest, RefusesCertificateFilesWithoutCertificates) {
  EXPECT_THROW(IdTokenVerifier::withCertificates("demo-ferrolyn", "not a certificate"), std::runtime_error);
  // This text is a well-formed key id map whose value is no certificate. Both cases fail when the
  // verifier is built, before it has seen a token.
  EXPECT_THROW(IdTokenVerifier::withCertificates("demo-ferrolyn", R"({"kid":"junk"})"), std::runtime_error);
}

}  // namespace
}  // namespace ferrolyn::server
