/*
 * Plays both ends of an encrypted session in memory and checks what each end sends, accepts,
 * refuses and counts. keyedPeers gives two CryptState objects one key and crossed nonces; what one
 * end encrypts is then handed to the other's decrypt, sometimes damaged, reordered or withheld.
 * Every successful encrypt moves the sender's nonce on by one, so the order of encrypt calls fixes
 * each packet's nonce, whatever the order of delivery. Several tests send a good datagram after a
 * refusal to show that the receiver's state survived it. The resync test passes in its times
 * instead of sleeping.
 */
#include "voice/crypt_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace parlotta::voice {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = CryptState::Clock;
using namespace std::chrono_literals;

const std::string key = "0123456789abcdef";
// The two directions share one key, so they start from different nonces; otherwise both ends would
// encrypt their first packets under the same one.
const std::string clientNonce(16, '\x10');
const std::string serverNonce(16, '\x20');

// Takes two digits at a time in either case. An odd last digit is dropped, and std::stoi throws if
// a pair does not start with a hex digit.
std::string hexBytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Reads aesBlockSize bytes without looking at the size, so the string must hold at least that
// many.
AesBlock asBlock(const std::string& bytes) {
  AesBlock out{};
  std::copy_n(bytes.begin(), aesBlockSize, out.begin());
  return out;
}

// Ascending bytes, wrapping from 255 to 0. They never form a block of zeros, which encrypt would
// alter (see the critical plaintext test), so the received bytes can be compared with the sent
// ones.
Bytes counting(std::size_t length, std::uint8_t first = 0) {
  Bytes out(length);
  std::iota(out.begin(), out.end(), first);
  return out;
}

// The two ends of one session: the client encrypts from the client nonce and decrypts from
// the server nonce, the server the other way round.
struct Peers {
  CryptState client;
  CryptState server;
};

// setKey takes the encrypt nonce before the decrypt nonce, hence the swapped arguments for the
// server. The checks are EXPECT_TRUE because the ASSERT macros work only in functions that return
// void.
Peers keyedPeers(const std::string& clientStart = clientNonce,
                 const std::string& serverStart = serverNonce,
                 Clock::time_point now = Clock::now()) {
  Peers peers;
  EXPECT_TRUE(peers.client.setKey(key, clientStart, serverStart, now));
  EXPECT_TRUE(peers.server.setKey(key, serverStart, clientStart, now));
  return peers;
}

// Uses up one nonce of the sender per call. Some tests drop the result and call this only to move
// the nonce on.
Bytes encrypted(CryptState& sender, const Bytes& plain) {
  Bytes datagram;
  EXPECT_TRUE(sender.encrypt(plain, datagram));
  return datagram;
}

bool sameCounters(const CryptCounters& a, const CryptCounters& b) {
  return a.good == b.good && a.late == b.late && a.lost == b.lost && a.resync == b.resync;
}

TEST(CryptState, RoundTripsEveryLengthBothWays) {
  auto peers = keyedPeers();
  for (std::size_t length : {0, 1, 15, 16, 17, 1000}) {
    SCOPED_TRACE(length);
    const Bytes plain = counting(length, 3);
    const std::pair<CryptState*, CryptState*> directions[] = {{&peers.client, &peers.server},
                                                              {&peers.server, &peers.client}};
    for (auto [from, to] : directions) {
      const Bytes datagram = encrypted(*from, plain);
      ASSERT_EQ(datagram.size(), length + cryptHeaderSize);
      // The first byte on the wire is the lowest byte of the nonce this packet was encrypted
      // under, which encryptNonce() still shows until the next encrypt.
      EXPECT_EQ(datagram[0], from->encryptNonce()[0]);
      Bytes received;
      EXPECT_EQ(to->decrypt(datagram, received), DecryptOutcome::accepted);
      EXPECT_EQ(received, plain);
    }
  }
  EXPECT_EQ(peers.server.counters().good, 6u);
  EXPECT_EQ(peers.client.counters().good, 6u);
}

struct NonceCase {
  std::string start;
  std::string next;
};

