/*
 * Checks the vault's stored form, its order of store calls and its answers to failures, damage and
 * concurrent use, over an in-memory store. The fixture gives each test a fresh store with a vault
 * on top; tests act through the vault and then look beneath it, at raw entries or at the journal
 * of store calls. An entry is a header "<id>:<count>" that names Base64 chunks of up to 900
 * characters, sealed with AES-256-GCM under a master key kept in the same store. Failures are set
 * by kind of call and position, so a loop can move one through the steps of an operation.
 */
#include "vault/vault.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <vector>

#include "common/async/timeout.hpp"
#include "os/memory_store.hpp"
#include "common/base64.hpp"

namespace velvane::vault {
namespace {

using os::MemoryStore;
using Op = MemoryStore::Op;
constexpr std::string_view svc = kServiceName;

// A value of `n` bytes, different for each `seed`.
std::string text_of(std::size_t n, char seed = 'a') {
  std::string s(n, ' ');
  // Bytes stay between '!' (33) and 'z' (122), so the text is valid UTF-8 with one byte per
  // character. With seed 'a' (97) the first byte is 33 + 97 % 90 = 40.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + (seed + i * 7) % 90);
  return s;
}

// The id stays text because chunk names are built from it character for character.
struct Header {
  std::string id;
  std::size_t count;
};

class VaultTest : public ::testing::Test {
 protected:
  // The header of `name` as stored, when it has the form the vault writes.
  std::optional<Header> header(std::string_view name) const {
    auto text = store.raw(svc, name);
    if (!text) return std::nullopt;
    auto colon = text->find(':');
    if (colon == std::string::npos) return std::nullopt;
    Header h{text->substr(0, colon), 0};
    std::uint64_t id;
    // The parsed number is not used: parsing only proves that the id is decimal and fits 64 bits.
    // Comparing the end pointer refuses leftovers, so "12x" fails.
    auto [end, ec] = std::from_chars(h.id.data(), h.id.data() + h.id.size(), id);
    if (ec != std::errc() || end != h.id.data() + h.id.size() || h.id.empty()) return std::nullopt;
    auto count = text->substr(colon + 1);
    // from_chars takes no plus sign and no leading space, so this is stricter than the vault,
    // which reads a count of "+2". A second colon fails too: "7:2:1" leaves "2:1", and parsing
    // stops after the 2.
    auto [cend, cec] = std::from_chars(count.data(), count.data() + count.size(), h.count);
    if (cec != std::errc() || cend != count.data() + count.size()) return std::nullopt;
    return h;
  }

  static std::string chunk_name(std::string_view name, const std::string& id, std::size_t k) {
    return std::string(name) + "-" + id + "-" + std::to_string(k);
  }

  // Every credential the vault holds for `name` (header and chunks of any generation).
  std::set<std::string> users_of(std::string_view name) const {
    std::set<std::string> out;
    for (auto& [service, user] : store.items()) {
      // The hyphen in the prefix keeps an entry such as entry10 out of the set for entry1.
      if (service == svc && (user == name || user.starts_with(std::string(name) + "-"))) {
        out.insert(user);
      }
    }
    return out;
  }

  // The exact set a finished save should leave: the header and chunks 0 to count - 1. Comparing it
  // with users_of shows missing chunks as well as old ones left behind.
  std::set<std::string> users_for(std::string_view name, const Header& h) const {
    std::set<std::string> out{std::string(name)};
    for (std::size_t k = 0; k < h.count; ++k) out.insert(chunk_name(name, h.id, k));
    return out;
  }

