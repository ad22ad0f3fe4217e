#include "voice/protocol_core.h"

#include <gtest/gtest.h>

#include "mumble.pb.h"
#include "voice/crypt_state.h"
#include "voice/varint.h"
#include "voice/voice_packet.h"

namespace parlotta::voice {
namespace {

using namespace std::chrono_literals;

std::string frame(MessageType type, const google::protobuf::MessageLite& message) {
  return encodeFrame(static_cast<std::uint16_t>(type), message.SerializeAsString());
}

std::string channelState(std::uint32_t id, std::optional<std::uint32_t> parent,
                         const std::string& name) {
  MumbleProto::ChannelState state;
  state.set_channel_id(id);
  if (parent) state.set_parent(*parent);
  state.set_name(name);
  return frame(MessageType::channelState, state);
}

std::string userState(std::uint32_t session, const std::string& name) {
  MumbleProto::UserState state;
  state.set_session(session);
  state.set_name(name);
  return frame(MessageType::userState, state);
}

std::string serverSync(std::uint32_t session) {
  MumbleProto::ServerSync sync;
  sync.set_session(session);
  return frame(MessageType::serverSync, sync);
}

// One 10 ms Opus frame of a tone.
const std::string& toneFrame() {
  static const std::string opus = [] {
    auto encoder = OpusFrameEncoder::create();
    Samples tone(frameSamples);
    for (std::size_t i = 0; i < tone.size(); ++i)
      tone[i] = static_cast<std::int16_t>((i % 48) * 400);
    return *encoder->encode(tone);
  }();
  return opus;
}

// A voice packet as the server relays it, carrying the tone's frame.
std::string voiceFrom(std::uint32_t session, std::int64_t sequence) {
  const std::string& opus = toneFrame();
  std::string packet(1, static_cast<char>(opusCodec << 5));
  appendVarint(packet, session);
  appendVarint(packet, sequence);
  appendVarint(packet, static_cast<std::int64_t>(opus.size()));
  packet += opus;
  return encodeFrame(static_cast<std::uint16_t>(MessageType::udpTunnel), packet);
}

std::span<const std::uint8_t> view(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// What one message or datagram asks of the client: the core's effects, with what its datagram
// channel adds (a CryptSetup's answer, a resync request, a change of path).
struct Outcome : Effects {
  std::string writes;
};

// What falls due on the core and its datagram channel.
struct DueAll {
  std::vector<std::string> logLines;
  std::string writes;
  std::vector<std::uint8_t> datagram;
  TimePoint next;
  std::optional<Error> end;
};

// Drives a core and its datagram channel the way the receive thread does, on a clock the test
// moves.
struct Driver {
  Instant now{TimePoint{} + 1h, 1'700'000'000'000'000'000};
  ProtocolCore core{now.steady};
  DatagramChannel channel;

  std::vector<Outcome> feed(const std::string& bytes, std::size_t chunk = 0) {
    std::vector<Outcome> out;
    if (chunk == 0) chunk = bytes.size();
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      core.receive(view(bytes.substr(at, chunk)), now.steady);
      while (auto effects = core.next(now, true)) {
        Outcome outcome{std::move(*effects), {}};
        if (outcome.cryptSetup)
          add(outcome, channel.applyCryptSetup(*outcome.cryptSetup, now.steady));
        out.push_back(std::move(outcome));
      }
    }
    return out;
  }
  Outcome feedOne(const std::string& bytes) {
    auto all = feed(bytes);
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Outcome{} : std::move(all.front());
  }
  // One datagram from the server, as read.
  Outcome datagram(std::span<const std::uint8_t> bytes) {
    DatagramIn in = channel.take(bytes, now);
    Outcome outcome;
    if (in.heard) core.heardFrom(now.steady);
    if (in.voice) static_cast<Effects&>(outcome) = core.receiveVoice(*in.voice, now, true);
    add(outcome, in.effects);
    return outcome;
  }
  DueAll due() {
    Due session = core.due(now, channel.report());
    ChannelDue udp = channel.due(now);
    std::vector<std::string> lines = std::move(session.logLines);
    lines.insert(lines.end(), udp.logLines.begin(), udp.logLines.end());
    return DueAll{std::move(lines), std::move(session.writes), std::move(udp.datagram),
                  std::min(session.next, udp.next), std::move(session.end)};
  }
  void advance(std::chrono::milliseconds by) {
    now.steady += by;
    now.unixNanoseconds += std::chrono::nanoseconds(by).count();
  }

 private:
  static void add(Outcome& outcome, const ChannelEffects& channelEffects) {
    outcome.logLines.insert(outcome.logLines.end(), channelEffects.logLines.begin(),
                            channelEffects.logLines.end());
    outcome.writes += channelEffects.writes;
  }
};

std::vector<SessionEvent> eventsOf(const std::vector<Outcome>& all) {
  std::vector<SessionEvent> events;
  for (const auto& effects : all) events.push_back(effects.event);
  return events;
}

TEST(ProtocolCore, HandshakeEstablishesOnceThenEveryChangeIsAnEvent) {
  using enum SessionEvent;
  MumbleProto::CodecVersion codec;
  codec.set_alpha(-2147483637);
  codec.set_beta(0);
  codec.set_prefer_alpha(true);
  codec.set_opus(true);
  MumbleProto::ChannelRemove channelRemove;
  channelRemove.set_channel_id(1);
  MumbleProto::UserRemove userRemove;
  userRemove.set_session(9);
  const std::string stream =
      frame(MessageType::codecVersion, codec) + channelState(0, std::nullopt, "Root") +
      channelState(1, 0, "Lobby") + userState(5, "Own") + userState(9, "Other") + serverSync(5) +
      serverSync(5) + userState(10, "Late") + channelState(2, 0, "New") +
      frame(MessageType::channelRemove, channelRemove) + frame(MessageType::userRemove, userRemove);
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(chunk);
    Driver driver;
    const auto all = driver.feed(stream, chunk);
    EXPECT_EQ(eventsOf(all), (std::vector{none, none, none, none, none, established, none,
                                          userChange, channelChange, channelChange, userChange}));
    EXPECT_EQ(all.back().voiceEnded, 9u);
    EXPECT_TRUE(driver.core.opusAnnounced());
    driver.core.withModel([](const Model& model) {
      EXPECT_EQ(model.ownUser()->name, "Own");
      EXPECT_EQ(model.user(9), nullptr);
      EXPECT_NE(model.user(10), nullptr);
      EXPECT_EQ(model.findChild(rootChannelId, "Lobby"), nullptr);
      EXPECT_NE(model.findChild(rootChannelId, "New"), nullptr);
    });
  }
}

TEST(ProtocolCore, RefusalsAndFaultsEndTheSessionWithTheirCause) {
  MumbleProto::Reject reject;
  reject.set_type(4);
  reject.set_reason("Invalid server password");
  std::string oversized("\x00\x09\x00\xA0\x00\x01", 6);  // a UserState of 10 MiB + 1
  struct Case {
    const char* name;
    std::string bytes;
    std::string cause;
  };
  for (const Case& c : {
           Case{"reject", frame(MessageType::reject, reject),
                "incorrect server password: Invalid server password"},
           Case{"undecodable reject", encodeFrame(4, "\xff"), "none"},
           Case{"undecodable server sync", encodeFrame(5, "\x08"),
                "the server's ServerSync message is undecodable"},
           Case{"oversized header", oversized,
                "message of type 9 is 10485761 bytes, over the bound of 10485760"},
       }) {
    SCOPED_TRACE(c.name);
    Driver driver;
    auto all = driver.feed(userState(1, "Before") + c.bytes + userState(2, "After"));
    ASSERT_EQ(all.size(), 2u);
    ASSERT_TRUE(all.back().end);
    EXPECT_EQ(all.back().end->message(), c.cause);
    EXPECT_TRUE(driver.feed(userState(3, "Later")).empty());  // nothing after the end
    EXPECT_EQ(driver.core.withModel([](const Model& model) { return model.users().size(); }), 1u);
  }
}

TEST(ProtocolCore, UndecodableMessagesAreSkippedAndLoggedOncePerType) {
  Driver driver;
  driver.feed(userState(1, "Own") + serverSync(1));
  std::string garbage;
  const std::string undecodable = "\xff\xff\xff";  // a field tag cut short
  for (auto type : {MessageType::udpTunnel, MessageType::ping, MessageType::channelRemove,
                    MessageType::channelState, MessageType::userRemove, MessageType::userState,
                    MessageType::codecVersion}) {
    for (int i = 0; i < 3; ++i)
      garbage += encodeFrame(static_cast<std::uint16_t>(type), undecodable);
  }
  std::vector<std::string> lines;
  for (const auto& effects : driver.feed(garbage + userState(2, "Still read"))) {
    EXPECT_FALSE(effects.end);
    lines.insert(lines.end(), effects.logLines.begin(), effects.logLines.end());
  }
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(
      lines[0],
      "voice: ignored an undecodable UDPTunnel message from the server (not an Opus voice packet); "
      "further ones are not logged");
  EXPECT_EQ(lines[5],
            "voice: ignored an undecodable UserState message from the server; further ones are not "
            "logged");
  EXPECT_NE(driver.core.withModel([](const Model& model) { return model.user(2); }), nullptr);
}

TEST(ProtocolCore, AServerChurningUsersPastTheSpeakerBoundLeavesABoundedLog) {
  // 64 speakers keep talking while the server brings a new user, who speaks and leaves, a
  // thousand times: the first few dropped voices are logged, the rest told as one count.
  Driver driver;
  std::string users;
  for (std::uint32_t session = 1; session <= maxSpeakers; ++session)
    users += userState(session, "U" + std::to_string(session));
  driver.feed(users + serverSync(1));
  for (std::uint32_t session = 1; session <= maxSpeakers; ++session)
    driver.feedOne(voiceFrom(session, 0));
  std::vector<std::string> lines;
  constexpr int kChurns = 1000;
  for (int i = 0; i < kChurns; ++i) {
    const auto session = static_cast<std::uint32_t>(1000 + i);
    MumbleProto::UserRemove remove;
    remove.set_session(session);
    for (const Outcome& outcome :
         driver.feed(userState(session, "Churn" + std::to_string(i)) + voiceFrom(session, 0) +
                     frame(MessageType::userRemove, remove))) {
      lines.insert(lines.end(), outcome.logLines.begin(), outcome.logLines.end());
    }
    driver.advance(1ms);
  }
  const std::vector<std::string> firstLines = lines;
  ASSERT_EQ(firstLines.size(), 5u);
  EXPECT_EQ(firstLines[0],
            "voice: 64 users are speaking already; the voice of \"Churn0\" is dropped until one "
            "of them falls silent");

  // The burst ends after a quiet second, when the timer looks again; its count is told once.
  DueAll during = driver.due();
  EXPECT_TRUE(during.logLines.empty());
  EXPECT_LE(during.next, driver.now.steady + 1s);
  driver.advance(1000ms);
  EXPECT_EQ(driver.due().logLines,
            std::vector<std::string>{"voice: and 995 more users' voices dropped while 64 users "
                                     "were speaking"});
  EXPECT_TRUE(driver.due().logLines.empty());
}

TEST(ProtocolCore, AtMostMaxSpeakersArePlacedUntilOneFallsSilent) {
  Driver driver;
  std::string users;
  for (std::uint32_t session = 1; session <= maxSpeakers + 1; ++session)
    users += userState(session, "U" + std::to_string(session));
  driver.feed(users + serverSync(1));
  // Every place taken, and the last user's voice dropped: logged once, however often it comes.
  for (std::uint32_t session = 1; session <= maxSpeakers; ++session) {
    EXPECT_TRUE(driver.feedOne(voiceFrom(session, 0)).voice) << session;
  }
  const std::uint32_t extra = maxSpeakers + 1;
  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) {
    Effects dropped = driver.feedOne(voiceFrom(extra, i));
    EXPECT_FALSE(dropped.voice);
    lines.insert(lines.end(), dropped.logLines.begin(), dropped.logLines.end());
  }
  EXPECT_EQ(lines, std::vector<std::string>{
                       "voice: 64 users are speaking already; the voice of \"U65\" is "
                       "dropped until one of them falls silent"});

