// The end-to-end cost of "transcribe_recording" on a 10-minute recording
// (Debian's PocketSphinx test recordings, concatenated with pauses, encoded
// by the recorder's encoder), two speakers with the tiny test models, against
// the same work done in this process (the worker's steps without the child:
// read, decode, WAV, speech, diarization, merge). Runs alternate, best of each.
// Before those runs, the program's own worker at its start: the executable
// with the worker switch on the same job, its standard output a pipe that is
// already full, so it stops at its first line of output; its resident memory
// and the window libraries it maps (none) are read from /proc there.
// The last line:
//   wall_s=… vs_inprocess=… peak_rss_mib=… worker_start_rss_mib=… worker_window_libs=…
// (the command's wall time, its ratio to the in-process run, the worker
// child's peak resident memory, and the program's worker at its start).
//
// Run: bash scripts/bench worker
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/dispatcher.h"
#include "audio/opus_encoder.h"
#include "audio/storage_dir.h"
#include "base/clock.h"
#include "support/process_maps.h"
#include "bridges/speech_transcribe/th_speech.h"
#include "commands/handlers.h"
#include "commands/private_mode.h"
#include "shell/headless.h"
#include "transcribe/job.h"
#include "transcribe/models.h"
#include "transcribe/sha256_file.h"
#include "transcribe/worker.h"
#include "transcribe/worker_entry.h"

namespace {

namespace ts = tervanholt::test_support;

namespace fs = std::filesystem;
namespace tr = tervanholt::transcribe;
using Clock = std::chrono::steady_clock;

constexpr std::size_t RATE = 16'000;
constexpr std::size_t SECONDS = 600;
constexpr int RUNS = 2;

fs::path testdata(const std::string& name) { return fs::path(TERVANHOLT_SPEECH_TESTDATA) / name; }
fs::path fixture(const std::string& name) { return fs::path(TERVANHOLT_BENCH_FIXTURES) / name; }

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<float> s16_samples(std::string_view bytes) {
  std::vector<float> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::int16_t v;
    std::memcpy(&v, bytes.data() + 2 * i, 2);
    out[i] = static_cast<float>(v) / 32768.0f;
  }
  return out;
}

// The samples of a 16-bit PCM WAV file's "data" chunk.
std::vector<float> wav_samples(const fs::path& path) {
  const std::string bytes = read_bytes(path);
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    std::uint32_t size;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0)
      return s16_samples(std::string_view(bytes).substr(at + 8, std::min<std::size_t>(size, bytes.size() - at - 8)));
    at += 8 + size + (size & 1);
  }
  return {};
}

// Debian's recordings in turn, each followed by a second of silence.
std::vector<float> ten_minutes_of_speech() {
  std::vector<std::vector<float>> clips;
  for (const char* raw : {"goforward.raw", "numbers.raw", "something.raw"})
    clips.push_back(s16_samples(read_bytes(testdata(raw))));
  for (const char* folder : {"librivox", "cards"}) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(testdata(folder)))
      if (entry.path().extension() == ".wav") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) clips.push_back(wav_samples(file));
  }
  std::vector<float> out;
  out.reserve(SECONDS * RATE);
  while (out.size() < SECONDS * RATE) {
    for (const auto& clip : clips) {
      out.insert(out.end(), clip.begin(), clip.end());
      out.insert(out.end(), RATE, 0.0f);
    }
  }
  out.resize(SECONDS * RATE);
  return out;
}

// The tiny models under the program's file names, with their own sizes and digests.
std::vector<tr::SpeakerModel> tiny_table() {
  std::vector<tr::SpeakerModel> table = tr::SPEAKER_MODELS();
  const char* files[] = {"segmentation.onnx", "embedding.onnx"};
  for (std::size_t i = 0; i < table.size(); ++i) {
    table[i].bytes = fs::file_size(fixture(files[i]));
    table[i].sha256 = tr::sha256_file(fixture(files[i])).value();
  }
  return table;
}

tr::WorkerSetup bench_worker_setup() {
  tr::WorkerSetup setup = tr::WorkerSetup::program();
  setup.models = tiny_table();
  return setup;
}

// The worker mode of this executable: the program's worker with the tiny table.
[[noreturn]] void worker(int argc, char** argv) {
  std::FILE* out = tr::become_worker();
  if (!out) ::_exit(1);
  const std::vector<std::string> args(argv, argv + argc);
  const int code = tr::run_from_args(args, bench_worker_setup(), out);
  std::fflush(nullptr);
  ::_exit(code);
}

struct WorkerStart {
  double rss_mib = 0;
  int window_libs = 0;
};