  // Seals `plain` under the store's master key exactly as the vault does and stores it
  // as entry `name` behind the vault's back.
  void plant(std::string_view name, std::string_view plain) {
    // A master key must already be stored, so a test saves something first; value() throws without
    // one. A failed ASSERT here leaves only this helper, and the calling test goes on.
    auto master = base64_decode(store.raw(svc, "master").value());
    ASSERT_TRUE(master && master->size() == 32);
    // The layout is a 12-byte nonce, the ciphertext, which in GCM is as long as the plain text,
    // and a 16-byte tag. Five bytes of text make 33, with the tag at offset 17.
    std::vector<unsigned char> sealed(12 + plain.size() + 16);
    for (std::size_t i = 0; i < 12; ++i) sealed[i] = static_cast<unsigned char>(i * 31);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, tail = 0;
    ASSERT_EQ(
        EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(master->data()), sealed.data()),
        1);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, sealed.data() + 12, &len,
                                reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size())),
              1);
    ASSERT_EQ(EVP_EncryptFinal_ex(ctx, sealed.data() + 12 + len, &tail), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + 12 + plain.size()),
              1);
    EVP_CIPHER_CTX_free(ctx);
    auto text = base64_encode(std::as_bytes(std::span(sealed)));
    // Rounds up: 1372 characters give (1372 + 899) / 900 = 2 chunks, and substr cuts the second
    // one short at 472.
    std::size_t count = (text.size() + 899) / 900;
    for (std::size_t k = 0; k < count; ++k) {
      store.put(svc, chunk_name(name, "7", k), text.substr(k * 900, 900));
    }
    store.put(svc, name, "7:" + std::to_string(count));
  }

  // Declared before the vault, which works on it: members are built in this order and destroyed in
  // reverse, so the store outlives its user.
  MemoryStore store;
  Vault vault{store};
};

TEST_F(VaultTest, StoredFormHasTheDocumentedSizes) {
  struct Case {
    std::size_t plain, sealed, text;
    std::vector<std::size_t> chunks;
  };
  // Sealing adds 28 bytes and Base64 turns every 3 bytes, or a part of 3, into 4 characters. So
  // 647 bytes become 675, then 900, which fill one chunk exactly; one byte more gives 676, then
  // 904, and a second chunk of 4.
  const Case cases[] = {
      {1000, 1028, 1372, {900, 472}},
      {0, 28, 40, {40}},
      {647, 675, 900, {900}},
      {648, 676, 904, {900, 4}},
      {1322, 1350, 1800, {900, 900}},
      {67472, 67500, 90000, std::vector<std::size_t>(100, 900)},  // the largest value
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.plain);
    const std::string name = "size" + std::to_string(c.plain);
    const std::string value = text_of(c.plain);
    ASSERT_TRUE(vault.save(name, value));

    auto h = header(name);
    ASSERT_TRUE(h);
    ASSERT_EQ(h->count, c.chunks.size());
    std::string joined;
    for (std::size_t k = 0; k < h->count; ++k) {
      auto chunk = store.raw(svc, chunk_name(name, h->id, k));
      ASSERT_TRUE(chunk) << k;
      EXPECT_EQ(chunk->size(), c.chunks[k]) << k;
      joined += *chunk;
    }
    EXPECT_EQ(joined.size(), c.text);
    auto sealed = base64_decode(joined);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), c.sealed);
    EXPECT_EQ(users_of(name), users_for(name, *h));

    auto back = vault.get(name);
    ASSERT_TRUE(back);
    // Compared inside EXPECT_TRUE so that a failure does not print both values, up to 67472 bytes
    // each.
    EXPECT_TRUE(*back == value);
  }
}

TEST_F(VaultTest, FirstSaveMakesTheMasterKeyThenChunksInOrderThenTheHeader) {
  ASSERT_TRUE(vault.save("local", text_of(1000)));
  auto h = header("local");
  ASSERT_TRUE(h);
  auto master = base64_decode(store.raw(svc, "master").value());
  ASSERT_TRUE(master);
  EXPECT_EQ(master->size(), 32u);

  struct Step {
    Op op;
    std::string user;
  };
  // The master key comes first because the chunks are sealed with it. The entry's own header is
  // read to learn of older chunks, and it is written last, so it never names a chunk that is not
  // stored yet.
  const std::vector<Step> expected = {{Op::read, "master"},
                                      {Op::write, "master"},
                                      {Op::read, "local"},
                                      {Op::write, chunk_name("local", h->id, 0)},
                                      {Op::write, chunk_name("local", h->id, 1)},
                                      {Op::write, "local"}};
  // The calls to raw above, also those inside header(), leave no trace in the journal; otherwise
  // the exact size would not match.
  auto journal = store.journal();
  ASSERT_EQ(journal.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(journal[i].op, expected[i].op);
    EXPECT_EQ(journal[i].service, svc);
    EXPECT_EQ(journal[i].user, expected[i].user);
  }
}

