#pragma once
// The main thread's loop. Other threads only post to it and never wait for it:
// the main thread itself may block on the recording engine's lock.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tervanholt::base {

class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Runs fn on the main thread, later. Callable from any thread.
  virtual void post(std::function<void()> fn) = 0;
  virtual bool is_main_thread() const = 0;
};

// A plain loop: the thread that calls run() is the main thread.
class PlainMainLoop : public MainLoop {
 public:
  void post(std::function<void()> fn) override;
  bool is_main_thread() const override;
  // Runs posted work until quit(); work posted before quit() still runs.
  void run();
  void quit();

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  std::thread::id owner_;
};

}  // namespace tervanholt::base
