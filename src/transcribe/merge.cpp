/*
 * Combines recognised segments with the diarizer's turns into labelled segments, splitting a
 * segment where its words belong to different speakers. Words are matched to turns, grouped into
 * runs, smoothed so that very short runs join a neighbour, and turned into pieces; assign_speakers
 * then numbers the speakers. plain_text and speaker_count work on that finished list.
 */
#include "transcribe/merge.h"

#include <algorithm>
#include <cstddef>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "transcribe/unicode_trim.h"

namespace tervanholt::transcribe {
namespace {

// A run shorter than this (first word's start to last word's end), of at
// most SHORT_RUN_WORDS words, is too short to be a speaker change of its own.
constexpr double SHORT_RUN_SECONDS = 0.6;
constexpr std::size_t SHORT_RUN_WORDS = 2;

// A stretch of output text that still carries the diarizer's own speaker number; assign_speakers
// replaces it with a label.
struct Piece {
  std::string text;
  double start;
  double end;
  std::int32_t speaker;
};

// Consecutive valid words [first, last) of one segment with one speaker.
struct Run {
  std::size_t first;
  std::size_t last;
  std::int32_t speaker;
};

// The turn that overlaps (s, e) most, the earlier one on a tie; with no
// overlap, the turn nearest to the span's midpoint, the earlier one on a tie.
std::int32_t pick_speaker(double s, double e, const std::vector<SpeakerTurn>& turns) {
  // Needs at least one turn, since the fallback below reads the front one. For a span of 1.0 to
  // 2.0 and turns 0 to 1.25 and 1.25 to 3, the overlaps are 0.25 and 0.75, so the second turn
  // wins.
  const SpeakerTurn* best = nullptr;
  double best_overlap = 0;
  for (const SpeakerTurn& turn : turns) {
    const double overlap = std::min(e, turn.end) - std::max(s, turn.start);
    // Spans that merely touch have overlap 0 and do not count. A word of zero length therefore
    // goes to the midpoint rule.
    if (overlap > 0 && (!best || overlap > best_overlap)) {
      best = &turn;
      best_overlap = overlap;
    }
  }
  if (best) return best->speaker;
  const double m = (s + e) * 0.5;
  const auto distance = [m](const SpeakerTurn& turn) {
    // 0 when the midpoint lies inside the turn, otherwise the gap to its nearer edge.
    return m < turn.start ? turn.start - m : std::max(m - turn.end, 0.0);
  };
  best = &turns.front();
  double best_distance = distance(*best);
  for (const SpeakerTurn& turn : turns) {
    const double d = distance(turn);
    if (d < best_distance) {
      best = &turn;
      best_distance = d;
    }
  }
  return best->speaker;
}

std::vector<Run> runs_of(const std::vector<const Word*>& words, const std::vector<SpeakerTurn>& turns) {
  std::vector<Run> runs;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::int32_t speaker = pick_speaker(words[i]->start, words[i]->end, turns);
    if (!runs.empty() && runs.back().speaker == speaker) {
      // last is exclusive, hence i + 1.
      runs.back().last = i + 1;
    } else {
      runs.push_back({i, i + 1, speaker});
    }
  }
  return runs;
}

// Restores the rule that neighbouring runs have different speakers, which smooth breaks when it
// relabels a run.
void join_same_speaker(std::vector<Run>& runs) {
  std::vector<Run> joined;
  for (const Run& run : runs) {
    if (!joined.empty() && joined.back().speaker == run.speaker) {
      joined.back().last = run.last;
    } else {
      joined.push_back(run);
    }
  }
  runs = std::move(joined);
}

// Gives each short run its neighbour's speaker, first short run first, until
// no run is short or one run is left.
void smooth(std::vector<Run>& runs, const std::vector<const Word*>& words) {
  // Each pass gives a run its neighbour's speaker and joins them, so the count falls and the loop
  // ends. The search restarts from the front because the joined run may no longer be short.
  while (runs.size() > 1) {
    const auto is_short = [&words](const Run& run) {
      // Both limits must hold: two words lasting 0.5 s are short, while three words in 0.5 s or
      // one word of 0.7 s are not.
      return run.last - run.first <= SHORT_RUN_WORDS &&
             words[run.last - 1]->end - words[run.first]->start < SHORT_RUN_SECONDS;
    };
    const auto found = std::find_if(runs.begin(), runs.end(), is_short);
    if (found == runs.end()) return;
    // The run before is preferred; the first run has none and takes the next one's speaker. With
    // speakers 1, 2, 1 and a short middle run, everything becomes a single run of speaker 1.
    found->speaker = found == runs.begin() ? std::next(found)->speaker : std::prev(found)->speaker;
    join_same_speaker(runs);
  }
}

void add_segment_pieces(const RawSegment& segment, std::string_view text, const std::vector<SpeakerTurn>& turns,
                        std::vector<Piece>& pieces) {
  // Run indexes refer to this filtered list, not to segment.words. The pointers stay valid because
  // the segment is not changed here.
  std::vector<const Word*> words;
  for (const Word& word : segment.words)
    if (word.start <= word.end) words.push_back(&word);
  // Without usable word times the segment cannot be split, so it goes whole to the speaker its own
  // span matches.
  if (words.empty()) {
    pieces.push_back({std::string(text), segment.start, segment.end, pick_speaker(segment.start, segment.end, turns)});
    return;
  }
  std::vector<Run> runs = runs_of(words, turns);
  smooth(runs, words);
  // One speaker throughout keeps the segment's own text and times, including any words left out
  // above for bad times.
  if (runs.size() == 1) {
    pieces.push_back({std::string(text), segment.start, segment.end, runs.front().speaker});
    return;
  }
  for (const Run& run : runs) {
    std::string joined;
    // No separator is added, so spacing between words has to come from the word texts themselves.
    for (std::size_t i = run.first; i < run.last; ++i) joined += words[i]->text;
    const std::string_view trimmed = trim_white_space(joined);
    // A run of nothing but white space would give a labelled but empty segment.
    if (trimmed.empty()) continue;
    pieces.push_back({std::string(trimmed), words[run.first]->start, words[run.last - 1]->end, run.speaker});
  }
}

}  // namespace