TEST_F(VaultTest, SavingAgainSwitchesToNewChunksAndDeletesTheOldOnes) {
  ASSERT_TRUE(vault.save("obs", text_of(1000, 'a')));
  auto first = header("obs").value();
  const auto master = store.raw(svc, "master");
  store.clear_journal();

  ASSERT_TRUE(vault.save("obs", text_of(1500, 'b')));
  auto second = header("obs").value();
  EXPECT_NE(second.id, first.id);
  // 1500 bytes are 1528 sealed and 2040 in Base64, which takes two full chunks and one of 240.
  EXPECT_EQ(second.count, 3u);
  EXPECT_EQ(users_of("obs"), users_for("obs", second));
  EXPECT_TRUE(store.raw(svc, "master") == master);
  EXPECT_TRUE(vault.get("obs").value() == text_of(1500, 'b'));

  // The header switches before anything old is deleted.
  auto journal = store.journal();
  std::vector<std::string> tail;
  for (auto& e : journal) {
    if (e.op != Op::read) tail.push_back(e.user);
  }
  // Until "obs" is written the old header still points at the old chunks, all present; afterwards
  // the new one points at the new chunks. Deleting earlier would leave a header naming chunks that
  // are gone.
  const std::vector<std::string> expected = {
      chunk_name("obs", second.id, 0), chunk_name("obs", second.id, 1),
      chunk_name("obs", second.id, 2), "obs",
      chunk_name("obs", first.id, 0),  chunk_name("obs", first.id, 1)};
  EXPECT_EQ(tail, expected);
}

TEST_F(VaultTest, AMissingEntryIsEmptyAndMakesNoMasterKey) {
  EXPECT_EQ(vault.get("youtube").error(), Code::empty);
  EXPECT_TRUE(store.items().empty());
  // A store that cannot answer is not "missing".
  store.fail_at(Op::read, 0);
  EXPECT_EQ(vault.get("youtube").error(), Code::vault);
}

TEST_F(VaultTest, EveryFailedWriteLeavesTheOldValueReadable) {
  ASSERT_TRUE(vault.save("kick", text_of(1000, 'o')));
  const auto master = store.raw(svc, "master");
  // Positions count from the fail_at call, so each round moves the failure one write further into
  // the save. The round in which the save succeeds is the first whose position lies past the last
  // write. The bound of 20 stops the loop if that never happens.
  for (std::size_t n = 0;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 20u);
    store.fail_at(Op::write, n);
    auto saved = vault.save("kick", text_of(2500, 'n'));
    // Cleared before the checks, so that a failure that was not reached cannot hit a later call.
    store.clear_failures();
    if (saved) {
      EXPECT_TRUE(vault.get("kick").value() == text_of(2500, 'n'));
      // 2500 bytes are 2528 sealed and 3372 in Base64, hence four chunks; with the header that
      // makes writes 0 to 4, and position 5 is never reached.
      EXPECT_EQ(n, 5u);  // four chunks and the header were each failed once
      break;
    }
    EXPECT_EQ(saved.error(), Code::vault);
    EXPECT_TRUE(vault.get("kick").value() == text_of(1000, 'o'));
    EXPECT_TRUE(store.raw(svc, "master") == master);
  }
}

TEST_F(VaultTest, EveryFailedWriteOfAFirstSaveLeavesTheEntryEmpty) {
  for (std::size_t n = 0;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 20u);
    store.fail_at(Op::write, n);
    auto saved = vault.save("twitch", "key");
    store.clear_failures();
    if (saved) break;
    EXPECT_EQ(saved.error(), Code::vault);
    // The entry exists only through its header. A master key or a chunk that was stored before the
    // failure does not make it readable, so the answer is empty and not an error of the vault.
    EXPECT_EQ(vault.get("twitch").error(), Code::empty);
  }
  EXPECT_EQ(vault.get("twitch").value(), "key");
  // The master key, once stored, was kept by every later attempt.
  std::size_t master_writes = 0;
  // The journal also records calls that failed, so those are left out of the count.
  for (auto& e : store.journal())
    master_writes += e.op == Op::write && e.user == "master" && !e.failed;
  EXPECT_EQ(master_writes, 1u);
}

