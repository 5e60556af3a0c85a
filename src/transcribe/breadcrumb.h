#pragma once
// The breadcrumb left with the error-reporting client when a private
// transcription or a model download fails.
#include <string_view>

namespace tervanholt::transcribe {

// Records "{what}: {code}" in category "private-mode" at warning level. Never
// fails; without an installed client (as in the worker child) it does nothing.
void breadcrumb(std::string_view what, std::string_view code);

}  // namespace tervanholt::transcribe