  // Everyone but user 1 goes on; once user 1 has been silent long enough, its place goes on.
  for (auto step = 0ms; step <= speakerIdleTime; step += 500ms) {
    driver.advance(500ms);
    for (std::uint32_t session = 2; session <= maxSpeakers; ++session)
      driver.feedOne(voiceFrom(session, 1));
  }
  Effects placed = driver.feedOne(voiceFrom(extra, 5));
  ASSERT_TRUE(placed.voice);
  EXPECT_EQ(placed.voice->sender, extra);
  EXPECT_EQ(placed.voice->id, "U65");
  EXPECT_EQ(placed.voice->sequence, 5);
  // The packet's bytes stay readable after the message that carried them is gone.
  EXPECT_EQ(std::string(placed.voice->opus.begin(), placed.voice->opus.end()), toneFrame());
  EXPECT_EQ(placed.voiceEnded, 1u);
  // User 1 is now the one left out.
  EXPECT_FALSE(driver.feedOne(voiceFrom(1, 2)).voice);

  // A user who leaves frees its place at once.
  MumbleProto::UserRemove remove;
  remove.set_session(2);
  EXPECT_EQ(driver.feedOne(frame(MessageType::userRemove, remove)).voiceEnded, 2u);
  EXPECT_TRUE(driver.feedOne(voiceFrom(1, 3)).voice);
}

