#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// What the proxy does to one request that a rule picks.
struct Fault {
  enum class Kind {
    PassThrough,        // forwards as usual; only the rule's hook runs
    StallBeforeAnswer,  // takes the whole request, then says nothing
    StallMidBody,       // stops reading a request body halfway; or, for a
                        // request without body, sends half the answer's body
    CutBodyShort,       // sends half the answer's body, then closes
    ResetConnection,    // takes the request, then resets the connection
    Answer,             // answers `status` itself with a JSON refusal
    DropRange,          // forwards without the Range header: the whole body, 200
    LongerBody,         // sends more body bytes than asked for, with a
                        // Content-Length that counts them
  };
  Kind kind = Kind::PassThrough;
  int status = 0;

  static Fault passThrough() { return {Kind::PassThrough, 0}; }
  static Fault stallBeforeAnswer() { return {Kind::StallBeforeAnswer, 0}; }
  static Fault stallMidBody() { return {Kind::StallMidBody, 0}; }
  static Fault cutBodyShort() { return {Kind::CutBodyShort, 0}; }
  static Fault resetConnection() { return {Kind::ResetConnection, 0}; }
  static Fault answer(int status) { return {Kind::Answer, status}; }
  static Fault dropRange() { return {Kind::DropRange, 0}; }
  static Fault longerBody() { return {Kind::LongerBody, 0}; }
};

// Requests with this method whose path (without query) starts with
// `pathPrefix`, whose Range header starts with `rangePrefix` when one is
// given and whose query holds `queryPart` are counted; after `skip` of
// them, the next `times` get the fault (every later one when `times` is
// negative).
struct FaultRule {
  std::string method;
  std::string pathPrefix;
  Fault fault;
  int skip = 0;
  int times = 1;
  // Runs on the proxy's thread when the fault is applied, before it acts.
  std::function<void()> onApply;
  std::string rangePrefix{};
  std::string queryPart{};
};

// A loopback HTTP/1.1 proxy in front of one upstream server, for fault
// tests: each connection carries one request (answers say "Connection:
// close"), forwarded as it came unless a rule picks it. Stalled
// connections stay open until release(), clear() or destruction.
class FaultProxy {
 public:
  // `upstream` is "http://host:port" (any path after it is ignored).
  explicit FaultProxy(const std::string& upstream);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", followed by `path`.
  std::string url(const std::string& path = {}) const;

  void add(FaultRule rule);
  // Forgets every rule and lets stalled connections go.
  void clear();
  // Lets stalled connections go; the rules stay.
  void release();
  // How many requests got a fault (pass-through rules included).
  int faultsApplied() const;
  // "METHOD path" of every request seen, in order of arrival.
  std::vector<std::string> requests() const;

 private:
  struct ActiveRule {
    FaultRule rule;
    int seen = 0;
  };
  void acceptLoop();
  void serve(int client);
  // The fault for this request, if a rule picks it (its hook has run then).
  Fault pick(const std::string& method, const std::string& path, const std::string& range,
             const std::string& query);
  // Blocks until release(), clear() or destruction.
  void stall();
  void track(int fd);
  void untrack(int fd);

  std::string upstreamHost_;
  int upstreamPort_ = 0;
  int listener_ = -1;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::uint64_t releaseCount_ = 0;
  bool stopping_ = false;
  std::vector<ActiveRule> rules_;
  int faultsApplied_ = 0;
  std::vector<std::string> requests_;
  std::set<int> openSockets_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};
