/*
 * Forwards to the wallet schema's registration, the types before the file.
 */
#include "keystore/v2/protobuf/register.h"

#include "keystore/v2/protobuf/wallet.rec.h"

namespace keystore::v2::protobuf {

void RegisterRecords() {
  RegisterTypesWallet();
  RegisterFileWallet();
}

}  // namespace keystore::v2::protobuf
