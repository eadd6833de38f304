#pragma once

#include <QSocketNotifier>
#include <QTimer>

#include <curl/curl.h>

#include <coroutine>
#include <map>
#include <memory>

#include "core/task.h"

// libcurl transfers driven by the Qt event loop of the thread that made
// this object: curl's sockets are watched by socket notifiers and its
// timeouts by a timer, so every callback of a transfer runs on that loop.
// Connections stay open in one cache for the next transfer to the same
// host. Create and use it on the loop's thread.
class CurlLoop {
 public:
  CurlLoop();
  CurlLoop(const CurlLoop&) = delete;
  CurlLoop& operator=(const CurlLoop&) = delete;
  ~CurlLoop();

  // Runs `easy`, set up by the caller, until it ends, and returns curl's
  // result. Its callbacks run on this loop meanwhile.
  Task<CURLcode> perform(CURL* easy);
  // Ends a running transfer: its perform() returns CURLE_ABORTED_BY_CALLBACK
  // on a later turn of the loop. Not from inside one of its callbacks
  // (return an error from there instead); nothing when it is not running.
  void abort(CURL* easy);

 private:
  struct Running;
  struct Watch {
    std::unique_ptr<QSocketNotifier> read;
    std::unique_ptr<QSocketNotifier> write;
  };

  static int onSocket(CURL* easy, curl_socket_t socket, int what, void* self, void* socketData);
  static int onTimer(CURLM* multi, long milliseconds, void* self);
  void act(curl_socket_t socket, int events);
  void finishDone();
  void end(Running& running, CURLcode code);

  CURLM* multi_;
  QTimer timer_;
  std::map<curl_socket_t, Watch> watches_;
  std::map<CURL*, Running*> running_;
};
