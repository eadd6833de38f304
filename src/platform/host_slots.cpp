/*
 * Hands out up to perHost_ places per host and queues further takers in order. take() either
 * counts itself in at once or parks a shared Waiter, which release() grants or the stop callback
 * cancels; both wake the coroutine through resumeLater.
 */
#include "platform/host_slots.h"

#include <algorithm>

#include "core/awaitables.h"
#include "core/stop.h"

struct HostSlots::Wait {
  std::shared_ptr<Waiter> waiter;

  // A waiter settled before the co_await must not suspend, as nothing would resume it later.
  bool await_ready() const noexcept { return waiter->granted || waiter->cancelled; }
  void await_suspend(std::coroutine_handle<> h) noexcept { waiter->handle = h; }
  void await_resume() const noexcept {}
};

QString HostSlots::keyOf(const QUrl& url) {
  return url.scheme() + u' ' + url.host() + u' ' + QString::number(url.port(-1));
}

Task<HostSlots::Slot> HostSlots::take(const QUrl& url, std::stop_token stop) {
  throwIfStopped(stop);
  const QString key = keyOf(url);
  Host& host = hosts_[key];
  // The queue check keeps a newcomer from overtaking those already waiting.
  if (host.running < perHost_ && host.waiting.empty()) {
    ++host.running;
    co_return Slot(this, key);
  }
  auto waiter = std::make_shared<Waiter>();
  host.waiting.push_back(waiter);
  const std::stop_callback cancel(stop, [this, key, waiter] {
    // A grant stands even if the stop comes before the coroutine resumes: its Slot gives the
    // counted place back.
    if (waiter->granted) return;
    waiter->cancelled = true;
    auto& queue = hosts_[key].waiting;
    queue.erase(std::remove(queue.begin(), queue.end(), waiter), queue.end());
    if (waiter->handle) awaitables_detail::resumeLater(waiter->handle);
  });
  co_await Wait{waiter};
  if (!waiter->granted) throw Stopped();
  co_return Slot(this, key);
}

void HostSlots::release(const QString& key) {
  Host& host = hosts_[key];
  if (!host.waiting.empty()) {
    // The place goes straight to the next waiter: the count stays.
    const std::shared_ptr<Waiter> next = host.waiting.front();
    host.waiting.pop_front();
    next->granted = true;
    awaitables_detail::resumeLater(next->handle);
    return;
  }
  --host.running;
}
