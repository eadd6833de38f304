/*
 * Clears out uploads whose time limit has passed, removing the blob before the record that names
 * it.
 */
#include "upload_expiry.h"

#include <iostream>

namespace ferrolyn::server {

std::int64_t uploadExpiryCutoff(const ServiceContext& context) {
  // With a time limit of 3600 s and the clock at 10000, the cutoff is 6400.
  return unixSeconds(context.now()) - context.config.uploadTtlSeconds;
}

void expireUploads(ServiceContext& context) {
  for (const UploadRecord& upload : context.store.expiredUploads(uploadExpiryCutoff(context))) {
    // Caught per upload, so one failing blob does not hold up the rest of the list.
    try {
      context.blobs.remove(upload.blobName);
    } catch (const BlobStoreError& error) {
      std::cerr << "expired upload kept for the next round: " << error.what() << "\n";
      continue;
    }
    context.store.forgetUpload(upload.blobName);
  }
}

}  // namespace ferrolyn::server
