// The service client against a local peer (a child process serving the
// service's endpoints and a blob store with cpp-httplib on 127.0.0.1):
//   (a) upload and download of a big file (FERROLYN_BENCH_BIG_FILE, else a
//       generated 1 GiB file) with the peak resident memory each adds;
//   (b) listCloudFiles of a 100,000-entry answer, and the decoding alone;
//   (c) the same answer read into the sync's entries and their look-ups
//       (listRemoteFiles, RemoteIndex), with the peak resident memory this
//       adds and what the index holds once built.
// FERROLYN_BENCH_FILES changes the list size; FERROLYN_BENCH_LISTS_ONLY=1
// skips (a).
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench_support.h"
#include "core/json.h"
#include "core/spawn.h"
#include "platform/anchored_path.h"
#include "platform/anchored_write.h"
#include "platform/http_client.h"
#include "platform/preferences_store.h"
#include "services/ferrolyn_cloud_api_service.h"
#include "services/remote_cloud_file.h"

namespace {

using Clock = std::chrono::steady_clock;

// One measured run, both figures in seconds. The CPU figure sums all threads of this process, so
// it can exceed the wall time; the peer's work is not in it.
struct Timing {
  double wall = 0;
  double cpu = 0;
};

// Braces evaluate left to right, so the clock stops before the second CPU reading and that call
// does not count as wall time.
Timing timingOf(const std::function<void()>& work) {
  const double cpu = usedCpuSeconds(RUSAGE_SELF);
  const auto start = Clock::now();
  work();
  return {std::chrono::duration<double>(Clock::now() - start).count(), usedCpuSeconds(RUSAGE_SELF) - cpu};
}

// Wall and CPU medians are picked separately and may come from different rounds: (1.0, 0.9), (2.0,
// 0.5), (3.0, 0.7) give {2.0, 0.7}. Taken by value because the selection reorders the list, which
// must not be empty.
Timing median(std::vector<Timing> values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end(), [](auto& a, auto& b) { return a.wall < b.wall; });
  // Copied out, because the second selection can put another element at `middle`.
  Timing wall = *middle;
  std::nth_element(values.begin(), middle, values.end(), [](auto& a, auto& b) { return a.cpu < b.cpu; });
  return {wall.wall, middle->cpu};
}

// A field of /proc/self/status in MiB.
double statusMiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon keeps a field from matching a longer name that starts alike. stod skips the
    // padding and stops at the unit, so "VmRSS:  2048 kB" gives 2.0.
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

// Peak resident memory from now on: the peak is reset to the current level.
struct PeakMemory {
  double start;
  PeakMemory() {
    // Freed heap given back first, so that reusing it cannot hide growth.
    malloc_trim(0);
    // Writing 5 resets VmHWM to the current level; without it, an earlier stage's peak would be
    // reported. The temporary stream closes at the end of the statement, so the reset is done
    // before VmRSS is read.
    std::ofstream("/proc/self/clear_refs") << "5";
    start = statusMiB("VmRSS");
  }
  // Read afresh at each call. The peak belongs to the whole process, so read it before another
  // PeakMemory is built, which resets it.
  double peak() const { return statusMiB("VmHWM"); }
};