TEST(ProtocolCore, PingsFallDueAndASilentServerEndsTheSession) {
  Driver driver;
  DueAll first = driver.due();
  EXPECT_EQ(first.writes.substr(0, 2), std::string("\x00\x03", 2));  // a Ping, at once
  EXPECT_EQ(first.next, driver.now.steady + pingPeriod);
  EXPECT_FALSE(first.end);
  driver.advance(4s);
  EXPECT_TRUE(driver.due().writes.empty());
  driver.advance(1s);
  EXPECT_FALSE(driver.due().writes.empty());

  driver.feed(userState(1, "Own"));  // data: the read bound counts from here
  driver.advance(std::chrono::duration_cast<std::chrono::milliseconds>(readBound) - 1ms);
  EXPECT_FALSE(driver.due().end);
  driver.advance(1ms);
  DueAll silent = driver.due();
  ASSERT_TRUE(silent.end);
  EXPECT_EQ(silent.end->message(), "read: no data from the server for 20 s");
}

// ---- the datagram channel ----

const std::string cryptKey = "0123456789abcdef";
const std::string clientNonce(16, '\x10');
const std::string serverNonce(16, '\x20');

std::string cryptSetup(std::optional<std::string> key, std::optional<std::string> client,
                       std::optional<std::string> server) {
  MumbleProto::CryptSetup setup;
  if (key) setup.set_key(*key);
  if (client) setup.set_client_nonce(*client);
  if (server) setup.set_server_nonce(*server);
  return frame(MessageType::cryptSetup, setup);
}

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The payloads of the whole messages in `writes`.
std::vector<Frame> framesOf(const std::string& writes) {
  FrameReader reader;
  reader.append(view(writes));
  std::vector<Frame> out;
  while (auto next = reader.next()) {
    if (!next->has_value()) break;
    out.push_back(std::move(**next));
  }
  return out;
}

