// The adapter's signing beside libsodium's detached signature, and the adapter's own-coin address
// beside the bare OpenSSL hash calls of the short form, on the same keys and contents.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <vector>

#include "keystore/adapter/crypto/crypto.h"

namespace {

constexpr int kKeys = 16;  // keys cycled through, so no result is a constant

struct Keys {
  std::array<std::array<uint8_t, 64>, kKeys> prk;
  std::array<std::array<uint8_t, 32>, kKeys> puk;
  std::vector<uint8_t> content = std::vector<uint8_t>(200, 0x5A);  // about a block head

  Keys() {
    if (sodium_init() < 0) std::abort();
    for (int i = 0; i < kKeys; ++i) {
      std::array<uint8_t, 32> seed{};
      seed[0] = static_cast<uint8_t>(i);
      crypto_sign_seed_keypair(puk[i].data(), prk[i].data(), seed.data());
    }
  }
};

const Keys& K() {
  static const Keys k;
  return k;
}

void BM_AdapterSign(benchmark::State& state) {
  const Keys& k = K();
  int i = 0;
  for (auto _ : state) {
    auto sig = keystore::adapter::crypto::Sign(k.prk[i], k.content);
    benchmark::DoNotOptimize(sig);
    i = (i + 1) % kKeys;
  }
}
BENCHMARK(BM_AdapterSign);

void BM_SodiumSignDetached(benchmark::State& state) {
  const Keys& k = K();
  int i = 0;
  for (auto _ : state) {
    std::array<uint8_t, 64> sig;
    crypto_sign_detached(sig.data(), nullptr, k.content.data(), k.content.size(), k.prk[i].data());
    benchmark::DoNotOptimize(sig);
    i = (i + 1) % kKeys;
  }
}
BENCHMARK(BM_SodiumSignDetached);

void BM_AdapterBuildAddr(benchmark::State& state) {
  const Keys& k = K();
  int i = 0;
  for (auto _ : state) {
    auto a = keystore::adapter::crypto::BuildAddr("IM", k.puk[i]);
    benchmark::DoNotOptimize(a);
    i = (i + 1) % kKeys;
  }
}
BENCHMARK(BM_AdapterBuildAddr);

// The short form's four digests and the 27 bytes, with nothing else around them.
void BM_OpenSslShortForm(benchmark::State& state) {
  const Keys& k = K();
  int i = 0;
  for (auto _ : state) {
    std::array<uint8_t, 27> out;
    out[0] = 'I';
    out[1] = 'M';
    uint8_t sha[32];
    SHA256(k.puk[i].data(), 32, sha);
    unsigned int len = 0;
    EVP_Digest(sha, sizeof sha, out.data() + 2, &len, EVP_ripemd160(), nullptr);
    uint8_t check[32];
    SHA256(out.data(), 22, check);
    SHA256(check, sizeof check, check);
    std::memcpy(out.data() + 22, check, 4);
    out[26] = 2;
    benchmark::DoNotOptimize(out);
    i = (i + 1) % kKeys;
  }
}
BENCHMARK(BM_OpenSslShortForm);

}  // namespace

BENCHMARK_MAIN();
