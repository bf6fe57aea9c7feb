#pragma once

namespace wuzoim::protos {

// Enters every schema file of the IM record package into the record registry: for each file in
// file-name order its enums, records and map entry types, then the file itself. It runs once at
// start-up, before the entry point; later calls do nothing.
void RegisterRecords();

}  // namespace wuzoim::protos
