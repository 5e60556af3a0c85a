#pragma once
// An owned PocketSphinx settings object.
#include <memory>

struct cmd_ln_s;

namespace tervanholt::speech_bridge {

struct SphinxConfigFree {
  void operator()(cmd_ln_s* config) const;
};
using SphinxConfig = std::unique_ptr<cmd_ln_s, SphinxConfigFree>;

}  // namespace tervanholt::speech_bridge
