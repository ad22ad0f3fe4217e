// Voice through a real Murmur at the client level: what one client sends arrives decoded at
// the other, and every incoming stream ends.
#include <algorithm>
#include <cmath>
#include <future>
#include <map>
#include <optional>
#include <string_view>
#include <thread>

#include "fixtures/murmur.h"
#include "voice/voice_packet.h"
#include "voice_test_support.h"

namespace parlotta::voice::testing {
namespace {

using parlotta::testing::Murmur;

// Records each remote user's voice as the receive thread hands it over, decoded in the order
// it came.
class RecordingHandler final : public AudioHandler {
 public:
  struct Stream {
    std::uint32_t user = 0;
    std::string identity;
    Samples samples;
    std::vector<std::int64_t> sequences;
    int packets = 0;
    int endMarks = 0;
    std::optional<std::int64_t> endMarkSequence;  // of the packet marked last
    bool closed = false;
    std::vector<std::optional<WorldVector>> positions;  // one per packet
  };

  void onVoice(const ReceivedVoice& frame) override {
    std::lock_guard lock(mutex_);
    Stream& s = streamOf(frame.sender);
    s.identity = std::string(frame.id);
    auto decoder = decoders_.find(frame.sender);
    if (decoder == decoders_.end()) {
      decoder = decoders_.emplace(frame.sender, OpusPacketDecoder::create().value()).first;
    }
    auto samples = decoder->second.decode(frame.opus);
    if (samples) s.samples.insert(s.samples.end(), samples->begin(), samples->end());
    s.sequences.push_back(frame.sequence);
    ++s.packets;
    s.endMarks += frame.endOfTransmission;
    if (frame.endOfTransmission) s.endMarkSequence = frame.sequence;
    s.positions.push_back(frame.position);
  }
  void onVoiceIdentity(std::uint32_t sender, std::string_view id) override {
    std::lock_guard lock(mutex_);
    streamOf(sender).identity = std::string(id);
  }
  void onVoiceEnd(std::uint32_t sender) override {
    std::lock_guard lock(mutex_);
    streamOf(sender).closed = true;
  }
  void onVoiceEndAll() override {
    std::lock_guard lock(mutex_);
    for (Stream& s : streams_) s.closed = true;
  }
  AudioSchedule onTimer(TimePoint now) override {
    std::lock_guard lock(mutex_);
    ++timerRuns_;
    return {timerPeriod_ ? now + *timerPeriod_ : TimePoint::max(), false};
  }

  std::vector<Stream> streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
  }
  bool waitFor(const std::function<bool(const std::vector<Stream>&)>& condition) const {
    return eventually([&] { return condition(streams()); }, 15s);
  }
  void askForTimerEvery(std::chrono::milliseconds period) {
    std::lock_guard lock(mutex_);
    timerPeriod_ = period;
  }
  int timerRuns() const {
    std::lock_guard lock(mutex_);
    return timerRuns_;
  }

 private:
  Stream& streamOf(std::uint32_t sender) {
    for (Stream& s : streams_) {
      if (s.user == sender) return s;
    }
    streams_.push_back(Stream{sender});
    return streams_.back();
  }

  mutable std::mutex mutex_;
  std::vector<Stream> streams_;
  std::map<std::uint32_t, OpusPacketDecoder> decoders_;
  std::optional<std::chrono::milliseconds> timerPeriod_;
  int timerRuns_ = 0;
};

// A rising tone: distinct at every delay, so the correlation has one clear peak.
Samples chirp(std::size_t count) {
  Samples out(count);
  double phase = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    const double frequency = 300 + 1500 * t;
    phase += 2 * M_PI * frequency / 48000.0;
    out[i] = static_cast<std::int16_t>(9000 * std::sin(phase));
  }
  return out;
}

// Sends the samples as 10 ms frames in real time (the server drops bursts), then ends the
// transmission.
void sendInRealTime(AudioTransport& client, const Samples& samples) {
  auto sender = client.newVoiceSender();
  ASSERT_TRUE(sender);
  auto next = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at + 480 <= samples.size(); at += 480) {
    std::this_thread::sleep_until(next);
    next += client.audioInterval();
    sender->send(std::span(samples).subspan(at, 480));
  }
  sender->finish();
}

// The server drops what a user sends in a burst just after it connected (its bandwidth
// measure spans too little time yet): short transmissions of `samples` go until one arrives
// whole, end mark included. True once one did.
bool sendUntilOneArrivesWhole(AudioTransport& client, const RecordingHandler& handler,
                              std::size_t samples) {
  const auto marked = [&] {
    const auto streams = handler.streams();
    return !streams.empty() && streams[0].endMarks >= 1;
  };
  for (int tries = 0; tries < 50 && !marked(); ++tries) {
    sendInRealTime(client, chirp(samples));
    eventually(marked, std::chrono::milliseconds(300));
  }
  return marked();
}

