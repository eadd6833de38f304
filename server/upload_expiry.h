#pragma once

#include <cstdint>

#include "api_server.h"

namespace ferrolyn::server {

// Uploads prepared at or before this moment (unix seconds) can no longer be
// confirmed; their URLs have expired too.
std::int64_t uploadExpiryCutoff(const ServiceContext& context);

// Removes the blobs of expired uploads, then forgets the uploads. A blob the
// store fails to remove keeps its upload for the next round.
void expireUploads(ServiceContext& context);

}  // namespace ferrolyn::server
