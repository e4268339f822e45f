// The least of Dispatch that the agent needs, standing in for dispatch_queue_create (serial),
// dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER) with dispatch_source_set_timer, and
// dispatch_main; plus the uptime clock (NSProcessInfo systemUptime), injectable for tests.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tavlen::dispatch {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual double uptime() = 0;  // seconds
};

// Seconds since boot, not counting time asleep.
class SystemClock : public Clock {
 public:
  double uptime() override;
};

// Runs the blocks given to it one after another, on a thread of its own.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  const std::string& label() const { return label_; }
  void async(std::function<void()> block);

 private:
  std::string label_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> blocks_;
  bool stopping_ = false;
  std::thread thread_;
};

// Fires first after `first` seconds, then every `interval` seconds, running the handler on
// the queue.
class TimerSource {
 public:
  TimerSource(SerialQueue& queue, double first, double interval, std::function<void()> handler);
  ~TimerSource();
  void resume();

 private:
  SerialQueue& queue_;
  double first_, interval_;
  std::function<void()> handler_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

// Parks the calling (main) thread for good; the process goes on in its queues and threads.
[[noreturn]] void parkMainThread();

}  // namespace tavlen::dispatch
