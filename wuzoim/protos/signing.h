#pragma once

// Signing of the records that carry a signed body: the wrapper NewUserMessageBase and the chamber
// ChamberData. The signature covers the exact bytes of body and nothing else, so every other field
// may change after signing without affecting verification.

#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "record/runtime/record.h"
#include "wuzoim/protos/keystore.h"
#include "wuzoim/protos/usermessage.rec.h"

namespace wuzoim::protos {

// Replaces Sign with the Ed25519 signature of body made with the key store's network key. On a
// key store failure the status is written as one line to standard error and returned, and Sign
// is left as it was. EDPuk is not filled in: the writer of the record sets it.
utils::ERROR DoSign(NewUserMessageBase& m, const Keystore& ks, std::string_view password);
utils::ERROR DoSign(ChamberData& m, const Keystore& ks, std::string_view password);

// True exactly when Sign is a valid signature of body under EDPuk; false for any malformed input.
bool VerifySign(const NewUserMessageBase& m);
bool VerifySign(const ChamberData& m);

// body becomes the encoding of rec; a present, empty body when that is empty or rec is absent
// (which is an error).
platform::error::Error SetProtoBody(NewUserMessageBase& m, const record::runtime::Record* rec);
platform::error::Error SetProtoBody(ChamberData& m, const record::runtime::Record* rec);

// rec is reset and body decoded into it; an absent or empty body leaves it empty.
platform::error::Error GetBodyStruct(const NewUserMessageBase& m, record::runtime::Record* rec);
platform::error::Error GetBodyStruct(const ChamberData& m, record::runtime::Record* rec);

// body becomes the given bytes; absent bytes leave body absent.
void SetBody(NewUserMessageBase& m, std::optional<std::string> body);
void SetBody(ChamberData& m, std::optional<std::string> body);

// The wrapper's addresses: the bytes of From and To unchanged, with no check of length or content.
std::string GetFromAddr(const NewUserMessageBase& m);
std::string GetToAddr(const NewUserMessageBase& m);
// The node id text's own bytes as an address (not a base58 decoding).
std::string GetFromAddr(const NodeMachineByVersion& m);

}  // namespace wuzoim::protos
