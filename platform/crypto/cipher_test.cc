/*
 * Tests the authenticated and stream ciphers through their factories, and the random source. The
 * AEAD tests seal a known message, compare the bytes, open the result and then check that altered
 * input is refused. The stream tests run each cipher whole, in pieces and after a seek, all of
 * which must yield the same bytes, and then check the counter carry and compare against libsodium.
 * Expected values are lower-case hex, so results go through Hex before they are compared.
 */
#include "platform/crypto/cipher.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

#include "platform/crypto/random.h"
#include "platform/crypto/test_hex.h"

namespace platform::crypto {
namespace {

using testing::Hex;
using testing::Unhex;

// A view without a copy: the string must outlive the span, so tests keep their inputs in named
// variables.
std::span<const uint8_t> B(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
// The writable counterpart: XorKeyStream changes the string itself through this span.
std::span<uint8_t> W(std::string& s) { return {reinterpret_cast<uint8_t*>(s.data()), s.size()}; }

const std::string kDraftKey =
    Unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");

// The XChaCha draft's AEAD vector (A.3.1).
TEST(AeadTest, XChaCha20Poly1305DraftVector) {
  const std::string nonce = Unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
  const std::string aad = Unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  // The last literal is the 16-byte tag; the three before it are the ciphertext, as long as the
  // plaintext.
  const std::string want =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4e"
      "da7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2"
      "383565d3fff921f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49";
  auto a = NewXChaCha20Poly1305(B(kDraftKey));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)->NonceSize(), 24u);
  auto sealed = (*a)->Seal(B(nonce), B(plain), B(aad));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(Hex(*sealed), want);
  EXPECT_EQ((*a)->Open(B(nonce), B(*sealed), B(aad)).value(), plain);
  std::string bad = *sealed;
  // One flipped ciphertext bit has to make the whole message fail.
  bad[3] ^= 1;
  EXPECT_FALSE((*a)->Open(B(nonce), B(bad), B(aad)).has_value());
  // Open's aad defaults to empty, which differs from the aad the message was sealed with.
  EXPECT_FALSE((*a)->Open(B(nonce), B(*sealed)).has_value()) << "aad is authenticated";
}

// A 16-byte nonce, which only libcrypto's GCM takes; expected bytes from python3-cryptography.
TEST(AeadTest, AesGcmSixteenByteNonce) {
  const std::string iv = Unhex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  const std::string plain = "sixteen-byte nonces for every record of the store";
  // 49 bytes, so the last AES block is partial: three full blocks and one byte, sealed to 65 bytes
  // with the tag.
  struct Case {
    size_t keyLen;
    const char* want;
  };
  for (const Case& c :
       {Case{16,
             "4d302e39d260b878711d41b0253f0f7ab2073316b8c2cd0929665ca9fa33fb3fd8fc29220231fa4ccb"
             "406071936e8985598a04c1305fb5efb8621f55656da580d6"},
        Case{32,
             "59ca5bc87da8a35ba1e76bd4cd7ae2fee1203059185b238c98640fc4601554e26ffe9407b5bcd99d9a"
             "6155826b36d8827f341f182cc52dff2402d3de9caaf742e0"}}) {
    // The key is the byte sequence 00, 01, 02 and so on up to keyLen - 1.
    std::string key;
    for (size_t i = 0; i < c.keyLen; i++) key.push_back(static_cast<char>(i));
    auto a = NewAesGcm16(B(key));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ((*a)->NonceSize(), 16u);
    auto sealed = (*a)->Seal(B(iv), B(plain));
    ASSERT_TRUE(sealed.has_value()) << sealed.error().Text();
    EXPECT_EQ(Hex(*sealed), c.want) << c.keyLen;
    EXPECT_EQ((*a)->Open(B(iv), B(*sealed)).value(), plain);
    std::string bad = *sealed;
    // The last byte belongs to the tag, so here the ciphertext is intact and only the tag is
    // wrong.
    bad.back() ^= 0x80;
    EXPECT_FALSE((*a)->Open(B(iv), B(bad)).has_value());
  }
}

// Bad key sizes fail in the factories. The stream ciphers take their nonce or iv there too, while
// an AEAD gets a nonce with each message and so can refuse it only in Seal or Open.
TEST(CipherTest, RefusesWrongSizes) {
  const std::string k31(31, 'k'), k32(32, 'k'), k20(20, 'k'), n16(16, 'n'), n12(12, 'n');
  auto chacha = NewXChaCha20Poly1305(B(k31));
  ASSERT_FALSE(chacha.has_value());
  EXPECT_EQ(chacha.error().Text(), "chacha20poly1305: bad key length");
  EXPECT_FALSE(NewAesGcm16(B(k20)).has_value());
  EXPECT_FALSE(NewAesCtr(B(k20), B(n16)).has_value());
  EXPECT_FALSE(NewAesCtr(B(k32), B(n12)).has_value());
  EXPECT_FALSE(NewXChaCha20Stream(B(k32), B(n16)).has_value());
  // The key is valid here and k20 is merely the plaintext; the 12-byte nonce causes the refusal.
  EXPECT_FALSE(NewAesGcm16(B(k32)).value()->Seal(B(n12), B(k20)).has_value());
}

// The XChaCha draft's stream vector (A.3.2).
const std::string kDhole =
    "The dhole (pronounced \"dole\") is also known as the Asiatic wild dog, red dog, and "
    "whistling dog. It is about the size of a German shepherd but looks more like a long-legged "
    "fox. This highly elusive and skilled jumper is classified with wolves, coyotes, jackals, and "
    "foxes in the taxonomic family Canidae.";
const char* kDholeCipher =
    "4559abba4e48c16102e8bb2c05e6947f50a786de162f9b0b7e592a9b53d0d4e98d8d6410d540a1a6375b26d80dac"
    "e4fab52384c731acbf16a5923c0c48d3575d4d0d2c673b666faa731061277701093a6bf7a158a8864292a41c48e3"
    "a9b4c0daece0f8d98d0d7e05b37a307bbb66333164ec9e1b24ea0d6c3ffddcec4f68e7443056193a03c810e11344"
    "ca06d8ed8a2bfb1e8d48cfa6bc0eb4e2464b748142407c9f431aee769960e15ba8b96890466ef2457599852385c6"
    "61f752ce20f9da0c09ab6b19df74e76a95967446f8d0fd415e7bee2a12a114c20eb5292ae7a349ae577820d5520a"
    "1f3fb62a17ce6a7e68fa7c79111d8860920bc048ef43fe84486ccb87c25f0ae045f0cce1e7989a9aa220a28bdd48"
    "27e751a24a6d5c62d790a66393b93111c1a55dd7421a10184974c7c5";

// SP 800-38A F.5.5, CTR-AES256.Encrypt.
const std::string kCtrKey =
    Unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
// The iv ends in fe ff, so the second block's counter already carries into the next byte and ends
// in ff 00.
const std::string kCtrIv = Unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
const std::string kCtrPlain = Unhex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const char* kCtrCipher =
    "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
    "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6";

// The cipher is built by a function because each run needs a fresh stream at position 0. plain
// holds raw bytes, cipher holds hex.
struct StreamVector {
  const char* name;
  std::function<std::unique_ptr<StreamCipher>()> make;
  std::string plain;
  std::string cipher;
};

// The first lambda captures nonce by value, since the local is gone by the time make is called;
// the keys have static storage and need no capture.
std::vector<StreamVector> Vectors() {
  const std::string nonce = Unhex("404142434445464748494a4b4c4d4e4f5051525354555658");
  return {
      {"xchacha20", [=] { return NewXChaCha20Stream(B(kDraftKey), B(nonce)).value(); }, kDhole,
       kDholeCipher},
      {"aes-256-ctr", [] { return NewAesCtr(B(kCtrKey), B(kCtrIv)).value(); }, kCtrPlain,
       kCtrCipher},
  };
}

// In one pass, in pieces cut off the block boundaries, and after a seek to each offset.
TEST(StreamCipherTest, VectorsWholeSplitAndSought) {
  for (const auto& v : Vectors()) {
    SCOPED_TRACE(v.name);
    std::string whole = v.plain;
    auto s = v.make();
    s->XorKeyStream(W(whole));
    EXPECT_EQ(Hex(whole), v.cipher);
    EXPECT_EQ(s->Position(), v.plain.size());

    std::string pieces = v.plain;
    auto p = v.make();
    size_t at = 0;
    // The cuts fall after 1, 15, 64, 64, 128, 131 and 148 bytes: inside blocks, on their edges and
    // once with an empty piece. std::min trims a size to what remains, so the 64-byte AES vector
    // is used up after the third piece and later calls get empty spans.
    for (size_t n : {1, 14, 49, 0, 64, 3, 17, 200}) {
      n = std::min(n, pieces.size() - at);
      p->XorKeyStream(W(pieces).subspan(at, n));
      at += n;
    }
    p->XorKeyStream(W(pieces).subspan(at));
    EXPECT_EQ(Hex(pieces), v.cipher);

    // 16 is the second AES block and 64 the second ChaCha block, with 63 and 65 on either side of
    // that edge; 5 lies inside the first block. 65 is skipped for the 64-byte AES vector.
    for (size_t off : {size_t{0}, size_t{5}, size_t{16}, size_t{63}, size_t{64}, size_t{65}}) {
      if (off > v.plain.size()) continue;
      std::string tail = v.plain.substr(off);
      auto q = v.make();
      ASSERT_TRUE(q->Seek(off).ok());
      q->XorKeyStream(W(tail));
      // Each byte is two hex digits, so byte offset 5 is character 10 of the expected text.
      EXPECT_EQ(Hex(tail), std::string(v.cipher).substr(2 * off)) << off;
    }
  }
}

// The counter block is one 128-bit number: a carry runs through every byte.
TEST(StreamCipherTest, AesCtrCarriesAcrossTheWholeCounter) {
  // Adding one to sixteen ff bytes wraps to all zeros, so the second block under ivMax must equal
  // the first block under zero.
  const std::string ivMax(16, '\xff'), zero(16, '\0');
  auto s = NewAesCtr(B(kCtrKey), B(ivMax)).value();
  // XOR with zero bytes leaves the bare key stream, which is what gets compared.
  std::string two(32, '\0');
  s->XorKeyStream(W(two));
  auto z = NewAesCtr(B(kCtrKey), B(zero)).value();
  std::string one(16, '\0');
  z->XorKeyStream(W(one));
  EXPECT_EQ(Hex(two.substr(16)), Hex(one));
  auto sought = NewAesCtr(B(kCtrKey), B(ivMax)).value();
  // Byte 16 is the start of block 1, so Seek must reach the same wrapped counter that running
  // through block 0 does.
  ASSERT_TRUE(sought->Seek(16).ok());
  std::string again(16, '\0');
  sought->XorKeyStream(W(again));
  EXPECT_EQ(Hex(again), Hex(one));
}

// The stream agrees with libsodium's own XChaCha20 at any starting block and across the
// 32-bit counter word.
TEST(StreamCipherTest, XChaCha20AgreesWithLibsodium) {
  const std::string nonce = Unhex("404142434445464748494a4b4c4d4e4f5051525354555658");
  // 300 bytes span five 64-byte blocks. Starting at block 2^32 - 1, the second block needs a
  // counter above 32 bits, which shows whether the carry reaches the upper word.
  for (uint64_t block : {uint64_t{0}, uint64_t{1}, uint64_t{1000}, (uint64_t{1} << 32) - 1}) {
    std::string want(300, '\0');
    crypto_stream_xchacha20_xor_ic(reinterpret_cast<unsigned char*>(want.data()),
                                   reinterpret_cast<const unsigned char*>(want.data()), want.size(),
                                   B(nonce).data(), block, B(kDraftKey).data());
    auto s = NewXChaCha20Stream(B(kDraftKey), B(nonce)).value();
    // The seek lands 5 bytes into the block, so got has 295 bytes and is compared with want from
    // byte 5 on.
    ASSERT_TRUE(s->Seek(block * 64 + 5).ok());
    std::string got(295, '\0');
    // The split falls at byte 105 from the block start, inside the second block, so the second
    // call must resume within a partly used block.
    s->XorKeyStream(W(got).first(100));
    s->XorKeyStream(W(got).subspan(100));
    EXPECT_EQ(Hex(got), Hex(want.substr(5))) << block;
  }
}

// Two independent 32-byte draws coincide with probability 2^-256, so equal arrays mean the buffers
// were not filled with random bytes.
TEST(RandomTest, FillsAndDiffers) {
  std::array<uint8_t, 32> a{}, b{};
  EXPECT_EQ(ReadRandom(a).value(), 32u);
  EXPECT_EQ(ReadRandom(b).value(), 32u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace platform::crypto
