#pragma once

// The record JSON form of a transaction: every field under its record JSON key, as the standard
// JSON encoding writes a type's fields (not the views of GetVOJSON).
//
// The common part comes first and flat: "h", "t", "vin_t", "vin", "vot_t", "vot", "g", "l_h",
// "p", "bh", "GasUsed", "c", each input {"puk", "n", "sign"} and each output {"value", "address",
// "frozen_height", "domain", "domain_type"}; then the type's own fields, under the keys the type
// declares or else under their own names. Byte strings and addresses are base64, an empty one
// null; big integers are numbers; an empty list is null. The caches of inputs and outputs, and
// what a type keeps only in the chain store, are not part of the form.

#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "wuzo_chain/mining/transaction/transaction.h"

namespace wuzo_chain::mining {

// ErrUnknownTransactionType for a class without a type; an error too when the object is not
// the type of its class.
Result<std::string> EncodeRecordJSON(TxItr& tx);

// A new transaction of the class under "t". Keys match exactly or, failing that, without regard
// to ASCII letter case; unknown keys are passed over; an absent key or null leaves the field
// empty. Fails for a text that is not one JSON object, a value of the wrong kind or out of its
// field's range (a negative or fractional integer, a big integer below zero, a rate beyond 16
// bits), bad base64, and a class without a type (ErrUnknownTransactionType). The transaction
// reaches no node's stores; a node's parser or maker gives it those.
Result<TxRef> DecodeRecordJSON(std::string_view text);

}  // namespace wuzo_chain::mining
