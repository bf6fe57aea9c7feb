#pragma once

namespace quellnet::protos {

// Makes the overlay's records known to the record registry: the types of each schema file, then
// the file. Called once at start-up, before any record is used.
void RegisterRecords();

}  // namespace quellnet::protos
