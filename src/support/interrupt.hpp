// Long work that its caller may stop early. The thread that started the work
// asks the caller's poll function between units of work (at most every
// kPollInterval); once it answers "stop", every thread sees it and the work
// unwinds with `Interrupted`.
#pragma once

#include <atomic>
#include <chrono>

namespace norvane {

// Thrown out of work that was stopped. It carries nothing: whoever answered
// "stop" knows why.
struct Interrupted {};

class Interrupt {
 public:
  // Answers true when the work should stop.
  using Poll = bool (*)(void* context);

  // Each poll may wait for another Python thread to hand the lock over.
  static constexpr std::chrono::milliseconds kPollInterval{100};

  // Work that nobody can stop.
  Interrupt() = default;
  Interrupt(Poll poll, void* context) : poll_(poll), context_(context) {}
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  // From the thread that started the work, between units: polls when the
  // interval has passed, and throws Interrupted once the work is stopped.
  void check() {
    if (poll_ != nullptr) {
      auto now = std::chrono::steady_clock::now();
      if (now >= next_poll_) {
        next_poll_ = now + kPollInterval;
        if (poll_(context_)) stop();
      }
    }
    if (stopped()) throw Interrupted{};
  }

  // As check, but polls at once: for a wait that a signal has just cut short.
  void check_now() {
    next_poll_ = {};
    check();
  }

  // From any thread.
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
  void stop() { stopped_.store(true, std::memory_order_relaxed); }

 private:
  Poll poll_ = nullptr;
  void* context_ = nullptr;
  std::chrono::steady_clock::time_point next_poll_{};
  std::atomic<bool> stopped_{false};
};

}  // namespace norvane
