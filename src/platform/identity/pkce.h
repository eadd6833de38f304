#pragma once

#include <QString>

// Proof Key for Code Exchange (RFC 7636, method S256) and the random
// values of an authorisation request.

// `byteCount` cryptographically secure random bytes as unpadded base64url.
QString randomUrlSafeText(int byteCount);

// base64url(SHA-256(ASCII verifier)), unpadded.
QString pkceChallengeS256(const QString& verifier);

struct PkcePair {
  QString verifier;   // 43 characters from 32 random bytes
  QString challenge;  // pkceChallengeS256(verifier)
};

PkcePair makePkcePair();
