// Reads any text as an ABI JSON text; on success every function encodes without arguments
// or refuses to, and every event id is looked up again.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wuzo_chain/cvm/abi/abi.h"
#include "wuzo_chain/cvm/abi/init.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    wuzo_chain::cvm::abi::Init();
    return true;
  }();
  (void)ready;
  auto abi =
      wuzo_chain::cvm::abi::JSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!abi) return 0;
  for (const auto& [name, m] : abi->Methods) (void)abi->Pack(name, {});
  for (const auto& [name, e] : abi->Events) (void)abi->EventByID(e.ID);
  return 0;
}