TEST_F(VaultTest, FailedReadsAndDeletionsNeverLoseAValue) {
  ASSERT_TRUE(vault.save("vimeo", text_of(1000, 'o')));
  const auto master = store.raw(svc, "master");
  std::string current = text_of(1000, 'o');
  for (std::size_t n = 0; n < 4; ++n) {
    SCOPED_TRACE(n);
    // The length grows with n, so each value differs from the one before it and a stale read
    // cannot pass for the new value.
    std::string next = text_of(1000 + n, 'n');
    store.fail_at(Op::read, n);
    store.fail_at(Op::remove, n);
    auto saved = vault.save("vimeo", next);
    store.clear_failures();
    // A failed master read fails the save (the key is never replaced); a failed header
    // read or chunk deletion only leaves old chunks behind.
    if (saved) current = next;
    // Read 0 of a save is the master key, the one read it cannot do without. Read 1 is the old
    // header, and the save succeeds without it.
    EXPECT_EQ(saved.has_value(), n != 0);
    EXPECT_TRUE(vault.get("vimeo").value() == current);
    EXPECT_TRUE(store.raw(svc, "master") == master);
  }
  for (std::size_t n = 0;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 10u);
    store.fail_at(Op::read, n);
    auto got = vault.get("vimeo");
    store.clear_failures();
    if (got) {
      EXPECT_TRUE(*got == current);
      EXPECT_EQ(n, 4u);  // header, two chunks, master
      break;
    }
    EXPECT_EQ(got.error(), Code::vault);
  }
}

