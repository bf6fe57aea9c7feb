#pragma once

namespace quellnet::engine::protos {

// Makes the engine's packet record known to the record registry ("protos.Packet", and the file
// "packet.proto"). Called once at start-up, before any packet is decoded.
void RegisterRecords();

}  // namespace quellnet::engine::protos
