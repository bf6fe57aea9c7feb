// The pay transaction's byte form, id and base check against the primitives under them alone:
// OpenSSL's SHA3-256 of the same bytes, and libsodium's verify of the same signing bytes.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <string>

#include "platform/crypto/ed25519.h"
#include "wuzo_chain/mining/transaction/transaction.h"

namespace {

using namespace wuzo_chain::mining;

std::span<const uint8_t> Span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The steps depend on their order: each field is set before the signing bytes are taken, the
// signature is made over those bytes, and the serialized form is taken last, once the signature is
// in place. A field changed later would leave both stored strings out of step with the
// transaction.
struct Fixture {
  platform::crypto::Ed25519KeyPair kp;
  Tx_Pay tx;
  std::string serialized, signBytes;
  TxEnv env;
  Fixture() {
    std::array<uint8_t, 32> seed;
    // A fixed seed gives the same key pair in each run, and as Ed25519 signing is deterministic,
    // the same signature.
    seed.fill(7);
    kp = platform::crypto::Ed25519FromSeed(seed);
    TxBase& b = tx.Base();
    b.Type = 4;
    b.Vin_total = 1;
    Vin& in = b.Vin.emplace_back();
    in.Puk.assign(kp.publicKey.begin(), kp.publicKey.end());
    in.Nonce = BigInt(256);
    // The totals are set by hand and must match the entries added: here two outputs, of 1000 to an
    // address of 37 bytes of 1 and of 1001 to one of 37 bytes of 2.
    b.Vout_total = 2;
    for (int i = 0; i < 2; i++) {
      Vout& o = b.Vout.emplace_back();
      o.Value = 1000 + i;
      o.Address = AddressCoin(std::vector<uint8_t>(37, static_cast<uint8_t>(i + 1)));
    }
    b.Gas = 1000;
    b.LockHeight = 123456;
    b.Payload = "payload";
    b.Comment = "comment";
    signBytes = *b.GetWaitSign(0);
    auto sig = platform::crypto::Ed25519Sign(kp.privateKey, Span(signBytes));
    b.Vin[0].Sign.assign(sig.begin(), sig.end());
    serialized = tx.Serialize();
  }
};

// Built on the first call and then shared by the benchmarks, so a change one makes to the
// transaction is seen by those that run later.
Fixture& F() {
  static Fixture f;
  return f;
}

void BM_Serialize(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(F().tx.Serialize());
}
BENCHMARK(BM_Serialize);

// The peer of Serialize: one copy of the same bytes.
void BM_CopyBytes(benchmark::State& state) {
  for (auto _ : state) {
    std::string s(F().serialized);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_CopyBytes);

void BM_BuildHash(benchmark::State& state) {
  for (auto _ : state) {
    // GetHash gives a reference to the stored id, so this empties it in the shared transaction and
    // each iteration builds from an empty id.
    F().tx.GetHash().clear();
    F().tx.BuildHash();
    benchmark::DoNotOptimize(F().tx.GetHash());
  }
}
BENCHMARK(BM_BuildHash);

void BM_OpenSSLSha3(benchmark::State& state) {
  const std::string& b = F().serialized;
  unsigned char out[32];
  unsigned int n = 0;
  for (auto _ : state) {
    EVP_Digest(b.data(), b.size(), out, &n, EVP_sha3_256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_OpenSSLSha3);

void BM_CheckBase(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(F().tx.Base().CheckBase(F().env));
}
BENCHMARK(BM_CheckBase);

void BM_SodiumVerify(benchmark::State& state) {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure; after the skip the loop below runs no iterations.
  if (sodium_init() < 0) state.SkipWithError("no libsodium");
  const std::string& m = F().signBytes;
  const std::string& sig = F().tx.Base().Vin[0].Sign;
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_sign_verify_detached(
        reinterpret_cast<const unsigned char*>(sig.data()),
        reinterpret_cast<const unsigned char*>(m.data()), m.size(), F().kp.publicKey.data()));
  }
}
BENCHMARK(BM_SodiumVerify);

}  // namespace

BENCHMARK_MAIN();
