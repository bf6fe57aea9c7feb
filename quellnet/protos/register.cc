#include "quellnet/protos/register.h"

#include "quellnet/protos/message.rec.h"

namespace quellnet::protos {

void RegisterRecords() {
  RegisterTypesMessage();
  RegisterFileMessage();
}

}  // namespace quellnet::protos
