#pragma once

// The requests a node sends its neighbours to learn their chain heights and to fetch blocks,
// and how it reads the answers. Every request waits for its answer on the node's clock; peers
// are asked one after the other on the caller's task.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "quellnet/speed.h"
#include "wuzo_chain/config/node_settings.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/block/block_head.h"

namespace quellnet {
struct Area;
}

namespace wuzo_chain::mining {

class NodeState;

// "downloaded block is not the one asked for": another hash, height or link than requested.
extern const Error ErrSyncWrongBlock;
// "sync answer larger than the blocks asked for can be": refused before it is decoded.
extern const Error ErrSyncAnswerTooLarge;

// The most bytes one block of an answer may take; a run's answer may take Length times this.
inline constexpr uint64_t kMaxAnswerBytesPerBlock = 2 * config::Block_size_max;

using platform::clock::Duration;
using quellnet::AddressNet;

// What the requests use of the node's overlay area.
class PeerNet {
 public:
  virtual ~PeerNet() = default;
  virtual std::vector<AddressNet> GetLogicNodes() = 0;
  virtual std::vector<AddressNet> GetNodesClient() = 0;
  // The name of the node's session to the peer; empty without one.
  virtual std::string SessionName(const AddressNet& peer) = 0;
  // No answer content is an absent answer.
  virtual Result<std::optional<std::string>> SendNeighborMsgWaitRequest(
      uint64_t msgid, const AddressNet& peer, const std::optional<std::string>& content,
      Duration timeout) = 0;
  virtual quellnet::SpeedTable& Speeds() = 0;
};

// The overlay area of a host; it outlives this.
class AreaPeerNet final : public PeerNet {
 public:
  explicit AreaPeerNet(quellnet::Area& area) : area_(area) {}
  std::vector<AddressNet> GetLogicNodes() override;
  std::vector<AddressNet> GetNodesClient() override;
  std::string SessionName(const AddressNet& peer) override;
  Result<std::optional<std::string>> SendNeighborMsgWaitRequest(
      uint64_t msgid, const AddressNet& peer, const std::optional<std::string>& content,
      Duration timeout) override;
  quellnet::SpeedTable& Speeds() override;

 private:
  quellnet::Area& area_;
};

struct PeerBlockInfo {
  std::shared_ptr<AddressNet> Addr;
  uint64_t CurrentHeight = 0;
  // Set once the peer failed to serve a height it claimed: CurrentHeight is then below it, and
  // the peer counts only for what lies under it.
  bool Lowered = false;
};
using PeerBlockInfoRef = std::shared_ptr<PeerBlockInfo>;

// Peers in the order they answered.
struct PeerBlockInfoDESC {
  std::vector<PeerBlockInfoRef> Peers;

  size_t Len() const { return Peers.size(); }
  bool Less(size_t i, size_t j) const { return Peers[i]->CurrentHeight > Peers[j]->CurrentHeight; }
  void Swap(size_t i, size_t j) { std::swap(Peers[i], Peers[j]); }
  // Orders Peers by height, highest first, and returns those of the greatest height.
  std::vector<PeerBlockInfoRef> Sort();
  // The peer no longer counts as holding more than height.
  void Lower(const AddressNet& peer, uint64_t height);
};

// What the requests of one node read and write.
struct SyncContext {
  PeerNet* Net = nullptr;
  platform::clock::Clock* Clock = nullptr;
  config::NodeSettings* Settings = nullptr;  // the start block hash
  NodeState* State = nullptr;                // the long chain
  db::leveldb::LevelDB* LevelDB = nullptr;   // the stored highest height
  const TxCtrlRegistry* Registry = nullptr;
};

// Reads a height answer: at least 16 bytes, the height in bytes 8 to 15, little-endian.
std::optional<uint64_t> ParseHeightAnswer(const std::optional<std::string>& answer);

struct RemoteHeights {
  PeerBlockInfoDESC peers;
  uint64_t max = 0;
};
RemoteHeights FindRemoteCurrentHeightWithTimeout(const SyncContext& ctx, Duration timeout);
RemoteHeights FindRemoteCurrentHeightWithPeersAndTimeout(const SyncContext& ctx,
                                                         const std::vector<AddressNet>& peers,
                                                         Duration timeout);
// Every peer that answers, logic peers first, whatever its height against the others: a peer
// that claims too much must not hide those that tell the truth.
RemoteHeights FindEveryRemoteHeight(const SyncContext& ctx, Duration timeout);
// The height most peers report, as FindBlockHeight votes: 0 is no vote, and of equal counts the
// lowest height wins; 0 when nobody voted.
uint64_t FindMajorityHeight(const PeerBlockInfoDESC& peers);
// Those of peers at the majority height.
PeerBlockInfoDESC AtMajorityHeight(const PeerBlockInfoDESC& peers);
// Sets the long chain's highest height to the one most logic peers report.
void FindBlockHeight(const SyncContext& ctx);

Result<std::optional<std::string>> getBlockHeadVO(const SyncContext& ctx, const AddressNet& peer,
                                                  const std::string& hash);
Result<std::optional<std::string>> getBlockHeadVOMore(const SyncContext& ctx,
                                                      const AddressNet& peer,
                                                      const std::string& request);
// A block by hash, from the peer whose copy knows its successor, else the last copy found; a
// copy under another hash, or an answer larger than a block can be, counts as a failed answer.
Result<BlockHeadVORef> FindBlockForNeighbor(const SyncContext& ctx, const std::string& hash,
                                            PeerBlockInfoDESC& peers);
// The newest head of the highest peers, fastest first; null without an error when none decodes.
Result<BlockHeadRef> FindLastBlockForNeighbor(const SyncContext& ctx, PeerBlockInfoDESC& peers);
// Asks the highest peers; the answer is not read, so the list is always empty.
Result<std::vector<BlockHeadVORef>> GetUnconfirmedBlockForNeighbor(const SyncContext& ctx,
                                                                   uint64_t height,
                                                                   PeerBlockInfoDESC& peers);
// The successors the peers name for the block of hash, the one most peers name first; the next
// hash is no part of a block's hash, so each is only a hint.
std::vector<std::string> FindNextForNeighbor(const SyncContext& ctx, const std::string& hash);
// Who gave a run, and who failed to before.
struct RunSource {
  AddressNet servedBy;
  std::vector<AddressNet> failed;
};
// A run of blocks, from the highest peers first (fastest first), then from the lower peers that
// claim the height asked for, highest first: of each answer, at most the request's Length
// leading blocks that are the chain the request names. An answer without one, or larger than
// Length blocks can be, counts as failed. A peer whose run ends below its claim is lowered to
// where it ended. source, when given, names the peer whose run is returned and those that
// failed before it.
Result<std::vector<BlockHeadVORef>> FindBlockForNeighborMore(const SyncContext& ctx,
                                                             const std::string& request,
                                                             PeerBlockInfoDESC& peers,
                                                             RunSource* source = nullptr);

}  // namespace wuzo_chain::mining
