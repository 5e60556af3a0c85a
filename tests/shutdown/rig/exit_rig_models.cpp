// The speaker models of the exit rig, served by the test's loopback server
// at TERVANHOLT_TEST_MODELS_ORIGIN ("http://127.0.0.1:PORT"). The rig's
// downloads never complete, so the digests only need to be well formed.
#include <cstdlib>
#include <string>

#include "transcribe/models.h"

namespace tervanholt::transcribe {

const std::vector<SpeakerModel>& SPEAKER_MODELS() {
  static const auto* table = [] {
    const char* origin = std::getenv("TERVANHOLT_TEST_MODELS_ORIGIN");
    const std::string base = origin ? origin : "http://127.0.0.1:9";
    const std::string digest(64, 'a');
    return new std::vector<SpeakerModel>{
        {"pyannote-segmentation-3.0", "pyannote-segmentation-3.0.onnx", base + "/seg.onnx", digest,
         "Speech segmentation (exit rig)", 3000},
        {"nemo-titanet-small", "nemo-titanet-small.onnx", base + "/emb.onnx", digest, "Voice fingerprints (exit rig)",
         5000},
    };
  }();
  return *table;
}

}  // namespace tervanholt::transcribe
