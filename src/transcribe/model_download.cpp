/*
 * Fetches the table's models one after the other, renaming a file to its final name only once its
 * digest has matched. Download walks the table and runs a loop per model; each round gives a fresh
 * PartialWriter to ModelHttpClient::get, which feeds it the head and the body. The writer notes
 * why it stopped the transfer, and the loop reads that note to choose between starting over at
 * byte 0, checking the file as it lies, and failing. The flags behind DownloadSlot must be set up
 * before download_models runs, as the writer asks DOWNLOAD_CANCEL throughout the transfer.
 */
#include "transcribe/model_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

#include "base/fd.h"
#include "base/log.h"
#include "base/own_entries.h"
#include "base/os_error.h"
#include "transcribe/breadcrumb.h"
#include "transcribe/cancel.h"
#include "transcribe/http_text.h"
#include "transcribe/sha256_file.h"

namespace tervanholt::transcribe {

namespace fs = std::filesystem;
using Kind = TranscribeError::Kind;

namespace {

spdlog::logger& log() { return base::logger("tervanholt_lib::transcribe::models"); }

// The shortest gap between two messages sent from data(); head() and finish() send theirs
// regardless of it.
constexpr auto PROGRESS_EVERY = std::chrono::milliseconds(100);

TranscribeError download_error(std::string text) { return TranscribeError::with_detail(Kind::Download, std::move(text)); }

// Bytes still to come plus a tenth of them, rounded up, saturating.
std::uint64_t space_needed(std::uint64_t remaining) {
  // Rounding up by the remainder avoids adding 9 first, which could wrap near the top of the
  // range. 25 bytes give 2 + 1 = 3, so 28 are needed; 30 give 3, so 33.
  const std::uint64_t tenth = remaining / 10 + (remaining % 10 != 0 ? 1 : 0);
  // The test subtracts from the maximum because remaining + tenth would already have wrapped
  // before it could be compared.
  return remaining > std::numeric_limits<std::uint64_t>::max() - tenth ? std::numeric_limits<std::uint64_t>::max()
                                                                        : remaining + tenth;
}

// The first byte position of a "bytes N-M/T" Content-Range value.
std::optional<std::uint64_t> range_start(const std::optional<std::string>& value) {
  // An empty result compares unequal to every offset, so head() treats a missing or malformed
  // header like a wrong range.
  if (!value) return std::nullopt;
  std::string_view v = *value;
  constexpr std::string_view unit = "bytes";
  if (v.size() < unit.size()) return std::nullopt;
  for (std::size_t i = 0; i < unit.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(v[i])) != unit[i]) return std::nullopt;
  v.remove_prefix(unit.size());
  // At least one blank must follow the unit: "bytes=5-9" is refused here.
  if (v.empty() || (v.front() != ' ' && v.front() != '\t')) return std::nullopt;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  std::uint64_t start = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), start);
  if (ec != std::errc{} || end == v.data() || end == v.data() + v.size() || *end != '-') return std::nullopt;
  return start;
}

// Receives one model's body into its partial file.
class PartialWriter : public BodyReader {
 public:
  // The model, the clock and the progress function are kept by reference and the folder as a
  // borrowed descriptor, so all of them must outlive the writer. The file is opened by folder and
  // name; the full path serves only for error texts.
  PartialWriter(const SpeakerModel& model, int folder, fs::path partial, std::uint64_t done, std::uint64_t total,
                std::uint64_t offset, const base::Clock& clock,
                const std::function<void(const ModelDownloadProgress&)>& progress)
      : model_(model),
        folder_(folder),
        name_(partial_file_name(model)),
        partial_(std::move(partial)),
        done_(done),
        total_(total),
        requested_(offset),
        offset_(offset),
        clock_(clock),
        progress_(progress) {}

