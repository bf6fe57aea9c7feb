/*
 * Runs one shared wire case, repeating the record registration on each call.
 */
#include "wuzoim/protos/wire_case.h"

#include "wuzoim/protos/register.h"

namespace wuzoim::protos {

void CheckWire(const WireCase& c) {
  RegisterRecords();
  ::record::test::RunWireCase(c);
}

}  // namespace wuzoim::protos
