/*
 * Checks the encrypted file store by its bytes on disk as well as by its reads. Tests store
 * records through Open and Store, let the store go, inspect or damage the files in a temporary
 * directory, then open it again and compare with ExpectRecords. OpenKeyFile and DecryptBlock
 * repeat the decryption from the key files alone, with Block giving the expected plain bytes.
 * Deleting index.db before a reopen makes the store rebuild from its block files instead of the
 * state file. The crash tests run this same binary as a child that kills itself at a named point.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/crypto/cipher.h"
#include "platform/testenv/testenv.h"
#include "wuzoim/filestore/blockfile_fixture.h"
#include "wuzoim/filestore/filestore.h"
#include "wuzoim/filestore/record.h"

namespace wuzoim::filestore {
namespace {

using testing::Block;
using testing::ReadFile;
using testing::Rec;
using testing::WriteFile;
namespace fsys = std::filesystem;

// The name is part of the key derivation: it is the context of meta.key, and with ":1" added it is
// the context of block 1's key file. A store opened under another name would derive other keys.
const std::string kName = "db-global";

// Nothing in the system supplies a key generator; the tests derive keys with SHA-256 of a
// secret and the context, which a second implementation can repeat.
keyGen Prf(const std::string& secret) {
  // The secret is captured by value, so the generator may outlive the argument it was made from.
  // For "secret" and block 1 the hashed text is "secretdb-global:1", with no separator between the
  // two parts.
  return [secret](std::span<const uint8_t> ctx) -> Result<std::vector<uint8_t>> {
    std::string in = secret + std::string(ctx.begin(), ctx.end());
    // 32 bytes is both the size of a SHA-256 digest and the key length that XChaCha20-Poly1305
    // needs, so the digest serves as the key unchanged.
    std::vector<uint8_t> out(32);
    SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), out.data());
    return out;
  };
}

// A writable view of the string's own bytes, for ciphers that work in place. It must not be kept
// past a resize or the end of the string.
std::span<uint8_t> W(std::string& s) { return {reinterpret_cast<uint8_t*>(s.data()), s.size()}; }

// Settings of one Open call. The setters return the object itself so that they chain on a
// temporary; hook, maxAge, now, async and sleep have no setter and are assigned on a named Opts.
// The defaults give a ChaCha store with a generator and no compression.
struct Opts {
  StoreCipher cipher = ChaCha;
  keyGen prf = Prf("secret");
  // Left empty unless a test changes the generator; it is then the one that can still open the
  // existing key files.
  keyGen oldprf;
  StoreCompression cmp = NoCompression;
  uint64_t blockSize = 0;
  std::function<void(std::string_view)> hook;
  Duration maxAge{0};
  std::function<int64_t()> now;
  bool async = false;
  std::function<void(Duration)> sleep;

  Opts& Cipher(StoreCipher v) { return cipher = v, *this; }
  Opts& Gen(keyGen v) { return prf = std::move(v), *this; }
  Opts& Old(keyGen v) { return oldprf = std::move(v), *this; }
  Opts& Cmp(StoreCompression v) { return cmp = v, *this; }
  Opts& BlockSize(uint64_t v) { return blockSize = v, *this; }
};

// Builds both configurations afresh on each call, so a reopen shares nothing with the previous
// store but the directory. Failures come back in the Result, since several tests expect the open
// to be refused.
Result<std::shared_ptr<FileStore>> Open(const std::string& dir, const Opts& o = {}) {
  FileStoreConfig fc;
  fc.StoreDir = dir;
  fc.Cipher = o.cipher;
  fc.Compression = o.cmp;
  fc.BlockSize = o.blockSize;
  fc.hook = o.hook;
  fc.now = o.now;
  fc.AsyncFlush = o.async;
  fc.sleep = o.sleep;
  StreamConfig sc;
  sc.Name = kName;
  sc.MaxAge = o.maxAge;
  return NewFileStoreWithCreated(fc, sc, std::chrono::system_clock::now(), o.prf, o.oldprf);
}

// Contents follow from the number alone, so a test can rebuild the expected record at any time.
// R(4) has subject "s.1" and body "body-4"; R(3, 21) has subject "s.0" and 21 letters x after
// "body-3".
Rec R(uint64_t seq, size_t extra = 0) {
  return {seq, "s." + std::to_string(seq % 3), "",
          "body-" + std::to_string(seq) + std::string(extra, 'x')};
}

// Holds the store's lock for the whole call, as storeRawMsg takes the lock it runs under. The time
// is the sequence times 1000 ns, so record 8 is stamped 8 µs, which the expiry test relies on. A
// failed assertion leaves only this helper; the calling test goes on.
void Store(FileStore& fs, const Rec& r) {
  std::unique_lock lk(fs.mu);
  ASSERT_TRUE(fs.storeRawMsg(lk, r.subj, bytesOf(r.hdr), bytesOf(r.msg), 0,
                             static_cast<int64_t>(r.seq) * 1000, 0)
                  .ok());
}

Result<bool> Remove(FileStore& fs, uint64_t seq) {
  // The lock is passed in unlocked, unlike in Store: removeMsg is handed the lock object and not a
  // mutex already held.
  std::unique_lock lk(fs.mu, std::defer_lock);
  return fs.removeMsg(lk, seq, false, true, true);
}

// Every record of want reads back as written, and nothing else is there.
void ExpectRecords(FileStore& fs, const std::vector<Rec>& want, uint64_t last) {
  // want must be in ascending order, because k moves through it only on a match. With want holding
  // 1 and 4 and last 5, reads of 2, 3 and 5 have to fail. The final count catches records the loop
  // cannot see, such as ones beyond last.
  StoreMsg sm;
  size_t k = 0;
  for (uint64_t s = 1; s <= last; s++) {
    auto m = fs.msgForSeq(s, &sm);
    bool live = k < want.size() && want[k].seq == s;
    ASSERT_EQ(m.has_value(), live) << "seq " << s << (m ? "" : ": " + m.error().Text());
    if (!live) continue;
    EXPECT_EQ(sm.Subj, want[k].subj);
    EXPECT_EQ(std::string(sm.Msg.begin(), sm.Msg.end()), want[k].msg);
    k++;
  }
  EXPECT_EQ(fs.State().Msgs, want.size());
}

// Both ends are included: Seqs(5, 8) gives four records.
std::vector<Rec> Seqs(uint64_t from, uint64_t to) {
  std::vector<Rec> out;
  for (uint64_t s = from; s <= to; s++) out.push_back(R(s));
  return out;
}

// A key file opened without the store: the seed under the key-encryption key of context.
struct Opened {
  std::string nonce, seed;
};
// Splits the file into nonce and sealed seed, derives the key-encryption key from the context and
// opens the seed. An AES key file of 64 bytes is 16 of nonce, 32 of seed and 16 of tag; ChaCha has
// 24 of nonce, hence 72. A seed that does not open records a failure and comes back empty, so the
// caller still runs on.
Opened OpenKeyFile(StoreCipher sc, const std::string& file, const std::string& context) {
  auto k = Prf("secret")(bytesOf(context)).value();
  auto kek = sc == ChaCha ? platform::crypto::NewXChaCha20Poly1305(k).value()
                          : platform::crypto::NewAesGcm16(k).value();
  size_t ns = sc == ChaCha ? 24 : 16;
  auto b = bytesOf(file);
  auto seed = kek->Open(b.first(ns), b.subspan(ns));
  EXPECT_TRUE(seed.has_value());
  return {file.substr(0, ns), seed ? *seed : ""};
}

// Works on its own copy, which the by-value parameter provides. The stream starts at offset 0, so
// data has to be the block file from its first byte; a piece from the middle would meet the wrong
// part of the key stream.
std::string DecryptBlock(StoreCipher sc, const Opened& k, std::string data) {
  auto s = sc == ChaCha ? platform::crypto::NewXChaCha20Stream(bytesOf(k.seed), bytesOf(k.nonce))
                        : platform::crypto::NewAesCtr(bytesOf(k.seed), bytesOf(k.nonce));
  s.value()->XorKeyStream(W(data));
  return data;
}

// Pairs a cipher with the exact size of its key files, so that one test body covers both ciphers.
struct CipherCase {
  StoreCipher sc;
  size_t keyFile;
};
const CipherCase kCiphers[] = {{ChaCha, 72}, {AES, 64}};

TEST(Encrypted, KeyFilesAndSealedFiles) {
  for (const auto& c : kCiphers) {
    SCOPED_TRACE(c.sc);
    auto dir = platform::testenv::TempDir("enc");
    std::vector<Rec> recs = Seqs(1, 5);
    {
      // The inner scope drops the store before the files are read, so the checks below see what it
      // left on disk.
      auto fs = Open(dir, Opts().Cipher(c.sc));
      ASSERT_TRUE(fs.has_value()) << fs.error().Text();
      for (const auto& r : recs) Store(**fs, r);
      ASSERT_TRUE((*fs)->_writeFullState(true).ok());
    }
    std::string key = ReadFile(dir + "/msgs/1.key");
    // The size is asserted first because OpenKeyFile cuts the file at fixed offsets.
    ASSERT_EQ(key.size(), c.keyFile);
    ASSERT_EQ(ReadFile(dir + "/meta.key").size(), c.keyFile);
    // Exactly read and write for the owner: a bit for group or others would make the comparison
    // fail too.
    EXPECT_EQ(fsys::status(dir + "/msgs/1.key").permissions() & fsys::perms::all,
              fsys::perms::owner_read | fsys::perms::owner_write);

    // The block decrypts from its first byte under the seed and the nonce its key file holds.
    Opened bk = OpenKeyFile(c.sc, key, kName + ":1");
    std::string blk = ReadFile(dir + "/msgs/1.blk");
    EXPECT_NE(blk, Block(kName, 1, recs));
    EXPECT_EQ(DecryptBlock(c.sc, bk, blk), Block(kName, 1, recs));

    // "meta.inf" and "index.db": a nonce, then the bytes sealed with the stream key.
    Opened mk = OpenKeyFile(c.sc, ReadFile(dir + "/meta.key"), kName);
    auto aek = c.sc == ChaCha ? platform::crypto::NewXChaCha20Poly1305(bytesOf(mk.seed)).value()
                              : platform::crypto::NewAesGcm16(bytesOf(mk.seed)).value();
    size_t ns = aek->NonceSize();
    std::string inf = ReadFile(dir + "/meta.inf");
    auto json = aek->Open(bytesOf(inf).first(ns), bytesOf(inf).subspan(ns));
    ASSERT_TRUE(json.has_value());
    EXPECT_NE(json->find("\"name\":\"db-global\""), std::string::npos);
    std::string idx = ReadFile(dir + "/msgs/index.db");
    // The last 8 bytes of index.db lie outside the sealed part and are left off. With a 24-byte
    // nonce and a file of 200 bytes, the 168 bytes after the nonce are opened.
    auto state = aek->Open(bytesOf(idx).first(ns), bytesOf(idx).subspan(ns, idx.size() - ns - 8));
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ((*state)[0], 11);

    auto fs = Open(dir, Opts().Cipher(c.sc));
    ASSERT_TRUE(fs.has_value()) << fs.error().Text();
    ExpectRecords(**fs, recs, 5);
    // Resets the shared pointer inside the Result, which lets the store go before its files are
    // changed underneath it.
    fs->reset();

    // Refusals: a short block key file, and a key file with no generator to open it.
    WriteFile(dir + "/msgs/1.key", key.substr(0, 63));
    fsys::remove(dir + "/msgs/index.db");
    auto shortKey = Open(dir, Opts().Cipher(c.sc));
    ASSERT_FALSE(shortKey.has_value());
    EXPECT_TRUE(platform::error::Is(shortKey.error(), errBadKeySize)) << shortKey.error().Text();
    // The full key file goes back first, so the next two refusals can only come from the generator
    // and not from the size.
    WriteFile(dir + "/msgs/1.key", key);
    auto noKey = Open(dir, Opts().Cipher(c.sc).Gen(nullptr));
    ASSERT_FALSE(noKey.has_value());
    EXPECT_EQ(noKey.error(), errNoMainKey);
    // A generator with another secret yields a key that does not open the sealed keys. That is
    // reported differently from having no generator at all, so the text is checked here.
    auto wrong = Open(dir, Opts().Cipher(c.sc).Gen(Prf("other")));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_NE(wrong.error().Text().find("unable to recover keys"), std::string::npos)
        << wrong.error().Text();
  }
}

// Covers values that select no cipher: the enumerator for none and 7, which is cast in from
// outside the named ones. The 16-byte key fails for its length instead, as ChaCha takes 32.
TEST(Encrypted, BadCipherValues) {
  EXPECT_EQ(genEncryptionKey(NoCipher, std::vector<uint8_t>(32)).error(), errUnknownCipher);
  EXPECT_EQ(genEncryptionKey(static_cast<StoreCipher>(7), std::vector<uint8_t>(32)).error(),
            errUnknownCipher);
  EXPECT_EQ(
      genBlockEncryptionKey(NoCipher, std::vector<uint8_t>(32), std::vector<uint8_t>(24)).error(),
      errUnknownCipher);
  EXPECT_EQ(genEncryptionKey(ChaCha, std::vector<uint8_t>(16)).error().Text(),
            "chacha20poly1305: bad key length");
  auto dir = platform::testenv::TempDir("enc");
  // The default generator is still set here, and a generator combined with no cipher is refused.
  // The async test gets a plain store from NoCipher by passing an empty generator as well.
  auto fs = Open(dir, Opts().Cipher(NoCipher));
  ASSERT_FALSE(fs.has_value());
  EXPECT_TRUE(platform::error::Is(fs.error(), errUnknownCipher)) << fs.error().Text();
}

// Appends in many flushes, at offsets off the 64-byte blocks, before and after a reopen: an
// independent implementation decrypts the file in one pass from offset 0.
TEST(Encrypted, AppendsContinueTheKeyStream) {
  for (const auto& c : kCiphers) {
    SCOPED_TRACE(c.sc);
    auto dir = platform::testenv::TempDir("enc");
    std::vector<Rec> recs;
    // Record s carries s * 7 extra letters, from 7 up to 63, so the records differ in length and
    // their ends drift across the 64-byte key stream blocks.
    for (uint64_t s = 1; s <= 9; s++) recs.push_back(R(s, s * 7));
    {
      auto fs = Open(dir, Opts().Cipher(c.sc));
      ASSERT_TRUE(fs.has_value());
      for (size_t i = 0; i < 5; i++) Store(**fs, recs[i]);
    }
    {
      auto fs = Open(dir, Opts().Cipher(c.sc));
      ASSERT_TRUE(fs.has_value()) << fs.error().Text();
      // The second store has to resume the key stream at the current file size. Starting again
      // from 0 would still append bytes, but the one-pass decryption below would turn them into
      // garbage.
      for (size_t i = 5; i < recs.size(); i++) Store(**fs, recs[i]);
      ExpectRecords(**fs, recs, 9);
    }
    const std::string out = dir + "/plain";
    const std::string script = dir + "/decrypt.py";
    // The script derives the key as Prf does, opens the seed with the nonce from the key file, and
    // uses that same nonce for the block's stream: as the initial counter for AES-CTR, or as the
    // 24-byte nonce that makes ChaCha20 run as XChaCha20. It needs the cryptography, nacl and
    // Cryptodome modules.
    WriteFile(script, R"(import hashlib, sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
import nacl.bindings as nb
from Cryptodome.Cipher import ChaCha20
d, cipher, name, out = sys.argv[1:]
kek = hashlib.sha256(b"secret" + (name + ":1").encode()).digest()
key = open(d + "/msgs/1.key", "rb").read()
blk = open(d + "/msgs/1.blk", "rb").read()
if cipher == "chacha":
    nonce = key[:24]
    seed = nb.crypto_aead_xchacha20poly1305_ietf_decrypt(key[24:], None, nonce, kek)
    plain = ChaCha20.new(key=seed, nonce=nonce).decrypt(blk)
else:
    nonce = key[:16]
    seed = AESGCM(kek).decrypt(nonce, key[16:], None)
    d = Cipher(algorithms.AES(seed), modes.CTR(nonce)).decryptor()
    plain = d.update(blk) + d.finalize()
open(out, "wb").write(plain)
)");
    std::string cmd = "/usr/bin/python3 " + script + " " + dir + " " +
                      (c.sc == ChaCha ? "chacha" : "aes") + " " + kName + " " + out;
    // A missing interpreter or module and an authentication failure in the script all end in a
    // nonzero status, so the output file is compared only after a full run.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(ReadFile(out), Block(kName, 1, recs));
  }
}

// Parks a thread until Open; the flush task sleeps in it, so the test alone drives the flushes.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Never goes back to false: a Gate is used once, and a Wait that comes after Open returns at
  // once. The wait tests this flag, so neither an early Open nor a spurious wakeup does harm.
  bool open = false;
  void Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
  }
  void Open() {
    {
      std::lock_guard g(mu);
      open = true;
    }
    // Notifies after the mutex is released, so a woken thread need not block on it again.
    cv.notify_all();
  }
};

// Holds one write in flight with three gates: task keeps the background flush asleep, inFlight
// reports that the write has begun, and release lets it finish. Records 1 to 3 are in the held
// write, 4 is stored during it and 5 afterwards; the file must end up with the five in order.
TEST(Encrypted, AsyncFlushWritesWithoutTheBlockLock) {
  struct Case {
    StoreCipher sc;
    keyGen prf;
  };
  const Case cases[] = {{NoCipher, keyGen()}, {ChaCha, Prf("secret")}, {AES, Prf("secret")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sc);
    auto dir = platform::testenv::TempDir("encasync");
    std::vector<Rec> recs = Seqs(1, 5);
    Gate task, inFlight, release;
    // Makes just the first write stop at the gate. Later flushes pass straight through, or the
    // test would need a release for each.
    std::atomic<bool> first{true};
    Opts o = Opts().Cipher(c.sc).Gen(c.prf);
    o.async = true;
    // The lambdas refer to the gates by reference. The store lives in the inner scope below and so
    // goes before them.
    o.sleep = [&](Duration) { task.Wait(); };
    o.hook = [&](std::string_view p) {
      // The name is compared before the exchange, so another hook point cannot use up the one
      // stop.
      if (p != "flush.write" || !first.exchange(false)) return;
      inFlight.Open();
      release.Wait();
    };
    {
      auto fs = Open(dir, o);
      ASSERT_TRUE(fs.has_value()) << fs.error().Text();
      auto mb = (*fs)->lmb;
      for (size_t i = 0; i < 3; i++) Store(**fs, recs[i]);
      std::thread flusher([&] { EXPECT_TRUE(mb->flushPendingMsgs().ok()); });
      // Without this wait the store of record 4 could come before the write starts, and the
      // overlap would go untested.
      inFlight.Wait();
      // While the write runs, appends and reads of the block go on.
      Store(**fs, recs[3]);
      StoreMsg sm;
      ASSERT_TRUE((*fs)->msgForSeq(2, &sm).has_value());
      // A step that needs the file complete waits for the write and then adds its own bytes.
      std::thread locked([&] {
        std::unique_lock bl(mb->mu);
        EXPECT_TRUE(mb->flushPendingMsgsLocked().has_value());
      });
      // The locked thread may reach its flush before or after this; both orders have to give the
      // same file.
      release.Open();
      flusher.join();
      locked.join();
      Store(**fs, recs[4]);
      // The background task is still parked, so record 5 reaches the file only through this
      // explicit flush.
      ASSERT_TRUE(mb->flushPendingMsgs().ok());
      EXPECT_EQ(mb->pendingWriteSize(), 0u);
      {
        std::unique_lock bl(mb->mu);
        const auto size = fsys::file_size(mb->mfn);
        EXPECT_EQ(size, Block(kName, 1, recs).size());
        // bek is null in the plain case. Otherwise the stream position has to equal the file size:
        // one key byte is used per byte written, with none skipped or used twice.
        if (mb->bek) {
          EXPECT_EQ(mb->bek->Position(), size);
        }
      }
      // Frees the sleeping flush task before the store goes out of scope, so that it is no longer
      // stuck in the gate.
      task.Open();
      ExpectRecords(**fs, recs, 5);
    }
    fsys::remove(dir + "/msgs/index.db");
    auto fs = Open(dir, Opts().Cipher(c.sc).Gen(c.prf));
    ASSERT_TRUE(fs.has_value()) << fs.error().Text();
    ExpectRecords(**fs, recs, 5);
  }
}

// Runs four opens over one directory, each starting from the files the last one left. The
// hand-written blocks have no key files, so the first open meets plain data.
TEST(Encrypted, PlainBlocksAndOtherKeysAreConvertedOnFirstUse) {
  const std::vector<Rec> b1 = Seqs(1, 4), b2 = Seqs(5, 8);
  std::vector<Rec> all = b1;
  all.insert(all.end(), b2.begin(), b2.end());
  auto dir = platform::testenv::TempDir("enc");
  fsys::create_directories(dir + "/msgs");
  WriteFile(dir + "/msgs/1.blk", Block(kName, 1, b1));
  WriteFile(dir + "/msgs/2.blk", Block(kName, 2, b2));

  struct Step {
    const char* name;
    Opts opts;
    size_t keyFile;
  };
  // The order matters: the third step can open the keys only because the second left them under
  // "secret", and the fourth succeeds without an old generator only if the third rewrapped or
  // replaced them.
  const Step steps[] = {
      {"plain blocks in an AES store", Opts().Cipher(AES), 64},
      {"AES to ChaCha", Opts().Cipher(ChaCha), 72},
      {"a new key generator, the old one given", Opts().Gen(Prf("next")).Old(Prf("secret")), 72},
      {"the same again: nothing to convert", Opts().Gen(Prf("next")), 72},
  };
  std::string before;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    fsys::remove(dir + "/msgs/index.db");
    auto fs = Open(dir, s.opts);
    ASSERT_TRUE(fs.has_value()) << fs.error().Text();
    ExpectRecords(**fs, all, all.size());
    for (const char* f : {"/msgs/1.key", "/msgs/2.key"}) {
      EXPECT_EQ(ReadFile(dir + f).size(), s.keyFile);
    }
    EXPECT_FALSE(fsys::exists(dir + "/msgs/1.key.new"));
    std::string now = ReadFile(dir + "/msgs/1.blk");
    EXPECT_NE(now, Block(kName, 1, b1));
    // Only the third step gives an old generator, with the cipher staying ChaCha. Changed block
    // bytes show that the data itself was encrypted anew and not just the key file.
    if (s.opts.oldprf) {
      EXPECT_NE(now, before);
    }
    before = now;
    // Appends after the conversion continue the new key stream.
    all.push_back(R(all.size() + 1));
    // Each step adds one record, so the list grows from 8 to 12. Its size plus one is the next
    // sequence because no number is ever missing.
    Store(**fs, all.back());
    ExpectRecords(**fs, all, all.size());
  }
}

// A directory sits where the conversion wants its temporary file, which makes the rewrite fail on
// demand.
TEST(Encrypted, FailedConversionLeavesThePlainBlock) {
  auto dir = platform::testenv::TempDir("enc");
  fsys::create_directories(dir + "/msgs/1.new");  // the rewrite cannot create its file
  const std::string plain = Block(kName, 1, Seqs(1, 3));
  WriteFile(dir + "/msgs/1.blk", plain);
  auto fs = Open(dir);
  ASSERT_FALSE(fs.has_value());
  EXPECT_EQ(ReadFile(dir + "/msgs/1.blk"), plain);
  // A leftover key file would make the next open treat the plain block as encrypted, so neither
  // key name may remain.
  EXPECT_FALSE(fsys::exists(dir + "/msgs/1.key"));
  EXPECT_FALSE(fsys::exists(dir + "/msgs/1.key.new"));
  fsys::remove(dir + "/msgs/1.new");
  auto again = Open(dir);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  ExpectRecords(**again, Seqs(1, 3), 3);
}

// Recompression of a finished block runs on the shared scheduler; waits until block's has.
void WaitRecompressed(msgBlock& mb) {
  // 4000 rounds of 5 ms give about 20 seconds. The sleep is outside the lock, since the
  // recompression needs the block too.
  for (int i = 0; i < 4000; i++) {
    {
      std::unique_lock bl(mb.mu);
      if (mb.cmp == S2Compression) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "block " << mb.index << " was never recompressed";
}

// A recompression still queued when its store goes leaves the block: the block outlives the
// store, which the rewrite would otherwise reach through it.
TEST(Encrypted, StoreGoesBeforeItsRecompression) {
  // Repeats because the outcome depends on how the scheduler's timing falls against the store's
  // end.
  for (int round = 0; round < 20; round++) {
    auto dir = platform::testenv::TempDir("enc");
    std::shared_ptr<msgBlock> first;
    std::weak_ptr<FileStore> gone;
    {
      auto fs = Open(dir, Opts().Cipher(ChaCha).Cmp(S2Compression).BlockSize(200));
      ASSERT_TRUE(fs.has_value()) << fs.error().Text();
      for (const auto& r : Seqs(1, 40)) {
        Store(**fs, r);
        // Stops as soon as a second block exists: the first is then finished and its recompression
        // has just been asked for.
        if ((*fs)->blks.size() > 1) break;
      }
      ASSERT_GT((*fs)->blks.size(), 1u);
      first = (*fs)->blks[0];
      gone = *fs;
    }
    // A task of the store's own may hold it a moment longer.
    for (int i = 0; i < 4000 && !gone.expired(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(gone.expired());
    // The last holder may still be running the store's destructor on a scheduler thread.
    bool closed = false;
    // expired() turns true when the last owner lets go, which is before the destructor has
    // finished. The closed flag therefore gets its own wait, read under the block's lock.
    for (int i = 0; i < 4000 && !closed; i++) {
      {
        std::unique_lock bl(first->mu);
        closed = first->closed;
      }
      if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(closed);
  }
}

// The round trips of an unencrypted store: reopening from the state file and by scan,
// compaction (fresh keys for the rewritten block), recompression.
TEST(Encrypted, RoundTrips) {
  for (const auto& c : kCiphers) {
    SCOPED_TRACE(c.sc);
    auto dir = platform::testenv::TempDir("enc");
    Opts o = Opts().Cipher(c.sc).Cmp(S2Compression).BlockSize(200);
    std::vector<Rec> recs = Seqs(1, 30);
    std::string key1;
    {
      auto fs = Open(dir, o);
      ASSERT_TRUE(fs.has_value()) << fs.error().Text();
      // Block 1's key is read while it is still the block being written: its recompression
      // starts only once it is finished.
      for (const auto& r : recs) {
        Store(**fs, r);
        // Reads the key once, after the first record, since a later read could already find the
        // replaced one.
        if (key1.empty()) key1 = ReadFile(dir + "/msgs/1.key");
      }
      ASSERT_GT((*fs)->blks.size(), 3u);
      ASSERT_EQ((*fs)->blks[0]->index, 1u);
      WaitRecompressed(*(*fs)->blks[0]);
      ExpectRecords(**fs, recs, 30);
      // Most of block 2 goes; compaction rewrites it under fresh keys.
      auto b2 = (*fs)->blks[1];
      std::string key2 = ReadFile(dir + "/msgs/2.key");
      std::vector<Rec> kept;
      for (const auto& r : recs) {
        // Leaves the block's first record, so firstSeq stays a steady bound while the loop removes
        // the others. A block holding 4 to 6 would lose 5 and 6.
        bool drop = r.seq > b2->firstSeq.load() && r.seq <= b2->lastSeq.load();
        if (drop) {
          ASSERT_TRUE(Remove(**fs, r.seq).value());
        } else {
          kept.push_back(r);
        }
      }
      {
        // compact runs with the block's lock already held by the caller.
        std::unique_lock bl(b2->mu);
        b2->compact();
      }
      EXPECT_NE(ReadFile(dir + "/msgs/2.key"), key2);
      // The first 16 bytes are nonce under both ciphers. The whole file differing would not prove
      // that, as a new seal under the old nonce would change it too.
      EXPECT_NE(ReadFile(dir + "/msgs/2.key").substr(0, 16), key2.substr(0, 16));
      ExpectRecords(**fs, kept, 30);
      recs = kept;
      ASSERT_TRUE((*fs)->_writeFullState(true).ok());
    }
    // Recompression ran on every finished block: fresh keys for block 1 too.
    EXPECT_NE(ReadFile(dir + "/msgs/1.key"), key1);
    // The state file pass comes first, because the scan pass deletes index.db.
    for (bool scan : {false, true}) {
      SCOPED_TRACE(scan ? "by scan" : "from the state file");
      if (scan) fsys::remove(dir + "/msgs/index.db");
      auto fs = Open(dir, o);
      ASSERT_TRUE(fs.has_value()) << fs.error().Text();
      ExpectRecords(**fs, recs, 30);
      EXPECT_FALSE((*fs)->lostData().has_value());
    }
  }
}

// Age expiry removes whole encrypted blocks with their key files; the rest reopens.
TEST(Encrypted, Expiry) {
  for (const auto& c : kCiphers) {
    SCOPED_TRACE(c.sc);
    auto dir = platform::testenv::TempDir("enc");
    // A settable clock in nanoseconds, shared with the store's now callback. It stays at 0 while
    // the records are stored.
    auto now = std::make_shared<std::atomic<int64_t>>(0);
    Opts o = Opts().Cipher(c.sc).BlockSize(200);
    o.maxAge = std::chrono::hours(1);
    o.now = [now] { return now->load(); };
    std::vector<Rec> recs = Seqs(1, 12);
    {
      auto fs = Open(dir, o);
      ASSERT_TRUE(fs.has_value()) << fs.error().Text();
      for (const auto& r : recs) Store(**fs, r);
      ASSERT_TRUE(fsys::exists(dir + "/msgs/1.key"));
      // Records 1 to 8 (stored at 1 to 8 µs) are more than an hour old.
      now->store(int64_t{3600} * 1'000'000'000 + 8500);
      (*fs)->expireMsgs();
      // The clock stands at one hour plus 8500 ns, so the cutoff is 8500: record 8, stamped 8000,
      // is gone, while record 9, stamped 9000, is 500 ns short of the hour and stays through both
      // reopens.
      recs.erase(recs.begin(), recs.begin() + 8);
      ExpectRecords(**fs, recs, 12);
      EXPECT_FALSE(fsys::exists(dir + "/msgs/1.blk"));
      EXPECT_FALSE(fsys::exists(dir + "/msgs/1.key"));
      ASSERT_TRUE((*fs)->_writeFullState(true).ok());
    }
    for (bool scan : {false, true}) {
      if (scan) fsys::remove(dir + "/msgs/index.db");
      auto fs = Open(dir, o);
      ASSERT_TRUE(fs.has_value()) << fs.error().Text();
      ExpectRecords(**fs, recs, 12);
    }
  }
}

// A damaged tail is cut by writing the intact records again under fresh keys; appends go on
// from the new end of the file.
TEST(Encrypted, DamagedTailIsRewrittenUnderFreshKeys) {
  for (const auto& c : kCiphers) {
    SCOPED_TRACE(c.sc);
    auto dir = platform::testenv::TempDir("enc");
    std::vector<Rec> recs = Seqs(1, 6);
    {
      auto fs = Open(dir, Opts().Cipher(c.sc));
      ASSERT_TRUE(fs.has_value());
      for (const auto& r : recs) Store(**fs, r);
    }
    const std::string key = ReadFile(dir + "/msgs/1.key");
    std::string blk = ReadFile(dir + "/msgs/1.blk");
    // In a stream cipher a flipped bit changes the same plain bit and nothing else, so only record
    // 6 is harmed.
    blk[blk.size() - 3] ^= 0x40;  // inside the last record's checksum
    WriteFile(dir + "/msgs/1.blk", blk);
    fsys::remove(dir + "/msgs/index.db");
    recs.pop_back();
    {
      auto fs = Open(dir, Opts().Cipher(c.sc));
      ASSERT_TRUE(fs.has_value()) << fs.error().Text();
      ExpectRecords(**fs, recs, 5);
      EXPECT_TRUE((*fs)->lostData().has_value());
      // The damaged bytes and the key that opens them are kept together; either one alone would be
      // of no use.
      EXPECT_EQ(ReadFile(dir + "/msgs/1.blk.bad"), blk);
      EXPECT_EQ(ReadFile(dir + "/msgs/1.blk.bad.key"), key);
      std::string now = ReadFile(dir + "/msgs/1.key");
      // Records are encrypted again from offset 0, so a new nonce and seed keep the old key stream
      // from covering different bytes.
      EXPECT_NE(now.substr(0, 16), key.substr(0, 16));
      EXPECT_EQ(
          DecryptBlock(c.sc, OpenKeyFile(c.sc, now, kName + ":1"), ReadFile(dir + "/msgs/1.blk")),
          Block(kName, 1, recs));
      recs.push_back(R(6));  // the lost record's number is free again: nothing recorded it
      Store(**fs, recs.back());
    }
    auto fs = Open(dir, Opts().Cipher(c.sc));
    ASSERT_TRUE(fs.has_value()) << fs.error().Text();
    ExpectRecords(**fs, recs, 6);
  }
}

// The child half of the crash tests: re-keys or compacts block 1 and dies at the named point.
TEST(EncryptedCrash, Child) {
  const char* dir = std::getenv("FILESTORE_CRASH_DIR");
  const char* at = std::getenv("FILESTORE_CRASH_AT");
  const char* what = std::getenv("FILESTORE_CRASH_DO");
  // In an ordinary run of the suite the variables are unset and this test passes without doing
  // anything.
  if (!dir || !at || !what) return;
  std::string point = at;
  Opts o;
  o.hook = [point](std::string_view p) {
    // SIGKILL cannot be caught, so no destructor or exit handler gets to tidy the files before the
    // process ends.
    if (p == point) ::raise(SIGKILL);
  };
  if (std::string_view(what) == "compact") {
    auto fs = Open(dir, o);
    ASSERT_TRUE(fs.has_value());
    auto mb = (*fs)->blks.front();
    std::unique_lock bl(mb->mu);
    mb->compactWithFloor((*fs)->state.FirstSeq);
  } else {
    auto fs = Open(dir, o);  // opened under ChaCha, the AES block is re-keyed on first use
    ASSERT_TRUE(fs.has_value());
    StoreMsg sm;
    (void)(*fs)->msgForSeq(1, &sm);
  }
  // A plain exit status, which the parent's check for a signal rejects.
  _exit(3);  // the point was never reached
}

// Builds a store, lets the child die part way through rewriting block 1, and then requires every
// live record to read back, whichever side of the rewrite the kill fell on.
TEST(EncryptedCrash, KilledRekeyOrCompactionKeepsEveryRecord) {
  for (const char* what : {"rekey", "compact"}) {
    for (const char* point : {"rekey.key", "rekey.block", "rekey.renamed", "rekey.done"}) {
      SCOPED_TRACE(std::string(what) + " " + point);
      auto dir = platform::testenv::TempDir("enc");
      std::vector<Rec> recs = Seqs(1, 12), live;
      {
        // The child always opens with ChaCha. Starting from AES therefore forces a re-key, while
        // starting from ChaCha leaves compaction as the work to interrupt.
        auto fs = Open(
            dir, Opts().Cipher(std::string_view(what) == "rekey" ? AES : ChaCha).BlockSize(200));
        ASSERT_TRUE(fs.has_value());
        for (const auto& r : recs) Store(**fs, r);
        for (const auto& r : recs) {
          if (r.seq == 2 || r.seq == 3) {
            ASSERT_TRUE(Remove(**fs, r.seq).value());
          } else {
            live.push_back(r);
          }
        }
        ASSERT_TRUE((*fs)->_writeFullState(true).ok());
      }
      // Only the forking thread exists in the child, so it executes the binary afresh instead of
      // running the store there.
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::setenv("FILESTORE_CRASH_DIR", dir.c_str(), 1);
        ::setenv("FILESTORE_CRASH_AT", point, 1);
        ::setenv("FILESTORE_CRASH_DO", what, 1);
        ::execl("/proc/self/exe", "child", "--gtest_filter=EncryptedCrash.Child", nullptr);
        // Reached only when execl fails; _exit keeps the copied process from running the parent's
        // test cleanup.
        _exit(2);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
      EXPECT_EQ(WTERMSIG(status), SIGKILL);
      // The first open has to settle what the kill left behind; the second shows that it left the
      // files in order itself.
      for (int round = 0; round < 2; round++) {
        auto fs = Open(dir, Opts().Cipher(ChaCha));
        ASSERT_TRUE(fs.has_value()) << fs.error().Text();
        ExpectRecords(**fs, live, 12);
        EXPECT_FALSE((*fs)->lostData().has_value());
        EXPECT_FALSE(fsys::exists(dir + "/msgs/1.key.new"));
      }
    }
  }
}

}  // namespace
}  // namespace wuzoim::filestore
