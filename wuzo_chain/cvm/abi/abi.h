/*
 * Models a contract's interface as a set of entries and encodes and decodes data against it.
 * NewMethod, NewEvent and NewError make the entries, each with its argument lists, signature text
 * and id, and ABI keeps them by name. Callers pack and unpack by name, or go from the leading
 * bytes of call data or from a log topic back to the entry. Init must have run before the package
 * values are read.
 */
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wuzo_chain/cvm/abi/argument.h"
#include "wuzo_chain/cvm/common/types.h"

namespace wuzo_chain::cvm::abi {

// Package values, made by Init.
extern std::vector<uint8_t> revertSelector;  // the first 4 bytes of Keccak-256("Error(string)")
extern BigInt MaxUint256;                    // 2^256 - 1
extern BigInt MaxInt256;                     // 2^255 - 1

enum FunctionType : uint8_t { Constructor = 0, Fallback = 1, Receive = 2, Function = 3 };

// Overloads share RawName, and Sig is built from it, while Name is made distinct: a second
// transfer is filed with Name transfer0 and a Sig that still begins with "transfer(".
struct Method {
  std::string Name;
  std::string RawName;
  FunctionType Type = Constructor;
  std::string StateMutability;
  bool Constant = false;
  bool Payable = false;
  Arguments Inputs;
  Arguments Outputs;
  std::string str;
  std::string Sig;
  std::vector<uint8_t> ID;

  const std::string& String() const { return str; }
  bool IsConstant() const;
  bool IsPayable() const;

  size_t filedAt_ = 0;  // filing order, so that a shared selector finds the first filed
};

struct Event {
  std::string Name;
  std::string RawName;
  bool Anonymous = false;
  Arguments Inputs;
  std::string str;
  std::string Sig;
  common::Hash ID;

  const std::string& String() const { return str; }
};

struct Error {
  std::string Name;
  Arguments Inputs;
  std::string str;
  std::string Sig;
  common::Hash ID;

  const std::string& String() const { return str; }
  // The data must begin with the first four bytes of ID, with the encoded inputs behind them.
  Result<std::vector<AbiValue>> Unpack(std::span<const uint8_t> data) const;
};

Method NewMethod(std::string name, std::string rawName, FunctionType funType,
                 std::string mutability, bool isConst, bool isPayable, Arguments inputs,
                 Arguments outputs);
Event NewEvent(std::string name, std::string rawName, bool anonymous, Arguments inputs);
Error NewError(std::string name, Arguments inputs);

struct ABI {
  Method Constructor;
  std::map<std::string, Method> Methods;
  std::map<std::string, Event> Events;
  // A later error of the same name replaces the earlier one, whereas a method or event whose name
  // is taken gets a number behind it.
  std::map<std::string, abi::Error> Errors;
  Method Fallback;
  Method Receive;

  Err UnmarshalJSON(std::string_view text);

  Result<std::vector<uint8_t>> Pack(std::string_view name, const std::vector<AbiValue>& args) const;
  Result<std::vector<uint8_t>> PackV0(std::string_view name,
                                      const std::vector<AbiValue>& args) const;
  Result<std::vector<AbiValue>> Unpack(std::string_view name, std::span<const uint8_t> data) const;
  Err UnpackIntoInterface(const AbiValue& dst, std::string_view name,
                          std::span<const uint8_t> data) const;
  Err UnpackIntoMap(std::map<std::string, AbiValue>* v, std::string_view name,
                    std::span<const uint8_t> data) const;
  Result<const Method*> MethodById(std::span<const uint8_t> sigdata) const;
  Result<const Event*> EventByID(const common::Hash& topic) const;
  // Type starts out as Constructor, so this holds only once a fallback has been filed. The member
  // hides the enumerator of the same name, hence abi::Fallback.
  bool HasFallback() const { return Fallback.Type == abi::Fallback; }
  bool HasReceive() const { return Receive.Type == abi::Receive; }

 private:
  Result<const Arguments*> getArguments(std::string_view name, std::span<const uint8_t> data) const;
};

// Reads one JSON value from text (what follows it is ignored) as an ABI.
Result<ABI> JSON(std::string_view text);

// The reason text of revert data, or the data's lowercase hex behind any other selector.
Result<std::string> UnpackRevert(std::span<const uint8_t> data);

}  // namespace wuzo_chain::cvm::abi
