/*
 * Checks the signed URLs that give a client access to a single blob. The text to be signed is
 * compared with a literal first; the URL test then builds on it, signing that text again with the
 * crypto helpers and comparing the result with the sig parameter. The account is the local storage
 * emulator's, so no network or real key is needed.
 */
#include "blob_sas.h"

#include <gtest/gtest.h>

#include "crypto.h"
#include "server_config.h"

namespace ferrolyn::server {
namespace {

BlobAccount account() {
  return BlobAccount{"http://127.0.0.1:10000/devstoreaccount1", "devstoreaccount1", azuriteDevelopmentKey,
                     "ferrolyn"};
}

// Returns the value as it stands in the URL, still percent-encoded, up to the next & or the end.
// From "?sv=2020-12-06&sr=b" the name sv gives 2020-12-06.
std::string queryValue(const std::string& url, const std::string& name) {
  const auto start = url.find(name + "=", url.find('?'));
  if (start == std::string::npos) return "<missing>";
  const auto end = url.find('&', start);
  return url.substr(start + name.size() + 1, end == std::string::npos ? std::string::npos : end - start - name.size() - 1);
}

TEST(BlobSasSignerTest, StringToSignHasTheServiceSasFieldsInOrder) {
  const BlobSasSigner signer(account());
  // Fields without a value still keep their newline, because the service rebuilds this text by
  // position; one newline too few changes the signature.
  EXPECT_EQ(signer.stringToSign("abc/def", "cw", "2026-03-01T14:05:09Z"),
            "cw\n\n2026-03-01T14:05:09Z\n/blob/devstoreaccount1/ferrolyn/abc/def\n\n\n\n2020-12-06\nb\n\n\n\n\n\n\n");
}

TEST(BlobSasSignerTest, UrlCarriesPermissionsExpiryAndSignature) {
  const BlobSasSigner signer(account());
  // This is 2026-03-01 14:05:09 UTC, the time expected in se below, where its colons appear as
  // %3A.
  const TimePoint expiry = Clock::from_time_t(1772373909);
  const struct {
    std::string_view permissions;
  } cases[] = {{"c"}, {"cw"}, {BlobSasSigner::readPermissions}};
  for (const auto& c : cases) {
    const std::string url = signer.url("abc/def", c.permissions, expiry);
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:10000/devstoreaccount1/ferrolyn/abc/def?")) << url;
    EXPECT_EQ(queryValue(url, "sv"), "2020-12-06");
    EXPECT_EQ(queryValue(url, "sr"), "b");
    EXPECT_EQ(queryValue(url, "sp"), c.permissions);
    EXPECT_EQ(queryValue(url, "se"), "2026-03-01T14%3A05%3A09Z");
    // The key is decoded to raw bytes before it is used. The Base64 signature can contain +, / and
    // =, so it is percent-encoded in the URL.
    const std::string expected = base64Encode(hmacSha256(*base64Decode(azuriteDevelopmentKey),
                                                         signer.stringToSign("abc/def", c.permissions,
                                                                             "2026-03-01T14:05:09Z")));
    EXPECT_EQ(queryValue(url, "sig"), urlEncode(expected));
  }
}

TEST(BlobSasSignerTest, RefusesAKeyThatIsNotBase64) {
  BlobAccount broken = account();
  broken.key = "not base64!";
  // The constructor itself throws, so a bad key shows up before any URL is made.
  EXPECT_THROW(BlobSasSigner{broken}, std::invalid_argument);
}

TEST(BlobSasSignerTest, UrlEncodingKeepsOnlyUnreservedCharacters) {
  // The flag decides whether a slash is kept, as blob paths need. A space becomes %20 and not a
  // plus sign.
  EXPECT_EQ(urlEncode("a-b_c.d~e/f g+h=", false), "a-b_c.d~e%2Ff%20g%2Bh%3D");
  EXPECT_EQ(urlEncode("a/b", true), "a/b");
  // The letter is two bytes in UTF-8, and each is escaped separately.
  EXPECT_EQ(urlEncode("ä"), "%C3%A4");
}

}  // namespace
}  // namespace ferrolyn::server
