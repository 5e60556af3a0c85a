#pragma once
// Speaker turns and recogniser segments become the labelled segments of a
// transcript, and its plain text.
#include <cstdint>
#include <string>
#include <vector>

#include "transcribe/diarize.h"
#include "transcribe/speech_result.h"
#include "transcribe/transcript.h"

namespace tervanholt::transcribe {

// Labels every segment with a speaker. Without turns each segment whose
// trimmed text is not empty is kept whole. With turns, a segment's valid words
// (start <= end) get the speaker of the turn they overlap most, else of the
// nearest turn; runs of at most 2 words spanning less than 0.6 s take the
// speaker of the run before them (the first run: of the one after); one run
// left keeps the segment whole, several split it at their edges. Labels are
// "Speaker N", numbered by first appearance. Never fails.
std::vector<LocalSegment> assign_speakers(const std::vector<RawSegment>& segments,
                                          const std::vector<SpeakerTurn>& turns);

// Each segment as "{label}: {text}" when labelled, else its text alone,
// separated by one empty line.
std::string plain_text(const std::vector<LocalSegment>& segments, bool labelled);

// The number of distinct labels; 0 for no segments.
std::uint32_t speaker_count(const std::vector<LocalSegment>& segments);

}  // namespace tervanholt::transcribe
