/*
 * Hands out process-wide numbers from one shared atomic counter.
 */
#include "utils/acc.h"

#include <atomic>

namespace utils {

namespace {
std::atomic<uint64_t> acc{0};
}  // namespace

// fetch_add returns the old value, so adding 1 makes the first result 1.
uint64_t GetAccNumber() { return acc.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace utils
