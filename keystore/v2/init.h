#pragma once

namespace keystore::v2 {

// The key store's start-up, after the utilities' own: registers its result codes, checks the
// word lists and makes English the current one. A clash of codes or a damaged list stops the
// program.
void Init();

}  // namespace keystore::v2
