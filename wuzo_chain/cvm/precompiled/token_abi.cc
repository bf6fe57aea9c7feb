#include "wuzo_chain/cvm/precompiled/token_abi.h"

namespace wuzo_chain::cvm::precompiled {

// clang-format off
const std::string_view TokenABI =
    R"abi([{"inputs":[{"internalType":"uint256","name":"initialSupply","type":"uint256"},{"interna)abi"
    R"abi(lType":"string","name":"tokenName","type":"string"},{"internalType":"uint8","name":"deci)abi"
    R"abi(malUnits","type":"uint8"},{"internalType":"string","name":"tokenSymbol","type":"string"})abi"
    R"abi(],"stateMutability":"nonpayable","type":"constructor"},{"anonymous":false,"inputs":[{"in)abi"
    R"abi(dexed":true,"internalType":"address","name":"from","type":"address"},{"indexed":true,"in)abi"
    R"abi(ternalType":"address","name":"to","type":"address"},{"indexed":false,"internalType":"uin)abi"
    R"abi(t256","name":"value","type":"uint256"}],"name":"Transfer","type":"event"},{"stateMutabil)abi"
    R"abi(ity":"payable","type":"fallback"},{"inputs":[],"name":"name","outputs":[{"internalType":)abi"
    R"abi("string","name":"","type":"string"}],"stateMutability":"view","type":"function"},{"input)abi"
    R"abi(s":[],"name":"symbol","outputs":[{"internalType":"string","name":"","type":"string"}],"s)abi"
    R"abi(tateMutability":"view","type":"function"},{"inputs":[],"name":"decimals","outputs":[{"in)abi"
    R"abi(ternalType":"uint8","name":"","type":"uint8"}],"stateMutability":"view","type":"function)abi"
    R"abi("},{"inputs":[],"name":"totalSupply","outputs":[{"internalType":"uint256","name":"","typ)abi"
    R"abi(e":"uint256"}],"stateMutability":"view","type":"function"},{"inputs":[{"internalType":"a)abi"
    R"abi(ddress","name":"","type":"address"}],"name":"balanceOf","outputs":[{"internalType":"uint)abi"
    R"abi(256","name":"","type":"uint256"}],"stateMutability":"view","type":"function"},{"inputs":)abi"
    R"abi([{"internalType":"address","name":"_to","type":"address"},{"internalType":"uint256","nam)abi"
    R"abi(e":"_value","type":"uint256"}],"name":"transfer","outputs":[],"stateMutability":"nonpaya)abi"
    R"abi(ble","type":"function"},{"inputs":[{"internalType":"address","name":"_from","type":"addr)abi"
    R"abi(ess"},{"internalType":"address","name":"_to","type":"address"},{"internalType":"uint256")abi"
    R"abi(,"name":"_value","type":"uint256"}],"name":"transferFrom","outputs":[{"internalType":"bo)abi"
    R"abi(ol","name":"success","type":"bool"}],"stateMutability":"nonpayable","type":"function"}])abi";
// clang-format on

}  // namespace wuzo_chain::cvm::precompiled
