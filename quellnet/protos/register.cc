/*
 * Passes the types and descriptors of seven schema files to the record registry in a single call,
 * so that records can then be created by name and files looked up.
 */
#include "quellnet/protos/register.h"

#include "quellnet/protos/message.rec.h"
#include "quellnet/protos/message_multicast.rec.h"
#include "quellnet/protos/multicastmsg.rec.h"
#include "quellnet/protos/node.rec.h"
#include "quellnet/protos/proxyinfo.rec.h"
#include "quellnet/protos/searchnodeinfo.rec.h"
#include "quellnet/protos/vnode.rec.h"

namespace quellnet::protos {

// A new schema file needs its include and its own pair of calls here, types first.
void RegisterRecords() {
  RegisterTypesMessage();
  RegisterFileMessage();
  RegisterTypesMessageMulticast();
  RegisterFileMessageMulticast();
  RegisterTypesMulticastmsg();
  RegisterFileMulticastmsg();
  RegisterTypesNode();
  RegisterFileNode();
  RegisterTypesProxyinfo();
  RegisterFileProxyinfo();
  RegisterTypesSearchnodeinfo();
  RegisterFileSearchnodeinfo();
  RegisterTypesVnode();
  RegisterFileVnode();
}

}  // namespace quellnet::protos
