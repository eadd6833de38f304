/*
 * Makes the ID tokens for the server tests. idTokenClaims() supplies the payload, and
 * unsignedToken() or SigningKey::sign() turns it into the three dotted parts of a JWT. A
 * SigningKey holds one RSA key: certificatePem() gives out its public half, which verifies what
 * sign() of the same object produced.
 */
#include "token_factory.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "crypto.h"

namespace ferrolyn::server::testing {

// JWTs use the URL-safe alphabet without padding: "a" is "YQ==" in Base64 and "YQ" here.
std::string base64Url(const std::string& bytes) {
  std::string text = base64Encode(bytes);
  for (char& c : text) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// The token lives for an hour from `now`; a `now` 7200 seconds back gives one that ended 3600
// seconds ago.
nlohmann::json idTokenClaims(const std::string& projectId, const std::string& uid, std::int64_t now) {
  return {{"email", uid + "@example.com"},
          {"email_verified", false},
          {"auth_time", now},
          {"user_id", uid},
          {"iat", now},
          {"exp", now + 3600},
          {"aud", projectId},
          {"iss", "https://securetoken.google.com/" + projectId},
          {"sub", uid}};
}

std::string unsignedToken(const nlohmann::json& claims) {
  // The last dot stays: the signature part is present but empty.
  return base64Url(R"({"alg":"none","typ":"JWT"})") + "." + base64Url(claims.dump()) + ".";
}

SigningKey::SigningKey() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (!key) throw std::runtime_error("RSA key generation failed");
  // The deleter goes in with the key, so OpenSSL's own function frees it.
  key_.reset(key, &EVP_PKEY_free);
}

std::string SigningKey::certificatePem() const {
  std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
  // The field counts from zero: 2 means X.509 version 3.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  // Starting an hour back tolerates clocks that differ a little.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
  X509_set_pubkey(certificate.get(), key_.get());
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  // Issuer equals subject: the certificate is self-signed.
  X509_set_issuer_name(certificate.get(), name);
  if (!X509_sign(certificate.get(), key_.get(), EVP_sha256())) throw std::runtime_error("certificate signing failed");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(bio.get(), certificate.get());
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  // Copies the text, since `data` points into memory the BIO frees on return.
  return std::string(data, static_cast<std::size_t>(length));
}

std::string SigningKey::sign(const nlohmann::json& claims, const std::string& keyId) const {
  const nlohmann::json header = {{"alg", "RS256"}, {"kid", keyId}, {"typ", "JWT"}};
  const std::string signedPart = base64Url(header.dump()) + "." + base64Url(claims.dump());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t length = 0;
  // Without a buffer the second call only reports the largest possible size; the real signature
  // follows below and is cut to its length.
  if (EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(signedPart.data()),
                     signedPart.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  std::string signature(length, '\0');
  EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                 reinterpret_cast<const unsigned char*>(signedPart.data()), signedPart.size());
  signature.resize(length);
  return signedPart + "." + base64Url(signature);
}

}  // namespace ferrolyn::server::testing
