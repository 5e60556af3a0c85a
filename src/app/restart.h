#pragma once

namespace tervanholt::app {

// Replaces the process with a fresh start of its own executable, with the
// same arguments and environment. Returns only when that fails (the error is
// logged).
void exec_self(char** argv);

}  // namespace tervanholt::app
