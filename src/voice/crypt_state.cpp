/*
 * Seals plaintext packets into datagrams and opens received ones, with just the low nonce byte on
 * the wire: place() rebuilds the rest from the newest nonce accepted. setKey(), directly or
 * through apply(), must succeed first; until then encrypt() returns false and decrypt() notKeyed.
 * decrypt() judges a packet in stages, by nonce, history, then tag, and changes the shared nonce,
 * history and counters after the last check passes.
 */
#include "voice/crypt_state.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>

namespace parlotta::voice {

namespace {

// The error gives the field's name and size but not its bytes, so key material stays out of
// messages.
Result<AesBlock> toBlock(std::string_view field, std::string_view bytes) {
  if (bytes.size() != aesBlockSize) {
    return Error(fmt::format("{} of {} bytes, want {}", field, bytes.size(), aesBlockSize));
  }
  AesBlock block;
  std::transform(bytes.begin(), bytes.end(), block.begin(),
                 [](char c) { return static_cast<std::uint8_t>(c); });
  return block;
}

std::string toBytes(const AesBlock& block) { return std::string(block.begin(), block.end()); }

// The nonce's bytes above the first, as a little-endian counter, one up or one down.
void carryIntoHighBytes(AesBlock& nonce) {
  // Byte 0 is the caller's. The carry goes on while a byte wraps to 0: bytes FF 03 become 00 04.
  for (std::size_t i = 1; i < aesBlockSize; ++i) {
    if (++nonce[i] != 0) break;
  }
}

void borrowFromHighBytes(AesBlock& nonce) {
  for (std::size_t i = 1; i < aesBlockSize; ++i) {
    // The test sees the value before the decrement: a 00 turns into FF and borrows from the next
    // byte, so 00 04 becomes FF 03.
    if (nonce[i]-- != 0) break;
  }
}

void increment(AesBlock& nonce) {
  if (++nonce[0] == 0) carryIntoHighBytes(nonce);
}

// A received packet's full nonce, rebuilt from its low byte.
struct Placement {
  AesBlock nonce;
  bool newest = false;        // ahead of every nonce accepted so far
  std::uint32_t skipped = 0;  // nonces between it and the newest one before it
};

// Places a low nonce byte against the newest nonce accepted so far: up to 128 ahead, or less
// than the late window behind. Empty for the newest one's own byte and for anything else.
std::optional<Placement> place(const AesBlock& newest, std::uint8_t low) {
  // Distance modulo 256, so a wrapped low byte still counts as ahead: newest 250 and low 5 give
  // 11, hence 10 skipped and a carry into the higher bytes.
  const int ahead = (low - newest[0]) & 0xFF;
  if (ahead == 0) return std::nullopt;
  Placement placement{newest};
  placement.nonce[0] = low;
  if (ahead <= 128) {
    if (low < newest[0]) carryIntoHighBytes(placement.nonce);
    placement.newest = true;
    placement.skipped = static_cast<std::uint32_t>(ahead - 1);
    return placement;
  }
  // Here 256 - ahead is the distance behind: newest 5 and low 250 give 11 behind, taken with a
  // borrow. A distance of 29 still passes, 30 does not.
  if (256 - ahead >= CryptState::lateWindow) return std::nullopt;
  if (low > newest[0]) borrowFromHighBytes(placement.nonce);
  return placement;
}

}  // namespace

Status CryptState::setKey(std::string_view key, std::string_view clientNonce,
                          std::string_view serverNonce, Clock::time_point now) {
  // Everything that can fail works on locals; the members change once the cipher exists, so a bad
  // field cannot leave a new key with an old nonce.
  auto keyBlock = toBlock("key", key);
  if (!keyBlock) return keyBlock.error();
  auto encryptNonce = toBlock("client nonce", clientNonce);
  if (!encryptNonce) return encryptNonce.error();
  auto decryptNonce = toBlock("server nonce", serverNonce);
  if (!decryptNonce) return decryptNonce.error();
  auto cipher = Ocb2Aes128::create(*keyBlock);
  if (!cipher) return cipher.error();

  cipher_.emplace(std::move(*cipher));
  encryptNonce_ = *encryptNonce;
  decryptNonce_ = *decryptNonce;
  // Entries from the former key would make fresh nonces look replayed. The counters are kept
  // across keys.
  history_.fill(std::nullopt);
  lastGood_ = now;
  lastResyncRequest_.reset();
  return {};
}

Status CryptState::setDecryptNonce(std::string_view serverNonce) {
  auto nonce = toBlock("server nonce", serverNonce);
  if (!nonce) return nonce.error();
  // The key, the history and lastGood_ stay: a new nonce alone is no proof that datagrams decrypt
  // again, so resync requests can continue.
  decryptNonce_ = *nonce;
  ++counters_.resync;
  return {};
}

Result<std::optional<CryptSetupFields>> CryptState::apply(const CryptSetupFields& message,
                                                          Clock::time_point now) {
  Status status;  // keyless: the answer below
  // All three fields must be tested first, since that case also has a server nonce. A key with the
  // server nonce but no client nonce falls to the second case, and the key is ignored.
  if (message.key && message.clientNonce && message.serverNonce) {
    status = setKey(*message.key, *message.clientNonce, *message.serverNonce, now);
  } else if (message.serverNonce) {
    status = setDecryptNonce(*message.serverNonce);
  } else {
    if (!keyed()) return std::optional<CryptSetupFields>();
    CryptSetupFields answer;
    answer.clientNonce = toBytes(encryptNonce_);
    return std::optional<CryptSetupFields>(std::move(answer));
  }
  if (!status) return status.error().wrap("crypt setup");
  return std::optional<CryptSetupFields>();
}

bool CryptState::shouldRequestResync(Clock::time_point now) {
  // With the last good datagram at 10 s, a failure at 14.9 s asks for nothing, one at 15 s does,
  // and the next request can go out at 20 s.
  if (!keyed() || now - lastGood_ < resyncPeriod) return false;
  if (lastResyncRequest_ && now - *lastResyncRequest_ < resyncPeriod) return false;
  lastResyncRequest_ = now;
  return true;
}

bool CryptState::encrypt(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& datagram) {
  datagram.clear();
  if (!cipher_) return false;
  // The step is not undone when AES fails, so a nonce is not used for two packets.
  increment(encryptNonce_);
  datagram.resize(cryptHeaderSize + plain.size());
  AesBlock tag;
  if (!cipher_->encrypt(plain, std::span(datagram).subspan(cryptHeaderSize), encryptNonce_, tag)) {
    datagram.clear();
    return false;
  }
  datagram[0] = encryptNonce_[0];
  std::copy_n(tag.begin(), cryptHeaderSize - 1, datagram.begin() + 1);
  return true;
}

DecryptOutcome CryptState::decrypt(std::span<const std::uint8_t> datagram,
                                   std::vector<std::uint8_t>& plain, Clock::time_point now) {
  plain.clear();
  if (!cipher_) return DecryptOutcome::notKeyed;
  if (datagram.size() < cryptHeaderSize) return DecryptOutcome::tooShort;
  // Must come before place(), which is also empty for this byte and would have it reported as
  // outOfWindow.
  if (datagram[0] == decryptNonce_[0]) return DecryptOutcome::replayed;
  const auto placement = place(decryptNonce_, datagram[0]);
  if (!placement) return DecryptOutcome::outOfWindow;
  // The next nonce in order is newer than every accepted one; any other may repeat one.
  const bool inOrder = placement->newest && placement->skipped == 0;
  // Nonces sharing a low byte lie at least 256 apart, so the second byte tells neighbouring ones
  // apart. An empty entry equals no byte.
  if (!inOrder && history_[datagram[0]] == placement->nonce[1]) return DecryptOutcome::replayed;

  plain.resize(datagram.size() - cryptHeaderSize);
  AesBlock tag;
  const bool wellFormed =
      cipher_->decrypt(datagram.subspan(cryptHeaderSize), plain, placement->nonce, tag);
  // Compares in time independent of the contents. The plaintext is already written by now, so each
  // refusal clears it.
  if (CRYPTO_memcmp(tag.data(), datagram.data() + 1, cryptHeaderSize - 1) != 0) {
    plain.clear();
    return DecryptOutcome::badTag;
  }
  // Tested after the tag, so that forged means the tag did match.
  if (!wellFormed) {
    plain.clear();
    return DecryptOutcome::forged;
  }

  history_[datagram[0]] = placement->nonce[1];
  ++counters_.good;
  if (placement->newest) {
    // With newest 10, nonce 13 adds 2 to lost; when 11 then arrives, late goes up by 1 and lost
    // drops to 1.
    decryptNonce_ = placement->nonce;
    counters_.lost += placement->skipped;
  } else {
    // It was counted lost when a newer one skipped over it.
    ++counters_.late;
    // A packet behind the nonce given to setKey() was not counted lost; without the guard the
    // unsigned count would wrap below 0.
    if (counters_.lost > 0) --counters_.lost;
  }
  lastGood_ = now;
  return DecryptOutcome::accepted;
}

}  // namespace parlotta::voice
