#pragma once

namespace wuzo_chain::protos {

// Enters every schema file of the chain's record package into the record registry: for each file
// in file-name order its enums, records and map entry types, then the file itself. It runs once
// at start-up, before the entry point; later calls do nothing.
void RegisterRecords();

}  // namespace wuzo_chain::protos
