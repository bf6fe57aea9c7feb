#pragma once

namespace utils::protos {

// Registers protos.ERROR, "error.proto", protos.NetResult and "net_result.proto", in this order.
// Called once at start-up.
void RegisterRecords();

}  // namespace utils::protos
