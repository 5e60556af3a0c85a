// A test build of the program for its end: the same entry, except that the
// transcription worker does what a real one does while it transcribes a long
// recording (it holds its temporary WAV file and reports progress) and then
// never finishes, and the speaker models come from a loopback server.
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "app/run.h"
#include "app/worker_switch.h"
#include "transcribe/job.h"
#include "transcribe/models.h"
#include "transcribe/tmp_wav.h"
#include "transcribe/worker_entry.h"
#include "transcribe/worker_message.h"

namespace {

[[noreturn]] void endless_worker() {
  std::FILE* out = tervanholt::transcribe::become_worker();
  if (!out) ::_exit(1);
  const auto tmp = tervanholt::transcribe::tmp_dir(tervanholt::transcribe::private_mode_dir());
  std::error_code ignored;
  std::filesystem::create_directories(tmp, ignored);
  std::ofstream(tervanholt::transcribe::new_wav_path(tmp)) << "RIFF";
  // The test learns the worker's pid from its first progress line.
  tervanholt::transcribe::emit_progress("pid:" + std::to_string(::getpid()), 0, out);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args = tervanholt::app::collect_args(argc, argv);
  if (tervanholt::transcribe::wants_transcribe_worker(args)) endless_worker();
  tervanholt::app::run(args, argv);
}
