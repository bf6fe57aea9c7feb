// Encode and decode of a Message with 1 KiB of content and of a record with lists and maps:
// ours against stock protoc output with libprotobuf, in one run.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/record/codec_bench.h"
#include "kinds.pb.h"
#include "message.pb.h"
#include "quellnet/protos/message.rec.h"
#include "record/test/kinds.rec.h"

namespace {

// Head and Body are emplaced before their fields are set, so both are present in the encoded
// message. The three 32-byte fields add 96 bytes to the 1024 of content, so most of the bytes are
// content.
quellnet::protos::Message OurMessage() {
  quellnet::protos::Message m;
  auto& h = m.Head.emplace();
  h.RecvId = std::string(32, 'r');
  h.Sender = std::string(32, 's');
  h.SenderMachineID = "machine-1";
  h.Accurate = true;
  auto& b = m.Body.emplace();
  b.MessageId = 8194;
  b.CreateTime = 1700000000;
  b.Hash = std::string(32, 'h');
  b.SendRand = 123456789;
  b.Content = std::string(1024, 'c');
  return m;
}

// Each turn adds one entry to three lists and three maps. The map keys differ for every i (IntStr
// gets 0, 7, up to 133), so no insert overwrites another and each container ends with 20 entries.
record::test::Kinds OurKinds() {
  record::test::Kinds k;
  k.I64 = -5;
  k.Text = "some text";
  for (int i = 0; i < 20; ++i) {
    auto& in = k.Inners.emplace_back();
    in.Name = "inner-" + std::to_string(i);
    in.Value = i * 1000;
    k.Texts.push_back("text-" + std::to_string(i));
    k.I64S.push_back(i * 100000);
    k.StrBytes["key-" + std::to_string(i)] = std::string(16, 'v');
    k.IntStr[i * 7] = "value-" + std::to_string(i);
    // The values run from 0 to 19 << 20 = 19922944, so small and large numbers are both encoded.
    k.StrU64["n-" + std::to_string(i)] = static_cast<uint64_t>(i) << 20;
  }
  return k;
}

using namespace record_bench;

// The record is built as an argument, before the helper is entered, so its construction cannot
// fall inside a loop over s.
void BM_MessageEncodeOurs(benchmark::State& s) { OursEncode(s, OurMessage()); }
void BM_MessageEncodeStock(benchmark::State& s) {
  // The stock side starts from the same OurMessage() value, so both codecs are given the same
  // fields.
  StockEncode(s, ToStock<protos::Message>(OurMessage()));
}
void BM_MessageDecodeOurs(benchmark::State& s) { OursDecode(s, OurMessage()); }
void BM_MessageDecodeStock(benchmark::State& s) {
  StockDecode(s, ToStock<protos::Message>(OurMessage()));
}
void BM_KindsEncodeOurs(benchmark::State& s) { OursEncode(s, OurKinds()); }
void BM_KindsEncodeStock(benchmark::State& s) {
  StockEncode(s, ToStock<recordtest::Kinds>(OurKinds()));
}
void BM_KindsDecodeOurs(benchmark::State& s) { OursDecode(s, OurKinds()); }
void BM_KindsDecodeStock(benchmark::State& s) {
  StockDecode(s, ToStock<recordtest::Kinds>(OurKinds()));
}

BENCHMARK(BM_MessageEncodeOurs);
BENCHMARK(BM_MessageEncodeStock);
BENCHMARK(BM_MessageDecodeOurs);
BENCHMARK(BM_MessageDecodeStock);
BENCHMARK(BM_KindsEncodeOurs);
BENCHMARK(BM_KindsEncodeStock);
BENCHMARK(BM_KindsDecodeOurs);
BENCHMARK(BM_KindsDecodeStock);

}  // namespace

BENCHMARK_MAIN();
