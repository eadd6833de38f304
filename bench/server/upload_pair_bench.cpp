// Loopback load for the upload cycle of ferrolyn-server: upload-url, PUT of
// a small blob to the SAS URL, upload-complete. Bounded by a count and a
// time limit; prints one JSON line with rates and mean latencies.
//
//   ferrolyn-server-upload-bench BASE_URL SESSION_TOKEN [COUNT] [THREADS] [MAX_SECONDS]
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Shared by the worker threads, which take the mutex for each update. The three sums grow only
// with cycles, so dividing them by cycles gives true means.
struct Totals {
  std::mutex mutex;
  long cycles = 0;
  long failures = 0;
  double prepareSeconds = 0;
  double putSeconds = 0;
  double completeSeconds = 0;
};

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One connection per origin and thread, kept alive like a real client.
httplib::Client& clientFor(std::map<std::string, std::unique_ptr<httplib::Client>>& clients, const std::string& url,
                           std::string& target) {
  const std::size_t pathStart = url.find('/', url.find("://") + 3);
  const std::string origin = url.substr(0, pathStart);
  target = url.substr(pathStart);
  // The first lookup of an origin inserts a null pointer, and the reference lets the block below
  // fill that same map slot.
  auto& client = clients[origin];
  if (!client) {
    client = std::make_unique<httplib::Client>(origin);
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
  }
  return *client;
}

void worker(const std::string& baseUrl, const std::string& token, std::atomic<long>& remaining,
            Clock::time_point deadline, Totals& totals) {
  // Owned by this thread alone, so lookups need no lock.
  std::map<std::string, std::unique_ptr<httplib::Client>> clients;
  const httplib::Headers auth = {{"Authorization", "Bearer " + token}};
  const std::string content(16, 'x');
  long n = 0;
  // fetch_sub returns the value before the subtraction, so exactly COUNT claims succeed: with 1
  // left and two threads, one sees 1 and runs, the other sees 0 and stops. The counter may end
  // below zero. The deadline is checked only between cycles, so one already begun runs to its end.
  while (remaining.fetch_sub(1) > 0 && Clock::now() < deadline) {
    std::string target;
    // Thread hash plus a per-thread counter gives each cycle a path of its own; failed cycles use
    // up a number too.
    const std::string relativePath = "bench/" + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) +
                                     "-" + std::to_string(n++) + ".txt";
    const nlohmann::json prepareBody = {{"fileName", "f.txt"}, {"relativePath", relativePath},
                                        {"mimeType", "text/plain"}, {"sizeBytes", content.size()},
                                        {"desktopSync", true}};
    // Taken before the client lookup, so a thread's first cycle also counts creating the client
    // and connecting.
    auto start = Clock::now();
    auto& api = clientFor(clients, baseUrl + "/api/cloud/upload-url", target);
    const auto prepared = api.Post(target.c_str(), auth, prepareBody.dump(), "application/json");
    const double prepare = secondsSince(start);
    if (!prepared || prepared->status != 200) {
      std::lock_guard lock(totals.mutex);
      ++totals.failures;
      continue;
    }
    const auto answer = nlohmann::json::parse(prepared->body);
    start = Clock::now();
    // The target keeps the query string, which carries the SAS signature.
    auto& blob = clientFor(clients, answer["uploadUrl"].get<std::string>(), target);
    const auto put = blob.Put(target.c_str(), {{"x-ms-blob-type", "BlockBlob"}}, content, "text/plain");
    const double putTime = secondsSince(start);
    start = Clock::now();
    auto& apiAgain = clientFor(clients, baseUrl + "/api/cloud/upload-complete", target);
    const auto completed = apiAgain.Post(target.c_str(), auth, nlohmann::json{{"fileId", answer["fileId"]}}.dump(),
                                         "application/json");
    const double complete = secondsSince(start);
    // Locked only after the last timing is taken, so waiting for other threads never enters the
    // latencies.
    std::lock_guard lock(totals.mutex);
    // Both results are judged together, so a cycle counts as one failure even if both requests
    // fail.
    if (!put || put->status != 201 || !completed || completed->status != 200) {
      ++totals.failures;
      continue;
    }
    ++totals.cycles;
    totals.prepareSeconds += prepare;
    totals.putSeconds += putTime;
    totals.completeSeconds += complete;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: " << argv[0] << " BASE_URL SESSION_TOKEN [COUNT] [THREADS] [MAX_SECONDS]\n";
    return 2;
  }
  const std::string baseUrl = argv[1];
  const std::string token = argv[2];
  const long count = argc > 3 ? std::stol(argv[3]) : 2000;
  const int threads = argc > 4 ? std::stoi(argv[4]) : 4;
  const int maxSeconds = argc > 5 ? std::stoi(argv[5]) : 60;

  std::atomic<long> remaining = count;
  Totals totals;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(maxSeconds);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    // std::thread copies its arguments, hence the reference wrappers; the referenced locals
    // outlive the threads because main joins them below.
    workers.emplace_back(worker, std::cref(baseUrl), std::cref(token), std::ref(remaining), deadline,
                         std::ref(totals));
  }
  for (auto& thread : workers) thread.join();
  const double elapsed = secondsSince(start);
  // At least 1, so a run without a completed cycle prints means of 0 instead of dividing by zero.
  const double cycles = static_cast<double>(std::max(totals.cycles, 1L));

  // The joins let totals be read without the mutex. A cycle makes two API requests, the PUT being
  // counted apart: 2000 cycles in 10 s give 200 cycles and 400 API requests per second.
  std::cout << nlohmann::json{{"cycles", totals.cycles},
                              {"failures", totals.failures},
                              {"threads", threads},
                              {"seconds", elapsed},
                              {"cyclesPerSecond", totals.cycles / elapsed},
                              {"apiRequestsPerSecond", 2 * totals.cycles / elapsed},
                              {"meanUploadUrlMs", 1000 * totals.prepareSeconds / cycles},
                              {"meanBlobPutMs", 1000 * totals.putSeconds / cycles},
                              {"meanUploadCompleteMs", 1000 * totals.completeSeconds / cycles}}
                   .dump()
            << "\n";
  // Reaching the time limit before COUNT is not a failure.
  return totals.failures == 0 ? 0 : 1;
}
