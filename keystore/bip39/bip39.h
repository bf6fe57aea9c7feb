#pragma once

// BIP-39 mnemonic sentences and seeds. Sentences and passwords are used byte for byte, without
// normalisation; the embedded lists are decomposed already, so sentences made here are too.
// Every word of a sentence is joined by an ASCII space, in every language. Sentences, entropy and
// seeds are secrets, and come back in the key store's secret buffer.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/bip39/wordlists/wordlists.h"
#include "keystore/secret/secret.h"
#include "platform/error/error.h"

namespace keystore::bip39 {

using secret::Secret;
using wordlists::WordList;

extern const platform::error::Error ErrInvalidMnemonic;
extern const platform::error::Error ErrEntropyLengthInvalid;
extern const platform::error::Error ErrChecksumIncorrect;

// The sentence of 16, 20, 24, 28 or 32 bytes of entropy.
platform::error::Result<Secret> NewMnemonic(std::string_view entropy, const WordList& list);

// The entropy of a sentence whose words are separated by runs of any Unicode white space, with
// its checksum verified. A word outside the list is named by its position, never by its text: the
// error may end up in a log, and the words are a secret.
platform::error::Result<Secret> EntropyFromMnemonic(std::string_view mnemonic,
                                                    const WordList& list);

// The entropy followed by its checksum bits as one big-endian number of ENT / 8 + 1 bytes, or with
// raw the bare entropy. Words are counted at single spaces, so a doubled blank counts an empty
// word (index 0).
platform::error::Result<Secret> MnemonicToByteArray(std::string_view mnemonic, const WordList& list,
                                                    bool raw = false);

// The 64-byte seed, after MnemonicToByteArray has accepted the sentence.
platform::error::Result<Secret> NewSeedWithErrorChecking(std::string_view mnemonic,
                                                         std::string_view password,
                                                         const WordList& list);

// The current list: a facade for hosts that select a list once for the whole process. The list
// is replaced as one finished value, so a conversion never sees a half-made one; code that may
// run beside a conversion in another language passes its list explicitly instead.
void SetWordList(std::vector<std::string> list);
void SetWordList(std::shared_ptr<const WordList> list);
// English until a list is set.
std::shared_ptr<const WordList> GetWordList();

platform::error::Result<Secret> NewMnemonic(std::string_view entropy);
platform::error::Result<Secret> EntropyFromMnemonic(std::string_view mnemonic);
platform::error::Result<Secret> MnemonicToByteArray(std::string_view mnemonic, bool raw = false);
platform::error::Result<Secret> NewSeedWithErrorChecking(std::string_view mnemonic,
                                                         std::string_view password);

// Start-up: checks the word lists (a damaged one stops the program) and makes English current.
void Init();

}  // namespace keystore::bip39
