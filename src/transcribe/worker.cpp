/*
 * Carries one transcription job from its arguments to a single closing line, done or error, with
 * progress lines before it on the same stream. run_from_args parses the arguments, lets Run do the
 * work and alone writes the closing line. Run goes step by step and returns the first error it
 * meets, with the cheap checks ahead of decoding and recognition. The recogniser and the diarizer
 * are reached through the functions in WorkerSetup.
 */
#include "transcribe/worker.h"

#include <utility>

#include "base/fd.h"
#include "base/os_error.h"
#include "bridges/speech_transcribe/th_speech.h"
#include "transcribe/decode.h"
#include "transcribe/job.h"
#include "transcribe/merge.h"
#include "transcribe/tmp_wav.h"
#include "transcribe/wav_writer.h"
#include "transcribe/worker_message.h"

namespace tervanholt::transcribe {

namespace fs = std::filesystem;

namespace {

using Kind = TranscribeError::Kind;

constexpr double SAMPLE_RATE = DECODE_SAMPLE_RATE;

// The error line's text: the detail of a case that carries one, else its sentence.
std::string line_text(const TranscribeError& error) {
  // The parent hands the code and this text to TranscribeError::from_code, so a case with a detail
  // sends the detail itself.
  switch (error.kind) {
    case Kind::LocaleUnsupported:
    case Kind::Decode:
    case Kind::Engine:
    case Kind::EngineCrashed:
    case Kind::Download:
    case Kind::Io:
      return error.detail;
    default:
      return error.message();
  }
}

std::expected<std::vector<std::uint8_t>, TranscribeError> read_recording(const fs::path& path) {
  auto file = base::open_regular_file(path);
  if (!file) return std::unexpected(TranscribeError::io(file.error()));
  std::vector<std::uint8_t> bytes(file->size);
  // A negative result is a negated errno: -5 is reported as error 5. A file that shrank since it
  // was opened gives fewer bytes, and the vector is cut to what was read; one that grew is read up
  // to its first size.
  const ssize_t n = base::read_full(file->fd.get(), bytes.data(), bytes.size());
  if (n < 0) return std::unexpected(TranscribeError::io(base::os_error_text(static_cast<int>(-n))));
  bytes.resize(static_cast<std::size_t>(n));
  return bytes;
}

// Exists only once both files have passed verification.
struct ModelPaths {
  fs::path segmentation;
  fs::path embedding;
};

// Keeps references to the job and the setup, so both must outlive it.
class Run {
 public:
  Run(const Job& job, const WorkerSetup& setup, std::FILE* out) : job_(job), setup_(setup), out_(out) {}

  std::expected<LocalTranscript, TranscribeError> operator()() {
    if (!setup_.speech_available()) return std::unexpected(TranscribeError::simple(Kind::Unavailable));
    std::optional<ModelPaths> models;
    // With fewer than 2 speakers this stays empty, and that is what skips the diarizer further
    // down.
    if (job_.speakers >= 2) {
      auto verified = verify_models();
      if (!verified) return std::unexpected(verified.error());
      models = std::move(*verified);
    }

    emit_progress("decoding", 0, out_);
    std::vector<float> samples;
    {
      // The block frees the encoded bytes before the recogniser starts; only the decoded samples
      // are needed from here on.
      auto bytes = read_recording(job_.audio);
      if (!bytes) return std::unexpected(bytes.error());
      auto decoded = decode_ogg_opus(*bytes);
      if (!decoded) return std::unexpected(decoded.error());
      samples = std::move(*decoded);
    }
    emit_progress("decoding", 1, out_);

    auto heard = recognise(samples);
    if (!heard) return std::unexpected(heard.error());

    std::vector<SpeakerTurn> turns;
    if (models) {
      emit_progress("speakers", 0, out_);
      // The diarizer works on the samples in memory, not on the WAV file, which is deleted by now.
      auto found = setup_.diarize(samples, models->segmentation, models->embedding, job_.speakers);
      if (!found) return std::unexpected(found.error());
      turns = std::move(*found);
      emit_progress("speakers", 1, out_);
    }

    LocalTranscript transcript;
    // The duration comes from the decoded samples: 48000 of them at 16 kHz are 3 seconds.
    transcript.duration_seconds = static_cast<double>(samples.size()) / SAMPLE_RATE;
    transcript.segments = assign_speakers(heard->segments, turns);
    // Counted from the merged segments, not taken from the job: a job for 3 speakers may end with
    // 2. Below 2, plain_text is given false.
    transcript.speaker_count = speaker_count(transcript.segments);
    transcript.text = plain_text(transcript.segments, transcript.speaker_count > 1);
    transcript.engine = "apple-speech";
    // The locale the recogniser reports, since the job's own is optional.
    transcript.locale = std::move(heard->locale);
    return transcript;
  }

