// Arbitrary texts and bytes through the address parsers and the address methods, the WIF parser
// and the hex decoder: no crash and no read outside the input, and every address the checked
// parser accepts prints back to its text. SegWit texts that decode to version 0 or 1 encode back
// to the same text in lower case, and the public-key readers of the other coins refuse or accept
// any bytes without a crash.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "keystore/v2/coin_address/account_builders.h"
#include "keystore/v2/coin_address/address_coin.h"
#include "keystore/v2/coin_address/bitcoin_builders.h"
#include "keystore/v2/coin_address/bitcoin_encoding.h"
#include "keystore/v2/coin_address/key_text.h"
#include "keystore/v2/coin_address/wif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ca = keystore::v2::coin_address;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::span<const uint8_t> bytes(data, size);

  const ca::AddressCoin parsed = ca::AddressFromB58String(text);
  (void)parsed.B58String();
  (void)parsed.GetPre();
  (void)parsed.Data();
  if (auto checked = ca::AddressFromB58StringChecked(text)) {
    if (checked->B58String() != text || !(*checked == parsed)) std::abort();
    const size_t body = checked->Data().size();
    if (body != 20 && body != 32) std::abort();
  }

  // The same input as stored bytes, which need not follow the layout.
  const ca::AddressCoin raw(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  const std::string shown = raw.B58String();
  (void)raw.GetPre();
  if (raw.Data().size() + 5 > size && !raw.Data().empty()) std::abort();
  (void)shown;

  if (auto wif = ca::ParseWIF(bytes)) {
    if (wif->net == nullptr) std::abort();
  }
  if (auto hex = ca::Hex2Bytes(text)) {
    if (hex->size() > size / 2 + 1) std::abort();
  }
  if (auto sw = ca::decodeSegWitAddress(text); sw && sw->version <= 1) {
    auto again = ca::encodeSegWitAddress(text.substr(0, text.rfind('1')), sw->version, sw->program);
    if (!again) std::abort();
    for (size_t i = 0; i < text.size(); ++i) {
      if ((*again)[i] != static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))))
        std::abort();
    }
  }
  (void)ca::pubKeyToFilecoinAddress(text, true);
  (void)ca::AddressBTCTaprootBuilder().BuildAddress("", bytes);
  (void)ca::AddressETHBuilder().BuildAddress("", bytes);
  (void)ca::AddressXRPBuilder().AddressFromPrivateKey("", bytes);
  return 0;
}