  bool head(const HttpHead& head) override {
    // Stays false for a plain 200, even when a range was asked for: the server then sends the
    // whole file, and the partial one is overwritten from its start.
    bool append = false;
    if (head.status == 206) {
      // Only the part that begins where the partial file ends may be appended.
      if (range_start(head.content_range) != requested_) {
        // With an offset above 0, fetch can still ask for the whole file. At 0 there is nothing
        // else to ask for, and another try could repeat without end, so this is a failure.
        if (requested_ > 0) {
          restart_ = true;
        } else {
          failure_ = download_error("the server sent another part of the file than the one asked for");
        }
        return false;
      }
      append = requested_ > 0;
    } else if (head.status == 416 && requested_ > 0) {
      // Nothing lies past the partial file: it is complete, or it belongs to
      // another file.
      restart_ = true;
      // Tells fetch to measure the partial file again before it gives up what is there.
      range_refused_ = true;
      return false;
    } else if (head.status < 200 || head.status > 299) {
      // Like the refusals above, this returns before the file is opened, so the bytes already on
      // disk survive for a later run to resume from.
      failure_ = download_error("server answered " + status_text(head.status));
      return false;
    }
    // Keeps the count in step with O_TRUNC below. If byte 400 was asked for and a 200 came back,
    // counting on from 400 would make a correct body look 400 bytes too long.
    if (!append) offset_ = 0;
    auto opened =
        base::open_own_file(folder_, name_, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), ::geteuid());
    if (!opened) {
      failure_ = TranscribeError::io(opened.error().about(partial_));
      return false;
    }
    file_ = std::move(opened->fd);
    // A partial file left by an older build may be readable by others.
    ::fchmod(file_.get(), 0600);
    // Shows the starting point at once. Setting the last message back by one interval then lets
    // the first piece of the body report without waiting.
    send_progress();
    last_progress_ = clock_.now() - PROGRESS_EVERY;
    return true;
  }

  bool data(std::string_view piece) override {
    // The piece is counted before it is written, so surplus bytes never reach the disk. With 1000
    // bytes expected and 990 held, a piece of 20 gives 1010 and the partial file is deleted, as it
    // cannot be the model's beginning and end.
    offset_ += piece.size();
    if (offset_ > model_.bytes) {
      file_.close();
      ::unlinkat(folder_, name_.c_str(), 0);
      failure_ = download_error("the server sent more data than expected");
      return false;
    }
    // The partial file is kept on a failed write. offset_ already includes this piece, but nothing
    // resumes from it: the next run measures the file itself.
    if (const int err = base::write_all(file_.get(), piece.data(), piece.size()); err != 0) {
      failure_ = TranscribeError::io(base::os_error_text(err));
      return false;
    }
    const auto now = clock_.now();
    if (now - last_progress_ >= PROGRESS_EVERY) {
      send_progress();
      last_progress_ = now;
    }
    return true;
  }

  // A silence longer than the stall limit ends the transfer in the same way as a cancel, so fetch
  // reports Kind::Cancelled for both. A limit of 0 switches the stall test off.
  bool cancel_requested(base::Clock::Duration silent_for) override {
    if (DOWNLOAD_CANCEL().load()) return true;
    const auto stall_limit = DOWNLOAD_STALL_LIMIT_MS().load();
    return stall_limit > 0 && silent_for >= std::chrono::milliseconds(stall_limit);
  }

  // After the body ended: closes the file and reports where it stands.
  std::expected<void, TranscribeError> finish() {
    // Closing can be the first call to report a failed write, so its error fails the download. The
    // progress goes out before that is judged, since the last piece may have fallen within the
    // interval.
    const int err = file_.close();
    send_progress();
    if (err != 0) return std::unexpected(TranscribeError::io(base::os_error_text(err)));
    return {};
  }

  // Counts from the file's first byte, including what a resumed download already had, so fetch can
  // compare it directly with the model's size.
  std::uint64_t offset() const { return offset_; }
  // The answer was for another range than the one asked for (restart), or
  // refused the range (416; range_refused as well): the partial file cannot
  // be continued as it is.
  bool restart() const { return restart_; }
  bool range_refused() const { return range_refused_; }
  const std::optional<TranscribeError>& failure() const { return failure_; }

 private:
  // If earlier models took 300 bytes and this one stands at 50, the message says 350.
  void send_progress() { progress_({model_.id, done_ + offset_, total_}); }

  const SpeakerModel& model_;
  int folder_;
  std::string name_;
  fs::path partial_;
  std::uint64_t done_;
  std::uint64_t total_;
  // The offset asked for, unchanged for the writer's life. offset_ moves with the body and may
  // fall back to 0, so it could not serve for judging the answer's range.
  std::uint64_t requested_;
  std::uint64_t offset_;
  const base::Clock& clock_;
  const std::function<void(const ModelDownloadProgress&)>& progress_;
  base::UniqueFd file_;
  base::Clock::MonoTime last_progress_{};
  bool restart_ = false;
  bool range_refused_ = false;
  // Whenever head() or data() returns false, either this or restart_ is set, and fetch relies on
  // that to tell a retry from an error.
  std::optional<TranscribeError> failure_;
};

// One run over the table. The first model that fails ends it, and those placed before it stay
// installed.
class Download {
 public:
  Download(const DownloadSetup& setup, const ModelHttpClient& client,
           const std::function<void(const ModelDownloadProgress&)>& progress)
      : setup_(setup), client_(client), progress_(progress), total_(total_bytes(setup.table)) {}