MumbleProto::Ping pingIn(const std::string& writes) {
  MumbleProto::Ping ping;
  auto frames = framesOf(writes);
  EXPECT_EQ(frames.size(), 1u);
  if (!frames.empty()) {
    EXPECT_EQ(frames[0].type, static_cast<std::uint16_t>(MessageType::ping));
    EXPECT_TRUE(ping.ParseFromString(frames[0].payload));
  }
  return ping;
}

// The server's end of the datagrams: it decrypts from the client nonce and encrypts from the
// server nonce.
struct UdpServer {
  CryptState crypt;
  UdpServer() { EXPECT_TRUE(crypt.setKey(cryptKey, serverNonce, clientNonce)); }

  Bytes open(const Bytes& datagram) {
    Bytes plain;
    EXPECT_EQ(crypt.decrypt(datagram, plain), DecryptOutcome::accepted);
    return plain;
  }
  Bytes seal(const Bytes& plain) {
    Bytes datagram;
    EXPECT_TRUE(crypt.encrypt(plain, datagram));
    return datagram;
  }
};

// A driver whose session is up and keyed, with one remote user (session 2).
struct KeyedDriver : Driver {
  UdpServer server;
  KeyedDriver() {
    feed(userState(1, "Own") + userState(2, "Speaker") + serverSync(1) +
         cryptSetup(cryptKey, clientNonce, serverNonce));
  }
  // The UDP ping the core sends now, as the server reads it.
  Bytes udpPing() {
    DueAll due = this->due();
    EXPECT_FALSE(due.datagram.empty());
    return due.datagram.empty() ? Bytes{} : server.open(due.datagram);
  }
};