// The largest normalised cross-correlation of received against sent over delays up to 2000.
double peakCorrelation(const Samples& sent, const Samples& received) {
  double best = 0;
  for (std::size_t delay = 0; delay < 2000 && delay < received.size(); ++delay) {
    double dot = 0, a = 0, b = 0;
    for (std::size_t i = 0; i < sent.size() && i + delay < received.size(); ++i) {
      const double x = sent[i];
      const double y = received[i + delay];
      dot += x * y;
      a += x * x;
      b += y * y;
    }
    if (a > 0 && b > 0) best = std::max(best, dot / std::sqrt(a * b));
  }
  return best;
}

class VoiceClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(murmur.start(), ""); }
  Murmur murmur;
};

TEST_F(VoiceClientTest, VoiceSentByOneClientArrivesDecodedAtTheOther) {
  auto listener = PeerClient::connect({murmur.host(), murmur.port()}, "Listener");
  auto speaker = PeerClient::connect({murmur.host(), murmur.port()}, "Speaker");
  ASSERT_TRUE(listener.client && speaker.client);
  auto handler = std::make_shared<RecordingHandler>();
  listener.listen(handler);

  const Samples sent = chirp(48000);  // one second
  sendInRealTime(*speaker.client, sent);
  ASSERT_TRUE(handler->waitFor(
      [](const auto& streams) { return !streams.empty() && streams[0].endMarks == 1; }));

  const auto streams = handler->streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].user, speaker.ownSession());
  EXPECT_EQ(streams[0].identity, "Speaker");  // no avatar UUID: the user's name
  // Real-time pacing keeps within the server's bandwidth limit; a slow (sanitizer) build may
  // still lose a packet to it, which the correlation tolerates.
  EXPECT_GE(streams[0].packets, 95);
  EXPECT_EQ(streams[0].samples.size(), static_cast<std::size_t>(streams[0].packets) * 480);
  // Each packet's frame in its place by its sequence number: the server may drop the first
  // packet a user sends just after connecting.
  Samples placed;
  for (std::size_t k = 0;
       k < streams[0].sequences.size() && (k + 1) * 480 <= streams[0].samples.size(); ++k) {
    const auto at = static_cast<std::size_t>(streams[0].sequences[k]) * 480;
    if (placed.size() < at + 480) placed.resize(at + 480);
    std::copy_n(streams[0].samples.begin() + static_cast<std::ptrdiff_t>(k * 480), 480,
                placed.begin() + static_cast<std::ptrdiff_t>(at));
  }
  EXPECT_GT(peakCorrelation(sent, placed), 0.8);
  // Every packet carries the sender's count of frames, rising.
  const auto& sequences = streams[0].sequences;
  EXPECT_EQ(std::adjacent_find(sequences.begin(), sequences.end(),
                               [](std::int64_t a, std::int64_t b) { return b <= a; }),
            sequences.end());
  // The server forwards the end mark as it was sent: on the packet right after the last frame
  // of speech, which it follows at once, and nothing after it.
  ASSERT_GE(sequences.size(), 2U);
  EXPECT_EQ(streams[0].endMarkSequence, sequences.back());
  EXPECT_EQ(sequences[sequences.size() - 2] + 1, sequences.back());
  EXPECT_EQ(sequences.back(), 100);  // 100 frames of speech, numbered from 0, then the mark
}