TEST_F(VaultTest, DamagedEntriesReadAsVault) {
  ASSERT_TRUE(vault.save("custom", text_of(1000)));
  const auto h = header("custom").value();
  const std::string good_header = h.id + ":2";
  const std::string c0 = store.raw(svc, chunk_name("custom", h.id, 0)).value();
  const std::string c1 = store.raw(svc, chunk_name("custom", h.id, 1)).value();

  struct Case {
    const char* what;
    std::string header;
    std::optional<std::string> chunk0, chunk1;  // nullopt: deleted
    bool readable;
  };
  std::string flipped = c0;
  // The replacement is still a Base64 letter, so the text decodes and the damage has to be caught
  // by the GCM tag.
  flipped[100] = flipped[100] == 'A' ? 'B' : 'A';
  const Case cases[] = {
      {"intact", good_header, c0, c1, true},
      {"plus sign in the count", h.id + ":+2", c0, c1, true},
      {"leading zeros in the count", h.id + ":002", c0, c1, true},
      {"changed character", good_header, flipped, c1, false},
      {"chunk missing", good_header, c0, std::nullopt, false},
      {"chunks swapped", good_header, c1, c0, false},
      {"not Base64", good_header, c0, "!" + c1.substr(1), false},
      {"count too high", h.id + ":3", c0, c1, false},
      {"count too low", h.id + ":1", c0, c1, false},
      {"count zero", h.id + ":0", c0, c1, false},
      {"count negative", h.id + ":-2", c0, c1, false},
      {"count not a number", h.id + ":two", c0, c1, false},
      {"count empty", h.id + ":", c0, c1, false},
      {"count with spaces", h.id + ": 2", c0, c1, false},
      {"count huge", h.id + ":99999999999999999999999", c0, c1, false},
      {"no colon", h.id, c0, c1, false},
      {"empty header", "", c0, c1, false},
      {"other id", "1" + good_header, c0, c1, false},
      {"sealed text too short", h.id + ":1", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", c1, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case writes the header and sets or erases both chunks, so nothing carries over from the
    // case before.
    store.put(svc, "custom", c.header);
    auto set_chunk = [&](std::size_t k, const std::optional<std::string>& text) {
      if (text)
        store.put(svc, chunk_name("custom", h.id, k), *text);
      else
        store.erase(svc, chunk_name("custom", h.id, k));
    };
    set_chunk(0, c.chunk0);
    set_chunk(1, c.chunk1);
    auto got = vault.get("custom");
    if (c.readable) {
      EXPECT_TRUE(got && *got == text_of(1000));
    } else {
      EXPECT_EQ(got.error(), Code::vault);
    }
  }
}

TEST_F(VaultTest, ReadsAtMostOneHundredChunks) {
  ASSERT_TRUE(vault.save("facebook", "x"));
  // All 150 chunks exist and hold valid Base64, so a reader without a limit would fetch every one
  // of them. The error alone would not show the limit; the journal does.
  for (std::size_t k = 0; k < 150; ++k) store.put(svc, chunk_name("facebook", "5", k), "AAAA");
  store.put(svc, "facebook", "5:150");
  store.clear_journal();
  EXPECT_EQ(vault.get("facebook").error(), Code::vault);
  std::size_t chunk_reads = 0;
  for (auto& e : store.journal()) {
    if (e.user.starts_with("facebook-5-")) {
      ++chunk_reads;
      // "facebook-5-" has 11 characters, so the rest of the name is the chunk number.
      EXPECT_LT(std::stoul(e.user.substr(11)), 100u);
    }
  }
  EXPECT_EQ(chunk_reads, 100u);
}

TEST_F(VaultTest, SavingOverAnOddOldHeaderDeletesOnlyWhatItNames) {
  struct Case {
    std::string old_header;
    std::size_t deleted;  // of old chunks 0..149
  };
  // The count is read by the same lenient rule as in get, so "+3" means 3, and deletion stops at
  // 100 chunks even when the header says 150. A header that cannot be read deletes nothing, yet
  // the save still goes through.
  const Case cases[] = {{"5:3", 3}, {"5:+3", 3},     {"5:150", 100}, {"5:0", 0},
                        {"5:x", 0}, {"no colon", 0}, {"5:-3", 0},    {"5:", 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.old_header);
    // Puts back what the previous case deleted, so that each count starts from 150.
    for (std::size_t k = 0; k < 150; ++k) store.put(svc, chunk_name("tiktok", "5", k), "AAAA");
    store.put(svc, "tiktok", c.old_header);
    ASSERT_TRUE(vault.save("tiktok", "fresh"));
    std::size_t left = 0;
    for (std::size_t k = 0; k < 150; ++k)
      left += store.raw(svc, chunk_name("tiktok", "5", k)).has_value();
    EXPECT_EQ(150 - left, c.deleted);
    for (std::size_t k = 0; k < c.deleted; ++k) {
      EXPECT_FALSE(store.raw(svc, chunk_name("tiktok", "5", k))) << k;
    }
    EXPECT_EQ(vault.get("tiktok").value(), "fresh");
  }
}

TEST_F(VaultTest, ARemovedMasterKeyIsRemadeAndOldEntriesReadAsVault) {
  ASSERT_TRUE(vault.save("obs", "password"));
  const auto old_master = store.raw(svc, "master");
  ASSERT_TRUE(store.erase(svc, "master"));

  ASSERT_TRUE(vault.save("local", "0123456789abcdef0123456789abcdef"));
  const auto new_master = store.raw(svc, "master");
  ASSERT_TRUE(new_master);
  EXPECT_FALSE(new_master == old_master);
  // The entry is still there, but the new key cannot open what the old one sealed, so the answer
  // is vault and not empty. Saving needs no look at the old value and makes the entry readable
  // again.
  EXPECT_EQ(vault.get("obs").error(), Code::vault);
  EXPECT_EQ(vault.get("local").value(), "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(vault.save("obs", "again"));
  EXPECT_EQ(vault.get("obs").value(), "again");

  // A get that finds an entry but no key makes one too (and then fails to open it).
  ASSERT_TRUE(store.erase(svc, "master"));
  EXPECT_EQ(vault.get("obs").error(), Code::vault);
  EXPECT_TRUE(store.raw(svc, "master"));
}

TEST_F(VaultTest, AnUnreadableMasterKeyIsNeverReplaced) {
  ASSERT_TRUE(vault.save("youtube", "[\"rtmps://a\",\"k\"]"));
  // Keys of 31, 32 and 33 bytes all become 44 characters of Base64, so a wrong size shows only
  // after decoding.
  const std::vector<std::byte> short_key(31, std::byte{1}), long_key(33, std::byte{1});
  const std::string bad_keys[] = {base64_encode(short_key), base64_encode(long_key), "not base64!",
                                  "", base64_encode(std::vector<std::byte>(32)) + "="};
  for (auto& bad : bad_keys) {
    SCOPED_TRACE(bad.size());
    store.put(svc, "master", bad);
    store.clear_journal();
    EXPECT_EQ(vault.get("youtube").error(), Code::vault);
    EXPECT_EQ(vault.save("youtube", "other").error(), Code::vault);
    // This name has no entry yet, and the save is refused all the same, since sealing needs the
    // master key whatever the name.
    EXPECT_EQ(vault.save("google-desktop", "other").error(), Code::vault);
    EXPECT_TRUE(store.raw(svc, "master") == bad);
    for (auto& e : store.journal()) EXPECT_NE(e.op, Op::write) << e.user;
  }
}

TEST_F(VaultTest, PlainTextMustBeUtf8) {
  // Makes the master key that plant needs.
  ASSERT_TRUE(vault.save("seed", "x"));
  struct Case {
    const char* what;
    std::string bytes;
    bool valid;
  };
  // Some literals are split before the final "a" because a hex escape takes in every hex digit
  // that follows: "\xb1a" would be read as one escape. The text with a nul inside needs its length
  // given, or it would end at the nul.
  const Case cases[] = {
      {"ascii", "plain", true},
      {"two-byte",
       "contrase\xc3\xb1"
       "a",
       true},
      {"three-byte", "\xe2\x82\xac", true},
      {"four-byte", "\xf0\x9f\x8e\xa5", true},
      {"highest", "\xf4\x8f\xbf\xbf", true},
      {"nul inside", std::string("a\0b", 3), true},
      {"lone continuation", "a\x80", false},
      {"truncated", "\xe2\x82", false},
      {"overlong", "\xc0\xaf", false},
      {"overlong three-byte", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"invalid byte", "\xff", false},
      {"latin-1",
       "contrase\xf1"
       "a",
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // save refuses invalid text, so planting is the only way here to show get a well-sealed entry
    // with bad bytes in it.
    plant("planted", c.bytes);
    auto got = vault.get("planted");
    if (c.valid) {
      EXPECT_TRUE(got && *got == c.bytes);
    } else {
      EXPECT_EQ(got.error(), Code::vault);
    }
    // What get would refuse is refused by save, before anything is written.
    auto users = users_of("saved");
    EXPECT_EQ(vault.save("saved", c.bytes).has_value(), c.valid);
    if (c.valid) {
      EXPECT_TRUE(vault.get("saved").value() == c.bytes);
    } else {
      // Valid cases before this one have already filled the entry, so the set of names is compared
      // with the one taken before the save, not with an empty set.
      EXPECT_EQ(users_of("saved"), users);
    }
  }
}

TEST_F(VaultTest, RefusesAValueTooLongToReadBack) {
  // 67473 bytes are 67501 sealed and 90004 in Base64, which would need a chunk 101 that get does
  // not read. The refusal comes before even the master key is made, so the store stays empty.
  EXPECT_EQ(vault.save("big", text_of(67473)).error(), Code::vault);
  EXPECT_TRUE(store.items().empty());
  ASSERT_TRUE(vault.save("big", text_of(67472)));
  EXPECT_EQ(header("big").value().count, 100u);
  EXPECT_TRUE(vault.get("big").value() == text_of(67472));
}

TEST_F(VaultTest, KeepsToItsServiceName) {
  Vault other(store, "com.example.other");
  ASSERT_TRUE(other.save("obs", "elsewhere"));
  EXPECT_EQ(vault.get("obs").error(), Code::empty);
  // The other vault's master key is covered too: each service has its own, and the get above made
  // none.
  for (auto& [service, user] : store.items()) EXPECT_EQ(service, "com.example.other") << user;
  EXPECT_EQ(other.get("obs").value(), "elsewhere");
}

TEST_F(VaultTest, ConcurrentOperationsNeverInterleave) {
  constexpr int threads = 8, rounds = 25;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([this, t] {
      const std::string mine = "entry" + std::to_string(t);
      const std::string theirs = "entry" + std::to_string((t + 1) % threads);
      for (int r = 0; r < rounds; ++r) {
        // Values grow from one chunk in the first round to three in the last, so saves also
        // replace chunks of a different number.
        std::string value =
            mine + "/" + std::to_string(r) + text_of(static_cast<std::size_t>(r * 60));
        EXPECT_TRUE(vault.save(mine, value));
        EXPECT_TRUE(vault.get(mine).value() == value);
        auto other = vault.get(theirs);
        // The neighbour may not have saved yet, so empty is fine; an error of any other kind would
        // mean that a half-switched entry was seen.
        EXPECT_TRUE(other || other.error() == Code::empty);
      }
    });
  }
  for (auto& th : pool) th.join();

  for (int t = 0; t < threads; ++t) {
    const std::string mine = "entry" + std::to_string(t);
    const std::string last = mine + "/" + std::to_string(rounds - 1) +
                             text_of(static_cast<std::size_t>((rounds - 1) * 60));
    EXPECT_TRUE(vault.get(mine).value() == last);
    // No chunk of the 24 earlier saves may be left.
    EXPECT_EQ(users_of(mine), users_for(mine, header(mine).value()));
  }

  // One master key, made once, although every thread started by needing it.
  auto journal = store.journal();
  std::size_t master_writes = 0;
  for (auto& e : journal) master_writes += e.op == Op::write && e.user == "master";
  EXPECT_EQ(master_writes, 1u);

  // Store calls change thread only where an operation starts: a save starts by reading
  // the master key, a get by reading a header ("entryN").
  for (std::size_t i = 1; i < journal.size(); ++i) {
    // Two calls in a row from one thread say nothing about interleaving; only a change of thread
    // is checked.
    if (journal[i].thread == journal[i - 1].thread) continue;
    bool starts_op = journal[i].op == Op::read && (journal[i].user == "master" ||
                                                   journal[i].user.find('-') == std::string::npos);
    EXPECT_TRUE(starts_op) << i << " " << journal[i].user;
  }
}

TEST_F(VaultTest, AwaitedOperationsRunOffTheCallersThreadAndResumeOnIt) {
  asio::io_context io;
  const auto caller = std::this_thread::get_id();
  std::vector<std::thread::id> resumed;
  // Both results start as failures, so the checks below cannot pass if the coroutine never gets to
  // assign them.
  Result<void> saved = fail(Code::state);
  Result<std::string> read = fail(Code::state);
  // A slow store holds the vault's thread, never the caller's: the timer still fires.
  store.slow_down(std::chrono::milliseconds(200));
  bool ticked_while_waiting = false;
  // The lambda captures nothing and takes its data as parameters: it is a temporary that is gone
  // before the coroutine ends, while parameters live in the coroutine's frame. The references stay
  // valid because io.run() returns before the locals go.
  asio::co_spawn(io, [](Vault& v, Result<void>& s, Result<std::string>& r,
                        std::vector<std::thread::id>& at) -> Task<void> {
    s = co_await v.async_save("entry", "value");
    at.push_back(std::this_thread::get_id());
    r = co_await v.async_get("entry");
    at.push_back(std::this_thread::get_id());
  }(vault, saved, read, resumed), asio::detached);
  asio::steady_timer tick(io, std::chrono::milliseconds(50));
  // At 50 ms the first store call, slowed to 200 ms, is still going, so nothing has resumed. If
  // the save blocked this thread, the timer could run only after it.
  tick.async_wait([&](boost::system::error_code) { ticked_while_waiting = resumed.empty(); });
  io.run();

  EXPECT_TRUE(saved.has_value());
  EXPECT_EQ(read.value(), "value");
  EXPECT_TRUE(ticked_while_waiting);
  EXPECT_EQ(resumed, (std::vector<std::thread::id>{caller, caller}));
  auto journal = store.journal();
  ASSERT_FALSE(journal.empty());
  for (const auto& e : journal) EXPECT_NE(e.thread, caller) << e.user;
}

// A caller that stops waiting (its time limit won) gets its answer at once; the save it
// started still runs to its end on the vault's thread, and the vault keeps serving.
TEST_F(VaultTest, AbandonedSaveStillCompletesAndTheVaultKeepsServing) {
  asio::io_context io;
  // Starts as a success, so the timeout expected below has to come from the coroutine.
  Result<void> abandoned = Result<void>{};
  Result<std::string> read = fail(Code::state);
  store.slow_down(std::chrono::milliseconds(300));
  asio::co_spawn(io, [](Vault& v, Result<void>& a, Result<std::string>& r) -> Task<void> {
    // The 10 ms limit runs out long before a single store call of 300 ms is done.
    a = co_await async::with_timeout(std::chrono::milliseconds(10), v.async_save("entry", "value"));
    // Asked for while the save is still going. Finding "value" shows that the save ended first,
    // and that giving up the wait did not cancel it.
    r = co_await v.async_get("entry");
  }(vault, abandoned, read), asio::detached);
  io.run();

  EXPECT_EQ(abandoned.error(), Code::timeout);
  EXPECT_EQ(read.value(), "value");
}

}  // namespace
}  // namespace velvane::vault