// The start nonce itself is not used: encrypt adds one first, with the carry running from byte 0
// upwards. FF 00 is 255 and becomes 00 01, which is 256; all FF wraps to zero.
TEST(CryptState, CountsTheNonceUpAsALittleEndianNumber) {
  const std::vector<NonceCase> cases = {
      {"00000000000000000000000000000000", "01000000000000000000000000000000"},
      {"FE000000000000000000000000000000", "FF000000000000000000000000000000"},
      {"FF000000000000000000000000000000", "00010000000000000000000000000000"},
      {"FFFF0000000000000000000000000000", "00000100000000000000000000000000"},
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFF7F", "00000000000000000000000000000080"},
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "00000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    auto peers = keyedPeers(hexBytes(c.start), serverNonce);
    const Bytes datagram = encrypted(peers.client, counting(20));
    const AesBlock next = asBlock(hexBytes(c.next));
    EXPECT_EQ(peers.client.encryptNonce(), next);
    EXPECT_EQ(datagram[0], next[0]);
    Bytes received;
    EXPECT_EQ(peers.server.decrypt(datagram, received), DecryptOutcome::accepted);
    // Only the low byte travelled, so the receiver has to work out the carry itself: after FF, a
    // received 00 means one step ahead, not 255 back.
    EXPECT_EQ(peers.server.decryptNonce(), next);
  }
}

TEST(CryptState, RefusesEveryFlippedBitAndKeepsItsState) {
  auto peers = keyedPeers();
  const Bytes datagram = encrypted(peers.client, counting(40));
  const AesBlock nonceBefore = peers.server.decryptNonce();
  // Bits 0 to 7 hit the nonce byte, and the remaining ones the tag and the ciphertext. A changed
  // nonce byte can be refused for its position before the tag matters: bit 7 turns 0x11 into 0x91,
  // 129 ahead of the receiver's 0x10. So the test asks only that the outcome is not accepted.
  for (std::size_t bit = 0; bit < datagram.size() * 8; ++bit) {
    SCOPED_TRACE(bit);
    Bytes damaged = datagram;
    damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    Bytes received;
    EXPECT_NE(peers.server.decrypt(damaged, received), DecryptOutcome::accepted);
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(peers.server.decryptNonce(), nonceBefore);
    EXPECT_TRUE(sameCounters(peers.server.counters(), CryptCounters{}));
  }
  // The undamaged datagram still gets through, so none of the refused copies used up its nonce.
  Bytes received;
  EXPECT_EQ(peers.server.decrypt(datagram, received), DecryptOutcome::accepted);
}

// A datagram of exactly the header size is valid, as the round trip of length 0 shows, so the loop
// stops just below it.
TEST(CryptState, RefusesDatagramsShorterThanTheHeader) {
  auto peers = keyedPeers();
  for (std::size_t length = 0; length < cryptHeaderSize; ++length) {
    Bytes received;
    EXPECT_EQ(peers.server.decrypt(Bytes(length, 0x21), received), DecryptOutcome::tooShort);
  }
}

struct Delivery {
  int packet;  // the index of the packet in the sending order
  DecryptOutcome outcome = DecryptOutcome::accepted;
};

struct OrderCase {
  std::string name;
  std::string serverStart;  // the first nonce of the sender
  std::vector<Delivery> deliveries;
  CryptCounters counters;  // of the receiver at the end
};

