#include "shell/user_dirs.h"

#include <cctype>
#include <string>

#include "base/fd.h"

namespace tervanholt::shell {
namespace {

namespace fs = std::filesystem;

// A user-dirs file is a few hundred bytes.
constexpr std::size_t USER_DIRS_LIMIT = 1 << 16;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The value of a shell assignment, up to the first unquoted blank, ";" or
// comment: double-quoted text (where a backslash escapes $ ` " and \) and
// unquoted text (where a backslash escapes any character). A leading "$HOME"
// or "${HOME}" sets dollar_home and is left out of text. None for an
// unterminated quote or any other expansion, which this reader does not
// perform.
struct Word {
  std::string text;
  bool dollar_home = false;
};

std::optional<Word> read_word(std::string_view v) {
  Word word;
  bool quoted = false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (!quoted && (is_blank(c) || c == '#' || c == ';')) {
      if (c == '#' && i > 0) {
        word.text += c;  // '#' starts a comment only at the start of a word
        continue;
      }
      break;
    }
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (c == '\\' && i + 1 < v.size()) {
      const char n = v[i + 1];
      if (!quoted || n == '$' || n == '`' || n == '"' || n == '\\') {
        word.text += n;
        ++i;
        continue;
      }
      word.text += c;
      continue;
    }
    if (c == '$' || c == '`') {
      // Only a leading $HOME is understood.
      if (c == '$' && word.text.empty() && !word.dollar_home) {
        const std::string_view rest = v.substr(i + 1);
        std::size_t skip = 0;
        if (rest.starts_with("{HOME}")) skip = 6;
        else if (rest.starts_with("HOME") && (rest.size() == 4 || !is_name_char(rest[4]))) skip = 4;
        if (skip != 0) {
          word.dollar_home = true;
          i += skip;
          continue;
        }
      }
      return std::nullopt;
    }
    word.text += c;
  }
  if (quoted) return std::nullopt;
  return word;
}

}  // namespace

std::optional<fs::path> parse_user_dir(std::string_view text, std::string_view name, const fs::path& home) {
  const std::string key = "XDG_" + std::string(name) + "_DIR=";
  std::optional<fs::path> found;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    if (!line.starts_with(key)) continue;
    auto word = read_word(line.substr(key.size()));
    if (!word) continue;
    if (word->dollar_home) {
      // "$HOME", "$HOME/" and "$HOME/x" are below home; "$HOMEx" is no folder of it.
      if (!word->text.empty() && word->text.front() != '/') continue;
      fs::path dir = home;
      const std::string rest = fs::path(word->text).relative_path().string();
      if (!rest.empty()) dir /= rest;
      found = dir;
    } else if (!word->text.empty() && word->text.front() == '/') {
      found = fs::path(word->text);
    }
  }
  if (found) {
    // Trailing separators name the same folder.
    std::string s = found->string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    found = fs::path(s);
  }
  return found;
}

std::optional<fs::path> xdg_user_dir(const fs::path& config_home, std::string_view name, const fs::path& home) {
  auto text = base::read_small_file(config_home / "user-dirs.dirs", USER_DIRS_LIMIT);
  if (!text) return std::nullopt;
  return parse_user_dir(*text, name, home);
}

}  // namespace tervanholt::shell
