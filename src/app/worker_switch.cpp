#include "app/worker_switch.h"

#include <algorithm>

namespace tervanholt::app {

bool wants_transcribe_worker(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == TRANSCRIBE_WORKER_SWITCH; });
}

std::vector<std::string> collect_args(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv && argv[i]; ++i) args.emplace_back(argv[i]);
  return args;
}

}  // namespace tervanholt::app
