#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blob_account.h"
#include "time_text.h"

namespace ferrolyn::server {

struct BlobProperties {
  std::int64_t sizeBytes = 0;
  TimePoint lastModified;
};

class BlobStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The service's own calls to the blob store (container set-up, reading a
// blob's properties, removing replaced blobs), signed with Shared Key.
class BlobStore {
 public:
  explicit BlobStore(BlobAccount account);  // throws when the key is not base64

  void ensureContainer();
  // None when the blob does not exist.
  std::optional<BlobProperties> properties(std::string_view blobName);
  // A blob that is already gone counts as removed.
  void remove(std::string_view blobName);

 private:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Answer {
    int status = 0;
    std::string contentLength;
    std::string lastModified;
  };
  Answer send(const std::string& method, const std::string& resourcePath, const std::string& query);
  std::string authorization(const std::string& method, const std::string& urlPath,
                            const std::string& query, const Headers& msHeaders) const;

  BlobAccount account_;
  std::string keyBytes_;
  std::string origin_;    // scheme://host:port
  std::string basePath_;  // path part of the endpoint, "" or "/<account>"
};

}  // namespace ferrolyn::server
