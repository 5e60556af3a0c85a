/*
 * Holds the program's model table, filled from literals and build-time macros.
 */
#include "transcribe/models.h"

namespace tervanholt::transcribe {

const std::vector<SpeakerModel>& SPEAKER_MODELS() {
  // Built once on the first call and never freed, so references to it stay valid even while other
  // statics are destroyed at exit.
  static const auto* table = new std::vector<SpeakerModel>{
      {"pyannote-segmentation-3.0", "pyannote-segmentation-3.0.onnx", TERVANHOLT_SEGMENTATION_MODEL_URL,
       TERVANHOLT_SEGMENTATION_MODEL_SHA256, "Speech segmentation (pyannote 3.0, MIT)", 5'992'913},
      {"nemo-titanet-small", "nemo-titanet-small.onnx", TERVANHOLT_EMBEDDING_MODEL_URL,
       TERVANHOLT_EMBEDDING_MODEL_SHA256, "Voice fingerprints (NVIDIA NeMo TitaNet small, CC BY 4.0)", 40'257'283},
  };
  return *table;
}

}  // namespace tervanholt::transcribe
