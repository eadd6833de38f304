#pragma once

#include <QUrl>

#include <stop_token>

#include "core/task.h"
#include "platform/anchored_write.h"
#include "platform/http_client.h"

// How a blob comes down: the first request asks for its first chunk; when
// the store answers with that range (206) and the blob is longer, the rest
// follows in chunks, `streams` requests at once, each written at its offset.
struct BlobDownloadShape {
  qint64 chunkBytes = 16 * 1024 * 1024;
  int streams = 4;

  // The defaults, with FERROLYN_DOWNLOAD_CHUNK_KIB (a whole number of KiB,
  // at least 1) in place of the chunk size where set.
  static BlobDownloadShape fromEnvironment();
};

// GET of `url` into `target`'s temporary file, every byte taken into its
// digest. A store that answers a range request with the whole blob (200)
// sends it in one stream. Returns the refusal when an answer is not 2xx;
// raises HttpError when an answer is incomplete or is not the part asked
// for. The caller commits `target` once this returns a 2xx answer; on any
// other end the temporary file is gone.
Task<HttpResponse> fetchBlob(HttpClient& http, QUrl url, AnchoredWrite& target, BlobDownloadShape shape,
                             HttpProgress progress = {}, std::stop_token stop = {});
