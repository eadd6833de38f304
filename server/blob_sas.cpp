/*
 * Builds URLs that let a client reach one Azure blob directly, without holding the account key.
 * The constructor decodes the key once, url() turns the expiry into text, has stringToSign() lay
 * out the fields, signs them with HMAC-SHA256 and appends the result to the query. The service
 * rebuilds the same text from the URL, so both methods must agree on every field.
 */
#include "blob_sas.h"

#include <stdexcept>

#include "crypto.h"

namespace ferrolyn::server {

std::string urlEncode(std::string_view text, bool keepSlash) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    // Without the cast a UTF-8 byte such as 0xC3 could be negative and index outside the digits;
    // as unsigned it becomes "%C3".
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/');
    if (unreserved) {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      encoded.push_back(digits[byte >> 4]);
      encoded.push_back(digits[byte & 0x0f]);
    }
  }
  return encoded;
}

BlobSasSigner::BlobSasSigner(BlobAccount account) : account_(std::move(account)) {
  // Empty text decodes without error, so an empty key needs its own check.
  const auto key = base64Decode(account_.key);
  if (!key || key->empty()) throw std::invalid_argument("the blob account key is not base64");
  keyBytes_ = *key;
}

std::string BlobSasSigner::stringToSign(std::string_view blobName, std::string_view permissions,
                                        std::string_view expiry) const {
  // Field order of the service SAS for versions from 2020-12-06 on; unused
  // fields stay empty lines.
  std::string text;
  text.append(permissions).append("\n");                   // sp
  text.append("\n");                                        // st
  text.append(expiry).append("\n");                         // se
  // The blob name is signed as it stands; only the URL carries its percent-encoded form.
  text.append("/blob/").append(account_.name).append("/").append(account_.container)
      .append("/").append(blobName).append("\n");           // canonicalized resource
  text.append("\n");                                        // si
  text.append("\n");                                        // sip
  text.append("\n");                                        // spr
  text.append(version).append("\n");                        // sv
  text.append("b\n");                                       // sr
  text.append("\n");                                        // snapshot time
  text.append("\n");                                        // encryption scope
  text.append("\n\n\n\n");                                  // rscc, rscd, rsce, rscl
  return text;                                              // rsct (empty, last)
}

std::string BlobSasSigner::url(std::string_view blobName, std::string_view permissions,
                               TimePoint expiresAt) const {
  // Signature and query share this one text; formatting the time twice could make them differ.
  const std::string expiry = isoUtcSeconds(expiresAt);
  const std::string signature = base64Encode(hmacSha256(keyBytes_, stringToSign(blobName, permissions, expiry)));
  // Base64 may contain "+", "/" and "=", so the signature is encoded too; the slashes of the blob
  // name stay, as they separate path parts.
  return account_.endpoint + "/" + urlEncode(account_.container) + "/" + urlEncode(blobName, true) +
         "?sv=" + std::string(version) + "&sr=b&sp=" + std::string(permissions) + "&se=" + urlEncode(expiry) +
         "&sig=" + urlEncode(signature);
}

}  // namespace ferrolyn::server
