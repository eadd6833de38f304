/*
 * Checks how requests end when the peer is slow, mute or unreachable, and when the caller stops
 * them. SlowPeer serves connections on the event loop that runSync keeps turning, while
 * FullListener uses raw sockets to hold a connection in its handshake. Tests set one limit short
 * and the other long to show which one cuts the request, or set the silence limit to an hour so
 * that a stop is what ends it. Stops are mostly timed from the peer's onFirstBytes hook, which
 * must be set before the request runs.
 */
#include <QDir>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/awaitables.h"
#include "core/spawn.h"
#include "core/stop.h"
#include "platform/http_client.h"
#include "support/anchored_files.h"
#include "support/temp_folder.h"

namespace {

using namespace std::chrono_literals;

// A peer on the event loop's thread that takes connections and then does
// what the test scripts: say nothing, send part of an answer, or drip it.
class SlowPeer : public QObject {
 public:
  enum class Mode {
    Silent,         // reads the request, never answers, never reads again
    StallMidBody,   // headers and part of the body, then nothing
    Drip,           // the whole body, a few bytes at a time
  };

  // The chunk count and interval matter in Drip mode alone; the other modes leave them at zero.
  // Listening starts right here on a port the system picks, so url() is usable as soon as the peer
  // exists.
  explicit SlowPeer(Mode mode, int dripChunks = 0, std::chrono::milliseconds dripEvery = 0ms)
      : mode_(mode), dripChunks_(dripChunks), dripEvery_(dripEvery) {
    server_.listen(QHostAddress::LocalHost);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      // One newConnection signal may stand for several waiting connections, so the loop takes them
      // until none is left.
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        socket->setParent(this);
        // With a one-byte buffer that is never emptied, Qt stops reading, the kernel's buffers
        // fill up and the sender can no longer write. The first byte still raises readyRead, which
        // is what onRequest needs to notice the request.
        if (mode_ == Mode::Silent) socket->setReadBufferSize(1);  // stops reading an upload
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onRequest(socket); });
      }
    });
  }

  // Port and path are joined directly, so the path must begin with a slash.
  QUrl url(const char* path) const { return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path)); }

  // Bytes sent per timer tick in Drip mode. Public, so that tests can work out the expected size:
  // 12 chunks make 120 bytes.
  static constexpr int kChunk = 10;

  // Called when the first bytes of a request arrive.
  std::function<void()> onFirstBytes;
  bool sawRequest() const { return sawRequest_; }

 private:
  void onRequest(QTcpSocket* socket) {
    // The flag belongs to the peer, not to a connection: with several requests at once the hook
    // runs a single time, for whichever arrives first.
    if (!sawRequest_) {
      sawRequest_ = true;
      if (onFirstBytes) onFirstBytes();
    }
    // Silent returns before reading, which keeps the small buffer full. The second condition stops
    // further bytes on a connection from triggering a second answer.
    if (mode_ == Mode::Silent || answered_.contains(socket)) return;
    if (!socket->readAll().contains("\r\n\r\n")) return;
    answered_.append(socket);
    // Drip announces exactly what it will send, for example 12 * 10 = 120 bytes. StallMidBody
    // announces 1000 but sends 100, so the client is left waiting for 900 more.
    const int length = mode_ == Mode::Drip ? dripChunks_ * kChunk : 1000;
    // One request per connection: a later one never waits unheard on it.
    socket->write(QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/octet-stream\r\n"
                             "Content-Length: ") +
                  QByteArray::number(length) + "\r\n\r\n");
    if (mode_ == Mode::StallMidBody) {
      socket->write(QByteArray(100, 'x'));
      return;
    }
    // A child of the socket, so the dripping ends when the connection object goes away.
    auto* timer = new QTimer(socket);
    // The counter must outlive this function, since the timer's lambda goes on using it; shared
    // ownership ties it to the lambda.
    auto sent = std::make_shared<int>(0);
    connect(timer, &QTimer::timeout, socket, [this, socket, timer, sent] {
      socket->write(QByteArray(kChunk, 'd'));
      // The first tick comes after one interval, so 12 chunks at 100 ms end about 1.2 seconds
      // after the headers.
      if (++*sent == dripChunks_) timer->stop();
    });
    timer->start(dripEvery_);
  }

  Mode mode_;
  int dripChunks_;
  std::chrono::milliseconds dripEvery_;
  QTcpServer server_;
  // Sockets already answered. The pointers are compared and not dereferenced.
  QList<QTcpSocket*> answered_;
  bool sawRequest_ = false;
};

