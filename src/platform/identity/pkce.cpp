/*
 * Makes random texts and hashes them for PKCE; makePkcePair() derives the challenge from the
 * verifier it has just drawn, so the two belong together.
 */
#include "platform/identity/pkce.h"

#include <QByteArray>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace {

QString base64Url(const QByteArray& bytes) {
  // 32 bytes give 44 base64 characters with one '=', thus 43 here.
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

}  // namespace

QString randomUrlSafeText(int byteCount) {
  QByteArray bytes(byteCount, '\0');
  // Throws rather than hand out the zero-filled buffer.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), byteCount) != 1) {
    throw std::runtime_error("no secure random bytes available");
  }
  return base64Url(bytes);
}

QString pkceChallengeS256(const QString& verifier) {
  // base64url text is ASCII, so Latin-1 keeps its bytes.
  const QByteArray input = verifier.toLatin1();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(input.constData(), static_cast<size_t>(input.size()), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return base64Url(QByteArray(reinterpret_cast<const char*>(digest), static_cast<int>(length)));
}

PkcePair makePkcePair() {
  PkcePair pair;
  pair.verifier = randomUrlSafeText(32);
  pair.challenge = pkceChallengeS256(pair.verifier);
  return pair;
}
