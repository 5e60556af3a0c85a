#pragma once
// The local library: the recordings folder's files and the local_recordings
// rows that tie them to meetings. One header for the callers that use
// several of its rules.
#include "upload/discard.h"
#include "upload/folder_summary.h"
#include "upload/library_error.h"
#include "upload/library_paths.h"
#include "upload/library_types.h"
#include "upload/orphan_sweep.h"
#include "upload/recording_rename.h"
#include "upload/retention_sweep.h"
