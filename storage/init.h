#pragma once

namespace storage {

// The module's start-up: its settings, registries and channels, then the chunk puller and the
// counter reset, which run for the life of the process. Later calls do nothing.
void Init();

}  // namespace storage
