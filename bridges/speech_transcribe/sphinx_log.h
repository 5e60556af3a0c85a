#pragma once
// PocketSphinx's log: silenced, except that its error lines are kept, per
// thread, so a failed set-up can say why.
#include <string>
#include <string_view>

namespace tervanholt::speech_bridge {

// Routes the library's log into the per-thread error record; idempotent.
void capture_sphinx_log();

// The last error line the library logged on this thread (without its source
// position), and clears it; empty when there was none.
std::string take_sphinx_error();

// `what`, followed by ": " and take_sphinx_error() when the library logged a
// reason.
std::string sphinx_failure(std::string_view what);

}  // namespace tervanholt::speech_bridge
