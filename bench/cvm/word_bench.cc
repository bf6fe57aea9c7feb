// The contract machine's word beside GMP's mpz on the same operands, and Keccak-256 beside
// OpenSSL's SHA3-256 (the same permutation). Every word benchmark reports the heap allocations
// it made per operation, which must be 0 for words in range. The gas loops of the machine are
// in gas_bench.cc.

#include <benchmark/benchmark.h>
#include <gmp.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "bench/cvm/heap_count.h"
#include "platform/crypto/keccak.h"
#include "wuzo_chain/cvm/common/cvmutils/cvm_int256.h"
#include "wuzo_chain/cvm/common/cvmutils/init.h"

namespace {
// Constant-initialised, so it is ready even for allocations made by the constructors of other
// globals before main.
std::atomic<uint64_t> allocations{0};
}  // namespace

// Replaces the allocator of the whole program. The default array form forwards here and is counted
// too, while direct calls to malloc are not. malloc(0) may return null, which operator new must
// not do, hence at least one byte.
void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms must release it with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

// Defined beside the counter, so a program that uses HeapAllocations must link this file. Relaxed
// order is enough because only the total is read and no other data depends on it.
uint64_t bench_cvm::HeapAllocations() { return allocations.load(std::memory_order_relaxed); }

namespace {

using wuzo_chain::cvm::common::cvmutils::BigInt;
using wuzo_chain::cvm::common::cvmutils::Int;

// Also bounds the shift benchmarks: their count i * 3 + 1 runs from 1 to 190, below the word's 256
// bits.
constexpr int kOperands = 64;  // operand sets cycled through, so no result is a constant

// Random words of the given bit length (the top bit set).
std::vector<BigInt> Values(std::mt19937_64& rng, unsigned bits) {
  std::vector<BigInt> out;
  for (int i = 0; i < kOperands; ++i) {
    uint64_t limbs[4] = {rng(), rng(), rng(), rng()};
    // Keeps the low bits - 1 random bits and adds the top one. For bits = 64 the result lies in
    // [2^63, 2^64), so each operand has exactly the length asked for.
    BigInt v = BigInt::ModPow2(BigInt::FromLimbs(limbs), bits - 1) + BigInt::Pow2(bits - 1);
    out.push_back(v);
  }
  return out;
}

// The fixed seed gives the same operands on each run. All five lists draw from one generator in
// turn, so reordering these lines or adding one before the end changes the operands that follow.
struct Operands {
  std::vector<BigInt> a, b, b64, m, e;
  Operands() {
    std::mt19937_64 rng(256);
    a = Values(rng, 256);
    b = Values(rng, 250);
    b64 = Values(rng, 64);
    m = Values(rng, 255);
    e = Values(rng, 256);
  }
};

// Built on first use, which comes from inside a benchmark and so after main has called Init.
const Operands& Ops() {
  static const Operands ops;
  return ops;
}

std::vector<Int> Words(const std::vector<BigInt>& v) {
  std::vector<Int> out;
  for (const auto& x : v) out.push_back(Int::FromBigInt(x));
  return out;
}

// Owns one mpz_t. The copy constructor makes a separate number, since each destructor clears its
// own; vectors that grow without a reserve rely on this.
struct Mpz {
  mpz_t v;
  Mpz() { mpz_init(v); }
  explicit Mpz(const BigInt& x) { mpz_init_set(v, x.get()); }
  Mpz(const Mpz& o) { mpz_init_set(v, o.v); }
  ~Mpz() { mpz_clear(v); }
};

std::vector<Mpz> Mpzs(const std::vector<BigInt>& v) {
  std::vector<Mpz> out;
  out.reserve(v.size());
  for (const auto& x : v) out.emplace_back(x);
  return out;
}

// Runs op on a fresh copy of operand i's target each time and counts allocations.
template <class Op>
void RunWord(benchmark::State& state, const std::vector<BigInt>& targets, Op op) {
  // The conversion comes before the first reading of the counter, so its allocations are not
  // charged to op.
  const std::vector<Int> t = Words(targets);
  size_t i = 0;
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    // op changes its target in place, so each pass needs a fresh copy. The copy is part of the
    // measured time and of the allocation count.
    Int x = t[i];
    op(x, i);
    benchmark::DoNotOptimize(x);
    i = (i + 1) % kOperands;
  }
  // kAvgIterations divides the difference by the number of iterations, giving allocations per
  // operation.
  state.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                   benchmark::Counter::kAvgIterations);
}

