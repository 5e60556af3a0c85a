#pragma once
// The recovery store of the recordings folder: chunk files, session files,
// their listing and deletion, re-encoding and the start-up clean-up.
#include "audio/recovery_chunks.h"
#include "audio/recovery_cleanup.h"
#include "audio/recovery_live.h"
#include "audio/recovery_session.h"
