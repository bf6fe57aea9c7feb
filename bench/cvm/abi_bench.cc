// The ABI codec: reading a 55-entry ABI text beside a plain JSON parse of the same text,
// encoding a transfer call, decoding a list of seven-field tuples.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "wuzo_chain/cvm/abi/abi.h"
#include "wuzo_chain/cvm/abi/init.h"

namespace {

using namespace wuzo_chain::cvm::abi;

// Shaped like the reward contract's: 51 functions with list-of-tuple outputs and one tuple
// holding a list of tuples, a constructor and 3 events.
std::string RewardLikeAbi() {
  // The text is joined by hand: this first piece opens the array, each later entry brings its own
  // leading comma, and the last event closes the array. A new entry must go between them, or the
  // JSON no longer parses.
  std::string s =
      R"([{"type":"constructor","stateMutability":"nonpayable","inputs":[{"name":"owner","type":"address","internalType":"address"}]})";
  // One component that is itself a list of tuples. It is spliced in as the last component of the
  // outer tuple below, giving a list of tuples inside a list of tuples.
  const char* item =
      R"({"name":"c","type":"tuple[]","internalType":"struct Reward.Light[]","components":[{"name":"addr","type":"address"},{"name":"score","type":"uint256"},{"name":"rate","type":"uint8"},{"name":"name","type":"string"}]})";
  // 51 functions, with i % 3 choosing the outputs, so 17 of each shape. With the constructor and
  // the three events that makes 1 + 51 + 3 = 55 entries.
  for (int i = 0; i < 51; ++i) {
    s +=
        R"(,{"type":"function","name":"fn)" + std::to_string(i) +
        R"(","stateMutability":"view","inputs":[{"name":"who","type":"address","internalType":"address"},{"name":"n","type":"uint256","internalType":"uint256"}],"outputs":[)";
    if (i % 3 == 0) {
      s +=
          R"({"name":"","type":"tuple[]","internalType":"struct Reward.Community[]","components":[{"name":"addr","type":"address"},{"name":"amount","type":"uint256"},{"name":"height","type":"uint32"},{"name":"kind","type":"uint16"},)" +
          std::string(item) + "]}";
    } else if (i % 3 == 1) {
      s += R"({"name":"list","type":"address[]"},{"name":"total","type":"uint256"})";
    } else {
      s += R"({"name":"ok","type":"bool"},{"name":"text","type":"string"})";
    }
    // Closes the outputs list and the function object. The branches above must leave both open and
    // close only what they opened themselves.
    s += "]}";
  }
  s +=
      R"(,{"type":"event","name":"LogRewardHistory","anonymous":false,"inputs":[{"indexed":true,"name":"a","type":"address"},{"indexed":true,"name":"b","type":"address"},{"indexed":false,"name":"c","type":"uint256"},{"indexed":false,"name":"d","type":"string"},{"indexed":false,"name":"e","type":"uint8"}]})";
  s +=
      R"(,{"type":"event","name":"LogCommunityRewardPool","anonymous":false,"inputs":[{"indexed":true,"name":"a","type":"address"},{"indexed":false,"name":"b","type":"uint256"}]})";
  s +=
      R"(,{"type":"event","name":"Paid","anonymous":false,"inputs":[{"indexed":true,"name":"to","type":"address"},{"indexed":false,"name":"v","type":"uint256"}]}])";
  return s;
}

// Built once and kept, so both parsers read the same bytes and later calls cost only a reference.
const std::string& Text() {
  static const std::string t = RewardLikeAbi();
  return t;
}

void BM_AbiJSON(benchmark::State& state) {
  Init();
  for (auto _ : state) {
    auto abi = JSON(Text());
    benchmark::DoNotOptimize(abi);
  }
  // Computed the same way as in the plain parse below, so the two byte rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text().size()));
}
BENCHMARK(BM_AbiJSON);

void BM_PlainJsonParse(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(Text());
    // doc dies at the end of each pass, so the time covers freeing the parsed tree as well as
    // building it.
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text().size()));
}
BENCHMARK(BM_PlainJsonParse);

void BM_PackTransfer(benchmark::State& state) {
  Init();
  auto abi =
      JSON(
          R"([{"type":"function","name":"transfer","inputs":[{"name":"to","type":"address"},{"name":"value","type":"uint256"}]}])")
          .value();
  // The arguments follow the order of the inputs, to and then value. 2^70 does not fit in 64 bits,
  // so the amount needs more than one limb.
  std::vector<AbiValue> args = {AbiValue::FixedBytes(std::vector<uint8_t>(20, 7), Flavor::kAddress),
                                AbiValue::Big(BigInt::Pow2(70))};
  for (auto _ : state) {
    auto enc = abi.Pack("transfer", args);
    benchmark::DoNotOptimize(enc);
  }
}
BENCHMARK(BM_PackTransfer);

void BM_UnpackTupleList(benchmark::State& state) {
  Init();
  auto abi =
      JSON(
          R"([{"type":"function","name":"list","inputs":[],"outputs":[{"name":"","type":"tuple[]","components":[
    {"name":"a","type":"address"},{"name":"b","type":"uint256"},{"name":"c","type":"uint64"},{"name":"d","type":"bool"},
    {"name":"e","type":"string"},{"name":"f","type":"bytes32"},{"name":"g","type":"uint8"}]}]}])")
          .value();
  // A reference into abi, which must therefore outlive it and keep its Methods unchanged.
  const Arguments& out = abi.Methods.at("list").Outputs;
  std::vector<AbiValue> rows;
  for (int i = 0; i < state.range(0); ++i) {
    // Fields stand in the order of components a to g. The number and the text vary with i, so the
    // rows are not copies of each other.
    rows.push_back(AbiValue::Record(
        "",
        {{"A", std::nullopt, AbiValue::FixedBytes(std::vector<uint8_t>(20, 1), Flavor::kAddress)},
         {"B", std::nullopt, AbiValue::Big(i)},
         {"C", std::nullopt, AbiValue::Uint64(i)},
         {"D", std::nullopt, AbiValue::Bool(true)},
         {"E", std::nullopt, AbiValue::String("community " + std::to_string(i))},
         {"F", std::nullopt, AbiValue::FixedBytes(std::vector<uint8_t>(32, 2))},
         {"G", std::nullopt, AbiValue::Uint8(3)}}));
  }
  // The method has a single output, the list, so the rows go in as one argument. Packing happens
  // once, before the timed loop, which then only decodes.
  auto data = out.Pack({AbiValue::ListOf(rows)}).value();
  for (auto _ : state) {
    auto values = out.Unpack(data);
    benchmark::DoNotOptimize(values);
  }
  // Counts tuples rather than calls: with Arg(100) one pass adds 100 items, so the rates for 10
  // and 100 rows show whether the cost per row stays level.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UnpackTupleList)->Arg(10)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
