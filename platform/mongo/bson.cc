/*
 * Converts between ObjectId, the driver's bson_oid_t and hexadecimal text. Creating, parsing and
 * printing ids is left to libbson, with ToOid and FromOid copying the 12 bytes across.
 */
#include "platform/mongo/bson.h"

#include <cstring>

namespace platform::mongo {

ObjectId ObjectId::New() {
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  return FromOid(oid);
}

platform::error::Result<ObjectId> ObjectId::FromHex(std::string_view hex) {
  if (!bson_oid_is_valid(hex.data(), hex.size())) {
    return platform::error::Fail("mongo: object id must be 24 hexadecimal characters");
  }
  // The parser below wants a terminated string, which a string_view need not be.
  std::string text(hex);
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, text.c_str());
  return FromOid(oid);
}

std::string ObjectId::Hex() const {
  bson_oid_t oid = ToOid();
  // 24 digits and the terminating zero, which the returned string leaves out.
  char buf[25];
  bson_oid_to_string(&oid, buf);
  return std::string(buf, 24);
}

bson_oid_t ObjectId::ToOid() const {
  bson_oid_t oid;
  std::memcpy(oid.bytes, bytes.data(), bytes.size());
  return oid;
}

ObjectId ObjectId::FromOid(const bson_oid_t& oid) {
  ObjectId id;
  std::memcpy(id.bytes.data(), oid.bytes, id.bytes.size());
  return id;
}

}  // namespace platform::mongo
