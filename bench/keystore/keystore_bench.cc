// The key store's hot paths beside their peers: a wallet record loaded, a stored key opened with
// its password, an own-coin address derived, and the adapter's signing beside libsodium's
// detached signature; the adapter's own-coin address beside the bare OpenSSL hash calls.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "keystore/adapter/crypto/crypto.h"
#include "keystore/v2/test_util.h"
#include "keystore/v2/wallet.h"

namespace {

namespace v2 = keystore::v2;

constexpr int kKeys = 16;  // keys cycled through, so no result is a constant

constexpr char kWords[] =
    "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth "
    "useful legal winner thank year wave sausage worth title";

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

// One wallet of one keystore (two own-coin addresses, its network and key-agreement keys, an
// Ethereum and a Bitcoin address), as a host keeps it; its encoded record is what a load reads.
struct Stored {
  std::shared_ptr<v2::testing::MemStore> store = std::make_shared<v2::testing::MemStore>();
  std::unique_ptr<v2::Wallet> w;
  std::shared_ptr<v2::Keystore> ks;

  Stored() {
    v2::testing::InitOnce();
    w = std::make_unique<v2::Wallet>("", "IM", store);
    w->CheckHashClock = v2::testing::SlowClock();
    auto [index, err] = w->ImportMnemonicMoreCoinAddr(kWords, "", "pw", "pw", "pw", "pw", 2);
    if (err.CheckFail()) std::abort();
    ks = w->GetKeystore(index).first;
    for (const char* coin : {"ETH", "BTC"})
      if (ks->CreateAddressCoinType("", "pw", "pw", coin, 0).second.CheckFail()) std::abort();
    // The first check after loading pays the slow rounds; the hot paths come after it.
    if (!*ks->CheckSeedPassword("pw")) std::abort();
  }
};

Stored& S() {
  static Stored s;
  return s;
}

void BM_WalletLoad(benchmark::State& state) {
  Stored& s = S();
  auto store = std::make_shared<v2::testing::MemStore>();
  store->set(s.store->bytes());
  v2::Wallet w("", "", store);
  for (auto _ : state) {
    auto err = w.Load();
    if (err.CheckFail()) state.SkipWithError("load failed");
  }
}
BENCHMARK(BM_WalletLoad);

// An own-coin key opened with the seed password, once the password was checked.
void BM_OpenOwnKey(benchmark::State& state) {
  Stored& s = S();
  auto& record = *s.ks->Addrs[0];
  for (auto _ : state) {
    auto [puk, prk, err] = s.ks->Decrypt("pw", record);
    if (err.CheckFail()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(prk);
  }
}
BENCHMARK(BM_OpenOwnKey);

// The network key pair, which every signed IM record asks for.
void BM_OpenNetKey(benchmark::State& state) {
  Stored& s = S();
  for (auto _ : state) {
    auto [puk, prk, err] = s.ks->GetNetAddrKeyPair("pw");
    if (err.CheckFail()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(prk);
  }
}
BENCHMARK(BM_OpenNetKey);

// A new own-coin address: the words, the BIP-39 seed, the key tree, encryption and the save. The
// address is taken out again between iterations, so every iteration derives the same index.
void BM_DeriveCoinAddr(benchmark::State& state) {
  Stored& s = S();
  for (auto _ : state) {
    auto [addr, err] = s.ks->CreateCoinAddr("", "pw", "pw");
    if (err.CheckFail()) state.SkipWithError("derive failed");
    state.PauseTiming();
    s.ks->addrMap.erase(v2::BytesKey(addr));
    s.ks->Addrs.pop_back();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DeriveCoinAddr)->Unit(benchmark::kMicrosecond);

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