TEST(DatagramChannel, KeyedChannelPingsOverUdpAndSendsVoiceThereOnceAnswered) {
  KeyedDriver driver;
  const Bytes ping = driver.udpPing();
  ASSERT_GE(ping.size(), 2u);
  EXPECT_EQ(ping[0], 0x20);  // type 1 (ping), target 0, then the timestamp
  const auto stamp = readVarint(std::span(ping).subspan(1));
  ASSERT_TRUE(stamp);
  EXPECT_EQ(static_cast<std::uint64_t>(stamp->value), driver.now.unixNanoseconds);
  // The next one a second later, not before.
  driver.advance(999ms);
  EXPECT_TRUE(driver.due().datagram.empty());
  driver.advance(1ms);
  EXPECT_FALSE(driver.due().datagram.empty());

  // Before any answer voice goes over the tunnel.
  Bytes sealed;
  const Bytes packet = bytesOf(std::string("\x80\x01\x02", 3));
  EXPECT_FALSE(driver.channel.seal(packet, sealed));

  driver.advance(30ms);  // the echo of the first ping
  const Outcome answered = driver.datagram(driver.server.seal(ping));
  EXPECT_EQ(answered.logLines, std::vector<std::string>{"voice over UDP"});
  EXPECT_FALSE(answered.voice);
  EXPECT_TRUE(driver.channel.voiceOverUdp());
  ASSERT_TRUE(driver.channel.seal(packet, sealed));
  EXPECT_EQ(driver.server.open(sealed), packet);

  // Voice from the server over UDP takes the UDPTunnel message's way.
  const std::string tunnelled = voiceFrom(2, 0);
  const Outcome heard =
      driver.datagram(driver.server.seal(bytesOf(tunnelled.substr(frameHeaderSize))));
  ASSERT_TRUE(heard.voice);
  EXPECT_EQ(heard.voice->sender, 2u);
  EXPECT_EQ(heard.voice->id, "Speaker");
  EXPECT_TRUE(heard.logLines.empty());

  // The TCP ping reports the decrypts and both ping figures.
  driver.advance(5s);
  const MumbleProto::Ping report = pingIn(driver.due().writes);
  EXPECT_EQ(report.good(), 2u);
  EXPECT_EQ(report.late(), 0u);
  EXPECT_EQ(report.lost(), 0u);
  EXPECT_EQ(report.resync(), 0u);
  EXPECT_EQ(report.udp_packets(), 1u);
  EXPECT_FLOAT_EQ(report.udp_ping_avg(), 1030.0f);  // sent at 0, answered at 1.03 s
  EXPECT_EQ(report.tcp_packets(), 0u);
}

