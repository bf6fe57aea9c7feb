// Writes the demo's sample log root: sample_logs DIR creates DIR/db-<n> cluster stores.

#include <cstdio>

#include "tests/samples/samples.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sample_logs DIR\n");
    return 2;
  }
  auto set = tests::samples::DemoSet();
  if (auto err = tests::samples::WriteRoot(argv[1], set.root)) {
    std::fprintf(stderr, "sample_logs: %s\n", err.Text().c_str());
    return 1;
  }
  for (const auto& [cluster, records] : set.root) {
    std::printf("db-%lld: %zu entries\n", static_cast<long long>(cluster), records.size());
  }
  return 0;
}