TEST_F(VoiceClientTest, PositionsReachOnlyTheUsersOfTheSendersPluginContext) {
  const DialAddress server{murmur.host(), murmur.port()};
  OwnPlace place;
  place.update(3, -4, 1.5, 0, 0, 0);
  struct Case {
    const char* name;
    std::string_view speakerContext;  // empty: never set
    std::string_view listenerContext;
    bool carried;
  };
  const Case cases[] = {
      {"the same world", worldContext, worldContext, true},
      {"another context", worldContext, std::string_view("another game\0map", 16), false},
      {"listener without one", worldContext, "", false},
      {"neither has one", "", "", true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Names of their own: the users of the last case may still be leaving.
    const std::string speakerName = "Placed_" + std::to_string(round);
    const std::string listenerName = "Listener_" + std::to_string(round++);
    auto speaker = PeerClient::connect(server, speakerName, "", "", &place);
    auto listener = PeerClient::connect(server, listenerName);
    ASSERT_TRUE(speaker.client && listener.client);
    if (!c.speakerContext.empty()) speaker.setPluginContext(c.speakerContext);
    if (!c.listenerContext.empty()) listener.setPluginContext(c.listenerContext);
    auto handler = std::make_shared<RecordingHandler>();
    listener.listen(handler);
    // The contexts are in place once Murmur has answered a later message of each: both see
    // each other's comment.
    speaker.setComment("speaker ready");
    listener.setComment("listener ready");
    ASSERT_TRUE(speaker.waitForUser(
        listenerName, [](const auto& user) { return user && user->comment == "listener ready"; }));
    ASSERT_TRUE(listener.waitForUser(
        speakerName, [](const auto& user) { return user && user->comment == "speaker ready"; }));

    ASSERT_TRUE(sendUntilOneArrivesWhole(*speaker.client, *handler, 4800));
    const auto streams = handler->streams();
    ASSERT_FALSE(streams[0].positions.empty());
    for (const auto& position : streams[0].positions) {
      if (c.carried) {
        EXPECT_EQ(position, (WorldVector{3, -4, 1.5}));
      } else {
        EXPECT_EQ(position, std::nullopt);
      }
    }
  }
}

TEST_F(VoiceClientTest, EachIncomingVoiceEnds) {
  struct Case {
    std::string label;
    std::function<void(PeerClient& listener, PeerClient& speaker)> end;
  };
  const std::vector<Case> cases = {
      {"speaker leaves", [](PeerClient&, PeerClient& speaker) { speaker.client->disconnect(); }},
      {"session ends", [](PeerClient& listener, PeerClient&) { listener.client->disconnect(); }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ++round;
    auto listener =
        PeerClient::connect({murmur.host(), murmur.port()}, "Listener_" + std::to_string(round));
    auto speaker =
        PeerClient::connect({murmur.host(), murmur.port()}, "Speaker_" + std::to_string(round));
    ASSERT_TRUE(listener.client && speaker.client);
    auto handler = std::make_shared<RecordingHandler>();
    listener.listen(handler);
    sendInRealTime(*speaker.client, chirp(4800));
    ASSERT_TRUE(handler->waitFor(
        [](const auto& streams) { return !streams.empty() && streams[0].endMarks == 1; }));
    EXPECT_FALSE(handler->streams()[0].closed);  // the end of a talk spurt does not end the voice

    c.end(listener, speaker);
    EXPECT_TRUE(handler->waitFor([](const auto& streams) { return streams[0].closed; }));
  }
}

TEST_F(VoiceClientTest, ADetachedHandlerIsCalledNoMore) {
  auto listener = PeerClient::connect({murmur.host(), murmur.port()}, "Detach_Listener");
  auto speaker = PeerClient::connect({murmur.host(), murmur.port()}, "Detach_Speaker");
  ASSERT_TRUE(listener.client && speaker.client);
  auto handler = std::make_shared<RecordingHandler>();
  const auto link = listener.listen(handler);
  sendInRealTime(*speaker.client, chirp(4800));
  ASSERT_TRUE(handler->waitFor(
      [](const auto& streams) { return !streams.empty() && streams[0].endMarks == 1; }));
  listener.client->detachAudioHandler(link);
  const int packets = handler->streams()[0].packets;
  const int timerRuns = handler->timerRuns();
  sendInRealTime(*speaker.client, chirp(4800));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(handler->streams()[0].packets, packets);
  EXPECT_EQ(handler->timerRuns(), timerRuns);
}

TEST_F(VoiceClientTest, TheReceiveThreadRunsTheHandlersTimerWithoutPackets) {
  auto listener = PeerClient::connect({murmur.host(), murmur.port()}, "Timer_Listener");
  auto speaker = PeerClient::connect({murmur.host(), murmur.port()}, "Timer_Speaker");
  ASSERT_TRUE(listener.client && speaker.client);
  auto handler = std::make_shared<RecordingHandler>();
  handler->askForTimerEvery(50ms);
  listener.listen(handler);
  // The timer is first asked for after a packet.
  ASSERT_TRUE(sendUntilOneArrivesWhole(*speaker.client, *handler, 960));
  // No packet comes from now on: the timer still runs, again and again.
  const int before = handler->timerRuns();
  EXPECT_TRUE(eventually([&] { return handler->timerRuns() - before >= 5; }, 15s));
}

TEST_F(VoiceClientTest, ASenderOfAnEndedSessionSendsNothingAndEndsCleanly) {
  auto speaker = PeerClient::connect({murmur.host(), murmur.port()}, "Closing");
  ASSERT_TRUE(speaker.client);
  speaker.client->disconnect();
  speaker.client->waitEnded();
  auto sender = speaker.client->newVoiceSender();
  ASSERT_TRUE(sender);
  for (int i = 0; i < 3; ++i) sender->send(Samples(480, 100));
  sender->finish();
}

}  // namespace
}  // namespace parlotta::voice::testing