// A listening socket whose accept queue is full: the kernel drops further
// connection attempts, so they never get past the handshake.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one when binding.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 0);
    // Reads back the chosen port into the same address, which the filler connections below then
    // use as their destination.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, because an attempt that no longer fits into the queue would otherwise hold
      // up the constructor. Nothing accepts these connections, so the ones that got in keep their
      // places.
      const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(client);
    }
  }
  ~FullListener() {
    for (int client : fillers_) ::close(client);
    ::close(fd_);
  }
  QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(port_)); }

 private:
  int fd_ = -1;
  quint16 port_ = 0;
  std::vector<int> fillers_;
};

// A response with a status other than 200 is counted nowhere, so the sums can fall short of the
// number of requests. Timeouts count as failed.
struct Outcomes {
  int answered = 0;
  int stopped = 0;
  int failed = 0;
};

// Sends `count` GETs at once and waits for all of them.
Task<Outcomes> getAtOnce(HttpClient& client, QUrl url, int count, std::stop_token stop = {}) {
  std::vector<Task<HttpResponse>> requests;
  // Starting the requests in this loop, before the first co_await, puts them under way together.
  // The URL and stop token are copied into the coroutine, but the client is a reference and must
  // outlive the task.
  for (int i = 0; i < count; ++i) {
    requests.push_back(client.get(url, {}, stop));
    requests.back().start();
  }
  Outcomes outcomes;
  for (Task<HttpResponse>& request : requests) {
    try {
      // Awaiting takes the task over, hence the move. Waiting in starting order does not delay the
      // later requests, which are already running.
      const HttpResponse response = co_await std::move(request);
      if (response.statusCode == 200) ++outcomes.answered;
    } catch (const Stopped&) {
      ++outcomes.stopped;
    } catch (const HttpError&) {
      ++outcomes.failed;
    }
  }
  co_return outcomes;
}

HttpTimeLimits limits(std::chrono::milliseconds connect, std::chrono::milliseconds silence) {
  HttpTimeLimits result;
  result.connect = connect;
  result.silence = silence;
  return result;
}

TEST(HttpTimeLimits, DefaultsAreThirtySecondsToConnectAndSixtyOfSilence) {
  const HttpTimeLimits defaults;
  EXPECT_EQ(defaults.connect, 30s);
  EXPECT_EQ(defaults.silence, 60s);
}

TEST(HttpTimeLimits, EnvironmentSetsEitherLimitAndIgnoresNonsense) {
  struct Case {
    const char* connect;
    const char* silence;
    std::chrono::milliseconds expectedConnect;
    std::chrono::milliseconds expectedSilence;
  };
  // Each limit is read on its own, and fractions and surrounding spaces are accepted: "0.25" gives
  // 250 ms and " 2 " gives 2 s. Text, negative numbers, zero and an excessive value such as 1e9
  // fall back to the default instead of disabling or stretching the limit.
  const std::vector<Case> cases = {
      {"", "", 30s, 60s},
      {"5", "0.25", 5s, 250ms},
      {"abc", "-3", 30s, 60s},
      {"0", "1e9", 30s, 60s},
      {" 2 ", "", 2s, 60s},
  };
  for (const Case& c : cases) {
    qputenv("FERROLYN_HTTP_CONNECT_LIMIT_SECONDS", c.connect);
    qputenv("FERROLYN_HTTP_SILENCE_LIMIT_SECONDS", c.silence);
    const HttpTimeLimits read = HttpTimeLimits::fromEnvironment();
    EXPECT_EQ(read.connect, c.expectedConnect) << c.connect;
    EXPECT_EQ(read.silence, c.expectedSilence) << c.silence;
  }
  // Removed again so that clients made later in this process do not pick up the last case's
  // values.
  qunsetenv("FERROLYN_HTTP_CONNECT_LIMIT_SECONDS");
  qunsetenv("FERROLYN_HTTP_SILENCE_LIMIT_SECONDS");
}

