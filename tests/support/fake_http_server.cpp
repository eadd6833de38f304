/*
 * Runs a cpp-httplib server whose catch-all handlers turn each request into a RecordedRequest,
 * store it, look up its scripted answer and write that out. Bodies are hashed as they stream in
 * and only their beginning is kept, while large answers are generated piece by piece, so big
 * transfers need little memory. Routes and recorded requests share mutex_, which is released
 * before a route's handler runs. The constructor returns once the server is listening, and the
 * destructor stops it and joins its thread.
 */
#include "support/fake_http_server.h"

#include <QByteArray>

#include <chrono>

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>
#include <strings.h>

namespace {

// Streams the SHA-1 of a body while it arrives.
class Sha1 {
 public:
  Sha1() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha1(), nullptr); }
  ~Sha1() { EVP_MD_CTX_free(context_); }
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  void add(const char* data, std::size_t length) { EVP_DigestUpdate(context_, data, length); }
  // Ends the digest, so it may be called once, after the last add(). Each byte gives two digits,
  // high half first: 0xa3 becomes "a3".
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest, &length);
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
      text += digits[digest[i] >> 4];
      text += digits[digest[i] & 15];
    }
    return text;
  }

 private:
  EVP_MD_CTX* context_;
};

RecordedRequest recordedHead(const httplib::Request& request) {
  RecordedRequest recorded;
  recorded.method = request.method;
  recorded.path = request.path;
  // The raw target is used because the path comes without the query.
  const auto question = request.target.find('?');
  if (question != std::string::npos) recorded.query = request.target.substr(question + 1);
  for (const auto& [name, value] : request.headers) recorded.headers.emplace_back(name, value);
  return recorded;
}

void addBody(RecordedRequest& recorded, Sha1& digest, const char* data, std::size_t length) {
  // Room left under the 1 MiB limit: with 1,048,000 bytes kept, a 4096-byte piece adds only 576.
  // Size and digest below still cover the whole piece.
  const std::size_t room = FakeHttpServer::kKeptBodyBytes - std::min(recorded.body.size(), FakeHttpServer::kKeptBodyBytes);
  recorded.body.append(data, std::min(room, length));
  recorded.bodySize += length;
  digest.add(data, length);
}

void writeAnswer(const ScriptedAnswer& answer, httplib::Response& response) {
  response.status = answer.status;
  for (const auto& [name, value] : answer.headers) response.set_header(name, value);
  // A pattern body takes the other way even at length 0, as this asks whether a length is set.
  if (!answer.patternLength && answer.body.empty()) {
    if (answer.contentType) response.set_header("Content-Type", *answer.contentType);
    return;
  }
  // Always through a provider: cpp-httplib would otherwise compress text
  // answers for clients that accept it (Qt does), slowly and unasked.
  const std::uint64_t length = answer.patternLength.value_or(answer.body.size());
  // The headers announce length, but sending ends at limit. A 100-byte body cut after 40 sends 40
  // bytes; the provider is then asked for offset 40 and returns false.
  const std::uint64_t limit = std::min(answer.cutAfterBytes.value_or(length), length);
  const bool pattern = answer.patternLength.has_value();
  // Copied into the provider, which runs after this function has returned and the answer may be
  // gone.
  std::string body = answer.body;
  response.set_content_provider(
      length, answer.contentType.value_or(std::string()),
      [pattern, body, limit, from = answer.patternFrom](std::size_t offset, std::size_t wanted, httplib::DataSink& sink) {
        // Returning false makes the server drop the connection mid-body.
        if (offset >= limit) return false;
        // At most 256 KiB at a time, so a huge pattern body is never built whole.
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>({wanted, limit - offset, 256 * 1024}));
        const std::string chunk = pattern ? FakeHttpServer::patternBytes(from + offset, count) : body.substr(offset, count);
        return sink.write(chunk.data(), chunk.size());
      });
  // set_content_provider sets the header even for an empty type, so it is taken out again.
  if (!answer.contentType) response.headers.erase("Content-Type");
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::nullopt;
}

// Parses the kept bytes only, so a JSON text beyond kKeptBodyBytes is cut off here.
Json RecordedRequest::jsonBody() const { return Json::parse(body); }

ScriptedAnswer ScriptedAnswer::json(int status, const Json& body) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.contentType = "application/json";
  answer.body = body.dump();
  return answer;
}

ScriptedAnswer ScriptedAnswer::text(int status, std::string body, std::optional<std::string> contentType) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.contentType = std::move(contentType);
  answer.body = std::move(body);
  return answer;
}

