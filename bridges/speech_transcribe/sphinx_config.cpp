/*
 * Frees a settings object through the library when its owner lets go.
 */
#include "bridges/speech_transcribe/sphinx_config.h"

#include <sphinxbase/cmd_ln.h>

namespace tervanholt::speech_bridge {

void SphinxConfigFree::operator()(cmd_ln_s* config) const { cmd_ln_free_r(config); }

}  // namespace tervanholt::speech_bridge
