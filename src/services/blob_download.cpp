#include "services/blob_download.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/in_lanes.h"
#include "core/worker.h"
#include "platform/transport_failure.h"

namespace {

// "Content-Range: bytes first-last/total" of a 206 answer.
struct ContentRange {
  qint64 first = 0;
  qint64 last = 0;
  qint64 total = 0;
};

std::optional<ContentRange> contentRangeOf(const HttpResponse& answer) {
  const std::optional<QByteArray> value = answer.header("Content-Range");
  if (!value || !value->trimmed().startsWith("bytes ")) return std::nullopt;
  const QByteArray text = value->trimmed().mid(6).trimmed();
  const qsizetype dash = text.indexOf('-');
  const qsizetype slash = text.indexOf('/');
  if (dash <= 0 || slash <= dash) return std::nullopt;
  bool firstOk = false;
  bool lastOk = false;
  bool totalOk = false;
  const ContentRange range{text.left(dash).toLongLong(&firstOk), text.mid(dash + 1, slash - dash - 1).toLongLong(&lastOk),
                           text.mid(slash + 1).toLongLong(&totalOk)};
  if (!firstOk || !lastOk || !totalOk || range.first < 0 || range.last < range.first || range.total <= range.last) {
    return std::nullopt;
  }
  return range;
}

HttpHeaders rangeHeaders(qint64 first, qint64 last) {
  HttpHeaders headers;
  headers.emplace_back("Range", "bytes=" + QByteArray::number(first) + '-' + QByteArray::number(last));
  return headers;
}

[[noreturn]] void wrongPart(const QUrl& url) { throw HttpError(wrongPartText(url).toStdString()); }

// A range answered with a refusal: the download ends with that answer.
struct RangeRefused {
  HttpResponse answer;
};

// The blob after its first chunk, in chunks of its own, several at once.
// Chunks may finish in any order; the digest follows them in file order,
// reading each back (from the page cache) on a worker once all before it
// are in, so that it is done almost as soon as the last byte arrives.
class RestInRanges {
 public:
  RestInRanges(HttpClient& http, QUrl url, AnchoredWrite& target, const BlobDownloadShape& shape, qint64 from,
               qint64 total, std::optional<QByteArray> etag, HttpProgress progress, const std::stop_token& stop)
      : http_(http),
        url_(std::move(url)),
        target_(target),
        shape_(shape),
        from_(from),
        total_(total),
        etag_(std::move(etag)),
        progress_(std::move(progress)),
        done_(from),
        finished_(static_cast<std::size_t>((total - from + shape.chunkBytes - 1) / shape.chunkBytes), false),
        link_(stop, [this] { stop_.request_stop(); }) {}
  RestInRanges(const RestInRanges&) = delete;
  RestInRanges& operator=(const RestInRanges&) = delete;

  Task<void> run() {
    const auto step = [this](std::size_t chunk) { return fetch(chunk); };
    co_await inLanes(shape_.streams, finished_.size(), step);
  }

 private:
  qint64 firstOf(std::size_t chunk) const { return from_ + static_cast<qint64>(chunk) * shape_.chunkBytes; }
  qint64 endOf(std::size_t chunk) const { return std::min(firstOf(chunk) + shape_.chunkBytes, total_); }

  Task<void> fetch(std::size_t chunk) {
    try {
      co_await fetchOnce(chunk);
    } catch (...) {
      // The other ranges are of no use now.
      stop_.request_stop();
      throw;
    }
  }

