/*
 * Puts scripted network faults between an HTTP client and a real server. The acceptor thread gives
 * each connection a worker running serve(), which reads one request, lets pick() choose a fault,
 * and then stalls, resets, refuses or forwards. Forwarding reads the upstream's whole answer
 * before sending any of it on, so faults can cut or lengthen the body. One mutex guards rules,
 * counters, open sockets and the stop flag; stalled workers wait on released_. Sockets in use are
 * tracked so that the destructor can wake workers blocked on them.
 */
#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// Checked between reads, so a head may overshoot the limit by up to one chunk before it is given
// up.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;

// Loops because send may take just part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into an error; otherwise SIGPIPE could end the test process. Size 0 succeeds at once, which
// covers requests without a body.
bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool sendAll(int fd, const std::string& data) { return sendAll(fd, data.data(), data.size()); }

// Appends what arrives to `buffer`; false at end of stream or on error.
bool receiveSome(int fd, std::string& buffer) {
  // One read can run past the end of the head, so callers must treat the rest of the buffer as the
  // start of the body.
  char chunk[64 * 1024];
  const ssize_t received = ::recv(fd, chunk, sizeof chunk, 0);
  if (received <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(received));
  return true;
}

// Reads until the head is complete; the offset just past "\r\n\r\n", or
// npos when the stream ends first.
std::size_t receiveHead(int fd, std::string& buffer) {
  for (;;) {
    const std::size_t end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) return end + 4;
    if (buffer.size() > kMaxHeadBytes || !receiveSome(fd, buffer)) return std::string::npos;
  }
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A parsed request or answer head. Headers keep their order, spelling and duplicates, so what is
// sent on stays close to what came in. Lookups lower-case the stored name only, so callers must
// pass names in lower case.
struct Head {
  std::string firstLine;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name wins; a missing one gives an empty string, the same as an empty
  // value.
  std::string value(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (lowered(key) == name) return value;
    }
    return {};
  }

  Head without(const std::string& name) const {
    Head copy{firstLine, {}};
    for (const auto& header : headers) {
      if (lowered(header.first) != name) copy.headers.push_back(header);
    }
    return copy;
  }

  // The head as sent on, ending the connection after this message.
  std::string closing() const {
    std::string text = firstLine + "\r\n";
    for (const auto& [key, value] : headers) {
      const std::string name = lowered(key);
      // These describe the connection the message came in on. Left in, a keep-alive header would
      // contradict the "Connection: close" added at the end.
      if (name == "connection" || name == "keep-alive" || name == "proxy-connection") continue;
      text += key + ": " + value + "\r\n";
    }
    return text + "Connection: close\r\n\r\n";
  }
};

