#pragma once
// The crypt state of Mumble's voice datagrams: OCB2-AES128 under the key of the session's
// CryptSetup, a nonce per direction, the replay history and the window for late packets, the
// decrypt counters, and the resync through CryptSetup both ways.
//
// A datagram is the low byte of the sender's nonce (incremented before each packet as a
// little-endian 128-bit counter), the first 3 bytes of the OCB tag, then the ciphertext, as long
// as the plaintext. The client encrypts from the client nonce and decrypts from the server nonce.
//
// One object serves both directions and has no lock of its own: its owner serialises the calls.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "voice/ocb2.h"

namespace parlotta::voice {

inline constexpr std::size_t cryptHeaderSize = 4;

// The byte fields of a CryptSetup message; an absent field is empty.
struct CryptSetupFields {
  std::optional<std::string> key;
  std::optional<std::string> clientNonce;
  std::optional<std::string> serverNonce;
};

// The decrypt side's counters, as Mumble reports them in its Ping.
struct CryptCounters {
  std::uint32_t good = 0;    // datagrams that decrypted
  std::uint32_t late = 0;    // good ones that came after a newer one
  std::uint32_t lost = 0;    // nonces skipped over and not seen since
  std::uint32_t resync = 0;  // fresh decrypt nonces from the server
};

enum class DecryptOutcome {
  accepted,
  notKeyed,     // no CryptSetup yet
  tooShort,     // shorter than the header
  outOfWindow,  // the nonce lies too far behind the newest one
  replayed,     // the newest nonce again, or one accepted before
  badTag,       // fails authentication
  forged,       // authentic only through the OCB2 forgery; refused
};

class CryptState {
 public:
  using Clock = std::chrono::steady_clock;

  // A packet less than this many nonces behind the newest one is accepted once, as a late one.
  static constexpr int lateWindow = 30;
  // Without a good datagram for this long, failures ask the server for a fresh nonce, at most
  // once per the same period.
  static constexpr std::chrono::seconds resyncPeriod{5};

  // Starts over with a key and both nonces (16 bytes each); an error names a field of another
  // size and leaves the state as it was.
  Status setKey(std::string_view key, std::string_view clientNonce, std::string_view serverNonce,
                Clock::time_point now = Clock::now());
  // Takes a fresh decrypt nonce from the server (the answer to a resync request) and counts a
  // resync.
  Status setDecryptNonce(std::string_view serverNonce);

  // Applies a CryptSetup from the server the way Mumble clients do: with all three fields it
  // starts over; a server nonce alone replaces the decrypt nonce; anything else asks for the
  // encrypt nonce, and the answer to send back (client_nonce alone) is returned.
  Result<std::optional<CryptSetupFields>> apply(const CryptSetupFields& message,
                                                Clock::time_point now = Clock::now());

  // After a datagram that did not decrypt: true when none has decrypted for resyncPeriod (or
  // since the key came) and no request went out within resyncPeriod. The caller then sends an
  // empty CryptSetup; this call counts as that request.
  bool shouldRequestResync(Clock::time_point now = Clock::now());

  bool keyed() const { return cipher_.has_value(); }
  const AesBlock& encryptNonce() const { return encryptNonce_; }
  const AesBlock& decryptNonce() const { return decryptNonce_; }
  const CryptCounters& counters() const { return counters_; }

  // Encrypts one plaintext into a datagram (resized to the plaintext plus the header), taking
  // the next encrypt nonce. False before the key, or when AES fails.
  bool encrypt(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& datagram);

  // Decrypts one datagram into `plain`. Anything but accepted leaves the nonce, the history and
  // the counters as they were, and `plain` empty.
  DecryptOutcome decrypt(std::span<const std::uint8_t> datagram, std::vector<std::uint8_t>& plain,
                         Clock::time_point now = Clock::now());

 private:
  std::optional<Ocb2Aes128> cipher_;
  AesBlock encryptNonce_{};
  AesBlock decryptNonce_{};
  // Per low nonce byte, the second byte of the last nonce accepted with it.
  std::array<std::optional<std::uint8_t>, 256> history_{};
  CryptCounters counters_;
  Clock::time_point lastGood_{};
  std::optional<Clock::time_point> lastResyncRequest_;
};

}  // namespace parlotta::voice
