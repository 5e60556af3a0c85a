#include "shell/shell_core.h"

#include <algorithm>
#include <exception>

#include "base/log.h"
#include "shell/errors.h"

namespace tervanholt::shell {

namespace {

class CoreWindow : public Window {
 public:
  CoreWindow(std::string label, std::function<void(const std::string&)> close)
      : label_(std::move(label)), close_(std::move(close)) {}
  std::string label() const override { return label_; }
  void close() override { close_(label_); }

 private:
  std::string label_;
  std::function<void(const std::string&)> close_;
};

}  // namespace

std::shared_ptr<ShellCore> ShellCore::create(std::shared_ptr<base::MainLoop> loop, std::shared_ptr<Frontend> frontend,
                                             Paths paths, std::shared_ptr<Runtime> runtime) {
  return std::shared_ptr<ShellCore>(
      new ShellCore(std::move(loop), std::move(frontend), std::move(paths), std::move(runtime)));
}

ShellCore::ShellCore(std::shared_ptr<base::MainLoop> loop, std::shared_ptr<Frontend> frontend, Paths paths,
                     std::shared_ptr<Runtime> runtime)
    : loop_(std::move(loop)),
      frontend_(std::move(frontend)),
      paths_(std::move(paths)),
      runtime_(std::move(runtime)),
      windows_{"main"},
      opener_(platform::unavailable_opener()) {}

void ShellCore::set_ipc_handler(IpcHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void ShellCore::set_opener(std::shared_ptr<platform::Opener> opener) {
  std::lock_guard lock(mutex_);
  opener_ = opener ? std::move(opener) : platform::unavailable_opener();
}

void ShellCore::set_exit_handler(std::function<void(ExitRequest)> handler) {
  std::lock_guard lock(mutex_);
  exit_handler_ = std::move(handler);
}

std::optional<ExitRequest> ShellCore::exit_request() const {
  std::lock_guard lock(mutex_);
  return exit_request_;
}

std::shared_ptr<platform::Opener> ShellCore::opener() {
  std::lock_guard lock(mutex_);
  return opener_;
}

void ShellCore::exit(int code) { request_exit({code, false}); }

void ShellCore::restart() { request_exit({0, true}); }

void ShellCore::request_exit(ExitRequest request) {
  auto self = shared_from_this();
  loop_->post([self, request] {
    std::function<void(ExitRequest)> handler;
    {
      std::lock_guard lock(self->mutex_);
      self->exit_request_ = request;
      handler = self->exit_handler_;
    }
    if (handler) handler(request);
    else base::logger("tervanholt::shell").error("the program was asked to end, but this front cannot end it");
  });
}

void ShellCore::add_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  if (std::find(windows_.begin(), windows_.end(), label) == windows_.end()) windows_.push_back(label);
}

std::vector<std::string> ShellCore::window_labels() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

void ShellCore::invoke(std::string command, base::CheckedJson args, std::string window,
                       std::function<void(Answer)> on_answer) {
  auto self = shared_from_this();
  // The resolver may fire on any thread; the answer is delivered on the main thread.
  Resolver resolver([self, on_answer = std::move(on_answer)](Answer a) mutable {
    self->loop_->post([on_answer = std::move(on_answer), a = std::move(a)]() mutable { on_answer(std::move(a)); });
  });
  auto inv = std::make_shared<Invocation>();
  inv->command = std::move(command);
  inv->args = std::move(args.value);
  inv->duplicate_keys = std::move(args.duplicate_keys);
  inv->window = std::move(window);
  inv->app = self;
  inv->resolver = std::move(resolver);
  loop_->post([self, inv] { self->dispatch(*inv); });
}

void ShellCore::dispatch(Invocation& inv) {
  IpcHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  bool handled = false;
  try {
    handled = handler && handler(inv);
  } catch (const std::exception& e) {
    base::logger("tervanholt::shell").error("IPC handler threw for {}: {}", inv.command, e.what());
    handled = true;
    if (!inv.resolver.answered()) inv.resolver.reject(std::string("internal error: ") + e.what());
  } catch (...) {
    handled = true;
    if (!inv.resolver.answered()) inv.resolver.reject("internal error");
  }
  if (!handled) inv.resolver.reject(unknown_command_error(inv.command));
}

void ShellCore::emit(std::string_view event, Json payload) {
  auto self = shared_from_this();
  loop_->post([self, event = std::string(event), payload = std::move(payload)] {
    self->frontend_->deliver_event(event, payload);
  });
}

std::shared_ptr<Window> ShellCore::get_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (std::find(windows_.begin(), windows_.end(), label) == windows_.end()) return nullptr;
  std::weak_ptr<ShellCore> weak = shared_from_this();
  return std::make_shared<CoreWindow>(std::string(label), [weak](const std::string& l) {
    if (auto self = weak.lock()) self->close_window(l);
  });
}

void ShellCore::close_window(const std::string& label) {
  auto self = shared_from_this();
  loop_->post([self, label] {
    {
      std::lock_guard lock(self->mutex_);
      auto it = std::find(self->windows_.begin(), self->windows_.end(), label);
      if (it == self->windows_.end()) return;
      self->windows_.erase(it);
    }
    self->frontend_->window_closed(label);
  });
}

ProgressChannel ShellCore::progress_channel(std::uint64_t id) {
  std::weak_ptr<ShellCore> weak = shared_from_this();
  return ProgressChannel(id, [weak](std::uint64_t channel, Json message) {
    auto self = weak.lock();
    if (!self) return;
    self->loop_->post([self, channel, message = std::move(message)] {
      self->frontend_->deliver_progress(channel, message);
    });
  });
}

}  // namespace tervanholt::shell
