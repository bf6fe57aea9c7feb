#pragma once

// The heap allocations the process has made so far: bench_cvm replaces the global operator new
// to count them.

#include <cstdint>

namespace bench_cvm {

uint64_t HeapAllocations();

}  // namespace bench_cvm