  std::expected<void, TranscribeError> run() {
    // All digests are checked before the first transfer, so a table with an unusable one fails
    // without downloading anything.
    for (const auto& model : setup_.table)
      if (!is_sha256_text(model.sha256))
        return std::unexpected(download_error(fmt::format("this build has no SHA-256 digest for the model {}", model.id)));
    for (const auto& model : setup_.table) {
      auto r = fetch(model);
      if (!r) return r;
      // Also counts a model that was already installed, so the progress can reach the table's
      // total.
      done_ += model.bytes;
    }
    return {};
  }

 private:
  std::expected<void, TranscribeError> fetch(const SpeakerModel& model) {
    // The descriptor has to stay open for the whole method: files are measured, opened, renamed
    // and deleted relative to it, so they stay in this folder even if its path changes meanwhile.
    auto opened = open_private_mode_folder(setup_.models, true);
    if (!opened) return std::unexpected(TranscribeError::io(opened.error().text));
    const int folder = opened->get();
    const fs::path final_file = final_path(setup_.models, model);
    const fs::path partial = partial_path(setup_.models, model);
    // What was planted under either name (a link, a FIFO) is cleared, and
    // what cannot be (a folder, another user's file) ends the download.
    const auto size_of = [&](const fs::path& path) -> std::expected<std::optional<std::uint64_t>, TranscribeError> {
      auto size = base::own_file_size(folder, path.filename().string(), ::geteuid(), base::Planted::Remove);
      if (!size) return std::unexpected(TranscribeError::io(size.error().about(path)));
      return *size;
    };

    auto final_size = size_of(final_file);
    if (!final_size) return std::unexpected(final_size.error());
    // The size is a cheap filter: the whole file is read for its digest only when the size fits.
    if (*final_size == model.bytes) {
      auto matches = digest_matches(folder, model, final_file);
      if (!matches) return std::unexpected(matches.error());
      if (*matches) {
        progress_({model.id, done_ + model.bytes, total_});
        return {};
      }
      // A bad final file stays until the download replaces it.
    }

    auto partial_size = size_of(partial);
    if (!partial_size) return std::unexpected(partial_size.error());
    std::uint64_t offset = partial_size->value_or(0);
    // A file longer than the model cannot be resumed, so it is removed and counted as empty.
    if (offset > model.bytes) {
      if (::unlinkat(folder, partial.filename().c_str(), 0) != 0)
        return std::unexpected(TranscribeError::io(base::os_error_text(errno)));
      offset = 0;
    }

    // Each round returns, breaks after a complete body, or goes on with another offset. The loop
    // ends because a request from byte 0 never sets restart_, and a full-sized file that fails its
    // digest is deleted and leads to such a request.
    for (;;) {
      if (offset == model.bytes) {
        // Complete in size (stopped between its last byte and the rename):
        // nothing is left to fetch; it is checked and moved, or begun again.
        auto placed = place(folder, model, partial, final_file);
        if (!placed) return std::unexpected(placed.error());
        if (*placed) {
          progress_({model.id, done_ + model.bytes, total_});
          return {};
        }
        log().info("{}: the complete partial file did not match its checksum; starting over", model.id);
        offset = 0;
      }
      // Only the missing bytes count: 400 of 1000 held leaves 600, so 660 must be free.
      if (auto space = check_space(model.bytes - offset); !space) return std::unexpected(space.error());
      log().info("downloading {} from {}{}", model.id, scheme_and_host(model.url),
                 offset > 0 ? fmt::format(", resuming at byte {}", offset) : std::string());
      // A new writer for each round, since the restart and failure notes of the last one must not
      // carry over.
      PartialWriter writer(model, folder, partial, done_, total_, offset, *setup_.clock, progress_);
      auto end = client_.get(model.url, offset, writer);
      // The partial file stays after an error or a cancel, and the next run continues from its
      // size.
      if (!end) return std::unexpected(download_error(end.error()));
      if (*end == TransferEnd::Cancelled) return std::unexpected(TranscribeError::simple(Kind::Cancelled));
      if (*end == TransferEnd::Stopped) {
        if (writer.restart()) {
          offset = 0;
          if (writer.range_refused()) {
            // A partial file that now has exactly the model's size goes to the digest check at the
            // top of the loop; with any other size the download begins at 0.
            auto size = size_of(partial);
            if (!size) return std::unexpected(size.error());
            if (*size == model.bytes) offset = model.bytes;
          }
          if (offset == 0) log().info("{}: the server answered another range; starting over", model.id);
          continue;
        }
        if (writer.failure()) return std::unexpected(*writer.failure());
        return std::unexpected(download_error("the transfer stopped"));
      }
      // The file is closed before place() reads and renames it, so a late write error is caught
      // before the digest is taken.
      if (auto closed = writer.finish(); !closed) return closed;
      if (writer.offset() < model.bytes) return std::unexpected(download_error("the download was interrupted"));
      break;
    }

    // A mismatch here is final for this run, unlike the one inside the loop. place() has deleted
    // the file, so the next run starts from byte 0.
    auto placed = place(folder, model, partial, final_file);
    if (!placed) return std::unexpected(placed.error());
    if (!*placed) return std::unexpected(TranscribeError::simple(Kind::HashMismatch));
    log().info("{} downloaded and verified", model.id);
    return {};
  }