// A packet that skips ahead adds the skipped ones to lost; one that arrives late takes its own
// back out and adds to late. In "the window for late packets", packet 39 makes 39 lost, packet 10
// is 29 behind and brings that to 38, and packet 9, 30 behind, is refused. In "far ahead", 256 is
// 129 past packet 127 and refused, while 255 is 128 past it and adds 127 more lost, 254 in all.
TEST(CryptState, PlacesEachPacketByItsNonceAndCountsLateAndLostOnes) {
  constexpr auto replayed = DecryptOutcome::replayed;
  constexpr auto outOfWindow = DecryptOutcome::outOfWindow;
  const std::vector<OrderCase> cases = {
      {"in order", serverNonce, {{0}, {1}, {2}, {3}, {4}}, {5, 0, 0, 0}},
      {"gaps count as lost", serverNonce, {{0}, {1}, {3}, {4}, {7}, {9}}, {6, 0, 4, 0}},
      {"a late packet fills its gap",
       serverNonce,
       {{0}, {1}, {3}, {4}, {2}, {7}, {9}, {8}},
       {8, 2, 2, 0}},
      {"late before anything in order", serverNonce, {{1}, {0}}, {2, 1, 0, 0}},
      {"replays are refused",
       serverNonce,
       {{0}, {2}, {1}, {0, replayed}, {1, replayed}, {2, replayed}},
       {3, 1, 0, 0}},
      {"the window for late packets", serverNonce, {{39}, {10}, {9, outOfWindow}}, {2, 1, 38, 0}},
      {"far ahead", serverNonce, {{127}, {256, outOfWindow}, {255}}, {2, 0, 254, 0}},
      {"across the wrap of the low byte",
       hexBytes("F0FF0000000000000000000000000000"),
       {{20}, {10}, {10, replayed}, {59}, {30}, {29, outOfWindow}, {60}},
       {5, 2, 56, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peers = keyedPeers(clientNonce, c.serverStart);
    int last = 0;
    for (const auto& d : c.deliveries) last = std::max(last, d.packet);
    std::vector<Bytes> plains;
    std::vector<Bytes> datagrams;
    // Packets that are never delivered are encrypted too, since each one has to take its nonce for
    // the later ones to get theirs.
    for (int i = 0; i <= last; ++i) {
      plains.push_back(counting(30, static_cast<std::uint8_t>(i)));
      datagrams.push_back(encrypted(peers.server, plains.back()));
    }
    for (const auto& d : c.deliveries) {
      SCOPED_TRACE(d.packet);
      const auto index = static_cast<std::size_t>(d.packet);
      Bytes received;
      ASSERT_EQ(peers.client.decrypt(datagrams[index], received), d.outcome);
      const Bytes expected = d.outcome == DecryptOutcome::accepted ? plains[index] : Bytes{};
      EXPECT_EQ(received, expected);
    }
    const auto& counters = peers.client.counters();
    EXPECT_EQ(counters.good, c.counters.good);
    EXPECT_EQ(counters.late, c.counters.late);
    EXPECT_EQ(counters.lost, c.counters.lost);
  }
}

TEST(CryptState, AnswersTheServersCryptSetups) {
  auto peers = keyedPeers();
  // Moves the encrypt nonce off its start value, so the answers below must report the current
  // nonce, not the one given to setKey.
  encrypted(peers.client, counting(10));

  // Empty (or without the server nonce): the server asks for the encrypt nonce.
  for (const auto& ask : {CryptSetupFields{}, CryptSetupFields{.key = key},
                          CryptSetupFields{.clientNonce = clientNonce}}) {
    // The outer value says whether the message was acceptable, the inner one whether there is a
    // reply to send.
    auto answer = peers.client.apply(ask);
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->has_value());
    EXPECT_FALSE((*answer)->key || (*answer)->serverNonce);
    ASSERT_TRUE((*answer)->clientNonce);
    EXPECT_EQ(asBlock(*(*answer)->clientNonce), peers.client.encryptNonce());
  }

  // A server nonce alone: a fresh decrypt nonce, counted as a resync.
  const std::string fresh = hexBytes("00112233445566778899AABBCCDDEEFF");
  auto answer = peers.client.apply({.serverNonce = fresh});
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->has_value());
  EXPECT_EQ(peers.client.decryptNonce(), asBlock(fresh));
  EXPECT_EQ(peers.client.counters().resync, 1u);

  // All three: a new key and both nonces.
  const std::string newKey = "fedcba9876543210";
  // The two nonces are exchanged against the first keying, so the datagrams below pass only if the
  // client took the new nonces along with the new key. The server is keyed the other way round to
  // match.
  answer =
      peers.client.apply({.key = newKey, .clientNonce = serverNonce, .serverNonce = clientNonce});
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->has_value());
  CryptState server;
  ASSERT_TRUE(server.setKey(newKey, clientNonce, serverNonce));
  Bytes received;
  EXPECT_EQ(peers.client.decrypt(encrypted(server, counting(5)), received),
            DecryptOutcome::accepted);
  EXPECT_EQ(server.decrypt(encrypted(peers.client, counting(5)), received),
            DecryptOutcome::accepted);
}

TEST(CryptState, RefusesCryptSetupFieldsOfAnotherSizeAndKeepsItsKey) {
  struct BadCase {
    CryptSetupFields message;
    std::string error;
  };
  const std::vector<BadCase> cases = {
      {{.key = key.substr(1), .clientNonce = clientNonce, .serverNonce = serverNonce},
       "crypt setup: key of 15 bytes, want 16"},
      {{.key = key, .clientNonce = clientNonce + "x", .serverNonce = serverNonce},
       "crypt setup: client nonce of 17 bytes, want 16"},
      {{.key = key, .clientNonce = clientNonce, .serverNonce = ""},
       "crypt setup: server nonce of 0 bytes, want 16"},
      {{.serverNonce = "abc"}, "crypt setup: server nonce of 3 bytes, want 16"},
  };
  auto peers = keyedPeers();
  // All cases share one pair of peers, so damage done by any refused message would also show in
  // the datagrams of later cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto answer = peers.client.apply(c.message);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message(), c.error);
    Bytes received;
    EXPECT_EQ(peers.client.decrypt(encrypted(peers.server, counting(8)), received),
              DecryptOutcome::accepted);
    EXPECT_EQ(peers.client.counters().resync, 0u);
  }
}