template <class Op>
void RunMpz(benchmark::State& state, Op op) {
  // One result serves all passes, so its limb buffer can be reused once it has grown to the size
  // needed.
  Mpz r;
  size_t i = 0;
  for (auto _ : state) {
    op(r.v, i);
    // Exposing the limb pointer and then clobbering memory makes the compiler treat the limbs as
    // read, so the writes to them must be kept.
    benchmark::DoNotOptimize(r.v[0]._mp_d);
    benchmark::ClobberMemory();
    i = (i + 1) % kOperands;
  }
}

void Word_Add(benchmark::State& s) {
  const auto b = Words(Ops().b);
  RunWord(s, Ops().a, [&](Int& x, size_t i) { x.Add(b[i]); });
}
void Gmp_Add(benchmark::State& s) {
  const auto a = Mpzs(Ops().a), b = Mpzs(Ops().b);
  RunMpz(s, [&](mpz_ptr r, size_t i) {
    mpz_add(r, a[i].v, b[i].v);
    // The word wraps at 2^256 but mpz does not, so the sum is cut to its low 256 bits: 2^256 + 5
    // becomes 5.
    mpz_tdiv_r_2exp(r, r, 256);
  });
}

void Word_Mul(benchmark::State& s) {
  const auto b = Words(Ops().b);
  RunWord(s, Ops().a, [&](Int& x, size_t i) { x.Mul(b[i]); });
}
void Gmp_Mul(benchmark::State& s) {
  const auto a = Mpzs(Ops().a), b = Mpzs(Ops().b);
  RunMpz(s, [&](mpz_ptr r, size_t i) {
    mpz_mul(r, a[i].v, b[i].v);
    mpz_tdiv_r_2exp(r, r, 256);
  });
}

void Word_Div256(benchmark::State& s) {
  const auto b = Words(Ops().b);
  // a lies in [2^255, 2^256) and b in [2^249, 2^250), so the quotient is small, from 32 to 127,
  // while the divisor still fills four limbs.
  RunWord(s, Ops().a, [&](Int& x, size_t i) { x.Div(b[i]); });
}
void Gmp_Div256(benchmark::State& s) {
  const auto a = Mpzs(Ops().a), b = Mpzs(Ops().b);
  RunMpz(s, [&](mpz_ptr r, size_t i) { mpz_fdiv_q(r, a[i].v, b[i].v); });
}

void Word_Div64(benchmark::State& s) {
  const auto b = Words(Ops().b64);
  // With a one-limb divisor the quotient is long instead, between 2^191 and 2^193.
  RunWord(s, Ops().a, [&](Int& x, size_t i) { x.Div(b[i]); });
}
void Gmp_Div64(benchmark::State& s) {
  const auto a = Mpzs(Ops().a), b = Mpzs(Ops().b64);
  RunMpz(s, [&](mpz_ptr r, size_t i) { mpz_fdiv_q(r, a[i].v, b[i].v); });
}

// Target reads negative (bit 255 set), divisor positive: the case that makes new words.
void Word_SDiv(benchmark::State& s) {
  const auto b = Words(Ops().b);
  const std::vector<Int> t = Words(Ops().a);
  size_t i = 0;
  const uint64_t before = allocations.load();
  for (auto _ : s) {
    Int x = t[i];
    // SDiv hands back its result as a new word instead of being used for its effect on x, so the
    // loop is written out here and keeps q.
    Int q = x.SDiv(b[i]);
    benchmark::DoNotOptimize(q);
    i = (i + 1) % kOperands;
  }
  s.counters["allocs/op"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                               benchmark::Counter::kAvgIterations);
}
void Gmp_SDiv(benchmark::State& s) {
  std::vector<BigInt> signedA;
  // The words in a have bit 255 set. Subtracting 2^256 gives mpz the negative number that such a
  // word stands for in two's complement.
  for (const auto& a : Ops().a) signedA.push_back(a - BigInt::Pow2(256));
  const auto a = Mpzs(signedA), b = Mpzs(Ops().b);
  RunMpz(s, [&](mpz_ptr r, size_t i) {
    // Signed word division rounds toward zero, as tdiv does: -7 / 2 is -3, where fdiv would give
    // -4. The floor remainder below then turns -3 back into the word 2^256 - 3.
    mpz_tdiv_q(r, a[i].v, b[i].v);
    mpz_fdiv_r_2exp(r, r, 256);
  });
}

