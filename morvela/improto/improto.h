#pragma once

#include <google/protobuf/message.h>

#include <cstdint>
#include <span>
#include <string>

#include "base.pb.h"
#include "chat.pb.h"
#include "contact.pb.h"
#include "data_type.pb.h"
#include "dev_push_ver.pb.h"
#include "device_im.pb.h"
#include "favorite.pb.h"
#include "group.pb.h"
#include "improto/rpc.pb.h"
#include "msg_id.pb.h"
#include "platform/error/error.h"
#include "push.pb.h"
#include "push_data.pb.h"
#include "user.pb.h"

namespace morvela::improto {

// The generated types keep the namespaces of their schema packages; their names are distinct
// across the three, so the module offers them side by side.
using namespace ::im_types;
using namespace ::improto;
using namespace ::rpc;

// The registry paths of the 13 schema files, in registration order.
std::span<const char* const> SchemaFiles();

// Enters the 13 schema files into the process's protobuf registry, each after the files it
// imports. Call once at start-up; later calls find them registered and do nothing.
platform::error::Error Register();

// The standard encoding of m, refused when a text field at any depth is not valid UTF-8 (the
// protobuf run time would only log and still write it).
platform::error::Result<std::string> Marshal(const google::protobuf::Message& m);

// Decodes data into m, refusing truncated or malformed input and text that is not valid UTF-8.
platform::error::Error Unmarshal(std::span<const uint8_t> data, google::protobuf::Message* m);

}  // namespace morvela::improto