  Task<void> fetchOnce(std::size_t chunk) {
    const qint64 first = firstOf(chunk);
    const qint64 end = endOf(chunk);
    qint64 at = first;
    HttpBodySink write = [this, &at, end](const HttpResponse& head, QByteArrayView bytes) {
      // A whole blob (200) or more than asked for must not land at this offset.
      if (head.statusCode != 206 || at + bytes.size() > end) wrongPart(url_);
      target_.writeAt(at, bytes);
      at += bytes.size();
      done_ += bytes.size();
      if (progress_) progress_(done_, total_);
    };
    HttpHeaders headers = rangeHeaders(first, end - 1);
    // Parts of another version of the blob must never be joined together.
    if (etag_) headers.emplace_back("If-Match", *etag_);
    HttpResponse answer = co_await http_.getStreamed(url_, std::move(write), std::move(headers), {}, stop_.get_token());
    if (!answer.isSuccess()) throw RangeRefused{std::move(answer)};
    const std::optional<ContentRange> range = contentRangeOf(answer);
    if (answer.statusCode != 206 || !range || range->first != first || range->last != end - 1 ||
        range->total != total_ || at != end) {
      wrongPart(url_);
    }
    target_.startWriteBack(first, end - first);
    finished_[chunk] = true;
    co_await digestInOrder();
  }

  // One lane at a time takes the finished chunks at the digest's front.
  Task<void> digestInOrder() {
    if (digesting_) co_return;
    digesting_ = true;
    while (digested_ < finished_.size() && finished_[digested_]) {
      auto digest = onWorker([target = &target_, end = endOf(digested_)] { target->digestThrough(end); });
      co_await digest;
      ++digested_;
    }
    digesting_ = false;
  }

  HttpClient& http_;
  QUrl url_;
  AnchoredWrite& target_;
  BlobDownloadShape shape_;
  qint64 from_;
  qint64 total_;
  std::optional<QByteArray> etag_;
  HttpProgress progress_;
  qint64 done_;
  std::vector<bool> finished_;
  std::size_t digested_ = 0;
  bool digesting_ = false;
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> link_;
};

}  // namespace

BlobDownloadShape BlobDownloadShape::fromEnvironment() {
  BlobDownloadShape shape;
  bool ok = false;
  const qint64 kib = qEnvironmentVariable("FERROLYN_DOWNLOAD_CHUNK_KIB").trimmed().toLongLong(&ok);
  if (ok && kib >= 1 && kib <= 1024 * 1024) shape.chunkBytes = kib * 1024;
  return shape;
}

Task<HttpResponse> fetchBlob(HttpClient& http, QUrl url, AnchoredWrite& target, BlobDownloadShape shape,
                             HttpProgress progress, std::stop_token stop) {
  // Whatever ends the transfer early, no temporary file stays behind.
  struct DiscardUnlessComplete {
    AnchoredWrite& target;
    bool complete = false;
    ~DiscardUnlessComplete() {
      if (!complete) target.discard();
    }
  } guard{target};
  qint64 received = 0;
  qint64 total = -1;
  HttpBodySink write = [&](const HttpResponse& head, QByteArrayView bytes) {
    if (total < 0) {
      const std::optional<ContentRange> range = contentRangeOf(head);
      if (head.statusCode == 206 && range) total = range->total;
      const std::optional<QByteArray> length = head.header("Content-Length");
      if (head.statusCode != 206 && length) total = length->trimmed().toLongLong();
    }
    if (head.statusCode == 206 && received + bytes.size() > shape.chunkBytes) wrongPart(url);
    target.write(bytes);
    received += bytes.size();
    if (progress) progress(received, total);
  };
  HttpResponse answer = co_await http.getStreamed(url, write, rangeHeaders(0, shape.chunkBytes - 1), {}, stop);
  // An empty blob has no first byte to ask for.
  if (answer.statusCode == 416 && received == 0) answer = co_await http.getStreamed(url, write, {}, {}, stop);
  if (!answer.isSuccess()) co_return answer;
  if (answer.statusCode == 206) {
    const std::optional<ContentRange> range = contentRangeOf(answer);
    if (!range || range->first != 0 || range->last != std::min(shape.chunkBytes, range->total) - 1 ||
        received != range->last + 1) {
      wrongPart(url);
    }
    if (range->total > received) {
      RestInRanges rest(http, url, target, shape, received, range->total, answer.header("ETag"), progress, stop);
      std::optional<RangeRefused> refused;
      try {
        co_await rest.run();
      } catch (RangeRefused& refusal) {
        refused = std::move(refusal);
      }
      if (refused) co_return std::move(refused->answer);
    }
  }
  guard.complete = true;
  co_return answer;
}
