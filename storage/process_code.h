#pragma once

#include <string>

#include "utils/sync_map.h"

namespace storage {

inline constexpr int ProcessCodeShareFileIndexFail = 3000;
inline constexpr int ProcessCodeFileChunkNoExist = 3001;
inline constexpr int ProcessCodeUploadTimeOut = 3002;
inline constexpr int ProcessCodeGetStorageFail = 3003;
inline constexpr int ProcessCodeStorageSpaceFull = 3004;
inline constexpr int ProcessCodeNetExceptional = 3005;
inline constexpr int ProcessCodeDicedStreamFail = 3006;
inline constexpr int ProcessCodeOwnerSaveFail = 3007;
inline constexpr int ProcessCodeFileInfoSaveFail = 3008;
// Codes without a registered text.
inline constexpr int ProcessCodeNetEnoughSpace = 3009;
inline constexpr int ProcessCodeMaxFileUploadLimit = 3010;
inline constexpr int ProcessCodeCreateDirFail = 3011;
inline constexpr int ProcessCodeFileNoExist = 3012;

// The texts of the process codes, stored at start-up.
extern utils::SyncMap<int, std::string> message;

// Stores the nine texts; a text already stored stays.
void RegisterProcessCodeTexts();

}  // namespace storage
