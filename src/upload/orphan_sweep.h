#pragma once
// The sweep that removes unsaved recordings nobody kept: stopped or
// recovered recordings that no row names, once they are seven days old.
#include <cstdint>

#include "upload/db.h"

namespace tervanholt::upload {

// Seven days: how long an unsaved recording waits for the user.
inline constexpr std::int64_t ORPHAN_AGE_S = 604'800;

// Removes every regular file (links are neither followed nor removed) in the
// recordings folder with an unsaved recording name that no row references,
// modified at or after the bound and at least ORPHAN_AGE_S before now. The
// bound is the time of the first sweep, stored once under
// "orphan_sweep_since", so files older than that first start are never
// removed. Returns the number removed; never fails (0 when the setting, the
// folder or the references cannot be read). Time is the database's clock.
std::uint32_t orphan_sweep(UploadDb& db);

}  // namespace tervanholt::upload