TEST(CryptState, AsksForAFreshNonceAfterFiveSecondsWithoutAGoodDatagram) {
  const auto start = Clock::now();
  auto peers = keyedPeers(clientNonce, serverNonce, start);
  // The server's nonce runs far ahead of what the client saw: its datagrams fall outside the
  // window.
  for (int i = 0; i < 200; ++i) encrypted(peers.server, counting(4));
  Bytes received;
  ASSERT_EQ(peers.client.decrypt(encrypted(peers.server, counting(4)), received),
            DecryptOutcome::outOfWindow);

  // Keying at start begins the five seconds. The request at 5 s begins them again, so 9 s is too
  // early and 10 s is due.
  EXPECT_FALSE(peers.client.shouldRequestResync(start + 4s));
  EXPECT_TRUE(peers.client.shouldRequestResync(start + 5s));
  EXPECT_FALSE(peers.client.shouldRequestResync(start + 9s)) << "one request per 5 s";
  EXPECT_TRUE(peers.client.shouldRequestResync(start + 10s));

  // The server answers with its encrypt nonce alone.
  const AesBlock& serverAt = peers.server.encryptNonce();
  ASSERT_TRUE(peers.client.apply({.serverNonce = std::string(serverAt.begin(), serverAt.end())})
                  .has_value());
  EXPECT_EQ(peers.client.decrypt(encrypted(peers.server, counting(4)), received, start + 11s),
            DecryptOutcome::accepted);
  EXPECT_EQ(peers.client.counters().resync, 1u);
  // At 15 s the last request is five seconds old, but the good datagram of 11 s only four. Both
  // waits must have run out, which happens at 16 s.
  EXPECT_FALSE(peers.client.shouldRequestResync(start + 15s));
  EXPECT_TRUE(peers.client.shouldRequestResync(start + 16s));
}

// Without a key an empty crypt setup is no error but gets no reply either, whereas a keyed state
// answers it with its encrypt nonce.
TEST(CryptState, DoesNothingBeforeTheKey) {
  CryptState state;
  Bytes datagram;
  EXPECT_FALSE(state.encrypt(counting(5), datagram));
  EXPECT_TRUE(datagram.empty());
  Bytes received;
  EXPECT_EQ(state.decrypt(counting(20), received), DecryptOutcome::notKeyed);
  auto answer = state.apply({});
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->has_value());
  EXPECT_FALSE(state.shouldRequestResync(Clock::now() + 1h));
}

TEST(CryptState, FlipsABitOfACriticalPlaintextAndRefusesTheForgery) {
  auto peers = keyedPeers();
  // A zero block just before the final part is the critical pattern. The sender flips one bit of
  // it, so the datagram is accepted but its first byte arrives as 1.
  Bytes critical(16, 0);
  critical.push_back('x');
  Bytes received;
  ASSERT_EQ(peers.server.decrypt(encrypted(peers.client, critical), received),
            DecryptOutcome::accepted);
  Bytes flipped = critical;
  flipped[0] ^= 1;
  EXPECT_EQ(received, flipped);

  // The minimal OCB2 forgery, built from an unguarded encryption under the next nonce: C1 ^ M1
  // with the tag C2 ^ M2, where M1 is the length block of a full final part.
  AesBlock nonce = peers.client.encryptNonce();
  // Only the low byte needs the increment: it goes from 0x11 to 0x12 without a carry.
  ++nonce[0];
  auto cipher = Ocb2Aes128::create(asBlock(key));
  ASSERT_TRUE(cipher.has_value());
  Bytes plain(15, 0);
  // 0x80 is 128, the number of bits in a full 16-byte final part.
  plain.push_back(0x80);
  const Bytes second = counting(16, 0x40);
  plain.insert(plain.end(), second.begin(), second.end());
  Bytes ciphertext(plain.size());
  AesBlock tag;
  cipher->encrypt(plain, ciphertext, nonce, tag, CriticalBlock::refuse);
  AesBlock forgedTag;
  for (std::size_t i = 0; i < 16; ++i) forgedTag[i] = ciphertext[16 + i] ^ second[i];
  // Same layout as a real datagram: the low nonce byte, the first three bytes of the tag, then the
  // ciphertext, here a single block.
  Bytes forgery = {nonce[0], forgedTag[0], forgedTag[1], forgedTag[2]};
  for (std::size_t i = 0; i < 16; ++i) forgery.push_back(ciphertext[i] ^ plain[i]);

  const CryptCounters before = peers.server.counters();
  // In OCB2 this tag fits the forged block by construction, so comparing tags is not enough to
  // refuse it.
  EXPECT_EQ(peers.server.decrypt(forgery, received), DecryptOutcome::forged);
  EXPECT_TRUE(sameCounters(peers.server.counters(), before));
  EXPECT_EQ(peers.server.decrypt(encrypted(peers.client, counting(9)), received),
            DecryptOutcome::accepted)
      << "the forgery must not use up the nonce";
}

}  // namespace
}  // namespace parlotta::voice
