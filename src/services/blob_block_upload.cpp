#include "services/blob_block_upload.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <map>
#include <system_error>

#include "core/awaitables.h"
#include "core/in_lanes.h"
#include "core/stop.h"

namespace {

constexpr qint64 kMiB = 1024 * 1024;

// Answers of a store that takes no block requests, or not with this URL's
// permissions; a whole-file PUT may still be taken.
bool refusesBlocks(int status) { return status == 400 || status == 403 || status == 405 || status == 501; }

// A block request that was answered without success; ends the other lanes.
struct BlockRequestFailed {
  HttpResponse answer;
};

// Exactly `length` bytes from `offset`; a file that has become shorter
// fails instead of giving fewer.
QByteArray readBlock(const ReadableFile& file, qint64 offset, qint64 length) {
  QByteArray bytes(length, Qt::Uninitialized);
  qint64 done = 0;
  while (done < length) {
    const ssize_t got = ::pread(file.descriptor(), bytes.data() + done, static_cast<std::size_t>(length - done),
                                offset + done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::generic_category(), file.path().toStdString());
    if (got == 0) {
      throw HttpError(QStringLiteral("Die Datei %1 wurde während des Uploads kürzer.").arg(file.path()).toStdString());
    }
    done += got;
  }
  return bytes;
}

// Bytes of the blocks sent so far, reported without going back.
class BlockProgress {
 public:
  BlockProgress(HttpProgress report, qint64 total) : report_(std::move(report)), total_(total) {}

  void sending(std::size_t index, qint64 sent) {
    inFlight_[index] = sent;
    publish();
  }
  void sent(std::size_t index, qint64 length) {
    inFlight_.erase(index);
    completed_ += length;
    publish();
  }

 private:
  void publish() {
    if (!report_) return;
    qint64 done = completed_;
    for (const auto& [index, sent] : inFlight_) done += sent;
    if (done <= reported_) return;
    reported_ = done;
    report_(done, total_);
  }

  HttpProgress report_;
  qint64 total_;
  qint64 completed_ = 0;
  qint64 reported_ = 0;
  std::map<std::size_t, qint64> inFlight_;
};

// What the upload ends with after a failed block: none when the store
// refuses blocks, else the failing answer; a failure that was no answer
// (a stop, a cut connection, an unreadable file) is raised.
std::optional<HttpResponse> failedAnswer(std::exception_ptr failure) {
  HttpResponse answer;
  try {
    std::rethrow_exception(failure);
  } catch (const BlockRequestFailed& failed) {
    answer = failed.answer;
  }
  if (refusesBlocks(answer.statusCode)) return std::nullopt;
  return answer;
}

}  // namespace

qint64 BlockLayout::lengthOf(std::size_t index) const { return std::min(blockSize, size - offsetOf(index)); }

std::optional<BlockLayout> blockLayoutFor(qint64 size) {
  if (size < kBlockUploadThreshold) return std::nullopt;
  qint64 blockSize = kUploadBlockSize;
  const qint64 most = static_cast<qint64>(kMaxBlocks);
  if ((size + blockSize - 1) / blockSize > most) blockSize = ((size + most - 1) / most + kMiB - 1) / kMiB * kMiB;
  return BlockLayout{size, blockSize, static_cast<std::size_t>((size + blockSize - 1) / blockSize)};
}

QByteArray blockId(const QByteArray& tag, std::size_t index) {
  return (tag + '-' + QByteArray::number(static_cast<qulonglong>(index)).rightJustified(5, '0')).toBase64();
}

QByteArray newUploadTag() {
  QByteArray random(12, Qt::Uninitialized);
  QRandomGenerator::system()->generate(random.begin(), random.end());
  return random.toHex();
}

QUrl withQueryParameters(const QUrl& url, const QByteArray& parameters) {
  QByteArray text = url.toEncoded(QUrl::RemoveFragment);
  if (!url.hasQuery()) {
    text += '?';
  } else if (!url.query(QUrl::FullyEncoded).isEmpty()) {
    text += '&';
  }
  return QUrl::fromEncoded(text + parameters, QUrl::StrictMode);
}

QUrl putBlockUrl(const QUrl& url, const QByteArray& id) {
  return withQueryParameters(url, "comp=block&blockid=" + id.toPercentEncoding());
}

QByteArray blockListBody(const QByteArray& tag, std::size_t count) {
  QByteArray body = R"(<?xml version="1.0" encoding="utf-8"?><BlockList>)";
  for (std::size_t index = 0; index < count; ++index) body += "<Latest>" + blockId(tag, index) + "</Latest>";
  return body + "</BlockList>";
}

Task<std::optional<HttpResponse>> putInBlocks(HttpClient& http, QUrl url, const ReadableFile& file,
                                              BlockLayout layout, QByteArray mimeType, HttpProgress progress,
                                              std::stop_token stop) {
  const QByteArray tag = newUploadTag();
  QCryptographicHash digest(QCryptographicHash::Sha1);
  BlockProgress sent(std::move(progress), layout.size);
  // A failed block ends the blocks in flight beside it at once.
  std::stop_source abandon;
  const std::stop_callback follow(stop, [&abandon] { abandon.request_stop(); });
  std::exception_ptr failure;

  // Lanes take the blocks in order and read each before their first
  // await, so the digest sees the file from start to end.
  auto sendBlock = [&](std::size_t index) -> Task<void> {
    try {
      throwIfStopped(abandon.get_token());
      const qint64 length = layout.lengthOf(index);
      QByteArray bytes = readBlock(file, layout.offsetOf(index), length);
      digest.addData(bytes);
      HttpProgress onSent = [&sent, index](qint64 done, qint64) { sent.sending(index, done); };
      const HttpResponse answer = co_await http.put(putBlockUrl(url, blockId(tag, index)), std::move(bytes),
                                                    "application/octet-stream", {}, std::move(onSent),
                                                    abandon.get_token());
      if (!answer.isSuccess()) throw BlockRequestFailed{answer};
      sent.sent(index, length);
      // The finished request lets go of its block on the loop's next turn;
      // the next block is read only then, so memory holds no more blocks
      // than are in flight.
      co_await nextTurn();
    } catch (...) {
      if (!failure) failure = std::current_exception();
      abandon.request_stop();
      throw;
    }
  };
  // The first block goes alone: a store that refuses blocks then costs
  // one block, not a block per lane.
  auto sendLater = [&](std::size_t index) -> Task<void> { co_await sendBlock(index + 1); };
  try {
    co_await sendBlock(0);
    co_await inLanes(kBlocksInFlight, layout.count - 1, sendLater);
  } catch (...) {
    // The first failure, not the stops it caused beside it.
    if (!failure) failure = std::current_exception();
  }
  if (failure) co_return failedAnswer(failure);
  throwIfStopped(stop);

  HttpHeaders headers;
  headers.emplace_back("x-ms-blob-content-type", mimeType);
  HttpResponse committed = co_await http.put(withQueryParameters(url, "comp=blocklist"), blockListBody(tag, layout.count),
                                             "application/xml; charset=utf-8", std::move(headers), {}, stop);
  if (refusesBlocks(committed.statusCode)) co_return std::nullopt;
  if (committed.isSuccess()) committed.sentSha1 = digest.result();
  co_return committed;
}
