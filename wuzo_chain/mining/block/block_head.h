#pragma once

// A block's head and a head with its decoded transactions (a bundle): the head bytes that the
// block hash and every block signature cover, hashing, signing and checking a head, the
// co-signature list, and the record forms in which blocks are stored and sent.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/adapter/keystore_interface.h"
#include "platform/error/error.h"
#include "wuzo_chain/mining/transaction/transaction.h"

namespace wuzo_chain::db::leveldb {
class LevelDB;
}
namespace wuzo_chain::protos {
class BlockHead;
}

namespace wuzo_chain::mining {

// A bundle that does not match itself: no head, a transaction count other than the head's, an
// id too short to name a class, a head hash or a transaction id that its bytes do not give.
extern const Error ErrBlockNoHead;        // "block without head"
extern const Error ErrBlockTxCount;       // "block transaction count differs from its head"
extern const Error ErrBlockTxIdShort;     // "block transaction id too short"
extern const Error ErrBlockHashMismatch;  // "block hash differs from its head"
extern const Error ErrBlockTxIdMismatch;  // "block transaction differs from its id"

// An elected witness as the co-signature check needs it.
struct WitnessKey {
  AddressCoin Addr;
  std::string Puk;  // Ed25519, 32 bytes
};

struct BlockHead {
  std::string Hash;
  uint64_t Height = 0;
  uint64_t GroupHeight = 0;
  uint64_t GroupHeightGrowth = 0;
  std::string Previousblockhash;
  std::string Nextblockhash;
  uint64_t NTx = 0;
  std::string MerkleRoot;
  std::vector<std::string> Tx;
  int64_t Time = 0;
  AddressCoin Witness;
  std::string Sign;
  std::vector<std::string> ExtSign;

  // The head bytes.
  std::string Serialize() const;
  // Sets Hash from the head bytes unless it is set already.
  void BuildBlockHash();
  // Signs the head bytes with the key store's key of address; on the key store's error the old
  // signature stays and that error is returned.
  Error BuildSign(const AddressCoin& address, keystore::adapter::KeystoreInterface& keystore,
                  std::string_view password);
  // Sign verifies under puk and Hash is the digest of the head bytes.
  bool CheckBlockHead(std::string_view puk) const;
  // Whether the main store holds this head (pending writes included).
  Result<bool> CheckHashExist(const db::leveldb::LevelDB& main) const;
  void BuildMerkleRoot();

  void ToRecord(protos::BlockHead& rec) const;
  static BlockHead FromRecord(const protos::BlockHead& rec);
  Result<std::string> Proto() const;

  // Co-signatures.
  void InitExtSign() { ExtSign.clear(); }
  bool IsExistSign(std::string_view sign) const;
  // False, with nothing changed, when an equal signature is present.
  bool SetExtSign(std::string_view sign);
  // Whether the co-signatures, in the order of the elected list, reach the quorum of the list:
  // floor(2n/3) + 1 signatures with the producer's own. An entry of the producer itself (the
  // list entry whose address is Witness) never matches.
  bool CheckExtSign(std::span<const WitnessKey> witnesses) const;
  // Whether sign verifies under puk over the head bytes as they are now.
  bool CheckExtSignOne(std::string_view puk, std::string_view sign) const;
};

using BlockHeadRef = std::shared_ptr<BlockHead>;

struct BlockHeadVO {
  bool FromBroadcast = false;
  std::string StaretBlockHash;
  BlockHeadRef BH;
  std::vector<TxRef> Txs;

  Result<std::string> Proto() const;
  // The start block hash is the configured one and every transaction's rebuilt id is the head's
  // id at its position.
  bool Verify(std::string_view configuredStart, const std::string* startBlockHash) const;
};

using BlockHeadVORef = std::shared_ptr<BlockHeadVO>;

// No bytes give no head and no error. The head is taken as stored: its hash is not rebuilt.
Result<BlockHeadRef> ParseBlockHeadProto(const std::string* bytes);
// A bundle from another node: no bytes give none and no error; the head hash and every
// transaction id are rebuilt from their bytes and must be the ones received.
Result<BlockHeadVORef> ParseBlockHeadVOProto(const std::string* bytes,
                                             const TxCtrlRegistry* registry = nullptr);
// A run of bundles; of a longer run only the first most are decoded.
Result<std::vector<BlockHeadVORef>> ParseBlockHeadVOProtoMore(
    const std::string* bytes, const TxCtrlRegistry* registry = nullptr,
    size_t most = static_cast<size_t>(-1));

}  // namespace wuzo_chain::mining
