#pragma once

// The narrow view of a cluster's message log store that the replay and the cluster claiming use.
//
// Contract for implementations:
// - An opener opens (creating it when missing) the store kept in one directory, configured for
//   the cluster logs: no encryption, S2 block compression, stream "db-global" on file storage,
//   the store's defaults for everything else. An opening error is returned as is.
// - LastSeq() is the last sequence ever assigned (the State snapshot's LastSeq); 0 for a store
//   that never held a record.
// - LoadMsg(seq, sm) loads the record of sequence seq into sm, reusing sm's storage; on success
//   sm.Msg views the record's body inside sm.buf and stays valid until the next load into sm. A
//   missing, deleted or unreadable sequence is an error; sm is then unspecified.
// - An opener gives ErrNoStore (possibly wrapped) when the directory does not exist, and then
//   creates nothing.
// - Lost() is what the opening found damaged and could not keep (empty when nothing was lost).
// - One replay task reads a store at a time; a store handle is never closed by the import.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace morvela::synclog {

struct StoreMsg {
  std::string buf;       // the holder's own storage, kept between loads
  std::string_view Msg;  // the record's body
  uint64_t Seq = 0;
};

struct LostData {
  std::vector<uint64_t> Msgs;  // ascending
  uint64_t Bytes = 0;
  bool empty() const { return Msgs.empty() && Bytes == 0; }
};

// "6-8, 11" for sequences 6, 7, 8 and 11.
std::string SeqRanges(const std::vector<uint64_t>& seqs);

extern const platform::error::Error ErrNoStore;

class LogStore {
 public:
  virtual ~LogStore() = default;
  virtual uint64_t LastSeq() = 0;
  virtual platform::error::Error LoadMsg(uint64_t seq, StoreMsg& sm) = 0;
  virtual LostData Lost() { return {}; }
};

using LogStoreOpener =
    std::function<platform::error::Result<std::shared_ptr<LogStore>>(const std::string& storeDir)>;

}  // namespace morvela::synclog
