#pragma once

#include <QString>
#include <QUrl>

#include <coroutine>
#include <deque>
#include <map>
#include <memory>
#include <stop_token>
#include <utility>

#include "core/task.h"

// At most a fixed number of requests to one host (scheme, name and port)
// at a time, each on a connection of its own. A request beyond them would
// wait for a connection with its time limits already running, and on a
// slow link parallel transfers would then be cut as "no answer" while the
// host was busy with their siblings. Here it waits before its limits
// start. Used on the event loop's thread only.
class HostSlots {
 public:
  explicit HostSlots(int perHost) : perHost_(perHost) {}
  HostSlots(const HostSlots&) = delete;
  HostSlots& operator=(const HostSlots&) = delete;

  // Held while a request runs; gives its place to the next waiter.
  class Slot {
   public:
    Slot(HostSlots* slots, QString host) : slots_(slots), host_(std::move(host)) {}
    Slot(Slot&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)), host_(std::move(other.host_)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (slots_) slots_->release(host_);
    }

   private:
    HostSlots* slots_;
    QString host_;
  };

  // Waits for a place at the url's host; a triggered `stop` ends the wait
  // with Stopped.
  Task<Slot> take(const QUrl& url, std::stop_token stop);

 private:
  struct Waiter {
    std::coroutine_handle<> handle;
    bool granted = false;
    bool cancelled = false;
  };
  struct Host {
    int running = 0;
    std::deque<std::shared_ptr<Waiter>> waiting;
  };
  struct Wait;

  static QString keyOf(const QUrl& url);
  void release(const QString& host);

  int perHost_;
  std::map<QString, Host> hosts_;
};