void Word_Mod(benchmark::State& s) {
  const auto b = Words(Ops().b);
  RunWord(s, Ops().a, [&](Int& x, size_t i) { x.Mod(b[i]); });
}
void Gmp_Mod(benchmark::State& s) {
  const auto a = Mpzs(Ops().a), b = Mpzs(Ops().b);
  RunMpz(s, [&](mpz_ptr r, size_t i) { mpz_fdiv_r(r, a[i].v, b[i].v); });
}

void Word_AddMod(benchmark::State& s) {
  const auto b = Words(Ops().a), m = Words(Ops().m);
  // The second addend is the next entry of a, wrapping from 63 to 0. Both have the top bit set, so
  // each sum reaches 2^256 and the carry must survive until the reduction.
  RunWord(s, Ops().a, [&](Int& x, size_t i) { x.AddMod(b[(i + 1) % kOperands], m[i]); });
}
void Gmp_AddMod(benchmark::State& s) {
  const auto a = Mpzs(Ops().a), m = Mpzs(Ops().m);
  RunMpz(s, [&](mpz_ptr r, size_t i) {
    mpz_add(r, a[i].v, a[(i + 1) % kOperands].v);
    mpz_fdiv_r(r, r, m[i].v);
  });
}

void Word_MulMod(benchmark::State& s) {
  const auto b = Words(Ops().b), m = Words(Ops().m);
  // The product can take 506 bits and is reduced by m as a whole. Cutting it to 256 bits first
  // would give a different remainder.
  RunWord(s, Ops().a, [&](Int& x, size_t i) { x.MulMod(b[i], m[i]); });
}
void Gmp_MulMod(benchmark::State& s) {
  const auto a = Mpzs(Ops().a), b = Mpzs(Ops().b), m = Mpzs(Ops().m);
  RunMpz(s, [&](mpz_ptr r, size_t i) {
    mpz_mul(r, a[i].v, b[i].v);
    mpz_fdiv_r(r, r, m[i].v);
  });
}

void Word_Exp(benchmark::State& s) {
  const auto e = Words(Ops().e);
  RunWord(s, Ops().a, [&](Int& x, size_t i) { x.Exp(e[i]); });
}
void Gmp_Exp(benchmark::State& s) {
  const auto a = Mpzs(Ops().a), e = Mpzs(Ops().e);
  // Reducing modulo 2^256 inside mpz_powm gives the wrapped power without ever forming the full
  // one, which no memory could hold for 256-bit exponents.
  const Mpz mod(BigInt::Pow2(256));
  RunMpz(s, [&](mpz_ptr r, size_t i) { mpz_powm(r, a[i].v, e[i].v, mod.v); });
}

void Word_SHL(benchmark::State& s) {
  RunWord(s, Ops().a, [&](Int& x, size_t i) { x.SHL(i * 3 + 1); });
}
void Gmp_SHL(benchmark::State& s) {
  const auto a = Mpzs(Ops().a);
  RunMpz(s, [&](mpz_ptr r, size_t i) {
    mpz_mul_2exp(r, a[i].v, i * 3 + 1);
    mpz_tdiv_r_2exp(r, r, 256);
  });
}

void Word_SAR(benchmark::State& s) {
  RunWord(s, Ops().a, [&](Int& x, size_t i) { x.SAR(i * 3 + 1); });
}
void Gmp_SAR(benchmark::State& s) {
  std::vector<BigInt> signedA;
  for (const auto& a : Ops().a) signedA.push_back(a - BigInt::Pow2(256));
  const auto a = Mpzs(signedA);
  RunMpz(s, [&](mpz_ptr r, size_t i) {
    // Flooring matches an arithmetic shift of a negative number: -5 shifted right by 1 is -3. The
    // line after it maps the result back to an unsigned word.
    mpz_fdiv_q_2exp(r, a[i].v, i * 3 + 1);
    mpz_fdiv_r_2exp(r, r, 256);
  });
}