TEST(DatagramChannel, VoiceFallsBackToTheTunnelAfterFiveSilentSecondsAndReturns) {
  KeyedDriver driver;
  Bytes ping = driver.udpPing();
  EXPECT_EQ(driver.datagram(driver.server.seal(ping)).logLines,
            std::vector<std::string>{"voice over UDP"});
  driver.advance(4999ms);
  DueAll quiet = driver.due();
  EXPECT_TRUE(quiet.logLines.empty());
  EXPECT_NE(quiet.next, TimePoint::max());  // the bound is watched
  driver.advance(1ms);
  EXPECT_EQ(driver.due().logLines,
            std::vector<std::string>{"voice over the TLS tunnel: no UDP reply for 5 s"});
  Bytes sealed;
  EXPECT_FALSE(driver.channel.seal(bytesOf("voice"), sealed));

  // Pings go on, and the next answer brings voice back.
  driver.advance(1s);
  ping = driver.udpPing();
  EXPECT_EQ(driver.datagram(driver.server.seal(ping)).logLines,
            std::vector<std::string>{"voice over UDP"});
  EXPECT_TRUE(driver.channel.seal(bytesOf("voice"), sealed));
}

TEST(DatagramChannel, DatagramsThatDecryptKeepASessionAliveWithoutTcpBytes) {
  const auto justUnder = std::chrono::duration_cast<std::chrono::milliseconds>(readBound) - 1ms;
  KeyedDriver driver;
  // Answered pings every half bound: the session outlives two bounds without a TLS byte.
  for (int round = 0; round < 4; ++round) {
    driver.advance(justUnder / 2);
    const Bytes ping = driver.udpPing();
    driver.datagram(driver.server.seal(ping));
    EXPECT_FALSE(driver.due().end) << round;
  }
  // A datagram that does not decrypt proves nothing.
  driver.advance(justUnder);
  driver.datagram(bytesOf(std::string(40, '\x55')));
  driver.advance(1ms);
  DueAll silent = driver.due();
  ASSERT_TRUE(silent.end);
  EXPECT_EQ(silent.end->message(), "read: no data from the server for 20 s");
}

TEST(DatagramChannel, CryptSetupsAreAnsweredAsMumbleClientsDo) {
  KeyedDriver driver;
  // An empty one asks for our encrypt nonce: it is answered with client_nonce alone.
  driver.udpPing();  // the nonce has moved on by one
  const Outcome asked = driver.feedOne(cryptSetup({}, {}, {}));
  const auto frames = framesOf(asked.writes);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, static_cast<std::uint16_t>(MessageType::cryptSetup));
  MumbleProto::CryptSetup answer;
  ASSERT_TRUE(answer.ParseFromString(frames[0].payload));
  EXPECT_FALSE(answer.has_key());
  EXPECT_FALSE(answer.has_server_nonce());
  std::string expected = clientNonce;
  expected[0] = '\x11';
  EXPECT_EQ(answer.client_nonce(), expected);

  // A server nonce alone replaces the decrypt nonce and counts a resync.
  std::string fresh(16, '\x55');
  EXPECT_TRUE(driver.feedOne(cryptSetup({}, {}, fresh)).writes.empty());
  UdpServer resynced;
  ASSERT_TRUE(resynced.crypt.setKey(cryptKey, fresh, clientNonce));
  EXPECT_EQ(driver.datagram(resynced.seal(bytesOf(std::string("\x20\x01", 2)))).logLines,
            std::vector<std::string>{"voice over UDP"});
  driver.advance(5s);
  EXPECT_EQ(pingIn(driver.due().writes).resync(), 1u);
}

