/*
 * Runs the packet record's two registration steps, types first and then file.
 */
#include "quellnet/engine/protos/register.h"

#include "quellnet/engine/protos/packet.rec.h"

namespace quellnet::engine::protos {

void RegisterRecords() {
  RegisterTypesPacket();
  RegisterFilePacket();
}

}  // namespace quellnet::engine::protos