void Word_SignExtend(benchmark::State& s) {
  std::vector<Int> pos;
  // Byte positions 0 to 30. Position 31 is left out because its sign bit is already bit 255 and
  // the word would not change.
  for (int i = 0; i < kOperands; ++i) pos.push_back(Int::New(i % 31));
  RunWord(s, Ops().a, [&](Int& x, size_t i) { x.SignExtend(pos[i]); });
}
void Gmp_SignExtend(benchmark::State& s) {
  const auto a = Mpzs(Ops().a);
  std::vector<Mpz> low, high;  // 2^t - 1 and 2^256 - 2^t for each position
  for (int i = 0; i < kOperands; ++i) {
    // t is the sign bit of the chosen byte: 7 for position 0, 247 for position 30.
    const unsigned t = 8 * (i % 31) + 7;
    low.emplace_back(BigInt::Pow2(t) - BigInt(1));
    high.emplace_back(BigInt::Pow2(256) - BigInt::Pow2(t));
  }
  RunMpz(s, [&](mpz_ptr r, size_t i) {
    const unsigned t = 8 * (i % 31) + 7;
    // With position 0 and a low byte of 0x80, bit 7 is set, so the OR fills bits 7 to 255 with
    // ones. With 0x7f the AND keeps only the low seven bits.
    if (mpz_tstbit(a[i].v, t)) {
      mpz_ior(r, a[i].v, high[i].v);
    } else {
      mpz_and(r, a[i].v, low[i].v);
    }
  });
}

std::vector<uint8_t> Input(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
  return v;
}

void Keccak256(benchmark::State& s) {
  const auto in = Input(static_cast<size_t>(s.range(0)));
  for (auto _ : s) benchmark::DoNotOptimize(platform::crypto::Keccak256(in));
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * s.range(0));
}
void OpenSSL_SHA3_256(benchmark::State& s) {
  const auto in = Input(static_cast<size_t>(s.range(0)));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_sha3_256();
  unsigned char out[32];
  unsigned int len = 0;
  for (auto _ : s) {
    // The context is allocated once, but a finished digest must be initialised again before reuse,
    // so that step is timed with the hashing.
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, in.data(), in.size());
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * s.range(0));
}

BENCHMARK(Word_Add);
BENCHMARK(Gmp_Add);
BENCHMARK(Word_Mul);
BENCHMARK(Gmp_Mul);
BENCHMARK(Word_Div256);
BENCHMARK(Gmp_Div256);
BENCHMARK(Word_Div64);
BENCHMARK(Gmp_Div64);
BENCHMARK(Word_SDiv);
BENCHMARK(Gmp_SDiv);
BENCHMARK(Word_Mod);
BENCHMARK(Gmp_Mod);
BENCHMARK(Word_AddMod);
BENCHMARK(Gmp_AddMod);
BENCHMARK(Word_MulMod);
BENCHMARK(Gmp_MulMod);
BENCHMARK(Word_Exp);
BENCHMARK(Gmp_Exp);
BENCHMARK(Word_SHL);
BENCHMARK(Gmp_SHL);
BENCHMARK(Word_SAR);
BENCHMARK(Gmp_SAR);
BENCHMARK(Word_SignExtend);
BENCHMARK(Gmp_SignExtend);
// Both hashes absorb 136 bytes per permutation. 32 bytes take one, 136 take two because the
// padding needs a block of its own, and 4096 take 31.
BENCHMARK(Keccak256)->Arg(32)->Arg(136)->Arg(4096);
BENCHMARK(OpenSSL_SHA3_256)->Arg(32)->Arg(136)->Arg(4096);

}  // namespace

// Written out instead of using BENCHMARK_MAIN so that Init runs before any benchmark builds its
// operands.
int main(int argc, char** argv) {
  wuzo_chain::cvm::common::cvmutils::Init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
