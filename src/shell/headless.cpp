/*
 * Runs a ShellCore without a window and records what it sends out. Invocations go to the core from
 * the calling thread and come back through futures, while simulated user actions are posted to the
 * loop's thread and waited for. Events, progress, closed windows and exit requests gather in one
 * Collector, whose mutex both the recording side and the reading methods take. The readers return
 * copies, so callers can examine them without holding the lock.
 */
#include "shell/headless.h"

#include <algorithm>
#include <map>

namespace tervanholt::shell {

class HeadlessShell::Collector : public Frontend {
 public:
  void deliver_event(const std::string& event, const Json& payload) override { record({event, payload, {}}); }
  void deliver_event_to(const std::string& label, const std::string& event, const Json& payload) override {
    record({event, payload, label});
  }
  // Wakes wait_event after the lock is released, so the woken thread need not block on it again.
  // Progress and closed windows notify nobody, because wait_event looks only at events_.
  void record(Event e) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  void deliver_progress(std::uint64_t channel, const Json& message) override {
    std::lock_guard lock(mutex_);
    progress_[channel].push_back(message);
  }
  void window_closed(const std::string& label) override {
    std::lock_guard lock(mutex_);
    closed_.push_back(label);
  }

  // Guards the four containers below; code outside this class, such as the exit handler, must lock
  // it too.
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::map<std::uint64_t, std::vector<Json>> progress_;
  std::vector<std::string> closed_;
  std::vector<ExitRequest> exits_;
};

HeadlessShell::HeadlessShell(IpcHandler handler, Paths paths, std::shared_ptr<Runtime> runtime)
    : loop_(std::make_shared<base::PlainMainLoop>()),
      collector_(std::make_shared<Collector>()),
      opener_(std::make_shared<platform::RecordingOpener>()) {
  core_ = ShellCore::create(loop_, collector_, std::move(paths), std::move(runtime));
  core_->set_ipc_handler(std::move(handler));
  core_->set_opener(opener_);
  // Only records the request and never quits the loop, so invocations can go on afterwards.
  core_->set_exit_handler([collector = collector_](ExitRequest request) {
    std::lock_guard lock(collector->mutex_);
    collector->exits_.push_back(request);
  });
  // Holds the constructor back until the new thread's loop is running posted work.
  std::promise<void> started;
  auto ready = started.get_future();
  main_thread_ = std::thread([this, &started] {
    loop_->post([&started] { started.set_value(); });
    loop_->run();
  });
  ready.wait();
}

HeadlessShell::~HeadlessShell() {
  // Quit must precede join, or join would wait for a loop that never ends; destroying a thread
  // still joinable would terminate the process.
  loop_->quit();
  main_thread_.join();
}

std::future<Answer> HeadlessShell::invoke(const std::string& command, Json args, const std::string& window) {
  // Shared with the callback, since the answer may arrive after this function has returned.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  core_->invoke(command, base::CheckedJson{std::move(args), {}}, window,
                [promise](Answer a) { promise->set_value(std::move(a)); });
  return future;
}

std::future<Answer> HeadlessShell::invoke_text(const std::string& command, const std::string& args_text,
                                               const std::string& window) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  auto parsed = base::parse_json_checked(args_text);
  if (!parsed) {
    // Text that does not parse is answered at once, and the core never sees the command.
    promise->set_value(Answer::err(parsed.error()));
    return future;
  }
  core_->invoke(command, std::move(*parsed), window, [promise](Answer a) { promise->set_value(std::move(a)); });
  return future;
}

std::optional<Answer> HeadlessShell::call(const std::string& command, Json args, const std::string& window,
                                          std::chrono::milliseconds timeout) {
  auto f = invoke(command, std::move(args), window);
  // A time-out does not cancel the invocation: its late answer goes into the shared promise, where
  // nobody reads it.
  if (f.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return f.get();
}

// Call it from another thread only: the wait blocks the caller, so a queued fn could not run on a
// blocked main thread. Waiting also keeps the captured references valid.
void HeadlessShell::run_on_main(std::function<void()> fn) {
  std::promise<void> done;
  auto f = done.get_future();
  loop_->post([&] {
    fn();
    done.set_value();
  });
  f.wait();
}

bool HeadlessShell::request_close(const std::string& label) {
  bool closed = false;
  run_on_main([&] { closed = core_->request_close(label); });
  return closed;
}

void HeadlessShell::choose_menu_item(const std::string& id) {
  run_on_main([&] { core_->menu_event(id); });
}

void HeadlessShell::choose_tray_item(const std::string& id) {
  run_on_main([&] { core_->tray_menu_event(id); });
}

void HeadlessShell::tray_icon_event(const TrayIconEvent& event) {
  run_on_main([&] { core_->tray_icon_event(event); });
}

std::optional<bool> HeadlessShell::navigate(const std::string& label, const std::string& url) {
  std::optional<bool> allowed;
  // Looking up the label and asking for permission share one posted step, so no other loop work
  // comes between them.
  run_on_main([&] {
    const auto labels = core_->window_labels();
    if (std::find(labels.begin(), labels.end(), label) != labels.end()) allowed = core_->allow_navigation(label, url);
  });
  return allowed;
}

std::vector<HeadlessShell::Event> HeadlessShell::events() const {
  std::lock_guard lock(collector_->mutex_);
  return collector_->events_;
}

std::optional<HeadlessShell::Event> HeadlessShell::wait_event(const std::string& name,
                                                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(collector_->mutex_);
  std::optional<Event> found;
  // The condition is tested before the first wait, so an event recorded earlier counts. Nothing is
  // consumed: with a, b, a recorded, each call for a returns the first one.
  collector_->cv_.wait_for(lock, timeout, [&] {
    for (const auto& e : collector_->events_)
      if (e.name == name) {
        found = e;
        return true;
      }
    return false;
  });
  return found;
}

std::vector<Json> HeadlessShell::progress(std::uint64_t channel) const {
  std::lock_guard lock(collector_->mutex_);
  // Uses find so that a channel without messages yields an empty list and gains no map entry.
  auto it = collector_->progress_.find(channel);
  return it == collector_->progress_.end() ? std::vector<Json>{} : it->second;
}

std::vector<std::string> HeadlessShell::closed_windows() const {
  std::lock_guard lock(collector_->mutex_);
  return collector_->closed_;
}

std::vector<ExitRequest> HeadlessShell::exit_requests() const {
  std::lock_guard lock(collector_->mutex_);
  return collector_->exits_;
}

}  // namespace tervanholt::shell
