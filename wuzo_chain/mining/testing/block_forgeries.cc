/*
 * Damages a copy of a genuine block in one chosen way and multicasts it through the test network.
 * MulticastForgery copies the block, applies one forgery, encodes the result and lets the network
 * settle. Forgeries that change the head rebuild its hash, so a stale hash is not what gives them
 * away.
 */
#include "wuzo_chain/mining/testing/block_forgeries.h"

#include "wuzo_chain/mining/consensus/receive_block.h"

namespace wuzo_chain::mining::testing {

namespace {

void Rehash(BlockHead& h) {
  h.Hash.clear();
  h.BuildBlockHash();
}

}  // namespace

// The first forgery keeps a reference to forger, which must outlive the returned list; foreign is
// copied into the last one.
std::vector<BlockForgery> BlockForgeries(ChainNode& forger, TxRef foreign) {
  return {
      {"signed by the forger as its own slot's witness",
       [&forger](BlockHeadVO& f) {
         f.BH->Witness = forger.Coinbase();
         f.BH->Sign.clear();
         Rehash(*f.BH);
         return f.BH->BuildSign(f.BH->Witness, forger.Node().Keystore(), kTestPassword);
       }},
      {"head changed under the witness's signature",
       [](BlockHeadVO& f) {
         f.BH->Time++;
         Rehash(*f.BH);
         return Error();
       }},
      {"co-signatures dropped",
       [](BlockHeadVO& f) {
         f.BH->ExtSign.clear();
         Rehash(*f.BH);
         return Error();
       }},
      {"transactions other than the head's",
       [foreign](BlockHeadVO& f) {
         // The head keeps its hash, signatures and transaction hashes, so it disagrees with the
         // transactions alone.
         f.Txs = {foreign};
         return Error();
       }},
  };
}

// BH is a pointer, so copying the block alone would leave both sharing one head and a forgery
// would change the genuine block.
BlockHeadVORef CopyBlock(const BlockHeadVO& b) {
  auto f = std::make_shared<BlockHeadVO>(b);
  f->BH = std::make_shared<BlockHead>(*b.BH);
  return f;
}

platform::error::Result<BlockHeadVORef> MulticastForgery(ChainNetwork& net, ChainNode& forger,
                                                         const BlockHeadVO& genuine,
                                                         const BlockForgery& f) {
  auto forged = CopyBlock(genuine);
  if (Error err = f.forge(*forged)) return std::unexpected(err);
  auto bytes = forged->Proto();
  if (!bytes) return std::unexpected(bytes.error());
  if (Error err = forger.Multicast(MSGID_multicast_blockhead, *bytes)) return std::unexpected(err);
  // Advancing by zero moves no time; it waits until the messages are handled.
  if (!net.Advance(Duration::zero())) {
    return std::unexpected(
        platform::error::Error::New("the network did not settle after a forgery"));
  }
  return forged;
}

}  // namespace wuzo_chain::mining::testing
