#include "voice/client.h"

#include <fmt/format.h>

#include <array>

#include "common/log.h"
#include "common/thread.h"
#include "mumble.pb.h"
#include "voice/avatar_id.h"

namespace parlotta::voice {
namespace {

constexpr std::uint32_t clientVersion = 0x010300;  // 1.3.0

}  // namespace

Result<std::shared_ptr<Client>> Client::dial(const DialAddress& server, ClientConfig config,
                                             const TlsContext& tls, const DialSettings& settings,
                                             std::stop_token stop) {
  const auto deadline = Clock::now() + settings.timeout;
  auto connection = TlsConnection::open(server, tls, deadline, stop,
                                        {settings.sourceAddress, settings.writeBound});
  if (!connection) return connection.error();

  std::shared_ptr<Client> client(new Client(std::move(*connection), std::move(config)));
  if (auto failed = client->start(); !failed) {
    client->disconnect();
    std::lock_guard lock(client->stateMutex_);
    client->receiveDone_ = true;
    return failed.error();
  }

  std::unique_lock lock(client->stateMutex_);
  client->stateChanged_.wait_until(lock, stop, deadline,
                                   [&] { return client->dialState_ != DialState::waiting; });
  if (client->dialState_ == DialState::waiting) client->dialState_ = DialState::abandoned;
  // A session that synchronised in time is this dial's, however long its established event
  // takes; the event runs on the receive thread, which ends nothing before it has returned.
  client->stateChanged_.wait(lock, [&] { return client->dialState_ != DialState::synchronised; });
  if (client->dialState_ == DialState::established) return client;
  const bool failed = client->dialState_ == DialState::failed && client->failure_;
  if (failed) return *client->failure_;
  lock.unlock();
  client->disconnect();
  if (stop.stop_requested()) return Error(fmt::format("dial {}: cancelled", server.text()));
  return Error(
      fmt::format("no server sync from {} within {} s", server.text(),
                  std::chrono::duration_cast<std::chrono::seconds>(settings.timeout).count()));
}

Client::Client(std::unique_ptr<TlsConnection> connection, ClientConfig config)
    : config_(std::move(config)),
      connection_(std::move(connection)),
      listeners_(std::move(config_.listeners)),
      core_(Clock::now()) {
  // The session-end event releases the listeners; no copy may keep them (they refer back).
  config_.listeners.clear();
}

Client::~Client() { stopAndJoin(receiveThread_); }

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

  if (config_.voiceOverUdp) {
    auto udp = UdpSocket::open(connection_->localAddress(), connection_->peerAddress());
    if (udp) {
      udp_.emplace(std::move(*udp));
    } else {
      log::write("voice: {}; voice stays on the TLS tunnel", udp.error().message());
    }
  }

  self_ = shared_from_this();
  receiveThread_ = std::jthread([this] { receiveLoop(); });
  return {};
}

Status Client::writeMessage(MessageType type, const google::protobuf::MessageLite& message) {
  std::string payload;
  if (!message.SerializeToString(&payload)) return Error("encode message");
  return connection_->write(encodeFrame(static_cast<std::uint16_t>(type), payload));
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
  std::unique_lock lock(stateMutex_);
  stateChanged_.wait(lock, [&] { return receiveDone_; });
}

bool Client::ended() const { return ending_.load(); }

// ---- receiving ----

template <class Listener>
void Client::notify(Listener&& call) {
  for (const auto& listener : listeners_) call(*listener);
}

void Client::receiveLoop() {
  std::array<std::uint8_t, 16384> buffer{};
  std::optional<Error> end;  // why the session ends
  TimePoint audioDue = TimePoint::max();
  while (!end) {
    const Instant now = Instant::now();
    Due due = core_.due(now);
    if (due.end) {
      end = std::move(due.end);
      break;
    }
    for (const auto& line : due.logLines) log::line(line);
    if (!due.writes.empty()) connection_->write(due.writes);
    if (!due.datagram.empty()) sendDatagram(due.datagram);
    if (now.steady >= audioDue) audioDue = runAudioTimers(now.steady);
    auto read =
        connection_->readUntil(buffer, std::min(due.next, audioDue), udp_ ? udp_->fd() : -1);
    if (!read) {
      end = read.error();
    } else if (*read && **read == 0) {
      end = Error("connection closed by the server");
    } else {
      // Bytes came, a deadline passed or datagrams wait.
      if (*read) {
        core_.receive(std::span(buffer.data(), **read), Clock::now());
        end = handleMessages();
      }
      // Datagrams are read whatever woke the loop, so that a busy TLS connection never holds
      // them back. A datagram can overtake the messages that describe its sender: what the
      // connection holds already goes first.
      bool received = false;
      if (!end && udp_) end = drainConnection(buffer);
      if (!end) end = handleDatagrams(received);
      // Packets that came change what the handlers' timers want.
      if (*read || received) audioDue = runAudioTimers(Clock::now());
    }
  }
  const std::string cause = end->message();
  if (established_) log::write("voice: session ended: {}", cause);
  endSession(cause);
  // The session may hold the last reference to this client: drop it as the very last step.
  std::shared_ptr<Client> last = std::move(self_);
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
  // The socket was read first when both woke the loop: only what the TLS layer read ahead is
  // left, and asking it costs no system call.
  while (connection_->holdsUnread()) {
    auto read = connection_->readUntil(buffer, Clock::now(), -1);
    if (!read) return read.error();
    if (!*read) return std::nullopt;  // nothing more waiting
    if (**read == 0) return Error("connection closed by the server");
    core_.receive(buffer.first(**read), Clock::now());
    if (auto end = handleMessages()) return end;
  }
  return std::nullopt;
}