TEST(DatagramChannel, DatagramsOfNoUseAreCountedAndFailuresAskForAResync) {
  KeyedDriver driver;
  Bytes good = driver.server.seal(bytesOf(std::string("\x20\x01", 2)));
  Bytes flipped = good;
  flipped.back() ^= 1;
  const std::vector<Bytes> useless = {
      Bytes(maxDatagramSize + 1, 0x20),  // oversized
      Bytes{},                           // empty
      Bytes{1, 2},                       // shorter than the header
      flipped,                           // fails the tag
  };
  for (const Bytes& datagram : useless) {
    const Outcome effects = driver.datagram(datagram);
    EXPECT_TRUE(effects.logLines.empty());
    EXPECT_FALSE(effects.voice);
    EXPECT_TRUE(effects.writes.empty());  // the key is fresh: no resync yet
  }
  EXPECT_EQ(driver.channel.counts().oversized, 1u);
  EXPECT_EQ(driver.channel.counts().undecryptable, 3u);
  EXPECT_FALSE(driver.channel.voiceOverUdp());

  // Five seconds of failures ask once for a fresh nonce with an empty CryptSetup.
  driver.advance(5s);
  const auto request = framesOf(driver.datagram(flipped).writes);
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(request[0].type, static_cast<std::uint16_t>(MessageType::cryptSetup));
  EXPECT_TRUE(request[0].payload.empty());
  EXPECT_TRUE(driver.datagram(flipped).writes.empty());
}

TEST(DatagramChannel, AnUnusableCryptSetupKeepsVoiceOnTheTunnelForTheSession) {
  struct Case {
    std::string name;
    bool answeredFirst;  // voice was over UDP when it came
    std::string message;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a key of 5 bytes before any key", false, cryptSetup("short", clientNonce, serverNonce),
       "voice: the server's CryptSetup is unusable (crypt setup: key of 5 bytes, want 16); "
       "voice stays on the TLS tunnel"},
      {"an empty client nonce in a new key", false, cryptSetup(cryptKey, "", serverNonce),
       "voice: the server's CryptSetup is unusable (crypt setup: client nonce of 0 bytes, want "
       "16); voice stays on the TLS tunnel"},
      {"a resync nonce of 17 bytes while on UDP", true, cryptSetup({}, {}, std::string(17, 'x')),
       "voice over the TLS tunnel: the server's CryptSetup is unusable (crypt setup: server "
       "nonce of 17 bytes, want 16)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Driver driver;
    driver.feed(userState(1, "Own") + serverSync(1));
    UdpServer server;
    if (c.answeredFirst) {
      driver.feed(cryptSetup(cryptKey, clientNonce, serverNonce));
      DueAll due = driver.due();
      driver.datagram(server.seal(server.open(due.datagram)));
      ASSERT_TRUE(driver.channel.voiceOverUdp());
    }
    EXPECT_EQ(driver.feedOne(c.message).logLines, std::vector<std::string>{c.line});
    // Nothing more goes over UDP, a good key later included, and nothing more is logged.
    EXPECT_TRUE(driver.feedOne(cryptSetup(cryptKey, clientNonce, serverNonce)).logLines.empty());
    driver.advance(2s);
    EXPECT_TRUE(driver.due().datagram.empty());
    Bytes sealed;
    EXPECT_FALSE(driver.channel.seal(bytesOf("voice"), sealed));
    EXPECT_FALSE(driver.channel.voiceOverUdp());
  }
}

}  // namespace
}  // namespace parlotta::voice