  // Whether the user's regular file at `path` in the open models folder has
  // the model's digest.
  static std::expected<bool, TranscribeError> digest_matches(int folder, const SpeakerModel& model,
                                                            const fs::path& path) {
    auto file = base::open_own_file(folder, path.filename().string(), O_RDONLY, ::geteuid());
    if (!file) return std::unexpected(TranscribeError::io(file.error().about(path)));
    auto digest = sha256_fd(file->fd.get());
    if (!digest) return std::unexpected(digest.error());
    return *digest == model.sha256;
  }

  // A partial file of the model's full size: moved to its final name when it
  // is the user's regular file and its digest matches (true), deleted when
  // the digest does not match (false).
  static std::expected<bool, TranscribeError> place(int folder, const SpeakerModel& model, const fs::path& partial,
                                                     const fs::path& final_file) {
    // Only a proven mismatch deletes the partial file; if it could not be read, it is kept and the
    // error is passed on.
    auto matches = digest_matches(folder, model, partial);
    if (!matches) return std::unexpected(matches.error());
    const std::string from = partial.filename().string();
    if (!*matches) {
      ::unlinkat(folder, from.c_str(), 0);
      return false;
    }
    // The rename replaces an older bad file under the final name in one step, so that name never
    // holds a half-written model.
    if (::renameat(folder, from.c_str(), folder, final_file.filename().c_str()) != 0)
      return std::unexpected(TranscribeError::io(base::os_error_text(errno)));
    return true;
  }

  std::expected<void, TranscribeError> check_space(std::uint64_t remaining) {
    const std::uint64_t needed = space_needed(remaining);
    std::error_code ec;
    // The path is resolved so that the query gets the real location behind any link. This needs
    // the folder to exist, which fetch has seen to.
    const fs::path folder = fs::canonical(setup_.models, ec);
    if (ec) return std::unexpected(TranscribeError::from(ec));
    const auto available = setup_.free_space->available_bytes(folder);
    if (!available) return std::unexpected(TranscribeError::io("the free space of the models folder could not be read"));
    if (*available < needed) return std::unexpected(TranscribeError::insufficient_disk(needed, *available));
    return {};
  }

  const DownloadSetup& setup_;
  const ModelHttpClient& client_;
  const std::function<void(const ModelDownloadProgress&)>& progress_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
};

}  // namespace

base::Json to_json(const ModelDownloadProgress& p) {
  base::Json j = base::Json::object();
  j["modelId"] = p.model_id;
  j["received"] = p.received;
  j["total"] = p.total;
  return j;
}

std::optional<DownloadSlot> DownloadSlot::take() {
  // The old value decides: true means another holder has the slot.
  if (DOWNLOADING().exchange(true)) return std::nullopt;
  // Clears a cancel left from an earlier download. It comes after the slot is won, as a losing
  // caller would otherwise wipe out a cancel meant for the running download.
  DOWNLOAD_CANCEL().store(false);
  // The program is ending: this download is cancelled as it begins. Read
  // after the clear, so a cancel_for_exit racing with it is never undone.
  if (PRIVATE_MODE_CLOSED().load()) DOWNLOAD_CANCEL().store(true);
  return DownloadSlot();
}

// The source gives up its claim, so destroying the temporary that take() moves from does not free
// the slot.
DownloadSlot::DownloadSlot(DownloadSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}

DownloadSlot::~DownloadSlot() { release(); }

void DownloadSlot::release() {
  // Frees the slot once at most. Without the exchange, the destructor after an early release()
  // could free a slot that someone else has taken since.
  if (std::exchange(held_, false)) DOWNLOADING().store(false);
}

std::expected<void, TranscribeError> download_models(
    const DownloadSetup& setup, const std::function<void(const ModelDownloadProgress&)>& progress) {
  auto client = ModelHttpClient::create(setup.http, setup.clock);
  if (!client) return std::unexpected(client.error());
  auto r = Download(setup, *client, progress).run();
  // A cancel arrives here as an error too, so it is logged and leaves a breadcrumb like any
  // failure.
  if (!r) {
    log().warn("model download failed: {}", r.error().message());
    breadcrumb("model download failed", r.error().code());
  }
  return r;
}

}  // namespace tervanholt::transcribe