 private:
  std::expected<ModelPaths, TranscribeError> verify_models() {
    // Models are told apart by position alone, so a shorter list is refused before it is indexed.
    if (setup_.models.size() < 2) return std::unexpected(TranscribeError::simple(Kind::ModelMissing));
    const fs::path folder = models_dir(setup_.private_mode);
    auto segmentation = verified_path(folder, setup_.models[0]);
    if (!segmentation) return std::unexpected(segmentation.error());
    auto embedding = verified_path(folder, setup_.models[1]);
    if (!embedding) return std::unexpected(embedding.error());
    return ModelPaths{std::move(*segmentation), std::move(*embedding)};
  }

  // The samples as this job's temporary WAV file for the recogniser, which is
  // deleted again whatever the recogniser made of it. Files of jobs that died
  // are cleared first; those of live jobs (other programs of this user) stay.
  std::expected<SpeechTranscript, TranscribeError> recognise(const std::vector<float>& samples) {
    const fs::path tmp = tmp_dir(setup_.private_mode);
    if (auto made = ensure_private_mode_folder(tmp); !made) return std::unexpected(made.error());
    remove_stale_wavs(tmp);
    auto wav = JobWav::create(tmp);
    if (!wav) return std::unexpected(wav.error());
    // Goes through the descriptor that JobWav already holds, and leaves it open.
    if (auto written = write_wav(wav->fd(), samples); !written) return std::unexpected(written.error());
    // The result is complete before wav is destroyed, so the file exists for the whole
    // recognition.
    return setup_.transcribe(wav->path(), job_.locale, out_);
  }

  const Job& job_;
  const WorkerSetup& setup_;
  std::FILE* out_;
};

}  // namespace

WorkerSetup WorkerSetup::program() {
  return {private_mode_dir(),
          SPEAKER_MODELS(),
          [] { return th_speech_is_available() == 1; },
          [](const fs::path& wav, const std::optional<std::string>& locale, std::FILE* out) {
            return transcribe_on_device(wav, locale, out);
          },
          [](std::span<const float> samples, const fs::path& segmentation, const fs::path& embedding,
             std::uint32_t speakers) { return transcribe::diarize(samples, segmentation, embedding, speakers); }};
}

int run_from_args(std::span<const std::string> args, const WorkerSetup& setup, std::FILE* out) {
  auto job = Job::from_args(args);
  if (!job) {
    write_worker_message(WorkerMessage::error("engine", job.error()), out);
    return 2;
  }
  // The job lives in this function, so the references inside the temporary Run stay valid
  // throughout the call.
  auto transcript = Run(*job, setup, out)();
  if (!transcript) {
    // The parent goes by this line when it gets one and falls back on the exit status only without
    // it.
    write_worker_message(WorkerMessage::error(std::string(transcript.error().code()), line_text(transcript.error())),
                         out);
    return 1;
  }
  write_worker_message(WorkerMessage::done(std::move(*transcript)), out);
  return 0;
}

}  // namespace tervanholt::transcribe
