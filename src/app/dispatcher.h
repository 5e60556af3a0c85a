#pragma once
// The IPC command surface: the one table of the program's 57 commands, with
// their argument keys, run modes and answer forms.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/handlers.h"
#include "shell/invocation.h"

namespace tervanholt::app {

enum class RunMode { Sync, Task };
enum class ErrorForm { Text, NeverFails, CodeMessage };
enum class AnswerForm { Json, Bytes };
enum class Area { Recording, LibraryUpload, Transcription, AppCore };

struct CommandRow {
  std::string name;
  std::vector<std::string> keys;
  RunMode mode;
  ErrorForm error_form;
  AnswerForm answer_form;
  Area area;
  // A task that changes the recording engine's state: it runs on the
  // runtime's ordered queue, after every such task that arrived before it.
  bool in_order = false;
  // Reads the arguments, runs the handler and answers.
  std::function<void(shell::Invocation&)> run;
  // Task rows whose handler has steps to take as the call arrives: runs them
  // on the dispatching thread and answers the body the task runs in place of
  // `run`.
  std::function<std::function<void(shell::Invocation&)>()> arrive;
};

class Dispatcher {
 public:
  explicit Dispatcher(commands::Handlers handlers);

  // Called by the shell on the main thread for every invocation. False for a
  // name not in the table (left unanswered for the shell); true otherwise.
  bool dispatch_command(shell::Invocation& inv) const;

  const std::vector<CommandRow>& rows() const { return rows_; }

 private:
  std::vector<CommandRow> rows_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

// The dispatcher as the shell's IPC handler.
shell::IpcHandler ipc_handler(std::shared_ptr<const Dispatcher> dispatcher);

}  // namespace tervanholt::app
