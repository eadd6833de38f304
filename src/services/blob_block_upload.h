#pragma once

#include <QByteArray>
#include <QUrl>

#include <cstddef>
#include <optional>
#include <stop_token>

#include "core/task.h"
#include "platform/anchored_path.h"
#include "platform/http_client.h"

// A big upload goes to the blob store as a block blob: blocks of the file
// several at once (Put Block), then the list that commits them in order
// (Put Block List). One request per file would leave the connection idle
// while the store writes, and one stream is held back by its own window.

// From this size on a file goes up in blocks. Below it the second request
// of a block upload costs more than the blocks in parallel win.
inline constexpr qint64 kBlockUploadThreshold = 16 * 1024 * 1024;
// The block size of files up to kMaxBlocks blocks; rclone sends 4 MiB too.
inline constexpr qint64 kUploadBlockSize = 4 * 1024 * 1024;
// Blocks on their way at once; memory holds at most this many blocks.
inline constexpr int kBlocksInFlight = 4;
// A blob takes at most this many committed blocks; bigger files get
// bigger blocks, in whole MiB.
inline constexpr std::size_t kMaxBlocks = 50'000;

// How a file of `size` bytes is cut into blocks.
struct BlockLayout {
  qint64 size = 0;
  qint64 blockSize = 0;
  std::size_t count = 0;

  qint64 offsetOf(std::size_t index) const { return static_cast<qint64>(index) * blockSize; }
  qint64 lengthOf(std::size_t index) const;
};

// The layout of a file of `size` bytes; none when it goes up in one PUT.
std::optional<BlockLayout> blockLayoutFor(qint64 size);

// The id of block `index` of one upload: base64 of `tag`, "-" and the
// index in five digits, so that all ids of the upload have one length.
// `tag` differs for every upload, so blocks that another upload left on
// the same blob are never taken for ours.
QByteArray blockId(const QByteArray& tag, std::size_t index);
// A tag of 24 random hex digits.
QByteArray newUploadTag();
// `url` with `parameters` (already percent-encoded) added to its query;
// the signature in the query stays byte for byte as it was.
QUrl withQueryParameters(const QUrl& url, const QByteArray& parameters);
// The URL of Put Block for block `id` of the blob at `url`.
QUrl putBlockUrl(const QUrl& url, const QByteArray& id);
// The Put Block List body committing blocks 0 to count - 1 of the upload.
QByteArray blockListBody(const QByteArray& tag, std::size_t count);

// Sends the file's bytes in blocks, read in order from the open file and
// hashed as they are read, and commits them with `mimeType` as the blob's
// content type. The answer is the block list's (carrying the SHA-1 of the
// bytes sent) or that of the first block request that failed. None when
// the store refused block requests (400, 403, 405, 501): the store may take
// only whole-file PUTs, and the file is still to be sent.
Task<std::optional<HttpResponse>> putInBlocks(HttpClient& http, QUrl url, const ReadableFile& file,
                                              BlockLayout layout, QByteArray mimeType, HttpProgress progress,
                                              std::stop_token stop);
