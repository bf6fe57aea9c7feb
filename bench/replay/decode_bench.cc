// Decoding a log entry's Data (the JSON form of an overlay message) down to the business
// envelope's payload, as the replay does for every entry.

#include <benchmark/benchmark.h>

#include <string>

#include "morvela/synclog/entry_decode.h"
#include "quellnet/message_center/message.h"

namespace {

std::string Entry(size_t contentSize) {
  std::string payload(contentSize, 'x');
  // Envelope: msg_id 706 (field 1), data (field 2) with a two-byte length.
  std::string env = "\x08\xc2\x05\x12";
  size_t n = payload.size();
  while (n >= 0x80) {
    env.push_back(static_cast<char>(n | 0x80));
    n >>= 7;
  }
  env.push_back(static_cast<char>(n));
  env += payload;
  std::string addr = quellnet::message_center::EncodeBase64(std::string(32, '\x07'));
  return R"({"head":{"r_id":")" + addr + R"(","r_s_id":")" + addr + R"(","s_id":")" + addr +
         R"(","s_s_id":")" + addr +
         R"(","a":false,"onebyone":false,"s_m_id":"m1","r_m_id":"m2"},)" +
         R"("body":{"m_id":123456,"c_time":1700000000,"r_time":0,"hash":")" +
         quellnet::message_center::EncodeBase64(std::string(32, '\x09')) +
         R"(","r_hash":null,"s_rand":42,"r_rand":0,"content":")" +
         quellnet::message_center::EncodeBase64(env) + R"("},"dp":null})";
}

void BM_DataToEnvelope(benchmark::State& state) {
  std::string data = Entry(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto msg = quellnet::message_center::DecodeMessageJSON(data);
    auto env = morvela::synclog::EnvelopeData(*(*msg)->Body->Content);
    benchmark::DoNotOptimize(env);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_DataToEnvelope)->Arg(200)->Arg(20 * 1024);

}  // namespace

BENCHMARK_MAIN();
