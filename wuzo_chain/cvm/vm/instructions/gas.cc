/*
 * Builds the default gas prices and shares one lasting copy of them.
 */
#include "wuzo_chain/cvm/vm/instructions/gas.h"

#include "wuzo_chain/cvm/vm/opcodes/opcodes.h"

namespace wuzo_chain::cvm::vm::instructions {

GasSetting DefaultGasSetting() {
  using namespace opcodes;
  GasSetting g;
  // The base price for every opcode; it must come first, or it would overwrite the special prices
  // below.
  g.ActionConstCost.fill(3);
  g.ActionConstCost[EXP] = 10;
  g.ActionConstCost[SHA3] = 30;
  g.ActionConstCost[SLOAD] = 800;
  g.ActionConstCost[SSTORE] = 5000;
  // LOG2 costs 375 * 3 = 1125.
  for (int n = 0; n <= 4; ++n) g.ActionConstCost[LOG0 + n] = 375 * (n + 1);
  g.ActionConstCost[CREATE] = 32000;
  g.ActionConstCost[CREATE2] = 32000;
  g.ActionConstCost[SELFDESTRUCT] = 30000;
  g.NewAccountCost = 0;
  g.DynamicCost = {50, 6, 2, 8, 3, 6};
  return g;
}

const GasSetting& DefaultGas() {
  static const GasSetting g = DefaultGasSetting();
  return g;
}

}  // namespace wuzo_chain::cvm::vm::instructions
