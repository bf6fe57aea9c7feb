// The subject tree beside std::map<std::string, psi>: inserting and finding 100,000 subjects, and
// a filter whose first token is literal, matched by the tree against a token-by-token scan of the
// map, in one run.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "wuzoim/filestore/filestore.h"

namespace fstore = wuzoim::filestore;

namespace {

// Compares two containers that map a subject to a psi, both filled from the same list of distinct
// subjects. Insert runs build a new container in every iteration, while find and match runs fill
// one before the loop and time only the lookups. Both match runs report their hit count as a
// counter, which should agree between them.
constexpr int kSubjects = 100000;

const std::vector<std::string>& subjects() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    out.reserve(kSubjects);
    for (int i = 0; i < kSubjects; i++) {
      // The item number makes each subject unique, while the first two tokens repeat every 1000
      // subjects: i = 12345 gives 12345 % 20 = 5 and 617 % 50 = 17, so "svc5.region17.item12345".
      out.push_back("svc" + std::to_string(i % 20) + ".region" + std::to_string(i / 20 % 50) +
                    ".item" + std::to_string(i));
    }
    return out;
  }();
  return all;
}

void BM_SubjectTreeInsert(benchmark::State& st) {
  for (auto _ : st) {
    // The tree lives inside the iteration, so freeing it is timed along with the inserts;
    // BM_MapInsert does the same with its map.
    fstore::stree::SubjectTree<fstore::psi> t;
    for (const auto& s : subjects()) t.Insert(s, fstore::psi{1, 1, 1});
    benchmark::DoNotOptimize(t.Size());
  }
  st.SetItemsProcessed(st.iterations() * kSubjects);
}

void BM_MapInsert(benchmark::State& st) {
  for (auto _ : st) {
    std::map<std::string, fstore::psi> m;
    for (const auto& s : subjects()) m[s] = fstore::psi{1, 1, 1};
    benchmark::DoNotOptimize(m.size());
  }
  st.SetItemsProcessed(st.iterations() * kSubjects);
}

void BM_SubjectTreeFind(benchmark::State& st) {
  fstore::stree::SubjectTree<fstore::psi> t;
  for (const auto& s : subjects()) t.Insert(s, fstore::psi{1, 1, 1});
  for (auto _ : st) {
    uint64_t sum = 0;
    // Every subject looked up was inserted above, so the result is dereferenced without a check; a
    // lookup of any other subject would need one.
    for (const auto& s : subjects()) sum += t.Find(s)->total;
    benchmark::DoNotOptimize(sum);
  }
  st.SetItemsProcessed(st.iterations() * kSubjects);
}

void BM_MapFind(benchmark::State& st) {
  std::map<std::string, fstore::psi> m;
  for (const auto& s : subjects()) m[s] = fstore::psi{1, 1, 1};
  for (auto _ : st) {
    uint64_t sum = 0;
    for (const auto& s : subjects()) sum += m.find(s)->second.total;
    benchmark::DoNotOptimize(sum);
  }
  st.SetItemsProcessed(st.iterations() * kSubjects);
}

// Selects the subjects with i % 1000 = 7 * 20 + 3 = 143, that is 143, 1143 and so on up to 99143:
// 100 of the 100,000.
const char kFilter[] = "svc3.region7.*";

void BM_SubjectTreeMatch(benchmark::State& st) {
  fstore::stree::SubjectTree<fstore::psi> t;
  for (const auto& s : subjects()) t.Insert(s, fstore::psi{1, 1, 1});
  size_t hits = 0;
  for (auto _ : st) {
    // Reset on each pass, so the counter reports the matches of one pass and not a sum that grows
    // with the iteration count.
    hits = 0;
    t.Match(kFilter, [&](std::string_view, fstore::psi&) { hits++; });
    benchmark::DoNotOptimize(hits);
  }
  st.counters["matches"] = static_cast<double>(hits);
}

void BM_MapBruteForceMatch(benchmark::State& st) {
  std::map<std::string, fstore::psi> m;
  for (const auto& s : subjects()) m[s] = fstore::psi{1, 1, 1};
  std::vector<std::string_view> ftoks, stoks;
  ftoks.reserve(32);
  stoks.reserve(32);
  // The filter is split once, outside the timed loop; only the subjects are split again on every
  // pass.
  fstore::tokenizeSubjectIntoSlice(ftoks, kFilter);
  size_t hits = 0;
  for (auto _ : st) {
    hits = 0;
    for (auto& [s, v] : m) {
      // Clearing keeps the reserved capacity, so the same token vector serves every key without a
      // new allocation for subjects this short.
      stoks.clear();
      fstore::tokenizeSubjectIntoSlice(stoks, s);
      if (fstore::isSubsetMatchTokenized(stoks, ftoks)) hits++;
    }
    benchmark::DoNotOptimize(hits);
  }
  st.counters["matches"] = static_cast<double>(hits);
}

BENCHMARK(BM_SubjectTreeInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubjectTreeFind)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapFind)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubjectTreeMatch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MapBruteForceMatch)->Unit(benchmark::kMicrosecond);

}  // namespace
