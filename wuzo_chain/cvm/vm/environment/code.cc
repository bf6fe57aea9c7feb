/*
 * Holds contract code in one shared body, caches its pointer and size, and marks push operands
 * lazily.
 */
#include "wuzo_chain/cvm/vm/environment/code.h"

namespace wuzo_chain::cvm::vm::environment {

SharedCode::SharedCode(std::vector<uint8_t> bytes) {
  if (bytes.empty()) return;
  body_ = std::make_shared<const Body>(std::move(bytes));
  data_ = body_->bytes.data();
  size_ = body_->bytes.size();
}

const std::vector<uint8_t>& SharedCode::Bytes() const {
  static const std::vector<uint8_t> kNone;
  return body_ ? body_->bytes : kNone;
}

// Empty code has no body to dereference here.
bool SharedCode::IsPushData(uint64_t pos) const {
  const Body& b = *body_;
  std::call_once(b.marked, [&b] {
    const std::vector<uint8_t>& code = b.bytes;
    b.pushData.assign(code.size(), false);
    for (size_t pc = 0; pc < code.size();) {
      const uint8_t op = code[pc++];
      if (op >= 0x60 && op <= 0x7F) {
        // 0x60 takes one operand byte, 0x7F takes 32; the bound on pc covers code that ends inside
        // an operand.
        for (int n = op - 0x5F; n > 0 && pc < code.size(); --n) b.pushData[pc++] = true;
      }
    }
  });
  return b.pushData[pos];
}

}  // namespace wuzo_chain::cvm::vm::environment
