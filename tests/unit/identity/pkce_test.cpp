/*
 * Checks the PKCE helpers against a published example and checks that generated values are
 * well-formed and differ from one another.
 */
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

#include "platform/identity/pkce.h"

namespace {

TEST(PkceTest, ChallengeMatchesTheRfcExample) {
  // RFC 7636, appendix B.
  EXPECT_EQ(pkceChallengeS256(QStringLiteral("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
            QStringLiteral("E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
}

TEST(PkceTest, PairsAreFreshUnpaddedBase64UrlOfTheAllowedLength) {
  const QRegularExpression urlSafe(QStringLiteral("^[A-Za-z0-9_-]+$"));
  // A set drops duplicates, so a final size of 20 proves that no verifier came up twice.
  QSet<QString> verifiers;
  for (int i = 0; i < 20; ++i) {
    const PkcePair pair = makePkcePair();
    EXPECT_EQ(pair.verifier.size(), 43);  // 32 bytes; RFC 7636 allows 43..128
    EXPECT_TRUE(urlSafe.match(pair.verifier).hasMatch()) << pair.verifier.toStdString();
    EXPECT_EQ(pair.challenge, pkceChallengeS256(pair.verifier));
    verifiers.insert(pair.verifier);
  }
  EXPECT_EQ(verifiers.size(), 20);
  // The argument counts bytes, not characters: 16 bytes are 128 bits, which take 22 characters of
  // 6 bits each without padding.
  EXPECT_EQ(randomUrlSafeText(16).size(), 22);
}

}  // namespace
