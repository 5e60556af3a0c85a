#pragma once
// Trimming of Unicode white space in UTF-8 text.
#include <string_view>

namespace tervanholt::transcribe {

// The text without the characters of Unicode's White_Space property at both
// ends (ASCII blanks and controls 9-13, NEL, NBSP, the Unicode spaces, line and
// paragraph separators). Bytes that are not valid UTF-8 count as text.
std::string_view trim_white_space(std::string_view text);

}  // namespace tervanholt::transcribe
