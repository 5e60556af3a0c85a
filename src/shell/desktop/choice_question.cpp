/*
 * Turns the JSON message of a marked prompt into a checked question, and makes button captions
 * with GTK mnemonics. Reading is all or nothing: one bad field or button rejects the whole
 * message, so a question that is returned has one to four buttons with distinct ids, and cancel
 * and default indexes that point at real buttons.
 */
#include "shell/desktop/choice_question.h"

#include <cctype>
#include <set>

#include "base/json.h"

namespace tervanholt::shell::desktop {

namespace {

// A dialog is no place for a wall of text or a row of buttons.
constexpr std::size_t kMaxText = 4000;
constexpr std::size_t kMaxButtons = 4;
constexpr std::size_t kMaxLabel = 60;

// Nullopt means malformed. A missing or null field is malformed only when required, otherwise it
// reads as empty text; a value of another type is refused either way. The limit counts bytes, not
// characters.
std::optional<std::string> text_at(const base::Json& object, const char* key, bool required) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return required ? std::nullopt : std::optional<std::string>("");
  if (!it->is_string()) return std::nullopt;
  auto text = it->get<std::string>();
  if (text.size() > kMaxText || (required && text.empty())) return std::nullopt;
  return text;
}

}  // namespace

std::optional<ChoiceQuestion> read_choice_question(std::string_view message, std::string_view default_text) {
  if (default_text != CHOICE_MARK) return std::nullopt;
  const auto json = base::Json::parse(message.begin(), message.end(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  ChoiceQuestion q;
  auto text = text_at(json, "message", true);
  auto detail = text_at(json, "detail", false);
  auto cancel = text_at(json, "cancel", true);
  auto chosen = text_at(json, "default", true);
  if (!text || !detail || !cancel || !chosen) return std::nullopt;
  q.message = *text;
  q.detail = *detail;
  auto buttons = json.find("buttons");
  if (buttons == json.end() || !buttons->is_array() || buttons->empty() || buttons->size() > kMaxButtons)
    return std::nullopt;
  std::set<std::string> ids;
  std::optional<std::size_t> cancel_at, default_at;
  for (const auto& b : *buttons) {
    if (!b.is_object()) return std::nullopt;
    auto id = text_at(b, "id", true);
    auto label = text_at(b, "label", true);
    auto style = text_at(b, "style", false);
    if (!id || !label || !style || label->size() > kMaxLabel || !ids.insert(*id).second) return std::nullopt;
    // The size before push_back is this button's own index: with ids save, discard, back and
    // cancel "back", cancel_at becomes 2.
    if (*id == *cancel) cancel_at = q.buttons.size();
    if (*id == *chosen) default_at = q.buttons.size();
    q.buttons.push_back({*id, *label, *style == "destructive"});
  }
  if (!cancel_at || !default_at) return std::nullopt;
  q.cancel = *cancel_at;
  q.default_button = *default_at;
  return q;
}

std::vector<std::string> mnemonic_labels(const std::vector<std::string>& labels) {
  std::set<char> taken;
  std::vector<std::string> out;
  for (const auto& label : labels) {
    std::string m;
    bool marked = false;
    for (char c : label) {
      const auto u = static_cast<unsigned char>(c);
      // Letters are compared in lower case, so "Save" then "skip" give "_Save" and "s_kip"; "a_b"
      // alone gives "_a__b". A label whose letters and digits are all taken gets no mnemonic.
      if (!marked && u < 0x80 && std::isalnum(u) && !taken.count(static_cast<char>(std::tolower(u)))) {
        taken.insert(static_cast<char>(std::tolower(u)));
        m += '_';
        marked = true;
      }
      if (c == '_') m += '_';
      m += c;
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace tervanholt::shell::desktop
