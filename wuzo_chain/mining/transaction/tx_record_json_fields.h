#pragma once

// The field lists of the record JSON form, written once per type and walked by both the writer
// and the reader (tx_record_json.cc).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wuzo_chain/mining/transaction/transaction.h"

namespace wuzo_chain::mining::record_json {

// One field of each kind the form knows, under its key.
class Fields {
 public:
  virtual ~Fields() = default;
  virtual void Bytes(std::string_view key, std::string& v) = 0;
  virtual void Text(std::string_view key, std::string& v) = 0;
  // An unsigned integer of bits width.
  virtual void Uint(std::string_view key, uint64_t& v, int bits) = 0;
  virtual void Int(std::string_view key, int64_t& v) = 0;
  virtual void Bool(std::string_view key, bool& v) = 0;
  virtual void Double(std::string_view key, double& v) = 0;
  // Not negative; absent when the optional is empty.
  virtual void Big(std::string_view key, BigInt& v) = 0;
  virtual void OptBig(std::string_view key, std::optional<BigInt>& v) = 0;
  virtual void Address(std::string_view key, AddressCoin& v) = 0;
  virtual void BytesList(std::string_view key, std::vector<std::string>& v) = 0;
  virtual void AddressList(std::string_view key, std::vector<AddressCoin>& v) = 0;
  virtual void Input(std::string_view key, Vin& v) = 0;
  virtual void Inputs(std::string_view key, std::vector<Vin>& v) = 0;
  virtual void Outputs(std::string_view key, std::vector<Vout>& v) = 0;

  template <class T>
  void U(std::string_view key, T& v) {
    uint64_t wide = v;
    Uint(key, wide, sizeof(T) * 8);
    v = static_cast<T>(wide);
  }
};

void InputFields(Vin& v, Fields& f);
void OutputFields(Vout& v, Fields& f);
void BaseFields(TxBase& b, Fields& f);

// The type's own fields after the common part; false when tx is not the type of its class or
// the class has no type.
bool TypeFields(TxItr& tx, Fields& f);

// A new, empty transaction of a class; null for a class without a type.
TxRef NewOfClass(uint64_t cls);

}  // namespace wuzo_chain::mining::record_json
