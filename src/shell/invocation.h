#pragma once
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "shell/app_handle.h"
#include "shell/resolver.h"

namespace tervanholt::shell {

// One call from the front end.
struct Invocation {
  std::string command;
  Json args = Json::object();
  // JSON pointers into args of object keys given more than once.
  std::vector<std::string> duplicate_keys;
  std::string window = "main";
  std::shared_ptr<AppHandle> app;
  Resolver resolver;
};

// The shell hands every invocation to this on the main thread; false means the
// command is unknown and the shell answers with its own error.
using IpcHandler = std::function<bool(Invocation&)>;

}  // namespace tervanholt::shell
