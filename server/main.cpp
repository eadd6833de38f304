// ferrolyn-server: the reference cloud service for Ferrolyn Desktop.
#include <signal.h>

#include <fstream>
#include <iostream>
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "api_server.h"
#include "upload_expiry.h"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace {

using namespace ferrolyn::server;

std::map<std::string, std::string> environmentMap() {
  std::map<std::string, std::string> values;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text(*entry);
    // Splits at the first '=', so "A=b=c" gives A the value "b=c". Entries without '=' are left
    // out.
    const auto equals = text.find('=');
    if (equals != std::string::npos) values[text.substr(0, equals)] = text.substr(equals + 1);
  }
  return values;
}

IdTokenVerifier makeVerifier(const ServerConfig& config) {
  if (config.emulatorMode()) {
    std::cerr << "identity: accepting unsigned tokens of the Auth emulator at " << config.authEmulatorHost
              << " (development only)\n";
    return IdTokenVerifier::forEmulator(config.projectId);
  }
  std::ifstream in(config.identityCertificates);
  // A missing certificate file ends the start: main catches this, prints it and returns 1.
  if (!in) throw std::invalid_argument("cannot read " + config.identityCertificates.string());
  std::ostringstream text;
  text << in.rdbuf();
  return IdTokenVerifier::withCertificates(config.projectId, text.str());
}

// Expired uploads are looked for a few dozen times per lifetime (hourly by
// default), so their blobs outlive them by a small fraction at most.
void expireUploadsUntilStopped(ServiceContext& context, std::stop_token stop) {
  // A lifetime of 86400 seconds gives 3600, one of 240 gives 10. The lower bound keeps very short
  // lifetimes from giving 0, which would make the loop spin; the upper one looks at least hourly
  // however long uploads live.
  const auto interval = std::chrono::seconds(std::clamp<std::int64_t>(context.config.uploadTtlSeconds / 24, 1, 3600));
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // The predicate is never true, so the wait ends only when the interval has passed or a stop is
  // requested, and the stop wakes it at once. The first pass comes after one full interval. The
  // mutex guards no data; the condition variable just needs a lock.
  while (!wake.wait_for(lock, stop, interval, [] { return false; }) && !stop.stop_requested()) {
    try {
      expireUploads(context);
    } catch (const std::exception& error) {
      std::cerr << "expiring uploads failed: " << error.what() << "\n";
    }
  }
}

std::string identityToolkitBase(const ServerConfig& config) {
  // Neither form ends in a slash, because IdentityToolkit appends "/projects/...".
  return config.emulatorMode() ? "http://" + config.authEmulatorHost + "/identitytoolkit.googleapis.com/v1"
                               : "https://identitytoolkit.googleapis.com/v1";
}

int run(const ServerConfig& config) {
  std::filesystem::create_directories(config.dataDir);
  // Closed to other users before the database is created inside.
  std::filesystem::permissions(config.dataDir, std::filesystem::perms::owner_all);
  MetadataStore store(config.dataDir / "ferrolyn.sqlite3");
  const IdTokenVerifier verifier = makeVerifier(config);
  BlobStore blobs(config.blob);
  blobs.ensureContainer();
  const BlobSasSigner sas(config.blob);
  const ReleaseCatalog releases(config.releasesFile, config.publicBaseUrl);
  std::optional<MailOutbox> outbox;
  if (!config.mailOutbox.empty()) outbox.emplace(config.mailOutbox, config.mailFrom);
  std::optional<IdentityToolkit> identity;
  if (!config.identityAdminToken.empty()) {
    identity.emplace(identityToolkitBase(config), config.projectId, config.identityAdminToken);
  }

  // The context points to the locals above, so they must outlive its users. An absent mail part
  // becomes a null pointer, which the mail routes answer with 503.
  ServiceContext context{config, store, blobs, sas, verifier, releases,
                         outbox ? &*outbox : nullptr, identity ? &*identity : nullptr};
  // Declared after the context and the stores: on leaving run, the jthread is stopped and joined
  // before anything it uses is destroyed.
  const std::jthread expiry([&context](std::stop_token stop) { expireUploadsUntilStopped(context, std::move(stop)); });
  httplib::Server server;
  // A client's connection serves many requests in a row, as behind a usual
  // front end (nginx keeps one for 1,000); the library's 5 made a download
  // of many files open a new connection every fifth file.
  server.set_keep_alive_max_count(1000);
  mountApi(server, context);
  // Paths only: queries and headers may carry credentials.
  server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
    std::cerr << request.method << " " << request.path << " " << response.status << "\n";
  });

  // Binding apart from listening lets a taken port be reported and end the program with 1 before
  // the server claims to be listening.
  if (!server.bind_to_port(config.listenAddress.c_str(), config.port)) {
    std::cerr << "ferrolyn-server: cannot listen on " << config.listenAddress << ":" << config.port
              << " (address in use or not available)\n";
    return 1;
  }
  // SIGINT/SIGTERM end the server cleanly from a thread of their own.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  std::thread([&server, stopSignals] {
    int signal = 0;
    // sigwait takes the blocked signal as a plain return value, so stop is called from normal
    // code, not from a signal handler. It makes listen_after_bind return, and run then unwinds its
    // locals.
    sigwait(&stopSignals, &signal);
    server.stop();
  }).detach();

  std::cerr << "ferrolyn-server listening on " << config.listenAddress << ":" << config.port << "\n";
  server.listen_after_bind();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Must come before the first thread starts, as threads inherit the mask. A thread with these
  // signals unblocked could receive one and end the process at once, without the orderly stop in
  // run.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (!arguments.empty() && (arguments.front() == "--help" || arguments.front() == "-h")) {
    std::cout << usageText();
    return 0;
  }
  try {
    return run(parseServerConfig(arguments, environmentMap()));
  } catch (const std::exception& error) {
    std::cerr << "ferrolyn-server: " << error.what() << "\n";
    return 1;
  }
}