// Spreads the entries over folders of 1000: i = 12345 becomes id "f-12345" at "Ordner
// 12/datei-345.txt". File names repeat between folders, while ids and relative paths stay unique.
std::string fileList(int count) {
  Json files = Json::array();
  for (int i = 0; i < count; ++i) {
    files.push_back(Json{{"id", "f-" + std::to_string(i)},
                         {"fileName", "datei-" + std::to_string(i % 1000) + ".txt"},
                         {"relativePath", "Ordner " + std::to_string(i / 1000) + "/datei-" + std::to_string(i % 1000) + ".txt"},
                         {"mimeType", "text/plain"},
                         {"sizeBytes", 18},
                         {"sha1", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
                         {"updatedAt", "2026-12-15T10:00:00.000Z"}});
  }
  return Json{{"ok", true}, {"files", files}}.dump();
}

// The peer, run in a child process so that its memory is not ours.
[[noreturn]] void servePeer(int portPipe, const std::string& list, const std::string& blobSource, std::uint64_t blobSize) {
  httplib::Server server;
  const int port = server.bind_to_any_port("127.0.0.1");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Answers go through a provider: cpp-httplib would otherwise compress
  // them for Qt, which accepts gzip and brotli, and time that instead.
  const auto send = [](httplib::Response& response, std::shared_ptr<const std::string> body) {
    // The provider runs after the handler has returned, so it holds a share of the body to keep
    // the text alive.
    response.set_content_provider(body->size(), "application/json",
                                  [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                    // Hands over at most 1 MiB per call and is called again with a
                                    // later offset: a body of 2.5 MiB takes three calls.
                                    return sink.write(body->data() + offset, std::min<std::size_t>(length, 1 << 20));
                                  });
  };
  const auto json = [send](httplib::Response& response, const Json& body) {
    send(response, std::make_shared<const std::string>(body.dump()));
  };
  const auto listBody = std::make_shared<const std::string>(list);
  // Capturing locals by reference works here because this function stays in listen_after_bind
  // while requests are served and never unwinds. Sharing one list body spares a copy per request,
  // which would add to the measured wall time.
  server.Get("/api/cloud/files", [&](const httplib::Request&, httplib::Response& response) { send(response, listBody); });
  server.Post("/api/cloud/upload-url", [&](const httplib::Request&, httplib::Response& response) {
    json(response, Json{{"ok", true}, {"uploadUrl", base + "/blob/up?sig=x"}, {"fileId", "f-big"}});
  });
  server.Post("/api/cloud/upload-complete", [&](const httplib::Request&, httplib::Response& response) {
    json(response, Json{{"ok", true}});
  });
  server.Post("/api/cloud/download-url", [&](const httplib::Request&, httplib::Response& response) {
    json(response, Json{{"ok", true}, {"downloadUrl", base + "/blob/down?sig=x"}});
  });
  // Taking a ContentReader lets the body arrive in pieces, which are counted and dropped, so the
  // peer neither stores the upload nor writes it to disk.
  server.Put("/blob/up", [](const httplib::Request&, httplib::Response& response, const httplib::ContentReader& reader) {
    std::uint64_t received = 0;
    reader([&](const char*, std::size_t length) {
      received += length;
      return true;
    });
    response.status = 201;
    response.set_header("X-Received", std::to_string(received));
  });
  server.Get("/blob/down", [&](const httplib::Request&, httplib::Response& response) {
    // A stream of its own for each request, kept open by the provider's share until the answer is
    // finished.
    auto file = std::make_shared<std::ifstream>(blobSource, std::ios::binary);
    response.set_content_provider(blobSize, "application/octet-stream",
                                  [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                    std::vector<char> chunk(std::min<std::size_t>(length, 256 * 1024));
                                    // The offset decides the position, not where the last read
                                    // ended; gcount then limits the write to the bytes really
                                    // read.
                                    file->seekg(static_cast<std::streamoff>(offset));
                                    file->read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                                    return sink.write(chunk.data(), static_cast<std::size_t>(file->gcount()));
                                  });
  });
  // Sent once the socket is bound and the routes are set, since the parent starts connecting as
  // soon as it has the port.
  if (::write(portPipe, &port, sizeof port) != sizeof port) std::_Exit(1);
  ::close(portPipe);
  server.listen_after_bind();
  // _Exit skips destructors. The child holds a copy of main's QTemporaryDir, whose destructor
  // would remove the folder the parent still uses.
  std::_Exit(0);
}

// A given file is used as it is, whatever its size. Otherwise 1024 chunks of 1 MiB go into the
// scratch folder and vanish with it.
QString bigFile(const QTemporaryDir& scratch) {
  const QByteArray given = qgetenv("FERROLYN_BENCH_BIG_FILE");
  if (!given.isEmpty()) return QString::fromLocal8Bit(given);
  const QString path = scratch.filePath(QStringLiteral("big.bin"));
  QFile file(path);
  file.open(QIODevice::WriteOnly);
  QByteArray chunk(1024 * 1024, '\0');
  for (int i = 0; i < 1024; ++i) {
    // The byte value wraps, so chunks 0, 256, 512 and 768 are alike while neighbouring chunks
    // differ.
    chunk.fill(static_cast<char>(i));
    file.write(chunk);
  }
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int count = qEnvironmentVariableIsSet("FERROLYN_BENCH_FILES") ? qEnvironmentVariableIntValue("FERROLYN_BENCH_FILES") : 100'000;
  QTemporaryDir scratch;
  const QString big = bigFile(scratch);
  // Taken before the fork because both sides need it: the peer announces it as the download's
  // length, and the parent checks the result against it.
  const std::uint64_t bigSize = static_cast<std::uint64_t>(QFileInfo(big).size());
  const std::string list = fileList(count);

  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return 1;
  // Forked before the Qt application, the store and the client exist: a fork copies only the
  // calling thread, and a lock held by another thread would stay locked in the child.
  const pid_t peer = ::fork();
  if (peer == 0) {
    // A bench that fails midway must not leave its peer serving for ever.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::close(pipeEnds[0]);
    servePeer(pipeEnds[1], list, big.toStdString(), bigSize);
  }
  ::close(pipeEnds[1]);
  int port = 0;
  // Waits until the peer is bound. If the peer dies first, the read returns 0 and the bench ends;
  // that works because the parent has already closed its own write end.
  if (::read(pipeEnds[0], &port, sizeof port) != sizeof port) return 1;

  QCoreApplication app(argc, argv);
  auto store = std::make_shared<PreferencesStore>(scratch.filePath(QStringLiteral("prefs.sqlite")));
  runSync(store->setString(QStringLiteral("ferrolyn_cloud_session_token_v1"), QStringLiteral("bench-session")));
  runSync(store->setString(QStringLiteral("ferrolyn_cloud_session_user_id_v1"), QStringLiteral("bench-user")));
  // No identity provider: the stored session is used as it is.
  FerrolynCloudApiService service(store, nullptr, std::make_shared<HttpClient>(),
                                  QStringLiteral("http://127.0.0.1:%1").arg(port));

  // The transfers come first: the heap the list leaves behind would hide
  // their growth.
  const bool transfers = qEnvironmentVariableIntValue("FERROLYN_BENCH_LISTS_ONLY") != 1;
  if (transfers) std::printf("(a) big file of %.0f MiB\n", bigSize / 1048576.0);
  if (transfers) {
    // Built before the clock starts, so trimming the heap and resetting the peak cost the transfer
    // no time.
    const PeakMemory memory;
    const Timing t = timingOf([&] {
      const QFileInfo source(big);
      runSync(service.uploadFile(std::nullopt, ReadableFile::openBelow(source.absolutePath(), source.fileName(), std::nullopt),
                                 QStringLiteral("big.bin"), QStringLiteral("application/octet-stream"),
                                 QStringLiteral("big.bin")));
    });
    // Sizes are in MiB but throughput is in units of 10^6 bytes: 1 GiB sent in 2 s prints as 537
    // MB/s.
    std::printf("  upload:   %.2f s (%.0f MB/s), RSS before %.1f MiB, peak %.1f MiB, growth %.1f MiB\n", t.wall,
                bigSize / 1e6 / t.wall, memory.start, memory.peak(), memory.peak() - memory.start);
  }
  if (transfers) {
    const QString target = scratch.filePath(QStringLiteral("down/big.bin"));
    // A new baseline, so the upload's peak does not carry over into the download's growth.
    const PeakMemory memory;
    std::optional<AnchoredWrite> out = AnchoredWrite::open(scratch.path(), QStringLiteral("down/big.bin"));
    if (!out) std::fprintf(stderr, "download target taken\n");
    const Timing t = timingOf([&] { runSync(service.downloadFile(QStringLiteral("f-big"), *out)); });
    std::printf("  download: %.2f s (%.0f MB/s), RSS before %.1f MiB, peak %.1f MiB, growth %.1f MiB\n", t.wall,
                bigSize / 1e6 / t.wall, memory.start, memory.peak(), memory.peak() - memory.start);
    // A missing file has size 0 and is reported here too. Only the size is compared, not the
    // content.
    if (static_cast<std::uint64_t>(QFileInfo(target).size()) != bigSize) std::fprintf(stderr, "download size differs\n");
  }

  std::printf("(b) file list of %d entries, %.1f MB answer (median of 5 after a warm-up)\n", count, list.size() / 1e6);
  std::vector<Timing> whole, decoding;
  // Round 0 runs but is not recorded, which leaves five values and a true middle one.
  for (int round = 0; round < 6; ++round) {
    std::size_t listed = 0;
    // The returned list is a temporary, so freeing it falls inside the measured time as well.
    const Timing t = timingOf([&] { listed = runSync(service.listCloudFiles()).size(); });
    if (listed != static_cast<std::size_t>(count)) std::fprintf(stderr, "listed %zu entries\n", listed);
    if (round > 0) whole.push_back(t);
    // Done outside the clock, so that the second figure covers parsing and filtering, not the
    // conversion of bytes to text.
    const QString text = decodeHttpBody(QByteArray::fromStdString(list), QByteArray("application/json"));
    const Timing d = timingOf([&] {
      Json payload = parseJson(text);
      std::vector<Json> files;
      for (Json& entry : payload["files"]) {
        // Entries are moved out of the payload, not copied; a copy would add work to the timing.
        if (entry.is_object()) files.push_back(std::move(entry));
      }
    });
    if (round > 0) decoding.push_back(d);
  }
  const Timing w = median(whole), d = median(decoding);
  std::printf("  listCloudFiles over HTTP: %.3f s wall, %.3f s CPU\n", w.wall, w.cpu);
  std::printf("  JSON decoding and filtering alone: %.3f s wall, %.3f s CPU\n", d.wall, d.cpu);

  std::printf("(c) the same answer into entries and look-ups (median of 5 after a warm-up)\n");
  std::vector<Timing> indexing;
  double peakGrowth = 0, held = 0;
  for (int round = 0; round < 6; ++round) {
    // The previous round's index is gone by now and the constructor trims the heap, so every round
    // starts without an index in its baseline.
    const PeakMemory memory;
    std::unique_ptr<RemoteIndex> index;
    const Timing t = timingOf([&] { index = std::make_unique<RemoteIndex>(runSync(service.listRemoteFiles())); });
    if (index->files.size() != count) std::fprintf(stderr, "read %lld entries\n", static_cast<long long>(index->files.size()));
    if (round > 0) {
      indexing.push_back(t);
      peakGrowth = std::max(peakGrowth, memory.peak() - memory.start);
      // Read while the index is alive. With 60 MiB at the start, a peak of 110 and 85 now, growth
      // is 50 and held is 25; freed heap not yet returned to the system counts as held.
      held = std::max(held, statusMiB("VmRSS") - memory.start);
    }
  }
  const Timing x = median(indexing);
  std::printf("  listRemoteFiles and RemoteIndex over HTTP: %.3f s wall, %.3f s CPU\n", x.wall, x.cpu);
  std::printf("  resident memory: peak growth %.1f MiB, held by the index %.1f MiB (largest of 5)\n", peakGrowth, held);

  ::kill(peer, SIGTERM);
  ::waitpid(peer, nullptr, 0);
  // The peer has been waited for, so nothing else is using the scratch folder when its destructor
  // removes it.
  return 0;
}