// Expects the text up to and including the CRLF of the last header, without the blank line. Lines
// without a colon are skipped, and leading spaces of a value are dropped: "Range:  bytes=0-" gives
// "Range" and "bytes=0-".
Head parseHead(const std::string& text) {
  Head head;
  std::size_t start = 0;
  std::size_t end = text.find("\r\n");
  head.firstLine = text.substr(0, end);
  while (end != std::string::npos) {
    start = end + 2;
    end = text.find("\r\n", start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::size_t colon = line.find(':');
    if (line.empty() || colon == std::string::npos) continue;
    const std::size_t valueStart = line.find_first_not_of(' ', colon + 1);
    head.headers.emplace_back(line.substr(0, colon),
                              valueStart == std::string::npos ? std::string() : line.substr(valueStart));
  }
  return head;
}

int connectTo(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  // Tries each address in turn, since a name such as "localhost" may resolve to IPv6 and IPv4
  // while the server listens on one. fd returns to -1 after each failure, so running out of
  // addresses reports failure.
  for (addrinfo* candidate = found; candidate; candidate = candidate->ai_next) {
    fd = ::socket(candidate->ai_family, candidate->ai_socktype, candidate->ai_protocol);
    if (fd >= 0 && ::connect(fd, candidate->ai_addr, candidate->ai_addrlen) == 0) break;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  return fd;
}

void resetAndClose(int fd) {
  // Lingering for zero seconds makes close drop unsent data and send a TCP reset, so the client
  // sees an error where a plain close would look like an orderly end.
  const linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

std::string refusal(int status) {
  const std::string body = R"({"ok":false,"message":"Störung im Test (HTTP )" + std::to_string(status) + R"()."})";
  // size() counts bytes, as Content-Length requires; the "ö" in the message takes two in UTF-8.
  return "HTTP/1.1 " + std::to_string(status) + " Fault\r\nContent-Type: application/json; charset=utf-8\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

FaultProxy::FaultProxy(const std::string& upstream) {
  const std::size_t schemeEnd = upstream.find("://");
  std::string authority = upstream.substr(schemeEnd == std::string::npos ? 0 : schemeEnd + 3);
  authority = authority.substr(0, authority.find('/'));
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("upstream needs a port: " + upstream);
  upstreamHost_ = authority.substr(0, colon);
  upstreamPort_ = std::stoi(authority.substr(colon + 1));

  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address names no port, so the system picks a free one, and getsockname reads it back for
  // url(). Proxies in parallel tests therefore don't collide.
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("fault proxy cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  // Started last, because acceptLoop() uses the listener as soon as it runs.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FaultProxy::~FaultProxy() {
  {
    // stopping_ is set under the lock so that a worker about to wait in stall() cannot miss it.
    // Shutting the sockets down ends blocked reads and writes, but leaves closing them to their
    // workers.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const int fd : openSockets_) ::shutdown(fd, SHUT_RDWR);
  }
  released_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  // Joined without holding mutex_, which the acceptor and the workers still need in order to
  // finish.
  acceptor_.join();
  ::close(listener_);
  // No new worker starts once the acceptor is gone.
  for (std::thread& worker : workers_) worker.join();
}

std::string FaultProxy::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FaultProxy::add(FaultRule rule) {
  std::lock_guard lock(mutex_);
  rules_.push_back(ActiveRule{std::move(rule), 0});
}

void FaultProxy::clear() {
  {
    // The inner block ends the lock before release() takes the same mutex, which is not recursive.
    std::lock_guard lock(mutex_);
    rules_.clear();
  }
  release();
}

void FaultProxy::release() {
  {
    std::lock_guard lock(mutex_);
    // A count, not a flag: each stalled worker compares it with the value it saw on entry, so
    // nothing has to be reset and later stalls still block.
    ++releaseCount_;
  }
  released_.notify_all();
}

int FaultProxy::faultsApplied() const {
  std::lock_guard lock(mutex_);
  return faultsApplied_;
}

std::vector<std::string> FaultProxy::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FaultProxy::acceptLoop() {
  for (;;) {
    const int client = ::accept(listener_, nullptr, nullptr);
    // Checking stopping_ and adding the socket happen under one lock. Either the destructor finds
    // the socket in openSockets_ and shuts it down, or this loop sees the flag and closes it.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      if (client >= 0) ::close(client);
      return;
    }
    if (client < 0) continue;
    openSockets_.insert(client);
    workers_.emplace_back([this, client] { serve(client); });
  }
}

void FaultProxy::track(int fd) {
  std::lock_guard lock(mutex_);
  openSockets_.insert(fd);
  // The destructor may already have gone through openSockets_ while this socket was connecting, so
  // it is shut down here, or the join could wait on a silent upstream.
  if (stopping_) ::shutdown(fd, SHUT_RDWR);
}

void FaultProxy::untrack(int fd) {
  std::lock_guard lock(mutex_);
  openSockets_.erase(fd);
}

Fault FaultProxy::pick(const std::string& method, const std::string& path, const std::string& range,
                        const std::string& query) {
  std::function<void()> hook;
  Fault fault;
  {
    std::lock_guard lock(mutex_);
    // Recorded before any rule is tried and before the body is read, so requests that stall or
    // break off later are listed too.
    requests_.push_back(method + " " + path);
    for (ActiveRule& active : rules_) {
      const FaultRule& rule = active.rule;
      if (rule.method != method || !path.starts_with(rule.pathPrefix)) continue;
      if (!rule.rangePrefix.empty() && !range.starts_with(rule.rangePrefix)) continue;
      if (query.find(rule.queryPart) == std::string::npos) continue;
      // Matches are counted even outside the rule's window. With skip 1 and times 2, index 0
      // passes, 1 and 2 get the fault, and 3 onwards pass. A request outside the window goes on to
      // the next rule; one that is picked stops the search, so later rules don't count it.
      const int index = active.seen++;
      if (index < rule.skip || (rule.times >= 0 && index >= rule.skip + rule.times)) continue;
      ++faultsApplied_;
      hook = rule.onApply;
      fault = rule.fault;
      break;
    }
  }
  // Runs after the lock is gone, so a hook may call add(), clear() or release() without deadlock.
  // Hook and fault were copied because another thread may change rules_ by now.
  if (hook) hook();
  return fault;
}

void FaultProxy::stall() {
  std::unique_lock lock(mutex_);
  // Only a release after this point counts; one that came before the stall does not let it
  // through.
  const std::uint64_t seen = releaseCount_;
  released_.wait(lock, [&] { return stopping_ || releaseCount_ != seen; });
}

void FaultProxy::serve(int client) {
  std::string request;
  const std::size_t headEnd = receiveHead(client, request);
  if (headEnd == std::string::npos) {
    untrack(client);
    ::close(client);
    return;
  }
  // Leaves out the blank line's CRLF but keeps the last header's, as parseHead() expects.
  const Head head = parseHead(request.substr(0, headEnd - 2));
  const std::string method = head.firstLine.substr(0, head.firstLine.find(' '));
  const std::size_t targetStart = head.firstLine.find(' ') + 1;
  const std::string target = head.firstLine.substr(targetStart, head.firstLine.find(' ', targetStart) - targetStart);
  const std::size_t queryStart = target.find('?');
  const std::string path = target.substr(0, queryStart);
  const std::string query = queryStart == std::string::npos ? std::string() : target.substr(queryStart + 1);
  const std::string lengthText = head.value("content-length");
  // A missing Content-Length parses as 0, so the request is treated as having no body.
  const std::size_t bodyLength = std::strtoull(lengthText.c_str(), nullptr, 10);
  const Fault fault = pick(method, path, head.value("range"), query);
  using Kind = Fault::Kind;

  // For a stall with a 1000-byte body, reading stops once at least 500 bytes are there. Without a
  // body the request goes upstream, and the stall comes halfway through the answer.
  const std::size_t wanted = fault.kind == Kind::StallMidBody && bodyLength > 0 ? bodyLength / 2 : bodyLength;
  while (request.size() - headEnd < wanted && receiveSome(client, request)) {
  }
  const bool stallsInRequest = fault.kind == Kind::StallMidBody && bodyLength > 0;
  if (stallsInRequest || fault.kind == Kind::StallBeforeAnswer) stall();
  // A stalled request is closed after its release and never reaches the upstream. The last
  // condition catches a client that ended its stream before sending the whole body.
  if (stallsInRequest || fault.kind == Kind::StallBeforeAnswer || request.size() - headEnd < bodyLength) {
    untrack(client);
    ::close(client);
    return;
  }
  if (fault.kind == Kind::ResetConnection) {
    // Untracked before closing, here and on the other paths: once closed, the number can be reused
    // by another socket, which the destructor would then shut down by mistake.
    untrack(client);
    resetAndClose(client);
    return;
  }
  if (fault.kind == Kind::Answer) {
    sendAll(client, refusal(fault.status));
    untrack(client);
    ::close(client);
    return;
  }

  std::string answer;
  const int upstream = connectTo(upstreamHost_, upstreamPort_);
  if (upstream >= 0) {
    track(upstream);
    if (sendAll(upstream, fault.kind == Kind::DropRange ? head.without("range").closing() : head.closing()) && sendAll(upstream, request.data() + headEnd, bodyLength)) {
      // Reads to the end of the stream, which comes because closing() asked the upstream to end
      // the connection after its answer.
      while (receiveSome(upstream, answer)) {
      }
    }
    untrack(upstream);
    ::close(upstream);
  }
  const std::size_t answerHeadEnd = answer.find("\r\n\r\n");
  if (answerHeadEnd == std::string::npos) {
    untrack(client);
    // No upstream connection or no complete head: a reset tells the client that the exchange
    // failed, with no made-up HTTP answer.
    resetAndClose(client);
    return;
  }
  Head upstreamHead = parseHead(answer.substr(0, answerHeadEnd + 2));
  std::string body = answer.substr(answerHeadEnd + 4);
  if (fault.kind == Kind::LongerBody) {
    body += std::string(100, 'x');
    // The old length must go, or the client would stop reading before the extra bytes. A 50-byte
    // body goes out as 150 bytes with a length of 150.
    upstreamHead = upstreamHead.without("content-length");
    upstreamHead.headers.emplace_back("Content-Length", std::to_string(body.size()));
  }
  const std::string answerHead = upstreamHead.closing();
  // The head still carries the upstream's own Content-Length, so a client told to expect 10 bytes
  // gets 5 and can notice the loss. The stalling kind keeps the connection open after that half
  // until it is released.
  if (fault.kind == Kind::CutBodyShort || fault.kind == Kind::StallMidBody) {
    // Without a body to cut, the head itself is cut.
    const std::string sent = body.empty() ? answerHead.substr(0, answerHead.size() / 2)
                                          : answerHead + body.substr(0, body.size() / 2);
    sendAll(client, sent);
    if (fault.kind == Kind::StallMidBody) stall();
  } else {
    sendAll(client, answerHead + body);
  }
  untrack(client);
  ::close(client);
}
