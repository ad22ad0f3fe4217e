#include "voice/client.h"

#include <fmt/format.h>

#include <array>

#include "common/log.h"
#include "mumble.pb.h"

namespace parlotta::voice {
namespace {

constexpr std::uint32_t clientVersion = 0x010300;  // 1.3.0

// Datagrams handled at most per wake of the loop, so that a flood never starves the TLS
// connection; and in the batch read before the audio timer, which must take a whole device
// period of voice (43 ms of 200 speakers at 100 packets a second: 860).
constexpr int kMostPerWake = 64;
constexpr int kMostBatched = 1024;

// The datagram socket beside the connection; none when voice stays on the tunnel.
std::optional<UdpSocket> openDatagramSocket(const TlsConnection& connection, bool wanted) {
  if (!wanted) return std::nullopt;
  auto udp = UdpSocket::open(connection.localAddress(), connection.peerAddress());
  if (!udp) {
    log::write("voice: {}; voice stays on the TLS tunnel", udp.error().message());
    return std::nullopt;
  }
  return std::move(*udp);
}

}  // namespace

Result<std::unique_ptr<Client>> Client::dial(const DialAddress& server, ClientConfig config,
                                             const TlsContext& tls, const DialSettings& settings,
                                             std::stop_token stop) {
  const auto deadline = Clock::now() + settings.timeout;
  auto connection = TlsConnection::open(server, tls, deadline, stop,
                                        {settings.sourceAddress, settings.writeBound});
  if (!connection) return connection.error();

  std::unique_ptr<Client> client(
      new Client(std::move(*connection), std::move(config), settings.writeBound));
  if (auto failed = client->start(); !failed) return failed.error();

  Client& c = *client;
  {
    MutexLock lock(c.stateMutex_);
    c.stateChanged_.waitUntil(c.stateMutex_, stop, deadline, [&c]() REQUIRES(c.stateMutex_) {
      return c.dialState_ != DialState::waiting;
    });
    if (c.dialState_ == DialState::waiting) c.dialState_ = DialState::abandoned;
    // A session that synchronised in time is this dial's, however long its established event
    // takes; the event runs on the receive thread, which ends nothing before it has returned.
    while (c.dialState_ == DialState::synchronised) c.stateChanged_.wait(c.stateMutex_);
    if (c.dialState_ == DialState::established) return client;
    if (c.dialState_ == DialState::failed && c.failure_) return *c.failure_;
  }
  // The client goes here: disconnected and its receive thread joined.
  client.reset();
  if (stop.stop_requested()) return Error(fmt::format("dial {}: cancelled", server.text()));
  return Error(
      fmt::format("no server sync from {} within {} s", server.text(),
                  std::chrono::duration_cast<std::chrono::seconds>(settings.timeout).count()));
}

Client::Client(std::unique_ptr<TlsConnection> connection, ClientConfig config,
               std::chrono::milliseconds writeBound)
    : config_(std::move(config)),
      connection_(std::move(connection)),
      writeBound_(writeBound),
      listeners_(std::move(config_.listeners)),
      core_(Clock::now()),
      channel_(openDatagramSocket(*connection_, config_.voiceOverUdp)) {
  config_.listeners.clear();
}

Client::~Client() {
  disconnect();
  if (receiveThread_.joinable()) receiveThread_.join();
}

Status Client::start() {
  MumbleProto::Version version;
  version.set_version(clientVersion);
  version.set_release("parlotta voice client");
  version.set_os("linux");
  version.set_os_version("amd64");
  if (auto failed = writeMessage(MessageType::version, version); !failed)
    return failed.error().wrap("send version");

  MumbleProto::Authenticate authenticate;
  authenticate.set_username(config_.userName);
  authenticate.set_password(config_.password);
  authenticate.set_opus(true);
  if (auto failed = writeMessage(MessageType::authenticate, authenticate); !failed) {
    return failed.error().wrap("send authenticate");
  }

  receiveThread_ = std::jthread([this] { receiveLoop(); });
  return {};
}

Status Client::writeMessage(MessageType type, const google::protobuf::MessageLite& message) {
  std::string payload;
  if (!message.SerializeToString(&payload)) return Error("encode message");
  return outgoing_.push(encodeFrame(static_cast<std::uint16_t>(type), payload),
                        OutgoingQueue::Kind::control);
}

Status Client::writeUserState(const MumbleProto::UserState& state) {
  return writeMessage(MessageType::userState, state);
}

Status Client::writeRequestBlob(const MumbleProto::RequestBlob& request) {
  return writeMessage(MessageType::requestBlob, request);
}

void Client::requestCommentOnce(std::uint32_t session, const std::string& commentHash) {
  if (ended() || !core_.claimCommentRequest(session, commentHash)) return;
  MumbleProto::RequestBlob request;
  request.add_session_comment(session);
  writeRequestBlob(request);
}

void Client::disconnect() {
  sessionStop_.request_stop();
  connection_->cancel("disconnect requested");
}

void Client::waitEnded() {
  MutexLock lock(stateMutex_);
  while (!receiveDone_) stateChanged_.wait(stateMutex_);
}

bool Client::ended() const { return ending_.load(); }

// ---- receiving and writing ----

template <class Listener>
void Client::notify(Listener&& call) {
  for (SessionListener* listener : listeners_) call(*listener);
}

void Client::queueControl(const std::string& messages) {
  // Refused only once the session ends or the server has stopped taking data, which ends it.
  if (!messages.empty()) outgoing_.push(messages, OutgoingQueue::Kind::control);
}

void Client::receiveLoop() {
  RUN_ON(receiveLoop_);
  std::array<std::uint8_t, 16384> buffer{};
  std::optional<Error> end;  // why the session ends
  AudioSchedule audio;
  lastWriteProgress_ = Clock::now();
  while (!end) {
    const Instant now = Instant::now();
    Due due = core_.due(now, channel_.report());
    for (const auto& line : due.logLines) log::line(line);
    if (due.end) {
      end = std::move(due.end);
      break;
    }
    queueControl(due.writes);
    ChannelDue channelDue = channel_.due(now);
    for (const auto& line : channelDue.logLines) log::line(line);
    channel_.send(channelDue.datagram);
    // Voice that the handlers play at their own pace is read in one batch just before their
    // timer: the loop wakes once per device period, not once per datagram.
    if (now.steady >= audio.next) {
      bool batch = false;
      // All that came since the last run: the socket was not watched meanwhile, and a
      // device period of many speakers' voice is more than one wake's share.
      if (audio.batchVoice && (end = readDatagrams(buffer, batch, kMostBatched))) break;
      audio = runAudioTimers(Clock::now());
    }
    if ((end = writeOutgoing(now.steady))) break;

    // The socket may hold data already: the read is tried before any wait.
    auto read = connection_->readSome(buffer);
    if (!read) {
      end = read.error();
      break;
    }
    if (*read && **read == 0) {
      end = Error("connection closed by the server");
      break;
    }
    if (*read) {
      core_.receive(std::span(buffer.data(), **read), Clock::now());
      if ((end = handleMessages())) break;
    }
    // While nobody batches voice, datagrams are read whatever woke the loop, so that a busy
    // TLS connection never holds them back.
    bool received = false;
    if (!audio.batchVoice && (end = readDatagrams(buffer, received, kMostPerWake))) break;
    // Packets that came change what the handlers' timers want.
    if (*read || received) audio = runAudioTimers(Clock::now());
    // More may wait, on the connection or among the datagrams read in the last batch (unless
    // they wait for the audio timer): read again before waiting.
    if (*read || (!audio.batchVoice && channel_.holdsUnread())) continue;

    const TimePoint until = std::min({due.next, channelDue.next, audio.next, writeDeadline()});
    // The datagram socket wakes the loop only while nobody batches voice.
    const int others[] = {outgoing_.wakeFd(), audio.batchVoice ? -1 : channel_.fd()};
    // A post wakes the loop once; what was queued is taken by writeOutgoing.
    auto ready = connection_->wait(until, !unwritten_.empty(), others);
    if (!ready) {
      end = ready.error();
    } else if (ready->other) {
      outgoing_.clearWake();
    }
  }
  const std::string cause = end->message();
  if (established_) log::write("voice: session ended: {}", cause);
  endSession(cause);
}

std::optional<Error> Client::writeOutgoing(TimePoint now) {
  std::vector<std::string> lines;
  for (;;) {
    if (unwritten_.empty()) {
      outgoing_.takeInto(unwritten_);
      written_ = 0;
      if (unwritten_.empty()) break;
      lastWriteProgress_ = now;
    }
    auto taken = connection_->writeSome(std::string_view(unwritten_).substr(written_));
    if (!taken) return taken.error();
    if (*taken == 0) break;
    lastWriteProgress_ = now;
    written_ += *taken;
    if (written_ == unwritten_.size()) {
      unwritten_.clear();
      written_ = 0;
    }
  }
  outgoing_.noteStall(lines, now);
  if (unwritten_.empty()) outgoing_.noteDrained(lines);
  for (const auto& line : lines) log::line(line);
  if (!unwritten_.empty() && now - lastWriteProgress_ >= writeBound_) {
    // The server stopped reading: the session cannot go on.
    Error stalled(
        fmt::format("write: the server took no data for {} s",
                    std::chrono::duration_cast<std::chrono::seconds>(writeBound_).count()));
    connection_->cancel(stalled.message());
    return stalled;
  }
  return std::nullopt;
}

TimePoint Client::writeDeadline() const {
  return unwritten_.empty() ? TimePoint::max() : lastWriteProgress_ + writeBound_;
}

std::optional<Error> Client::handleMessages() {
  // Whether anyone listens can change with every message (the session-established handler
  // attaches the audio stream).
  while (auto effects = core_.next(Instant::now(), hasAudioHandlers())) {
    if (auto end = apply(*effects)) return end;
  }
  return std::nullopt;
}

std::optional<Error> Client::drainConnection(std::span<std::uint8_t> buffer) {
  // The socket was read first: only what the TLS layer read ahead is left, and asking it costs
  // no system call.
  while (connection_->holdsUnread()) {
    auto read = connection_->readSome(buffer);
    if (!read) return read.error();
    if (!*read) return std::nullopt;  // nothing more waiting
    if (**read == 0) return Error("connection closed by the server");
    core_.receive(buffer.first(**read), Clock::now());
    if (auto end = handleMessages()) return end;
  }
  return std::nullopt;
}

std::optional<Error> Client::readDatagrams(std::span<std::uint8_t> buffer, bool& received,
                                           int most) {
  // A datagram can overtake the messages that describe its sender: what the connection holds
  // already goes first.
  if (channel_.fd() >= 0) {
    if (auto end = drainConnection(buffer)) return end;
  }
  return handleDatagrams(received, most);
}

std::optional<Error> Client::handleDatagrams(bool& received, int most) {
  for (int i = 0; i < most; ++i) {
    const Instant now = Instant::now();
    auto in = channel_.receive(now);
    if (!in) break;
    received = true;
    apply(in->effects);
    if (in->heard) core_.heardFrom(now.steady);
    if (!in->voice) continue;
    Effects effects = core_.receiveVoice(*in->voice, now, hasAudioHandlers());
    if (auto end = apply(effects)) return end;
  }
  return std::nullopt;
}

void Client::apply(const ChannelEffects& effects) {
  for (const auto& line : effects.logLines) log::line(line);
  queueControl(effects.writes);
}

std::optional<Error> Client::apply(Effects& effects) {
  for (const auto& line : effects.logLines) log::line(line);
  if (effects.cryptSetup) apply(channel_.applyCryptSetup(*effects.cryptSetup, Clock::now()));
  if (effects.voiceEnded) {
    forEachAudioHandler([&](AudioHandler& handler) { handler.onVoiceEnd(*effects.voiceEnded); });
  }
  if (const auto& changed = effects.identityChanged) {
    forEachAudioHandler(
        [&](AudioHandler& handler) { handler.onVoiceIdentity(changed->first, changed->second); });
  }
  if (effects.voice) {
    forEachAudioHandler([&](AudioHandler& handler) { handler.onVoice(*effects.voice); });
  }
  switch (effects.event) {
    case SessionEvent::none:
      break;
    case SessionEvent::established:
      onEstablished();
      break;
    case SessionEvent::userChange:
      notify([&](SessionListener& l) { l.onUserChange(*this); });
      break;
    case SessionEvent::channelChange:
      notify([&](SessionListener& l) { l.onChannelChange(*this); });
      break;
  }
  return std::move(effects.end);
}

void Client::onEstablished() {
  // Established is decided here, when ServerSync arrives, unless the dial gave up first.
  if (!claimEstablishment()) return;
  established_ = true;
  notify([&](SessionListener& l) { l.onSessionEstablished(*this); });
  finishEstablishment();
}

bool Client::claimEstablishment() {
  {
    MutexLock lock(stateMutex_);
    if (dialState_ != DialState::waiting) return false;
    dialState_ = DialState::synchronised;
  }
  stateChanged_.notifyAll();
  return true;
}

void Client::finishEstablishment() {
  {
    MutexLock lock(stateMutex_);
    dialState_ = DialState::established;
  }
  stateChanged_.notifyAll();
}

template <class Call>
void Client::forEachAudioHandler(Call&& call) {
  MutexLock lock(audioMutex_);
  if (audioClosed_) return;
  for (auto& [link, handler] : handlers_) call(*handler);
}

bool Client::hasAudioHandlers() {
  MutexLock lock(audioMutex_);
  return !audioClosed_ && !handlers_.empty();
}

AudioSchedule Client::runAudioTimers(TimePoint now) {
  AudioSchedule schedule;
  forEachAudioHandler([&](AudioHandler& handler) {
    const AudioSchedule wanted = handler.onTimer(now);
    schedule.next = std::min(schedule.next, wanted.next);
    schedule.batchVoice = schedule.batchVoice || wanted.batchVoice;
  });
  return schedule;
}

void Client::endSession(const std::string& cause) {
  ending_ = true;
  connection_->cancel();
  outgoing_.close(cause);
  forEachAudioHandler([](AudioHandler& handler) { handler.onVoiceEndAll(); });
  {
    MutexLock lock(audioMutex_);
    audioClosed_ = true;
    handlers_.clear();
  }
  for (const auto& line : core_.finish()) log::line(line);
  std::vector<std::string> stallLines;
  outgoing_.flushLog(stallLines);
  for (const auto& line : stallLines) log::line(line);
  for (const auto& line : channel_.close()) log::line(line);

  if (established_) {
    // A session that the server or the network ended says why; one ended here needs no line.
    if (!sessionStop_.stop_requested()) log::write("Murmur session lost: {}", cause);
    notify([&](SessionListener& l) { l.onSessionEnd(*this, ""); });
  }
  {
    MutexLock lock(stateMutex_);
    if (!established_ && !failure_) failure_ = Error(cause);
    if (dialState_ == DialState::waiting) dialState_ = DialState::failed;
    receiveDone_ = true;
  }
  stateChanged_.notifyAll();
}

// ---- sending voice ----

std::unique_ptr<VoiceSender> Client::newVoiceSender() {
  auto sender = OutgoingVoice::create(*this);
  if (!sender) {
    log::write("voice: {}", sender.error().message());
    return nullptr;
  }
  return std::move(sender.value());
}

void Client::writeVoice(std::string_view packet) {
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size());
  if (channel_.sendVoice(bytes)) return;
  // Queued, never waited for: a server that takes nothing costs the oldest voice, not the
  // capture worker's time. The framed message moves into the queue as it is.
  outgoing_.push(encodeFrame(static_cast<std::uint16_t>(MessageType::udpTunnel), packet),
                 OutgoingQueue::Kind::voice);
}

// ---- incoming voice handlers ----

AudioHandlerLink Client::attachAudioHandler(AudioHandler& handler) {
  MutexLock lock(audioMutex_);
  const AudioHandlerLink link = nextLink_++;
  if (!audioClosed_) handlers_[link] = &handler;
  return link;
}

void Client::detachAudioHandler(AudioHandlerLink link) {
  MutexLock lock(audioMutex_);
  handlers_.erase(link);
}

}  // namespace parlotta::voice
