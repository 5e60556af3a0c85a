#pragma once
// Our declarations of the few functions of sherpa-onnx 2.0.3's C interface
// that speaker diarization calls. The library ships no header, and the public
// header of older releases does not match 2.0.3's layout, so the layout is
// spelled out here and checked below; the loader checks the version.
#include <cstddef>
#include <cstdint>

namespace tervanholt::transcribe::sherpa {

inline constexpr const char* VERSION = "2.0.3";

struct PyannoteModelConfig {
  const char* model;
  float window_shift_ratio;
};

struct SegmentationModelConfig {
  PyannoteModelConfig pyannote;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
};

struct EmbeddingExtractorConfig {
  const char* model;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
};

struct ClusteringConfig {
  std::int32_t num_clusters;
  float threshold;
  std::int32_t compute_confidence;
};

struct OfflineSpeakerDiarizationConfig {
  SegmentationModelConfig segmentation;
  EmbeddingExtractorConfig embedding;
  ClusteringConfig clustering;
  float min_duration_on;   // seconds
  float min_duration_off;  // seconds
};

// One turn of the result: times in seconds, the cluster number, and a
// confidence (-2 when not computed).
struct OfflineSpeakerDiarizationSegment {
  float start;
  float end;
  std::int32_t speaker;
  float confidence;
};

static_assert(sizeof(void*) == 8, "the layout below is that of 64-bit builds");
static_assert(sizeof(OfflineSpeakerDiarizationConfig) == 80);
static_assert(offsetof(OfflineSpeakerDiarizationConfig, segmentation.pyannote.model) == 0x00);
static_assert(offsetof(OfflineSpeakerDiarizationConfig, segmentation.pyannote.window_shift_ratio) == 0x08);
static_assert(offsetof(OfflineSpeakerDiarizationConfig, segmentation.num_threads) == 0x10);
static_assert(offsetof(OfflineSpeakerDiarizationConfig, segmentation.debug) == 0x14);
static_assert(offsetof(OfflineSpeakerDiarizationConfig, segmentation.provider) == 0x18);
static_assert(offsetof(OfflineSpeakerDiarizationConfig, embedding.model) == 0x20);
static_assert(offsetof(OfflineSpeakerDiarizationConfig, embedding.num_threads) == 0x28);
static_assert(offsetof(OfflineSpeakerDiarizationConfig, embedding.debug) == 0x2c);
static_assert(offsetof(OfflineSpeakerDiarizationConfig, embedding.provider) == 0x30);
static_assert(offsetof(OfflineSpeakerDiarizationConfig, clustering.num_clusters) == 0x38);
static_assert(offsetof(OfflineSpeakerDiarizationConfig, clustering.threshold) == 0x3c);
static_assert(offsetof(OfflineSpeakerDiarizationConfig, clustering.compute_confidence) == 0x40);
static_assert(offsetof(OfflineSpeakerDiarizationConfig, min_duration_on) == 0x44);
static_assert(offsetof(OfflineSpeakerDiarizationConfig, min_duration_off) == 0x48);
static_assert(sizeof(OfflineSpeakerDiarizationSegment) == 16);

// Opaque handles.
struct OfflineSpeakerDiarization;
struct OfflineSpeakerDiarizationResult;

// The functions, by their exported names without the "SherpaOnnx" prefix.
using GetVersionStrFn = const char* (*)();
using CreateOfflineSpeakerDiarizationFn = const OfflineSpeakerDiarization* (*)(const OfflineSpeakerDiarizationConfig*);
using DestroyOfflineSpeakerDiarizationFn = void (*)(const OfflineSpeakerDiarization*);
using GetSampleRateFn = std::int32_t (*)(const OfflineSpeakerDiarization*);
using ProcessFn = const OfflineSpeakerDiarizationResult* (*)(const OfflineSpeakerDiarization*, const float* samples,
                                                            std::int32_t n);
using ResultGetNumSegmentsFn = std::int32_t (*)(const OfflineSpeakerDiarizationResult*);
using ResultSortByStartTimeFn = const OfflineSpeakerDiarizationSegment* (*)(const OfflineSpeakerDiarizationResult*);
using DestroySegmentFn = void (*)(const OfflineSpeakerDiarizationSegment*);
using DestroyResultFn = void (*)(const OfflineSpeakerDiarizationResult*);

}  // namespace tervanholt::transcribe::sherpa
