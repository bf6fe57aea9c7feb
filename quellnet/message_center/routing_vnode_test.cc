// The virtual-node steps on one node: exact delivery, the search end point, and the one-by-one
// walk with its block counts.

#include <gtest/gtest.h>

#include "quellnet/config/config.h"
#include "quellnet/message_center/routing_fixture.h"

namespace quellnet::message_center {
namespace {

using namespace testing;
using virtual_node::VnodeinfoS;

Message ToVnode(const std::string& sender, const std::string& vnode) {
  Message m;
  m.Head.emplace();
  m.Head->Sender = sender;
  m.Head->SenderVnode = sender;
  m.Head->RecvVnode = vnode;
  m.Body.emplace();
  m.DataPlus = "";
  return m;
}

TEST(VnodeSteps, ExactDelivery) {
  Host h(ID(0x10));
  const auto own = h.vnc->AddVnodeByIndex(1)->Vid;
  auto owner = h.Connect(ID(0xA0));
  virtual_node::Vnodeinfo remote{ID(0xA0), 1, *virtual_node::DeriveVid(1, ID(0xA0))};
  h.vnc->AddLogicVnodeinfo({remote});
  ASSERT_TRUE(h.vnc->FindVnodeinfo(remote.Vid));

  Message toOwn = ToVnode(ID(0x30), own);
  toOwn.Head->Accurate = true;
  EXPECT_EQ(h.Forward(toOwn, ID(0x30), version_vnode_p2pHE), RouteResult(false, {}));

  // The owner of a known virtual node becomes the receiver.
  Message toRemote = ToVnode(h.self, remote.Vid);
  toRemote.Head->Accurate = true;
  EXPECT_EQ(h.Send(toRemote, version_vnode_p2pHE), RouteResult(true, {}));
  EXPECT_EQ(toRemote.Head->RecvId, ID(0xA0));
  EXPECT_EQ(toRemote.Head->RecvSuperId, ID(0xA0));
  EXPECT_EQ(owner->count(), 1u);

  // Addressed to this node, an exact delivery does not settle for a nearer own virtual node.
  Message unknown = ToVnode(ID(0x30), own);
  (*unknown.Head->RecvVnode)[31] ^= 1;
  unknown.Head->RecvId = h.self;
  unknown.Head->Accurate = true;
  h.vnc->DelUpdownVnodeByAddr(remote.Vid);
  auto [other, err] = h.Forward(unknown, ID(0x30), version_vnode_p2pHE);
  EXPECT_TRUE(other);
  EXPECT_EQ(err, config::ERROR_no_neighbor);
}

TEST(VnodeSteps, SearchEndPoint) {
  Host h(ID(0x10));
  const BlockAddr none;
  Message m = ToVnode(ID(0x30), ID(0x50));
  StepResult r = routerSearchVnodeEnd(m, h.Context(), std::nullopt, none, false);
  EXPECT_EQ(r.err.Text(), "searchVnodeEndId is nil");
  EXPECT_TRUE(r.force);

  // Passed back to the node whose discovery virtual node is the end point.
  m.Head->SearchVnodeEndId = h.self;
  r = routerSearchVnodeEnd(m, h.Context(), ID(0x30), none, true);
  EXPECT_EQ(r.err.Text(), "repeat message err");
  r = routerSearchVnodeEnd(m, h.Context(), std::nullopt, none, true);
  EXPECT_FALSE(r.isOther);
  EXPECT_FALSE(r.err);

  m.Head->SearchVnodeEndId = ID(0x55);
  r = routerSearchVnodeEnd(m, h.Context(), std::nullopt, none, false);
  EXPECT_EQ(r.err, config::ERROR_no_neighbor);
}

// Own virtual node 0 with two ring neighbours above it, X above Y, each on a node of its own;
// the target is above both, so X is chosen first.
struct Walk {
  Host h{ID(0x10)};
  const std::string X = ID(0x60), Y = ID(0x50), T = ID(0x80);
  std::shared_ptr<RecordingSession> ownerX = h.Connect(ID(0xA0)), ownerY = h.Connect(ID(0xB0));
  Walk() {
    auto v = h.vnc->GetVnodeDiscover();
    v->UpVnodeInfo.Store(X, VnodeinfoS{ID(0xA0), 1, X, "", 0, 0, 0});
    v->UpVnodeInfo.Store(Y, VnodeinfoS{ID(0xB0), 1, Y, "", 0, 0, 0});
    ownerX->fail = true;
  }
  Message Start(const std::string& sender) {
    Message m = ToVnode(sender, T);
    m.Head->OneByOne = true;
    return m;
  }
};

TEST(VnodeSteps, WalkLeavesAVirtualNodeThatFailedThreeTimes) {
  Walk w;
  // Arrived at this node: its own ring decides, and failures count under the virtual node.
  Message m = w.Start(ID(0x30));
  m.Head->RecvId = w.h.self;
  EXPECT_EQ(w.h.Forward(m, ID(0x30), version_vnode_search_onebyone), RouteResult(true, {}));
  EXPECT_EQ(w.ownerX->count(), 3u);
  EXPECT_EQ(w.ownerY->count(), 1u);
  EXPECT_EQ(m.Head->RecvId, w.Y);
  EXPECT_EQ(m.Head->SelfVnodeId, w.h.self);
}

TEST(VnodeSteps, WalkStartedHereCountsFailuresUnderTheOwner) {
  Walk w;
  Message m = w.Start(w.h.self);
  EXPECT_EQ(w.h.Send(m, version_vnode_search_onebyone),
            RouteResult(false, config::Error_retry_over));
  EXPECT_EQ(w.ownerX->count(), 10u);
  EXPECT_EQ(w.ownerY->count(), 0u);
}

TEST(VnodeSteps, WalkEndsWhereTheOwnChoiceIsTheAskingVirtualNode) {
  Walk w;
  Message m = w.Start(ID(0x30));
  *m.Head->RecvVnode = ID(0x01);  // below everything: the own virtual node is nearest above it
  m.Head->RecvId = w.h.self;
  EXPECT_EQ(w.h.Forward(m, ID(0x30), version_vnode_search_onebyone), RouteResult(false, {}));
  EXPECT_EQ(m.Head->RecvVnode, w.h.self);
  EXPECT_EQ(w.ownerX->count() + w.ownerY->count(), 0u);
}

TEST(VnodeSteps, WalkThroughOwnVirtualNodesIsBounded) {
  // A ring entry that names this node as the owner of a virtual node it does not have.
  Host h(ID(0x10));
  const std::string foreign = ID(0x60);
  h.vnc->GetVnodeDiscover()->UpVnodeInfo.Store(foreign,
                                               VnodeinfoS{h.self, 1, foreign, "", 0, 0, 0});
  Message m = ToVnode(h.self, ID(0x80));
  m.Head->OneByOne = true;
  BlockAddr block;
  StepResult r = router(m, version_vnode_search_onebyone, h.Context(), std::nullopt, Timeout(0),
                        block, version_vnode_search_onebyone);
  EXPECT_EQ(r.targetId, std::optional<std::string>(h.self));
  EXPECT_EQ(h.Send(m, version_vnode_search_onebyone),
            RouteResult(false, config::ERROR_get_node_conn_fail));
}

}  // namespace
}  // namespace quellnet::message_center
