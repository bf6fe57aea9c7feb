/*
 * Defines the module's shared state in one place: maps and strings start out empty, and Init later
 * assigns the contract strings from the three constant descriptions.
 */
#include "storage/module.h"

namespace storage {

Taskthread TaskCenter;
std::map<uint64_t, std::map<std::string, Bitmap64>> hashBitMap;
std::shared_mutex hashMu;
std::map<std::string, DownloadRecord> downloadList;
std::map<std::string, std::string> peerSenders;
Backup backup;

const MetaData CloudStorageMetaData{};
const MetaData TervilMetaData{};
const MetaData ProxyMetaData{};
std::string CloudStorageABI;
std::string TervilABI;
std::string TervilBin;
std::string ProxyABI;
std::string ProxyBin;

}  // namespace storage