std::vector<LocalSegment> assign_speakers(const std::vector<RawSegment>& segments,
                                          const std::vector<SpeakerTurn>& turns) {
  std::vector<Piece> pieces;
  for (const RawSegment& segment : segments) {
    const std::string_view text = trim_white_space(segment.text);
    if (text.empty()) continue;
    // Also keeps pick_speaker from being called with an empty list.
    if (turns.empty()) {
      pieces.push_back({std::string(text), segment.start, segment.end, 0});
    } else {
      add_segment_pieces(segment, text, turns, pieces);
    }
  }
  // Labels by first appearance, not by the diarizer's cluster numbers.
  std::vector<std::int32_t> order;
  std::vector<LocalSegment> out;
  out.reserve(pieces.size());
  for (Piece& piece : pieces) {
    auto found = std::find(order.begin(), order.end(), piece.speaker);
    // insert returns the new entry's position, so the distance below works for new and known
    // speakers alike. Cluster numbers 7, 2, 7 become "Speaker 1", "Speaker 2", "Speaker 1".
    if (found == order.end()) found = order.insert(order.end(), piece.speaker);
    out.push_back({piece.start, piece.end, std::move(piece.text),
                   fmt::format("Speaker {}", std::distance(order.begin(), found) + 1)});
  }
  return out;
}

// Labelled, two segments read "Speaker 1: Hello", a blank line, "Speaker 2: Hi"; there is no
// trailing line break, and an empty list gives an empty text.
std::string plain_text(const std::vector<LocalSegment>& segments, bool labelled) {
  std::string text;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const LocalSegment& segment = segments[i];
    if (i > 0) text += "\n\n";
    if (labelled) {
      text += segment.speaker;
      text += ": ";
    }
    text += segment.text;
  }
  return text;
}

std::uint32_t speaker_count(const std::vector<LocalSegment>& segments) {
  std::set<std::string_view> labels;
  // The set holds views into the segments' own strings, which outlive it. Repeated labels count
  // once, and an empty list gives 0.
  for (const LocalSegment& segment : segments) labels.insert(segment.speaker);
  return static_cast<std::uint32_t>(labels.size());
}

}  // namespace tervanholt::transcribe
