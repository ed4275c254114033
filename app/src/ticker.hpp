#pragma once
// A progress ticker: a thread that reports at once and then every 250 ms until it is stopped, so
// that progress events stay at four a second however fast the work goes.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace brelix::app {

class Ticker {
public:
    // Calls `tick` at once and then every 250 ms, on the ticker's own thread.
    explicit Ticker(std::function<void()> tick)
        : thread_([this, tick = std::move(tick)] {
              std::unique_lock lock(lock_);
              while (!stop_) {
                  lock.unlock();
                  if (tick) tick();
                  lock.lock();
                  changed_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stop_; });
              }
          }) {}
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;
    ~Ticker() { stop(); }

    // No tick runs once this returns.
    void stop() {
        {
            const std::lock_guard lock(lock_);
            stop_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool stop_ = false;
    std::thread thread_;  // last: it starts once the rest is in place
};

}  // namespace brelix::app
