// Admission of a peer's announced ids into a node table that already holds many records: the
// table's own logic-id table, kept up to date, beside its peer, a logic-id table built afresh
// from the table's logic nodes for each admission.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

#include "quellnet/nodeStore/logic_ids.h"
#include "quellnet/nodeStore/node_manager.h"

namespace {

using quellnet::nodeStore::Ids;
using quellnet::nodeStore::Node;
using quellnet::nodeStore::NodeManager;

std::string RandomId(std::mt19937_64& rng) {
  std::string id(32, '\0');
  for (char& c : id) c = static_cast<char>(rng());
  return id;
}

Node Rec(std::string id) {
  Node n;
  n.IdInfo.Id = std::move(id);
  return n;
}

// A table of range(0) records announced at random, as a flood leaves it.
std::unique_ptr<NodeManager> Filled(int64_t records, std::mt19937_64& rng) {
  std::mt19937_64 own(1);
  auto self = std::make_shared<Node>(Rec(RandomId(own)));
  NodeManager::Limits limits;
  limits.maxNodes = 0;
  auto m = std::make_unique<NodeManager>(self, "area", NodeManager::QueueSizes{}, limits);
  for (int64_t i = 0; i < records; i++) m->AddNode(Rec(RandomId(rng)));
  return m;
}

void BM_AddNode(benchmark::State& state) {
  std::mt19937_64 rng(80);
  auto m = Filled(state.range(0), rng);
  for (auto _ : state) benchmark::DoNotOptimize(m->AddNode(Rec(RandomId(rng))));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddNode)->Arg(1000)->Arg(16000);

// The decision as a table without its own logic-id table makes it.
void BM_AddNodeRebuildingTheLogicTable(benchmark::State& state) {
  std::mt19937_64 rng(80);
  auto m = Filled(state.range(0), rng);
  const std::string self = m->NodeSelf->IdInfo.Id;
  for (auto _ : state) {
    Ids table(self, 256);
    for (const auto& n : m->GetAllNodes()) {
      if (n->Type == quellnet::nodeStore::Node_type_logic) table.AddId(n->IdInfo.Id);
    }
    benchmark::DoNotOptimize(table.AddId(RandomId(rng)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddNodeRebuildingTheLogicTable)->Arg(1000)->Arg(16000);

}  // namespace
