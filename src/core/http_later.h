// A reply that is not ready when its handler returns: a long poll. The
// handler returns a Response with `later` set (core/http_request.h); the
// server then holds the connection open, reading nothing and holding no
// thread, until someone completes the LaterReply with the body to send, or
// the Response's later_timeout passes and the Response is sent as it is.
// Either way the reply keeps the status and headers the handler and the
// cross-origin layer gave it.
//
// Thread rules: complete() may be called from any thread, any number of
// times (the first counts). The server's side (on_complete(), give_up())
// is called on the connection's strand.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/thread_annotations.h"

namespace tillport::http {

class LaterReply {
 public:
  using Send = std::function<void(std::string body)>;

  // Sends `body` as the reply's body. True when this call completed the
  // reply; false when it was completed already or the server gave up on it
  // (its time-out passed, the connection closed). Never blocks on the
  // network: the server only queues the reply on its connection.
  bool complete(std::string body) {
    Send send;
    {
      MutexLock lock(mutex_);
      if (done_) return false;
      done_ = true;
      if (!send_) {
        body_ = std::move(body);  // sent when the server asks
        return true;
      }
      send = std::move(send_);
    }
    send(std::move(body));
    return true;
  }

  // Whether complete() may still send something: a holder of many waiting
  // replies drops the others.
  bool pending() const {
    MutexLock lock(mutex_);
    return !done_;
  }

  // The server's side: `send` is called once with the body, on the thread
  // that completes the reply, or at once when it is complete already.
  void on_complete(Send send) {
    std::optional<std::string> ready;
    {
      MutexLock lock(mutex_);
      if (!body_) {
        if (!done_) send_ = std::move(send);
        return;
      }
      ready = std::move(body_);
      body_.reset();
    }
    send(std::move(*ready));
  }

  // The server's side: the reply went out without a completion (time-out)
  // or cannot go out any more; complete() does nothing from now on.
  void give_up() {
    MutexLock lock(mutex_);
    done_ = true;
    send_ = nullptr;
    body_.reset();
  }

 private:
  mutable Mutex mutex_;  // guards the three below
  bool done_ TILLPORT_GUARDED_BY(mutex_) = false;
  Send send_ TILLPORT_GUARDED_BY(mutex_);
  std::optional<std::string> body_ TILLPORT_GUARDED_BY(mutex_);
};

}  // namespace tillport::http
