/*
 * Converts between entropy, mnemonic sentences and seeds by packing bits into 11-bit word indices,
 * with a SHA-256 prefix as checksum. A seed is derived only after MnemonicToByteArray has accepted
 * the sentence, which in turn relies on EntropyFromMnemonic. These two decoders split a sentence
 * differently, one at any white space and one at single ASCII spaces, so they can disagree about
 * the same text. The overloads without a list use one process-wide list.
 */
#include "keystore/bip39/bip39.h"

#include <fmt/format.h>

#include <atomic>

#include "keystore/bip39/bits.h"
#include "platform/crypto/pbkdf2.h"
#include "platform/crypto/sha2.h"

namespace keystore::bip39 {

using platform::error::Error;
using platform::error::Fail;
using platform::error::Result;

const Error ErrInvalidMnemonic = Error::New("Invalid mnenomic");
const Error ErrEntropyLengthInvalid =
    Error::New("Entropy length must be [128, 256] and a multiple of 32");
const Error ErrChecksumIncorrect = Error::New("Checksum incorrect");

namespace {

// Null until a list is set; GetWordList turns null into English.
std::atomic<std::shared_ptr<const WordList>> current;

bool ValidWordCount(size_t n) { return n >= 12 && n <= 24 && n % 3 == 0; }

// The code point at s[i] and its length; an invalid or overlong sequence is one byte of no
// character, so it never counts as white space.
char32_t NextRune(std::string_view s, size_t i, size_t& len) {
  uint8_t c = static_cast<uint8_t>(s[i]);
  len = 1;
  if (c < 0x80) return c;
  // Number of continuation bytes the lead byte asks for; -1 marks a stray continuation byte (0x80
  // to 0xbf) or a lead of 0xf8 and above.
  int more = c >= 0xf8 ? -1 : c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : -1;
  if (more < 0 || i + more >= s.size()) return 0xfffd;
  // The mask keeps the payload bits of the lead byte: for e3 80 80, more is 2, the mask 0x0f
  // leaves 3, and two shifts by 6 give 0x3000.
  char32_t r = c & (0x3f >> more);
  for (int k = 1; k <= more; ++k) {
    uint8_t n = static_cast<uint8_t>(s[i + k]);
    if ((n & 0xc0) != 0x80) return 0xfffd;
    r = r << 6 | (n & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  // c0 a0 would decode to 0x20, a plain space; the minimum for two bytes is 0x80, so it is
  // refused.
  if (r < kMin[more]) return 0xfffd;
  len = more + 1;
  return r;
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200a;
  }
}

// The fields are views into s and must not outlive its text. start is npos between words, so runs
// of white space collapse.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    bool space = IsUnicodeSpace(NextRune(s, i, len));
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// entropy followed by its first ENT / 32 checksum bits, or nothing when the checksum would need
// more bits than SHA-256 has.
bool WithChecksum(std::string_view entropy, Bits& out) {
  size_t cs = entropy.size() * 8 / 32;
  if (cs > 256) return false;
  out = Bits::FromBytes(entropy);
  std::string hash = platform::crypto::Sha256(entropy);
  out.AppendPrefix(hash, cs);
  secret::Wipe(hash);
  return true;
}

}  // namespace

Result<Secret> NewMnemonic(std::string_view entropy, const WordList& list) {
  size_t ent = entropy.size() * 8;
  if (ent < 128 || ent > 256 || ent % 32 != 0) return Fail(ErrEntropyLengthInvalid);
  Bits bits;
  // The result can be ignored: at most 256 bits of entropy need at most 8 checksum bits. 128 bits
  // become 132, exactly 12 indices of 11.
  WithChecksum(entropy, bits);
  Secret sentence;
  sentence.reserve(bits.size() / 11 * 16);
  for (size_t from = 0; from < bits.size(); from += 11) {
    uint32_t index = bits.Read(from, 11);
    if (index >= list.size()) return Fail("word list has fewer than 2048 words");
    if (from != 0) sentence.push_back(' ');
    sentence.append(list[index]);
  }
  return sentence;
}

Result<Secret> EntropyFromMnemonic(std::string_view mnemonic, const WordList& list) {
  std::vector<std::string_view> words = Fields(mnemonic);
  if (!ValidWordCount(words.size())) return Fail(ErrInvalidMnemonic);
  Bits b;
  for (size_t i = 0; i < words.size(); ++i) {
    std::optional<int> index = list.Index(std::string(words[i]));
    if (!index) return Fail(fmt::format("word #{} not found in reverse map", i + 1));
    b.Append(static_cast<uint32_t>(*index), 11);
  }
  size_t cs = words.size() / 3;
  uint32_t checksum = b.Read(b.size() - cs, static_cast<int>(cs));
  Secret entropy = b.Prefix(b.size() - cs).ToBytes(words.size() / 3 * 4);
  std::string hash = platform::crypto::Sha256(entropy.view());
  // With 12 words cs is 4 and with 24 it is 8, so the first hash byte holds the whole checksum.
  uint32_t expected = static_cast<uint8_t>(hash[0]) >> (8 - cs);
  secret::Wipe(hash);
  if (expected != checksum) return Fail(ErrChecksumIncorrect);
  return entropy;
}

Result<Secret> MnemonicToByteArray(std::string_view mnemonic, const WordList& list, bool raw) {
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    size_t sp = mnemonic.find(' ', start);
    pieces.push_back(mnemonic.substr(start, sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  // 12 pieces give 132 bits, 128 of them entropy, hence 17 bytes with the checksum and 16 without.
  size_t bitCount = 11 * pieces.size();
  size_t entBits = bitCount - bitCount % 32;
  size_t fullByteSize = entBits / 8 + 1;
  size_t checksumByteSize = fullByteSize - fullByteSize % 4;

  // Any fault found here, a wrong checksum included, comes back as ErrInvalidMnemonic;
  // ErrChecksumIncorrect is left for sentences whose spacing changes the packed number.
  if (!EntropyFromMnemonic(mnemonic, list)) return Fail(ErrInvalidMnemonic);

  Bits b;
  for (std::string_view piece : pieces) {
    b.Append(static_cast<uint32_t>(list.Index(std::string(piece)).value_or(0)), 11);
  }
  Secret rawEntropy = b.Prefix(entBits).ToBytes(checksumByteSize);
  Bits recomputed;
  // Compared as numbers, since an extra empty piece makes b longer: 13 pieces hold 143 bits
  // against 132 recomputed.
  if (!WithChecksum(rawEntropy.view(), recomputed) || !recomputed.SameNumber(b)) {
    return Fail(ErrChecksumIncorrect);
  }
  if (raw) return rawEntropy;
  return b.ToBytes(fullByteSize);
}

Result<Secret> NewSeedWithErrorChecking(std::string_view mnemonic, std::string_view password,
                                        const WordList& list) {
  if (auto r = MnemonicToByteArray(mnemonic, list); !r) return Fail(r.error());
  std::string salt = "mnemonic";
  salt += password;
  auto seed = platform::crypto::Pbkdf2HmacSha512(mnemonic, salt, 2048, 64);
  // The salt contains the password, so it is wiped before either outcome returns.
  secret::Wipe(salt);
  if (!seed) return Fail(seed.error());
  return Secret::Take(std::move(*seed));
}

void SetWordList(std::vector<std::string> list) {
  SetWordList(std::make_shared<const WordList>(std::move(list)));
}

void SetWordList(std::shared_ptr<const WordList> list) { current.store(std::move(list)); }

std::shared_ptr<const WordList> GetWordList() {
  std::shared_ptr<const WordList> list = current.load();
  return list ? list : wordlists::English();
}

Result<Secret> NewMnemonic(std::string_view entropy) {
  // The temporary pointer lives until the call has returned, so the list stays alive even if
  // SetWordList replaces it meanwhile.
  return NewMnemonic(entropy, *GetWordList());
}
Result<Secret> EntropyFromMnemonic(std::string_view mnemonic) {
  return EntropyFromMnemonic(mnemonic, *GetWordList());
}
Result<Secret> MnemonicToByteArray(std::string_view mnemonic, bool raw) {
  return MnemonicToByteArray(mnemonic, *GetWordList(), raw);
}
Result<Secret> NewSeedWithErrorChecking(std::string_view mnemonic, std::string_view password) {
  return NewSeedWithErrorChecking(mnemonic, password, *GetWordList());
}

void Init() {
  wordlists::Init();
  SetWordList(wordlists::English());
}

}  // namespace keystore::bip39