std::optional<Error> Client::handleDatagrams(bool& received) {
  if (!udp_) return std::nullopt;
  // A bounded batch, so that a flood of datagrams never starves the TLS connection.
  for (int i = 0; i < 64; ++i) {
    const auto size = udp_->receive(datagramIn_);
    if (!size) break;
    received = true;
    Effects effects = core_.receiveDatagram(std::span(datagramIn_.data(), *size), Instant::now(),
                                            hasAudioHandlers());
    if (auto end = apply(effects)) return end;
  }
  return std::nullopt;
}

void Client::sendDatagram(std::span<const std::uint8_t> datagram) {
  // A datagram that does not go is lost like one the network drops.
  if (udp_) udp_->send(datagram);
}

std::optional<Error> Client::apply(Effects& effects) {
  for (const auto& line : effects.logLines) log::line(line);
  if (!effects.writes.empty()) connection_->write(effects.writes);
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
      notify([&](SessionListener& l) { l.onUserChange(self_); });
      break;
    case SessionEvent::channelChange:
      notify([&](SessionListener& l) { l.onChannelChange(self_); });
      break;
  }
  return std::move(effects.end);
}

void Client::onEstablished() {
  // Established is decided here, when ServerSync arrives, unless the dial gave up first.
  if (!claimEstablishment()) return;
  established_ = true;
  notify([&](SessionListener& l) { l.onSessionEstablished(self_); });
  finishEstablishment();
}

bool Client::claimEstablishment() {
  {
    std::lock_guard lock(stateMutex_);
    if (dialState_ != DialState::waiting) return false;
    dialState_ = DialState::synchronised;
  }
  stateChanged_.notify_all();
  return true;
}

void Client::finishEstablishment() {
  {
    std::lock_guard lock(stateMutex_);
    dialState_ = DialState::established;
  }
  stateChanged_.notify_all();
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

TimePoint Client::runAudioTimers(TimePoint now) {
  TimePoint next = TimePoint::max();
  forEachAudioHandler([&](AudioHandler& handler) { next = std::min(next, handler.onTimer(now)); });
  return next;
}

void Client::endSession(const std::string& cause) {
  ending_ = true;
  connection_->cancel();
  forEachAudioHandler([](AudioHandler& handler) { handler.onVoiceEndAll(); });
  {
    MutexLock lock(audioMutex_);
    audioClosed_ = true;
  }
  core_.finish();

  if (established_) {
    // A session that the server or the network ended says why; one ended here needs no line.
    if (!sessionStop_.stop_requested()) log::write("Murmur session lost: {}", cause);
    notify([&](SessionListener& l) { l.onSessionEnd(self_, ""); });
  }
  // Break the reference cycles: the listeners and audio handlers refer back to their owners.
  listeners_.clear();
  std::map<AudioHandlerLink, std::shared_ptr<AudioHandler>> handlers;
  {
    MutexLock lock(audioMutex_);
    handlers.swap(handlers_);
  }
  handlers.clear();
  {
    std::lock_guard lock(stateMutex_);
    if (!established_ && !failure_) failure_ = Error(cause);
    if (dialState_ == DialState::waiting) dialState_ = DialState::failed;
    receiveDone_ = true;
  }
  stateChanged_.notify_all();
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
  MutexLock lock(voiceOutMutex_);
  if (udp_ && core_.sealVoice(bytes, sealed_) && udp_->send(sealed_)) return;
  tunnelled_.clear();
  appendFrame(tunnelled_, static_cast<std::uint16_t>(MessageType::udpTunnel), packet);
  connection_->write(tunnelled_);
}

// ---- incoming voice handlers ----

AudioHandlerLink Client::attachAudioHandler(std::shared_ptr<AudioHandler> handler) {
  MutexLock lock(audioMutex_);
  const AudioHandlerLink link = nextLink_++;
  if (!audioClosed_ && handler) handlers_[link] = std::move(handler);
  return link;
}

void Client::detachAudioHandler(AudioHandlerLink link) {
  std::shared_ptr<AudioHandler> removed;
  {
    MutexLock lock(audioMutex_);
    auto found = handlers_.find(link);
    if (found == handlers_.end()) return;
    removed = std::move(found->second);
    handlers_.erase(found);
  }
  // Released outside the audio lock: the handler may be the last owner of its stream.
}

}  // namespace parlotta::voice
