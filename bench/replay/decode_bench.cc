// Decoding a log entry's Data (the JSON form of an overlay message) down to the business
// envelope's payload, as the replay does for every entry, beside RapidJSON's document parse of
// the same text.

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <string>

#include "morvela/synclog/payload.h"
#include "quellnet/message_center/message.h"
#include "quellnet/nodeStore/address.h"
#include "record/runtime/record.h"
#include "wuzoim/bean/parse.h"
#include "wuzoim/protos/task_info.rec.h"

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
    auto env = morvela::synclog::EntryPayload(data);
    benchmark::DoNotOptimize(env);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_DataToEnvelope)->Arg(200)->Arg(20 * 1024);

// The overlay message alone: head and body with their base64 fields decoded.
void BM_OverlayMessage(benchmark::State& state) {
  std::string data = Entry(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto msg = quellnet::message_center::DecodeMessageJSON(data);
    if (!msg) state.SkipWithError("decode");
    benchmark::DoNotOptimize(msg);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_OverlayMessage)->Arg(200)->Arg(20 * 1024);

// The peer: a document tree of the same text, no base64 decoded.
void BM_RapidJsonDocument(benchmark::State& state) {
  std::string data = Entry(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(data.data(), data.size());
    if (doc.HasParseError()) state.SkipWithError("parse");
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_RapidJsonDocument)->Arg(200)->Arg(20 * 1024);

std::string Bytes(int field, std::string_view v) {
  std::string out(1, static_cast<char>(field << 3 | 2));
  size_t n = v.size();
  while (n >= 0x80) {
    out.push_back(static_cast<char>(n | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
  return out.append(v);
}

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A whole single-chat log entry (message id 706) with a user message of the given content size.
std::string ChatRecord(size_t contentSize) {
  std::string um = Bytes(1, std::string(32, '\x01')) + Bytes(2, std::string(32, '\x02')) +
                   Bytes(4, std::string(33, '\x03')) + Bytes(7, std::string(contentSize, 'x'));
  std::string env = "\x08\xc2\x05" + Bytes(2, um);
  std::string data = R"({"head":null,"body":{"m_id":1,"content":")" +
                     quellnet::message_center::EncodeBase64(env) + R"("}})";
  return "\x08\xc2\x05" + Bytes(4, data) + "\x28\x01";
}

// The decoding a single-chat entry goes through: the log entry, its Data down to the payload,
// the user message for the cluster filter (with both addresses' base58 text) and again in the
// handler.
void BM_ChatEntry(benchmark::State& state) {
  std::string rec = ChatRecord(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    wuzoim::protos::Log entry;
    if (record::runtime::Unmarshal(rec, entry)) state.SkipWithError("log entry");
    auto data = morvela::synclog::EntryPayload(entry.GetData());
    for (int pass = 0; pass < 2; ++pass) {
      auto msg = wuzoim::bean::ParseUserMessage(AsBytes(*data));
      benchmark::DoNotOptimize(quellnet::nodeStore::B58String(msg->From));
      benchmark::DoNotOptimize(quellnet::nodeStore::B58String(msg->To));
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChatEntry)->Arg(200)->Arg(20 * 1024);

}  // namespace

BENCHMARK_MAIN();