TEST(HttpTimeLimits, APeerThatNeverAnswersIsCutAfterTheSilenceLimit) {
  SlowPeer peer(SlowPeer::Mode::Silent);
  // The peer accepts connections, so the generous connect limit plays no part and the 300 ms of
  // silence end both requests.
  HttpClient client(limits(5s, 300ms));
  EXPECT_THROW(runSync(client.get(peer.url("/api/cloud/files"))), HttpTimeout);
  EXPECT_THROW(runSync(client.post(peer.url("/api/x"), "{}", "application/json")), HttpTimeout);
}

TEST(HttpTimeLimits, AConnectionThatNeverOpensIsCutAfterTheConnectLimit) {
  FullListener listener;
  // The reverse setting: with 60 seconds of silence allowed, an early cut has to come from the
  // connect limit. The German text checked below, "no connection after", confirms which limit it
  // was.
  HttpClient client(limits(300ms, 60s));
  try {
    runSync(client.get(listener.url()));
    FAIL() << "no error";
  } catch (const HttpTimeout& error) {
    EXPECT_NE(std::string(error.what()).find("keine Verbindung nach"), std::string::npos) << error.what();
  }
}

// Every kind of request must fail alike when no answer comes: cut after the
// silence limit once the request went out, after the connect limit while no
// connection opens, unreachable when refused; never naming the query, never
// leaving a file.
TEST(HttpTimeLimits, EveryKindOfRequestFailsAlikeWithoutAnAnswer) {
  enum class Peer { Silent, NeverConnects, Refuses };
  struct Case {
    const char* name;
    Peer peer;
    // Whether the error must be an HttpTimeout. A refusal is a plain HttpError, and it alone is of
    // kind Unreachable; both timeouts count as Failed.
    bool timeout;
    const char* text;
    HttpError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"silent", Peer::Silent, true, "kam kein Byte", HttpError::Kind::Failed},
      {"never connects", Peer::NeverConnects, true, "keine Verbindung nach", HttpError::Kind::Failed},
      {"refuses", Peer::Refuses, false, "lehnt die Verbindung ab", HttpError::Kind::Unreachable},
  };
  TempFolder folder;
  const ReadableFile upload = readableAt(folder.write(QStringLiteral("up.bin"), QByteArray(4096, 'u')));
  struct Kind {
    const char* name;
    // One signature for all five kinds of request; those that do not download ignore the target.
    std::function<Task<HttpResponse>(HttpClient&, const QUrl&, AnchoredWrite&)> send;
  };
  const std::vector<Kind> kinds = {
      {"get", [](HttpClient& c, const QUrl& u, AnchoredWrite&) { return c.get(u); }},
      {"post", [](HttpClient& c, const QUrl& u, AnchoredWrite&) { return c.post(u, "{}", "application/json"); }},
      {"put", [](HttpClient& c, const QUrl& u, AnchoredWrite&) { return c.put(u, "body", "text/plain"); }},
      {"putFile",
       [&upload](HttpClient& c, const QUrl& u, AnchoredWrite&) { return c.putFile(u, upload, 4096, "text/plain"); }},
      {"getToFile", [](HttpClient& c, const QUrl& u, AnchoredWrite& t) { return c.getToFile(u, t); }},
  };
  for (const Case& c : cases) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(std::string(c.name) + ", " + kind.name);
      // Built in place when a case needs them and gone at the end of the round, so each of the 15
      // combinations meets a fresh peer. They must stay alive until runSync returns.
      std::optional<SlowPeer> silent;
      std::optional<FullListener> full;
      QUrl url;
      switch (c.peer) {
        case Peer::Silent:
          url = silent.emplace(SlowPeer::Mode::Silent).url("/blob");
          break;
        case Peer::NeverConnects:
          url = full.emplace().url();
          break;
        case Peer::Refuses: {
          QTcpServer closed;
          ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
          url = QUrl(QStringLiteral("http://127.0.0.1:%1/blob").arg(closed.serverPort()));
          // The port is free again from here on, so connecting to it is refused.
          closed.close();
          break;
        }
      }
      // Added for all three peers alike, so the check for "secret" covers timeouts and refusals.
      url.setQuery(QStringLiteral("sig=secret"));
      HttpClient client(limits(300ms, 300ms));
      AnchoredWrite target = newFileBelow(folder.path(), QStringLiteral("d/t.bin"));
      try {
        runSync(kind.send(client, url, target));
        // Not FAIL, which would leave the test and skip the remaining combinations.
        ADD_FAILURE() << "no error";
      } catch (const HttpError& error) {
        const std::string text = error.what();
        EXPECT_EQ(dynamic_cast<const HttpTimeout*>(&error) != nullptr, c.timeout) << text;
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        EXPECT_EQ(error.kind(), c.kind) << text;
      }
      // A missing folder lists as empty too, so this holds whether or not the attempt created "d".
      EXPECT_TRUE(QDir(folder.file(QStringLiteral("d"))).entryList(QDir::Files | QDir::Hidden).isEmpty());
    }
  }
}

