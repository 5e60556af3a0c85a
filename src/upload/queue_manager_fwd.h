#pragma once
namespace tervanholt::upload {
// The upload queue manager: the one piece of managed application state.
class QueueManager;
}  // namespace tervanholt::upload
