// Runs a reload off the event loops, on a thread of its own: reading a
// certificate may block (a FIFO, a stalled network mount) and building a
// TLS context takes a while, and neither may hold up accepts, sessions or
// scrapes. Requests that come while a reload runs coalesce into one more
// run after it, however many they are.
//
// `request` from any thread (a signal's handler on a loop, say). The
// destructor lets a reload that runs finish by itself (it may never, on a
// FIFO nobody writes): the thread is then left to end with the process,
// holding only what `work` holds.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace velmora_wsbridge::server {

class Reloader {
 public:
  explicit Reloader(std::function<void()> work);
  ~Reloader();
  Reloader(const Reloader&) = delete;
  Reloader& operator=(const Reloader&) = delete;

  void request();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    bool requested = false;
    bool running = false;
    bool stopping = false;
    std::function<void()> work;
  };
  static void serve(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace velmora_wsbridge::server
