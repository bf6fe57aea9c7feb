#pragma once

namespace keystore::v2::protobuf {

// Registers the six records of "wallet.proto" and the file itself. Called once at start-up.
void RegisterRecords();

}  // namespace keystore::v2::protobuf