ScriptedAnswer ScriptedAnswer::deflated() const {
  ScriptedAnswer answer = *this;
  // qCompress puts the length in front of the zlib stream.
  answer.body = qCompress(QByteArray::fromStdString(body)).mid(4).toStdString();
  // The body is now the compressed one, so a cutAfterBytes of this answer counts compressed bytes.
  answer.headers.emplace_back("Content-Encoding", "deflate");
  return answer;
}

FakeHttpServer::FakeHttpServer() : server_(std::make_unique<httplib::Server>()) {
  auto withoutBody = [this](const httplib::Request& request, httplib::Response& response) {
    // A Range is answered as scripted (by default with the whole body, 200):
    // cpp-httplib would cut the body itself, to ranges it does not clip to
    // the body's length.
    const_cast<httplib::Request&>(request).ranges.clear();
    RecordedRequest recorded = recordedHead(request);
    Sha1 digest;
    // The digest of no bytes, so bodySha1 is filled for requests without a body as well.
    recorded.bodySha1 = digest.hex();
    // Recorded before answering, so a client that has its answer finds the request in requests().
    record(recorded);
    writeAnswer(answerFor(recorded), response);
  };
  auto withBody = [this](const httplib::Request& request, httplib::Response& response,
                         const httplib::ContentReader& reader) {
    RecordedRequest recorded = recordedHead(request);
    Sha1 digest;
    reader([&](const char* data, std::size_t length) {
      addBody(recorded, digest, data, length);
      // True asks the reader for the next piece; false would break off the upload.
      return true;
    });
    recorded.bodySha1 = digest.hex();
    record(recorded);
    writeAnswer(answerFor(recorded), response);
  };
  // One pattern for all paths: answerFor picks the route, so scripts can change while the server
  // runs.
  server_->Get(".*", withoutBody);
  server_->Post(".*", withBody);
  server_->Put(".*", withBody);
  server_->Patch(".*", withBody);
  server_->Delete(".*", withBody);

  // Binding comes before the thread starts, so the port is known and a failure can be thrown from
  // here.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake HTTP server cannot bind 127.0.0.1");
  thread_ = std::thread([server = server_.get()] { server->listen_after_bind(); });
  // stop() has no effect before the loop runs, so a server destroyed right
  // away would otherwise never be joined.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() {
  // stop() ends the loop that the thread runs, so join() returns. Both must happen before server_
  // goes, since the thread uses it through a plain pointer.
  server_->stop();
  thread_.join();
}

QString FakeHttpServer::baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

QString FakeHttpServer::url(const QString& path) const { return baseUrl() + path; }

void FakeHttpServer::answer(const std::string& method, const std::string& path, ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  // A queue of one, which answerFor never empties, so the answer stays in force.
  routes_[{method, path}] = Route{{std::move(answer)}, nullptr};
}

void FakeHttpServer::queueAnswer(const std::string& method, const std::string& path, ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  Route& route = routes_[{method, path}];
  route.handler = nullptr;
  // With A and B queued, requests get A, B, B. If C is added after that, B answers once more
  // before C, because the last answer is still in the queue.
  route.queue.push_back(std::move(answer));
}

void FakeHttpServer::handle(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  Route& route = routes_[{method, path}];
  route.queue.clear();
  // The handler must be callable: with an empty one, answerFor would turn to the queue just
  // cleared.
  route.handler = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeHttpServer::requestsTo(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> matching;
  for (const RecordedRequest& request : requests_) {
    if (request.method == method && request.path == path) matching.push_back(request);
  }
  return matching;
}

void FakeHttpServer::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

char FakeHttpServer::patternByte(std::uint64_t offset) {
  // offset * 7 alone would repeat every 256 bytes; offset / 251 breaks that. Offset 44 gives 52,
  // while offset 300 gives 2101 & 255 = 53.
  return static_cast<char>((offset * 7 + offset / 251) & 0xff);
}

std::string FakeHttpServer::patternBytes(std::uint64_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = patternByte(offset + i);
  return bytes;
}

ScriptedAnswer FakeHttpServer::answerFor(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    auto route = routes_.find({request.method, request.path});
    if (route == routes_.end()) {
      return ScriptedAnswer::json(404, Json{{"message", "no answer scripted for " + request.method + " " + request.path}});
    }
    if (!route->second.handler) {
      std::vector<ScriptedAnswer>& queue = route->second.queue;
      ScriptedAnswer next = queue.front();
      // The last answer stays, so a scripted route never runs dry.
      if (queue.size() > 1) queue.erase(queue.begin());
      return next;
    }
    // Copied, so the call below stays valid if the route is changed meanwhile.
    handler = route->second.handler;
  }
  // Outside the lock: a handler may take its time or script further answers.
  return handler(request);
}

void FakeHttpServer::record(RecordedRequest request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
}
