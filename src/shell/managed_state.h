#pragma once
// Application state looked up by type, as the shell manages it. Registration
// happens during set-up, on the main thread (a value that needs more time,
// such as the upload queue kept from its database, may follow later from
// another thread); lookups may come from any thread.
#include <map>
#include <memory>
#include <mutex>

namespace tervanholt::shell {

class ManagedState {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    values_[key<T>()] = std::static_pointer_cast<void>(std::move(value));
  }
  // Null when no value of that type was registered. T may be incomplete here.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key<T>());
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  template <class T>
  static const void* key() {
    static const char k = 0;
    return &k;
  }
  mutable std::mutex mutex_;
  std::map<const void*, std::shared_ptr<void>> values_;
};

}  // namespace tervanholt::shell
