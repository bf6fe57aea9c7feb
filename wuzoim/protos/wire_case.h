#pragma once

// The record table checks for the IM package: the shared ones, with the package registered first.

#include "record/test/wire_case.h"

namespace wuzoim::protos {

using ::record::test::Hex;
using ::record::test::Unhex;
using ::record::test::WireCase;

// Registers the IM records, then runs one case.
void CheckWire(const WireCase& c);

}  // namespace wuzoim::protos
