#pragma once
// The main loop on GLib's default main context, for fronts whose toolkit
// runs there (GTK). Work posted from any thread runs on the main thread in
// the order it was posted, between the toolkit's own events.
#include <memory>

#include "base/main_loop.h"

namespace tervanholt::shell::desktop {

class GLibMainLoop : public base::MainLoop {
 public:
  // The calling thread becomes the main thread; it must be the one that runs
  // the toolkit.
  GLibMainLoop();
  ~GLibMainLoop() override;
  GLibMainLoop(const GLibMainLoop&) = delete;
  GLibMainLoop& operator=(const GLibMainLoop&) = delete;

  void post(std::function<void()> fn) override;
  bool is_main_thread() const override;
  // Runs the default context until quit(); work posted before quit() still runs.
  void run();
  // Callable from any thread.
  void quit();

  // The queue and its GLib source (defined in the implementation).
  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tervanholt::shell::desktop
