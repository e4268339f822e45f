/*
 * Runs work on threads of its own: a SerialQueue's thread takes blocks from a deque, while a
 * TimerSource's thread only waits and hands its handler to such a queue. In both, the destructor
 * sets a flag under the mutex, wakes the thread and joins it. The queue must outlive its timers,
 * which hold it by reference.
 */
#include "platform/dispatch/dispatch.h"

#include <time.h>
#include <unistd.h>

#include <chrono>

namespace tavlen::dispatch {

// The platform's uptime stands still while the machine sleeps: CLOCK_MONOTONIC does too, where
// CLOCK_BOOTTIME would count the sleep and end an idle agent on the first check after waking.
double SystemClock::uptime() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), thread_([this] {
        // thread_ is declared last in the class, so the mutex, condition, deque and flag exist
        // before this starts.
        std::unique_lock lock(mutex_);
        for (;;) {
          cv_.wait(lock, [this] { return stopping_ || !blocks_.empty(); });
          // Stopping alone does not end the loop: with three blocks left, all three run before the
          // thread returns.
          if (blocks_.empty())
            return;
          std::function<void()> block = std::move(blocks_.front());
          blocks_.pop_front();
          // The block runs unlocked, so it may itself call async on this queue.
          lock.unlock();
          block();
          lock.lock();
        }
      }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SerialQueue::async(std::function<void()> block) {
  {
    std::lock_guard lock(mutex_);
    blocks_.push_back(std::move(block));
  }
  cv_.notify_all();
}

TimerSource::TimerSource(SerialQueue& queue, double first, double interval,
                         std::function<void()> handler)
    : queue_(queue), first_(first), interval_(interval), handler_(std::move(handler)) {}

TimerSource::~TimerSource() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable())
    thread_.join();
}

void TimerSource::resume() {
  thread_ = std::thread([this] {
    auto next = std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(first_));
    std::unique_lock lock(mutex_);
    for (;;) {
      if (cv_.wait_until(lock, next, [this] { return stopping_; }))
        return;
      queue_.async(handler_);
      // Counted from the planned time, not from now, so delays do not add up: first 10 and
      // interval 5 give 10, 15, 20.
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(interval_));
    }
  });
}

void parkMainThread() {
  // pause returns after a signal handler has run, hence the loop.
  for (;;)
    pause();
}

}  // namespace tavlen::dispatch
