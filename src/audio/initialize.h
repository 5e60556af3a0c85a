#pragma once
// The audio start-up step the application's setup runs once: it logs which
// capture layers are there. It opens no device and asks for no permission.
namespace tervanholt::audio {

// Always succeeds.
void initialize();

}  // namespace tervanholt::audio
