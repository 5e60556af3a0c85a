#pragma once
// A question of the page with its own buttons. The page asks it as a
// prompt() whose default text is CHOICE_MARK and whose message is the JSON
// text {"message", "detail", "buttons": [{"id", "label", "style"}...],
// "cancel", "default"}; the answer is the chosen button's id, and a dialog
// closed without a choice answers the cancel id. A button's "style"
// "destructive" marks the choice that loses something; any other style is
// shown plain.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tervanholt::shell::desktop {

inline constexpr std::string_view CHOICE_MARK = "tervanholt-choice";

struct ChoiceButton {
  std::string id;
  std::string label;
  bool destructive = false;
};

struct ChoiceQuestion {
  std::string message;
  std::string detail;
  std::vector<ChoiceButton> buttons;  // in the order shown
  std::size_t cancel = 0;             // index into buttons
  std::size_t default_button = 0;     // index into buttons
};

// The question a prompt carries, or nullopt when the prompt is an ordinary
// one (another default text, or a message that is not a well-formed question).
std::optional<ChoiceQuestion> read_choice_question(std::string_view message, std::string_view default_text);

// The labels as GTK mnemonics: underscores of the text kept as text, and
// each label's first ASCII letter or digit not taken by an earlier label
// made its mnemonic.
std::vector<std::string> mnemonic_labels(const std::vector<std::string>& labels);

}  // namespace tervanholt::shell::desktop
