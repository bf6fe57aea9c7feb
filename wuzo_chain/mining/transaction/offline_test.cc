/*
 * Tests how an offline request given as JSON becomes the description of a transaction. A table
 * looked up by request name gives a maker, the maker gives a fresh record, ResolveAndCheck fills
 * the record from the JSON and validates it, and BuildTx turns it into an OfflineTx. The fixture's
 * Resolve and Build run these steps in that order, since BuildTx works from what the record was
 * filled with. The last test holds that records do not share fields, even when made on several
 * threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/block/node_state.h"
#include "wuzo_chain/mining/testing/ledger_testing.h"
#include "wuzo_chain/mining/transaction/tx_offline.h"

namespace wuzo_chain::mining {
namespace {

namespace cfg = wuzo_chain::config;
using namespace testing;
using platform::error::Is;

struct OfflineFixture : ::testing::Test {
  Node node;
  std::unordered_map<std::string, OfflineTxMaker> makers = OfflineTxMakers(node.settings.chain);

  // The handler's fresh record resolved from json; its error text, "" on success.
  std::pair<std::shared_ptr<OfflineTxItr>, std::string> Resolve(const std::string& name,
                                                                const std::string& json) {
    auto r = makers.at(name)();
    // The record is returned even when this fails, so a caller must look at the text before it
    // builds a transaction.
    Error e = r->ResolveAndCheck(json);
    return {r, e.Text()};
  }
  std::shared_ptr<OfflineTx> Build(const std::string& name, const std::string& json) {
    auto [r, err] = Resolve(name, json);
    // A failure is only reported here and BuildTx still runs, so look at this message first when a
    // later check on the result fails too.
    EXPECT_EQ(err, "") << name << " " << json;
    return r->BuildTx();
  }
};

TEST_F(OfflineFixture, TheNodesTableHoldsTheNineNames) {
  NodeState state;
  InitOfflineTxHandler(state, node.settings.chain);
  std::set<std::string> names;
  for (auto& [n, make] : state.offlineTxHandler) {
    names.insert(n);
    EXPECT_TRUE(make()) << n;
  }
  EXPECT_EQ(names, (std::set<std::string>{"transfer", "addCommunity", "cancelCommunity", "addLight",
                                          "cancelLight", "addVote", "cancelVote", "transferErc20",
                                          "rewardWithdraw"}));
  // Every call makes another record.
  EXPECT_NE(state.offlineTxHandler["transfer"](), state.offlineTxHandler["transfer"]());
}

TEST_F(OfflineFixture, TransferKeysAndDefaults) {
  // With neither price nor gas in the JSON, a transfer gets a gas price of 1 and gas 0.
  auto t = Build("transfer", R"({"srcaddress":"S","address":"D","amount":5})");
  EXPECT_EQ(t->SrcAddress, "S");
  EXPECT_EQ(t->Address, "D");
  EXPECT_EQ(t->Amount, 5u);
  EXPECT_EQ(t->GasPrice, 1u);
  EXPECT_EQ(t->Gas, 0u);
  EXPECT_EQ(t->Tag, "");
  EXPECT_FALSE(t->isContract);
  // Letter case is ignored where no key matches exactly, and an exact key wins.
  t = Build("transfer",
            R"({"SRCADDRESS":"S2","Address":"D","AMOUNT":6,"gasprice":4,"Comment":"c","x":1})");
  EXPECT_EQ(t->SrcAddress, "S2");
  EXPECT_EQ(t->GasPrice, 4u);
  EXPECT_EQ(t->Comment, "c");
  // Both spellings are present and the inexact one comes first, so coming first in the text does
  // not let it win.
  t = Build("transfer", R"({"srcAddress":"no","srcaddress":"yes","address":"D","amount":1})");
  EXPECT_EQ(t->SrcAddress, "yes");
}

TEST_F(OfflineFixture, ValidationAndDecodingTexts) {
  struct Case {
    std::string name, json, want;
  };
  std::string vote = std::to_string(cfg::Mining_vote),
              light = std::to_string(cfg::Mining_light_min);
  // A required field that is empty counts as missing. Gas of 0 passes for a transfer but not for
  // the other requests tried with it, and a gas left out reads as 0. A rate of 101 is refused even
  // with the right deposit; a rate of 100 gets past that check, and it is the deposit of 5 that
  // fails.
  std::vector<Case> cases = {
      {"transfer", R"({"address":"D","amount":5})", "SrcAddress must be required"},
      {"transfer", R"({"srcaddress":"","address":"D","amount":5})", "SrcAddress must be required"},
      {"transfer", R"({"srcaddress":"S","address":"D","amount":0})", "Amount must be gt 0"},
      {"transfer", R"({"srcaddress":"S","address":"D","amount":5,"gas":0})", ""},
      {"addVote", R"({"srcAddress":"S","communityAddress":"C","amount":1,"gas":0,"gasPrice":1})",
       "Gas must be gt 0"},
      {"cancelVote", R"({"srcAddress":"S","communityAddress":"C","amount":1,"gas":1})",
       "GasPrice must be gt 0"},
      {"cancelLight", R"({"srcAddress":"S","amount":1,"gas":0,"gasPrice":1})", "Gas must be gt 0"},
      {"rewardWithdraw", R"({"srcAddress":"S","gasPrice":1})", "Gas must be gt 0"},
      {"transferErc20",
       R"({"srcAddress":"S","contractAddress":"C","toAddress":"T","amount":"1","gas":0,"gasPrice":1})",
       "Gas must be gt 0"},
      {"transferErc20", R"({"srcAddress":"S","contractAddress":"C","toAddress":"T","gas":1})",
       "Amount must be required"},
      {"addCommunity",
       R"({"srcAddress":"S","witnessAddress":"W","amount":)" + vote +
           R"(,"gas":1,"gasPrice":1,"rate":101})",
       "Rate must be le 100"},
      {"addCommunity",
       R"({"srcAddress":"S","witnessAddress":"W","amount":5,"gas":1,"gasPrice":1,"rate":100})",
       "Community node deposit is 100000"},
      {"addLight", R"({"srcAddress":"S","amount":5,"gas":1,"gasPrice":1})",
       "Light node deposit is 1000"},
      {"addLight", R"({"srcAddress":"S","amount":)" + light + R"(,"gas":1,"gasPrice":1})", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.json);
    EXPECT_EQ(Resolve(c.name, c.json).second, c.want);
  }
  // Wrong kinds and ranges are the decoder's errors; none passes.
  for (std::string bad : {R"({"srcaddress":"S","address":"D","amount":-1})",
                          R"({"srcaddress":"S","address":"D","amount":"5"})",
                          R"({"srcaddress":"S","address":"D","amount":1.5})",
                          R"({"srcaddress":5,"address":"D","amount":1})", R"([1])", "{"}) {
    EXPECT_NE(Resolve("transfer", bad).second, "") << bad;
  }
  EXPECT_NE(
      Resolve(
          "addCommunity",
          R"({"srcAddress":"S","witnessAddress":"W","amount":1,"gas":1,"gasPrice":1,"rate":70000})")
          .second,
      "");
  auto [r, err] = Resolve("transfer", R"({"address":"D","amount":5})");
  EXPECT_TRUE(Is(r->ResolveAndCheck(R"({"address":"D","amount":5})"), ErrReuqired));
  Error notRecord = validateStruct(nullptr);
  EXPECT_EQ(notRecord.Text(), "param must be struct");
  EXPECT_TRUE(Is(notRecord, ErrStruct));
}

TEST_F(OfflineFixture, DescriptionsByHandler) {
  std::string v = std::to_string(cfg::Mining_vote), l = std::to_string(cfg::Mining_light_min);
  // The name travels in Comment and the witness address in Address. The tag sent by the caller is
  // ignored: votein is set by the handler.
  auto com = Build("addCommunity", R"({"srcAddress":"S","witnessAddress":"W","amount":)" + v +
                                       R"(,"gas":2,"gasPrice":3,"name":"n","rate":7,"tag":"x"})");
  EXPECT_EQ((std::tuple(com->Address, com->Amount, com->Comment, com->Tag, com->VoteType, com->Rate,
                        com->Gas, com->GasPrice)),
            (std::tuple(std::string("W"), cfg::Mining_vote, std::string("n"), std::string("votein"),
                        uint16_t{1}, uint16_t{7}, uint64_t{2}, uint64_t{3})));
  auto light = Build(
      "addLight", R"({"srcAddress":"S","amount":)" + l + R"(,"gas":1,"gasPrice":1,"name":"ln"})");
  EXPECT_EQ((std::tuple(light->Address, light->Comment, light->Tag, light->VoteType)),
            (std::tuple(std::string(), std::string("ln"), std::string("votein"), uint16_t{3})));
  struct Case {
    std::string name, json, address, tag;
    uint16_t voteType;
  };
  // One text serves all four handlers. communityAddress reaches Address only for the two vote
  // requests; the cancelling of a community or light node ignores it.
  std::string cancel =
      R"({"srcAddress":"S","communityAddress":"C","amount":4,"gas":1,"gasPrice":1})";
  for (auto& c : std::vector<Case>{{"cancelCommunity", cancel, "", "voteout", 1},
                                   {"cancelLight", cancel, "", "voteout", 3},
                                   {"addVote", cancel, "C", "votein", 2},
                                   {"cancelVote", cancel, "C", "voteout", 2}}) {
    SCOPED_TRACE(c.name);
    auto t = Build(c.name, c.json);
    EXPECT_EQ(t->SrcAddress, "S");
    EXPECT_EQ(t->Address, c.address);
    EXPECT_EQ(t->Amount, 4u);
    EXPECT_EQ(t->Tag, c.tag);
    EXPECT_EQ(t->VoteType, c.voteType);
    EXPECT_EQ(t->Comment, "");
  }
  // A withdrawal names no amount, and its description carries 0.
  auto reward = Build("rewardWithdraw", R"({"srcAddress":"S","gas":1,"gasPrice":2})");
  EXPECT_EQ((std::tuple(reward->Tag, reward->Amount, reward->Address, reward->GasPrice)),
            (std::tuple(std::string("reward"), uint64_t{0}, std::string(), uint64_t{2})));
}

TEST_F(OfflineFixture, Erc20TransferCallInput) {
  std::string to = node.keystore.Addr(Key(5).Puk()).B58String();
  auto erc = [&](const std::string& amount, int decimal) {
    auto [r, err] = Resolve(
        "transferErc20", R"({"srcAddress":"S","contractAddress":"K","toAddress":")" + to +
                             R"(","amount":")" + amount + R"(","gas":9,"gasPrice":1,"decimal":)" +
                             std::to_string(decimal) + "}");
    EXPECT_EQ(err, "");
    return r->BuildTx();
  };
  // The amount is scaled by the decimals: 1.5 with two decimals is 150, which is 0x96 in the last
  // byte of the call input.
  auto t = erc("1.5", 2);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->isContract);
  EXPECT_EQ(t->Address, "K");
  EXPECT_EQ(t->Amount, 0u);
  // The input is hex text: 8 digits select the ERC-20 transfer function, 64 hold the receiver and
  // 64 the amount, so the amount starts at 72.
  ASSERT_EQ(t->Comment.size(), 136u);
  EXPECT_EQ(t->Comment.substr(0, 8), "a9059cbb");
  EXPECT_EQ(t->Comment.substr(72), std::string(62, '0') + "96");
  // These amounts pass ResolveAndCheck and are refused only by BuildTx, so its result has to be
  // tested for null.
  EXPECT_FALSE(erc("0", 2));
  EXPECT_FALSE(erc("abc", 2));
}

TEST_F(OfflineFixture, RequestsUnderOneNameDoNotShareFields) {
  auto first = Build("transfer", R"({"srcaddress":"S","address":"D","amount":5,"comment":"one"})");
  // Leaves out the comment; a record reused between requests would still show "one".
  auto second = Build("transfer", R"({"srcaddress":"S","address":"D","amount":5})");
  EXPECT_EQ(first->Comment, "one");
  EXPECT_EQ(second->Comment, "");

  std::vector<std::thread> threads;
  // Sized before the threads start, so each can write its own element without a lock and without
  // the vector moving.
  std::vector<std::string> seen(8);
  for (int i = 0; i < 8; i++) {
    // i is captured by value, as the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 50; round++) {
        auto r = makers.at("transfer")();
        std::string me = "c" + std::to_string(i);
        // An error or a foreign comment ends the thread early and leaves its element empty, so the
        // comparison after the joins fails.
        if (r->ResolveAndCheck(R"({"srcaddress":"S","address":"D","amount":5,"comment":")" + me +
                               "\"}")) {
          return;
        }
        auto t = r->BuildTx();
        if (t->Comment != me) return;
      }
      seen[i] = "ok";
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen, std::vector<std::string>(8, "ok"));
}

}  // namespace
}  // namespace wuzo_chain::mining
