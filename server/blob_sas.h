#pragma once

#include <string>
#include <string_view>

#include "blob_account.h"
#include "time_text.h"

namespace ferrolyn::server {

// Makes Azure Blob service SAS URLs for single blobs.
class BlobSasSigner {
 public:
  static constexpr std::string_view version = "2020-12-06";
  static constexpr std::string_view readPermissions = "r";

  explicit BlobSasSigner(BlobAccount account);  // throws when the key is not base64

  std::string url(std::string_view blobName, std::string_view permissions, TimePoint expiresAt) const;
  std::string stringToSign(std::string_view blobName, std::string_view permissions,
                           std::string_view expiry) const;

 private:
  BlobAccount account_;
  std::string keyBytes_;
};

// Percent-encodes everything but RFC 3986 unreserved characters (and "/"
// when `keepSlash`).
std::string urlEncode(std::string_view text, bool keepSlash = false);

}  // namespace ferrolyn::server
