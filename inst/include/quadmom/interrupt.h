// A request to stop long work early, shared by the threads that do it.
#ifndef QUADMOM_INTERRUPT_H
#define QUADMOM_INTERRUPT_H

#include <atomic>
#include <chrono>
#include <thread>

namespace quadmom {

// Workers ask stopped() between chunks of their work and between rows, which
// costs a load of a flag. On the thread that made the object, stopped() also
// calls `poll` (the caller's check for a user interrupt), at most every
// `interval`; once poll() returns true every thread sees stopped(). Without
// `poll` the work only stops when stop() is called. The owner that has run
// out of work of its own keeps polling for the others with poll_until(),
// so that an interrupt reaches a long piece of work on any thread.
class Interrupter {
 public:
  explicit Interrupter(bool (*poll)() = nullptr,
                       std::chrono::milliseconds interval = std::chrono::milliseconds(50))
      : poll_(poll), interval_(interval), owner_(std::this_thread::get_id()),
        last_(std::chrono::steady_clock::now()) {}

  bool stopped() {
    if (stopped_.load(std::memory_order_relaxed)) return true;
    if (poll_ == nullptr || std::this_thread::get_id() != owner_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < interval_) return false;
    last_ = now;
    if (poll_()) stop();
    return stopped_.load(std::memory_order_relaxed);
  }

  void stop() { stopped_.store(true, std::memory_order_relaxed); }

  // On the owner: polls, a fifth of `interval` apart, until `done()` holds.
  template <typename Done>
  void poll_until(Done done) {
    while (!done()) {
      stopped();
      std::this_thread::sleep_for(interval_ / 5);
    }
  }

 private:
  std::atomic<bool> stopped_{false};
  bool (*poll_)();
  std::chrono::milliseconds interval_;
  std::thread::id owner_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace quadmom

#endif