TEST(HttpTimeLimits, AnUploadThePeerStopsReadingIsCut) {
  TempFolder folder;
  // 64 MiB is far more than the socket buffers take. A small file would go out completely and the
  // test would be waiting for an answer instead of a stalled upload.
  const qint64 size = 64LL * 1024 * 1024;
  const QString path = folder.write(QStringLiteral("big.bin"), QByteArray(size, 'u'));
  SlowPeer peer(SlowPeer::Mode::Silent);
  HttpClient client(limits(5s, 300ms));
  EXPECT_THROW(runSync(client.putFile(peer.url("/blob"), readableAt(path), size, "application/octet-stream")), HttpTimeout);
}

TEST(HttpTimeLimits, ADownloadStalledMidBodyIsCutAndLeavesTheTargetAlone) {
  TempFolder folder;
  folder.write(QStringLiteral("d/old.bin"), "old");
  SlowPeer peer(SlowPeer::Mode::StallMidBody);
  HttpClient client(limits(5s, 300ms));
  // The peer sends 100 of 1000 bytes before it stalls, so the download has begun when the limit
  // ends it. A single remaining entry in the folder shows that no partial file stayed behind.
  AnchoredWrite target = newFileBelow(folder.path(), QStringLiteral("d/t.bin"));
  EXPECT_THROW(runSync(client.getToFile(peer.url("/blob"), target)), HttpTimeout);
  EXPECT_EQ(folder.read(QStringLiteral("d/old.bin")), QByteArray("old"));
  EXPECT_EQ(QDir(folder.file(QStringLiteral("d"))).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST(HttpTimeLimits, ATransferThatKeepsMovingOutlastsTheSilenceLimit) {
  // Twelve chunks 100 ms apart take well over the 400 ms silence limit.
  SlowPeer peer(SlowPeer::Mode::Drip, 12, 100ms);
  // The gaps of 100 ms are a quarter of the limit, which leaves room for a slow machine. The whole
  // transfer takes about 1.2 s, so a limit on total time would cut it.
  HttpClient client(limits(5s, 400ms));
  const HttpResponse answer = runSync(client.get(peer.url("/drip")));
  EXPECT_EQ(answer.statusCode, 200);
  EXPECT_EQ(answer.body.size(), 12 * SlowPeer::kChunk);

  TempFolder folder;
  SlowPeer second(SlowPeer::Mode::Drip, 12, 100ms);
  AnchoredWrite target = newFileBelow(folder.path(), QStringLiteral("t.bin"));
  runSync(client.getToFile(second.url("/drip"), target));
  EXPECT_EQ(folder.read(QStringLiteral("t.bin")).size(), 12 * SlowPeer::kChunk);
}

// A stop ends a request that would otherwise wait an hour of silence.
const HttpTimeLimits kPatient = limits(5s, 1h);

TEST(HttpStop, AStoppedRequestEndsAtOnceWhateverItWaitsFor) {
  TempFolder folder;
  // Large enough that putFile is still sending when the stop comes, whereas the 1024 bytes of the
  // put case are out and it waits for the answer.
  const ReadableFile upload = readableAt(folder.write(QStringLiteral("big.bin"), QByteArray(64LL * 1024 * 1024, 'u')));
  struct Case {
    const char* name;
    SlowPeer::Mode mode;
    std::function<Task<HttpResponse>(HttpClient&, const SlowPeer&, std::stop_token)> send;
  };
  const std::vector<Case> cases = {
      {"get", SlowPeer::Mode::Silent,
       [](HttpClient& c, const SlowPeer& p, std::stop_token s) { return c.get(p.url("/x"), {}, s); }},
      {"post", SlowPeer::Mode::Silent,
       [](HttpClient& c, const SlowPeer& p, std::stop_token s) {
         return c.post(p.url("/x"), "{}", "application/json", {}, s);
       }},
      {"put", SlowPeer::Mode::Silent,
       [](HttpClient& c, const SlowPeer& p, std::stop_token s) {
         return c.put(p.url("/x"), QByteArray(1024, 'p'), "application/octet-stream", {}, {}, s);
       }},
      {"putFile", SlowPeer::Mode::Silent,
       [&upload](HttpClient& c, const SlowPeer& p, std::stop_token s) {
         return c.putFile(p.url("/blob"), upload, 64LL * 1024 * 1024, "application/octet-stream", {}, {}, s);
       }},
  };
  for (const Case& c : cases) {
    SlowPeer peer(c.mode);
    HttpClient client(kPatient);
    // The timer set off by the hook refers to this object, so it has to live until the request has
    // ended.
    std::stop_source stop;
    // Once the request is on its way; a stalled body has begun by then too.
    peer.onFirstBytes = [&stop] { QTimer::singleShot(50ms, [&stop] { stop.request_stop(); }); };
    EXPECT_THROW(runSync(c.send(client, peer, stop.get_token())), Stopped) << c.name;
    // Shows that the stop hit a request already under way, not one that had yet to be sent.
    EXPECT_TRUE(peer.sawRequest()) << c.name;
  }
}

TEST(HttpStop, AStopBeforeTheRequestSendsNothing) {
  SlowPeer peer(SlowPeer::Mode::Silent);
  HttpClient client(kPatient);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(runSync(client.get(peer.url("/x"), {}, stop.get_token())), Stopped);
  EXPECT_THROW(runSync(client.post(peer.url("/x"), "{}", "application/json", {}, stop.get_token())), Stopped);
  // Time enough for a request that went out anyway to arrive.
  runSync([]() -> Task<void> { co_await delay(200ms); }());
  // The delay keeps the event loop turning, so the peer would have noticed a late connection by
  // now.
  EXPECT_FALSE(peer.sawRequest());
}

TEST(HttpStop, AStoppedDownloadLeavesNoFileBehind) {
  TempFolder folder;
  folder.write(QStringLiteral("d/old.bin"), "old");
  SlowPeer peer(SlowPeer::Mode::StallMidBody);
  HttpClient client(kPatient);
  std::stop_source stop;
  // The stop comes while the body stands still halfway.
  peer.onFirstBytes = [&stop] { QTimer::singleShot(50ms, [&stop] { stop.request_stop(); }); };
  AnchoredWrite target = newFileBelow(folder.path(), QStringLiteral("d/t.bin"));
  EXPECT_THROW(runSync(client.getToFile(peer.url("/blob"), target, {}, {}, stop.get_token())), Stopped);
  EXPECT_EQ(folder.read(QStringLiteral("d/old.bin")), QByteArray("old"));
  EXPECT_EQ(QDir(folder.file(QStringLiteral("d"))).entryList(QDir::Files | QDir::Hidden),
            QStringList{QStringLiteral("old.bin")});
}

// Each answer drips for about a second, its bytes moving all the while;
// twelve requests at once are two rounds of the host's six connections. The
// second round waits for the first without its limits running: on a slow
// link parallel transfers must not be cut for their siblings' time.
TEST(HttpTimeLimits, RequestsBeyondTheHostsConnectionsWaitOutsideTheirLimits) {
  // Ten chunks at 100 ms make about one second per answer, well over the 400 ms limits. If waiting
  // for a free connection counted, the second six would be cut before the first six finish.
  SlowPeer peer(SlowPeer::Mode::Drip, 10, 100ms);
  HttpClient client(limits(400ms, 400ms));
  const Outcomes outcomes = runSync(getAtOnce(client, peer.url("/blob"), 12));
  EXPECT_EQ(outcomes.answered, 12);
  EXPECT_EQ(outcomes.failed, 0);
}

TEST(HttpStop, AStopEndsRequestsWaitingForAConnection) {
  SlowPeer peer(SlowPeer::Mode::Silent);
  HttpClient client(kPatient);
  std::stop_source stop;
  // Six silent requests hold every connection; two more wait for one.
  peer.onFirstBytes = [&stop] { QTimer::singleShot(300ms, [&stop] { stop.request_stop(); }); };
  // Eight requests are two more than the connections available. All eight must end as stopped,
  // including the two that never reached the peer.
  const Outcomes outcomes = runSync(getAtOnce(client, peer.url("/x"), 8, stop.get_token()));
  EXPECT_EQ(outcomes.stopped, 8);
}

}  // namespace
