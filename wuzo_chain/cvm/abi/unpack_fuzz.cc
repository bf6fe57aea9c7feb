// Decodes any bytes as return data of a fixed list of types: every value must come back as a
// result or an error, never a crash or a read past the data.

#include <cstddef>
#include <cstdint>
#include <span>

#include "wuzo_chain/cvm/abi/abi.h"
#include "wuzo_chain/cvm/abi/init.h"

namespace {

const wuzo_chain::cvm::abi::Arguments& Outputs() {
  static const auto* const args = [] {
    wuzo_chain::cvm::abi::Init();
    auto abi = wuzo_chain::cvm::abi::JSON(R"([{"type":"function","name":"f","outputs":[
      {"name":"a","type":"uint256"},{"name":"b","type":"string"},{"name":"c","type":"bytes32[2]"},
      {"name":"d","type":"uint8[][]"},{"name":"e","type":"tuple","components":[
        {"name":"x","type":"address"},{"name":"y","type":"bytes"},{"name":"z","type":"int64[]"}]},
      {"name":"g","type":"tuple[]","components":[{"name":"p","type":"bool"},{"name":"q","type":"string[2]"}]},
      {"name":"h","type":"function"}]}])");
    return new wuzo_chain::cvm::abi::Arguments(abi.value().Methods.at("f").Outputs);
  }();
  return *args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto values = Outputs().UnpackValues(std::span(data, size));
  if (values) (void)Outputs().Pack(*values);
  return 0;
}
