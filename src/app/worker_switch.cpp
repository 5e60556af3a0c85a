/*
 * Copies the argument vector into strings, ending at argc or at the first null entry, whichever
 * comes first; a null argv gives an empty list.
 */
#include "app/worker_switch.h"

namespace tervanholt::app {

std::vector<std::string> collect_args(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv && argv[i]; ++i) args.emplace_back(argv[i]);
  return args;
}

}  // namespace tervanholt::app
