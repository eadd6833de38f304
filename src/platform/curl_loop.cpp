/*
 * Lets coroutines await libcurl transfers on the Qt event loop. curl says through onSocket() and
 * onTimer() what to wait for; when a notifier or the timer fires, act() lets curl work and
 * finishDone() collects the ended transfers. perform() and finishDone() meet in running_, which
 * maps an easy handle to the record of the waiting coroutine, and end() takes that entry out
 * before the coroutine resumes.
 */
#include "platform/curl_loop.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <new>
#include <stdexcept>

#include "core/awaitables.h"

// Lives in perform()'s coroutine frame; running_ only points to it, so the entry must be gone
// before the frame is.
struct CurlLoop::Running {
  CURL* easy;
  std::coroutine_handle<> waiter{};
  CURLcode code = CURLE_OK;
  bool done = false;
};

namespace {

// Idle connections kept for later transfers, across all hosts.
constexpr long kKeptConnections = 32;

// A notifier may be the one whose signal is being handled: it goes on a
// later turn.
void retire(std::unique_ptr<QSocketNotifier>& notifier) {
  if (!notifier) return;
  // Disabled at once, as the object lives on until the event loop deletes it.
  notifier->setEnabled(false);
  notifier.release()->deleteLater();
}

}  // namespace

CurlLoop::CurlLoop() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl could not start");
  multi_ = curl_multi_init();
  if (!multi_) throw std::bad_alloc();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlLoop::onSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlLoop::onTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kKeptConnections);
  timer_.setSingleShot(true);
  // This also gets a transfer going: adding a handle makes curl ask for a timeout, and handling
  // that timeout begins the work.
  QObject::connect(&timer_, &QTimer::timeout, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
}

CurlLoop::~CurlLoop() {
  for (auto& [easy, running] : running_) curl_multi_remove_handle(multi_, easy);
  running_.clear();
  // Closing connections can still call onSocket(), so watches_ is cleared only afterwards. The
  // easy handles are not freed here and stay with their callers.
  curl_multi_cleanup(multi_);
  watches_.clear();
  curl_global_cleanup();
}

Task<CURLcode> CurlLoop::perform(CURL* easy) {
  Running running{easy};
  // A transfer whose awaiting coroutine goes away unfinished leaves the loop too.
  struct Leave {
    CurlLoop& loop;
    Running& running;
    ~Leave() {
      // Either end() or a failed add has already taken the handle out.
      if (running.done || !loop.running_.contains(running.easy)) return;
      curl_multi_remove_handle(loop.multi_, running.easy);
      loop.running_.erase(running.easy);
    }
  } leave{*this, running};
  running_[easy] = &running;
  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
    running_.erase(easy);
    co_return CURLE_FAILED_INIT;
  }
  struct Ended {
    Running& running;
    bool await_ready() const noexcept { return running.done; }
    void await_suspend(std::coroutine_handle<> h) noexcept { running.waiter = h; }
    CURLcode await_resume() const noexcept { return running.code; }
  };
  co_return co_await Ended{running};
}

void CurlLoop::abort(CURL* easy) {
  const auto found = running_.find(easy);
  if (found != running_.end()) end(*found->second, CURLE_ABORTED_BY_CALLBACK);
}

void CurlLoop::end(Running& running, CURLcode code) {
  curl_multi_remove_handle(multi_, running.easy);
  running_.erase(running.easy);
  running.code = code;
  running.done = true;
  // Resuming directly would run the coroutine, which may start or drop transfers, in the middle of
  // finishDone()'s loop.
  if (running.waiter) awaitables_detail::resumeLater(running.waiter);
}

int CurlLoop::onSocket(CURL*, curl_socket_t socket, int what, void* self, void*) {
  auto* loop = static_cast<CurlLoop*>(self);
  if (what == CURL_POLL_REMOVE) {
    const auto found = loop->watches_.find(socket);
    if (found == loop->watches_.end()) return 0;
    retire(found->second.read);
    retire(found->second.write);
    loop->watches_.erase(found);
    return 0;
  }
  Watch& watch = loop->watches_[socket];
  const auto follow = [loop, socket](std::unique_ptr<QSocketNotifier>& notifier, QSocketNotifier::Type type,
                                     int events, bool wanted) {
    if (!wanted) {
      if (notifier) notifier->setEnabled(false);
      return;
    }
    if (!notifier) {
      notifier = std::make_unique<QSocketNotifier>(socket, type);
      QObject::connect(notifier.get(), &QSocketNotifier::activated, [loop, socket, events] { loop->act(socket, events); });
    }
    notifier->setEnabled(true);
  };
  // CURL_POLL_INOUT has both bits set, so it turns both notifiers on.
  follow(watch.read, QSocketNotifier::Read, CURL_CSELECT_IN, (what & CURL_POLL_IN) != 0);
  follow(watch.write, QSocketNotifier::Write, CURL_CSELECT_OUT, (what & CURL_POLL_OUT) != 0);
  return 0;
}

int CurlLoop::onTimer(CURLM*, long milliseconds, void* self) {
  auto* loop = static_cast<CurlLoop*>(self);
  if (milliseconds < 0) {
    loop->timer_.stop();
  } else {
    // A new value replaces the pending one. Zero fires on a later turn, so curl is not called
    // again from inside its own callback.
    loop->timer_.start(static_cast<int>(milliseconds));
  }
  return 0;
}

void CurlLoop::act(curl_socket_t socket, int events) {
  int stillRunning = 0;
  curl_multi_socket_action(multi_, socket, events, &stillRunning);
  finishDone();
}

void CurlLoop::finishDone() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    const auto found = running_.find(message->easy_handle);
    // The result is copied into the argument before end() removes the handle, after which curl's
    // message is no longer valid.
    if (found != running_.end()) end(*found->second, message->data.result);
  }
}
