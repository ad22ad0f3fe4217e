// Voice through a real Murmur at the client level: what one client sends arrives decoded at
// the other, and every incoming stream ends.
#include <cmath>
#include <future>
#include <thread>

#include "fixtures/murmur.h"
#include "voice_test_support.h"

namespace parlotta::voice::testing {
namespace {

using parlotta::testing::Murmur;

// Records each incoming stream on a worker of its own, as the playback path does.
class RecordingHandler final : public AudioHandler {
 public:
  struct Stream {
    std::uint32_t user = 0;
    std::string identity;
    Samples samples;
    int packets = 0;
    int endMarks = 0;
    bool closed = false;
  };

  void OnAudioStream(IncomingStream stream) override {
    std::lock_guard lock(mutex_);
    const std::size_t index = streams_.size();
    streams_.push_back(Stream{stream.user, stream.client->voiceIdentity(stream.user)});
    workers_.emplace_back([this, index, packets = stream.packets](std::stop_token stop) {
      while (auto packet = packets->take(stop)) {
        std::lock_guard lock(mutex_);
        auto& s = streams_[index];
        s.samples.insert(s.samples.end(), packet->samples.begin(), packet->samples.end());
        ++s.packets;
        s.endMarks += packet->endOfTransmission;
      }
      std::lock_guard lock(mutex_);
      streams_[index].closed = !stop.stop_requested();
    });
  }

  std::vector<Stream> streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
  }
  bool waitFor(const std::function<bool(const std::vector<Stream>&)>& condition) const {
    return eventually([&] { return condition(streams()); }, 15s);
  }

  ~RecordingHandler() override {
    for (auto& worker : workers_) worker.request_stop();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Stream> streams_;
  std::vector<std::jthread> workers_;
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

// Sends the samples as 10 ms frames in real time (the server drops bursts), then closes.
void sendInRealTime(AudioTransport& client, const Samples& samples) {
  auto queue = client.newOutgoingQueue();
  auto next = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at + 480 <= samples.size(); at += 480) {
    std::this_thread::sleep_until(next);
    next += client.audioInterval();
    queue->put(Samples(samples.begin() + static_cast<std::ptrdiff_t>(at),
                       samples.begin() + static_cast<std::ptrdiff_t>(at + 480)));
  }
  queue->close();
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
  auto listener = PeerClient::connect(murmur.address(), "Listener");
  auto speaker = PeerClient::connect(murmur.address(), "Speaker");
  ASSERT_TRUE(listener.client && speaker.client);
  auto handler = std::make_shared<RecordingHandler>();
  listener.client->attachAudioHandler(handler);

  const Samples sent = chirp(48000);  // one second
  sendInRealTime(*speaker.client, sent);
  ASSERT_TRUE(handler->waitFor([](const auto& streams) { return !streams.empty() && streams[0].endMarks == 1; }));

  const auto streams = handler->streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].user, speaker.ownSession());
  EXPECT_EQ(streams[0].identity, "Speaker");  // no avatar UUID: the user's name
  // Real-time pacing keeps within the server's bandwidth limit; a slow (sanitizer) build may
  // still lose a packet to it, which the correlation tolerates.
  EXPECT_GE(streams[0].packets, 95);
  EXPECT_EQ(streams[0].samples.size(), static_cast<std::size_t>(streams[0].packets) * 480);
  EXPECT_GT(peakCorrelation(sent, streams[0].samples), 0.8);
}

TEST_F(VoiceClientTest, EachIncomingStreamEnds) {
  struct Case {
    std::string label;
    std::function<void(PeerClient& listener, PeerClient& speaker, AudioHandlerLink link)> end;
  };
  const std::vector<Case> cases = {
      {"speaker leaves", [](PeerClient&, PeerClient& speaker, AudioHandlerLink) { speaker.client->disconnect(); }},
      {"handler detaches",
       [](PeerClient& listener, PeerClient&, AudioHandlerLink link) { listener.client->detachAudioHandler(link); }},
      {"session ends", [](PeerClient& listener, PeerClient&, AudioHandlerLink) { listener.client->disconnect(); }},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ++round;
    auto listener = PeerClient::connect(murmur.address(), "Listener_" + std::to_string(round));
    auto speaker = PeerClient::connect(murmur.address(), "Speaker_" + std::to_string(round));
    ASSERT_TRUE(listener.client && speaker.client);
    auto handler = std::make_shared<RecordingHandler>();
    const auto link = listener.client->attachAudioHandler(handler);
    sendInRealTime(*speaker.client, chirp(4800));
    ASSERT_TRUE(handler->waitFor([](const auto& streams) { return !streams.empty() && streams[0].endMarks == 1; }));
    EXPECT_FALSE(handler->streams()[0].closed);  // the end of a talk spurt does not end the stream

    c.end(listener, speaker, link);
    EXPECT_TRUE(handler->waitFor([](const auto& streams) { return streams[0].closed; }));
  }
}

// Keeps every stream it is given but never takes a packet, like a stalled audio worker.
class StalledHandler final : public AudioHandler {
 public:
  void OnAudioStream(IncomingStream stream) override {
    std::lock_guard lock(mutex_);
    streams_.push_back(std::move(stream));
  }
  bool hasStream() const {
    std::lock_guard lock(mutex_);
    return !streams_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<IncomingStream> streams_;
};

TEST_F(VoiceClientTest, DisconnectEndsAHandOverThatNobodyTakes) {
  auto listener = PeerClient::connect(murmur.address(), "Stalled_Listener");
  auto speaker = PeerClient::connect(murmur.address(), "Stalled_Speaker");
  ASSERT_TRUE(listener.client && speaker.client);
  auto handler = std::make_shared<StalledHandler>();
  listener.client->attachAudioHandler(handler);
  sendInRealTime(*speaker.client, chirp(4800));
  ASSERT_TRUE(eventually([&] { return handler->hasStream(); }));

  // The receive thread now waits in the hand-over of the first packet.
  listener.client->disconnect();
  auto ended = std::async(std::launch::async, [client = listener.client] { client->waitEnded(); });
  EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
}

TEST_F(VoiceClientTest, OutgoingQueueOfAnEndedSessionIsClosed) {
  auto speaker = PeerClient::connect(murmur.address(), "Closing");
  ASSERT_TRUE(speaker.client);
  speaker.client->disconnect();
  speaker.client->waitEnded();
  auto queue = speaker.client->newOutgoingQueue();
  EXPECT_TRUE(queue->closed());
  EXPECT_FALSE(queue->put(Samples(480)));
}

}  // namespace
}  // namespace parlotta::voice::testing
