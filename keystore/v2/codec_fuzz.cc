// Arbitrary texts through the Bech32 decoder and the mnemonic decoders: no crash, and whatever
// decodes encodes back to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "keystore/bip39/bip39.h"
#include "keystore/v2/bech32/bech32.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace bech32 = keystore::v2::bech32;
  namespace bip39 = keystore::bip39;

  // A text the decoder refuses ends here; the round trip is demanded only of what it accepts.
  if (auto d = bech32::DecodeNoLimitWithVersion(text)) {
    // The checksum constant differs between Bech32 and Bech32m, so the text is encoded again with
    // the variant it was decoded as.
    auto again = d->version == bech32::Version0 ? bech32::Encode(d->hrp, d->data)
                                                : bech32::EncodeM(d->hrp, d->data);
    // Bech32 allows an all-capitals text and the encoder writes small letters, so "A1..." has to
    // be compared as "a1...".
    std::string lower(text);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!again || *again != lower) std::abort();
  }

  const auto& english = *bip39::wordlists::English();
  if (auto e = bip39::EntropyFromMnemonic(text, english)) {
    // BIP-39 entropy is 16, 20, 24, 28 or 32 bytes.
    if (e->size() % 4 != 0 || e->size() < 16 || e->size() > 32) std::abort();
    auto sentence = bip39::NewMnemonic(e->view(), english);
    if (!sentence) std::abort();
    // The entropy is compared here, not the sentence with the input text.
    auto back = bip39::EntropyFromMnemonic(sentence->view(), english);
    if (!back || !(*back == *e)) std::abort();
  }
  (void)bip39::MnemonicToByteArray(text, english, true);
  return 0;
}
