#pragma once
// A child process with pipes on its standard input and output, for tests that
// start the real executable.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tervanholt::test_support {

class ChildProcess {
 public:
  // Starts exe with args; env is the whole environment of the child. Its
  // standard error goes to stderr_file when one is named (made or emptied),
  // else to this process's.
  static std::unique_ptr<ChildProcess> spawn(const std::string& exe, const std::vector<std::string>& args,
                                             const std::map<std::string, std::string>& env,
                                             const std::string& stderr_file = {});
  ~ChildProcess();

  bool write_line(const std::string& line);
  void close_stdin();
  // The next line of standard output, without its newline; nullopt on time-out or end.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The exit status as from waitpid, or nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void kill(int signal);
  pid_t pid() const { return pid_; }
  // Bytes of standard output the child wrote that were not read yet.
  std::size_t unread_output() const;

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string buffer_;
};

// Starts args[0] with args as its argv, standard streams on /dev/null, and
// an environment of the current one without the variables whose names start
// with one of drop_prefixes, plus extra ("NAME=value"). The child's pid, or -1.
pid_t spawn_quiet(const std::vector<std::string>& args, const std::vector<std::string>& drop_prefixes,
                  const std::vector<std::string>& extra);

// A fresh HOME with its own XDG folders, removed at the end.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::string& path() const { return root_; }
  // The current environment with HOME and the XDG folders pointing inside.
  std::map<std::string, std::string> env() const;
  // The program's recordings folder and "private-mode" beside it under env().
  std::filesystem::path recordings() const { return std::filesystem::path(root_) / ".local/share/Tervanholt/recordings"; }
  std::filesystem::path private_mode() const { return std::filesystem::path(root_) / ".local/share/Tervanholt/private-mode"; }

 private:
  std::string root_;
};

}  // namespace tervanholt::test_support