// The program's worker (`args` after the program's path) at its first line
// of output, which blocks on a full pipe; nothing when it could not start.
std::optional<WorkerStart> program_worker_at_start(const std::vector<std::string>& args, const fs::path& home) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  // Fill the pipe: the worker's first write then waits for a reader.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  static const char block[4096] = {};
  while (::write(fds[1], block, sizeof block) > 0) {
  }
  while (::write(fds[1], block, 1) > 0) {
  }
  ::fcntl(fds[1], F_SETFL, 0);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv_text = {TERVANHOLT_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = {"PATH=/usr/bin:/bin", "HOME=" + home.string()};
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, TERVANHOLT_BINARY, &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  // The worker is at its first write once the kernel shows it waiting there.
  std::optional<WorkerStart> start;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
    std::string where;
    std::getline(wchan, where);
    if (where.find("pipe_write") != std::string::npos) {
      start = WorkerStart{ts::resident_mib(pid), static_cast<int>(ts::window_libraries(ts::mapped_files(pid)).size())};
      break;
    }
    ::usleep(10'000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(fds[0]);
  return start;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double max_rss_mib(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (tr::wants_transcribe_worker(std::vector<std::string>(argv, argv + argc))) worker(argc, argv);

  const fs::path home = fs::temp_directory_path() / fmt::format("th_bench_worker_{}", ::getpid());
  ::setenv("HOME", home.c_str(), 1);
  const fs::path recordings = tervanholt::audio::storage_dir();
  const fs::path private_mode = tr::private_mode_dir();
  fs::create_directories(recordings);
  fs::create_directories(tr::models_dir(private_mode));
  const auto table = tiny_table();
  fs::copy_file(fixture("segmentation.onnx"), tr::final_path(tr::models_dir(private_mode), table[0]));
  fs::copy_file(fixture("embedding.onnx"), tr::final_path(tr::models_dir(private_mode), table[1]));

  const fs::path recording = recordings / "recording_1700000000.ogg";
  {
    const auto speech = ten_minutes_of_speech();
    tervanholt::audio::OggOpusEncoder encoder(RATE, 1);
    encoder.reserve_for(speech.size());
    if (!encoder.encode(speech)) return 1;
    const auto bytes = encoder.finalize();
    if (!bytes) return 1;
    std::ofstream(recording, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  }

  tervanholt::commands::transcribe::set_private_mode_setup(tervanholt::commands::transcribe::PrivateModeSetup{
      private_mode, table, nullptr, tervanholt::base::system_clock(), {}, [] { return th_speech_is_available() == 1; }});
  tervanholt::shell::HeadlessShell shell(
      tervanholt::app::ipc_handler(std::make_shared<tervanholt::app::Dispatcher>(tervanholt::commands::default_handlers())),
      tervanholt::shell::Paths::from_env({{"HOME", home.string()}}));
  const tervanholt::base::Json args = {{"filePath", recording.string()},
                                       {"speakers", 2},
                                       {"locale", "en-US"},
                                       {"onProgress", {{"channel", std::uint64_t{1}}}}};
  const std::vector<std::string> worker_args = {"bench_worker",
                                                std::string(tr::WORKER_SWITCH),
                                                "--audio",
                                                recording.string(),
                                                "--speakers",
                                                "2",
                                                "--locale",
                                                "en-US"};
  const tr::WorkerSetup inprocess_setup = bench_worker_setup();

  const auto worker_start =
      program_worker_at_start(std::vector<std::string>(worker_args.begin() + 1, worker_args.end()), home);
  if (!worker_start) {
    std::fprintf(stderr, "the program's worker did not start\n");
    return 1;
  }
  fmt::print("the program's worker at its start: {:.1f} MiB resident, {} window libraries\n", worker_start->rss_mib,
             worker_start->window_libs);
  std::fflush(stdout);

  double best_command = 1e9;
  double best_inprocess = 1e9;
  double parent_rss = 0;
  double worker_rss = 0;
  std::size_t segments = 0;
  for (int round = 0; round < RUNS; ++round) {
    auto start = Clock::now();
    auto answer = shell.call("transcribe_recording", args, "main", std::chrono::hours(1));
    const double command = seconds_since(start);
    if (!answer || answer->kind != tervanholt::shell::Answer::Kind::Ok) {
      std::fprintf(stderr, "transcribe_recording failed: %s\n", answer ? answer->value.dump().c_str() : "no answer");
      return 1;
    }
    segments = answer->value["segments"].size();
    best_command = std::min(best_command, command);
    worker_rss = max_rss_mib(RUSAGE_CHILDREN);
    if (round == 0) parent_rss = max_rss_mib(RUSAGE_SELF);

    std::unique_ptr<std::FILE, int (*)(std::FILE*)> sink(std::fopen("/dev/null", "we"), &std::fclose);
    start = Clock::now();
    const int code = tr::run_from_args(worker_args, inprocess_setup, sink.get());
    const double inprocess = seconds_since(start);
    if (code != 0) {
      std::fprintf(stderr, "the in-process run failed with %d\n", code);
      return 1;
    }
    best_inprocess = std::min(best_inprocess, inprocess);
    fmt::print("round {}: command {:.2f} s, in-process {:.2f} s\n", round + 1, command, inprocess);
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  fmt::print("{} s of audio, {} segments; parent peak {:.0f} MiB (before the in-process runs)\n", SECONDS, segments,
             parent_rss);
  fmt::print("wall_s={:.2f} vs_inprocess={:.3f} peak_rss_mib={:.0f} worker_start_rss_mib={:.1f} worker_window_libs={}\n",
             best_command, best_command / best_inprocess, worker_rss, worker_start->rss_mib, worker_start->window_libs);
  std::fflush(stdout);
  ::_exit(0);
}
