// Lets a number of threads start together: each waits at the gate until the
// last one arrives. It stands in for std::latch, whose wait can miss its
// wake-up in the MinGW build's C++ library (atomic waits are emulated there),
// leaving a test hanging until CTest's time-out.
#ifndef BRINDLEPORT_TESTS_SUPPORT_START_GATE_H_
#define BRINDLEPORT_TESTS_SUPPORT_START_GATE_H_

#include <condition_variable>
#include <mutex>

namespace brindleport {

class StartGate {
 public:
  explicit StartGate(int count) : waiting_for_(count) {}
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;

  void ArriveAndWait() {
    std::unique_lock lock(mutex_);
    if (--waiting_for_ <= 0) {
      open_.notify_all();
      return;
    }
    open_.wait(lock, [this] { return waiting_for_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  int waiting_for_;
};

}  // namespace brindleport

#endif  // BRINDLEPORT_TESTS_SUPPORT_START_GATE_H_
