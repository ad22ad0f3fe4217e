#include "voice/client.h"

#include <fmt/format.h>

#include <array>

#include "common/log.h"
#include "common/thread.h"
#include "mumble.pb.h"
#include "voice/avatar_id.h"
#include "voice/reject.h"
#include "voice/voice_packet.h"

namespace parlotta::voice {
namespace {

constexpr std::uint32_t clientVersion = 0x010300;  // 1.3.0

std::uint64_t unixNanoseconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

template <class Message>
bool parse(Message& message, const std::string& payload) {
  return message.ParseFromString(payload);
}

// The id by which the viewer knows a user: its avatar UUID, else its voice user name.
std::string identityOf(const User& user) {
  return isAvatarUuid(user.comment) ? user.comment : user.name;
}

}  // namespace

Result<std::shared_ptr<Client>> Client::dial(const std::string& address, ClientConfig config,
                                             const TlsContext& tls, const DialSettings& settings,
                                             std::stop_token stop) {
  const auto deadline = Clock::now() + settings.timeout;
  auto connection = TlsConnection::open(address, tls, deadline, stop,
                                        {settings.sourceAddress, settings.writeBound});
  if (!connection) return connection.error();

  std::shared_ptr<Client> client(new Client(std::move(*connection), std::move(config)));
  if (auto failed = client->start()) {
    client->disconnect();
    std::lock_guard lock(client->stateMutex_);
    client->receiveDone_ = true;
    return *failed;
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
  if (stop.stop_requested()) return Error(fmt::format("dial {}: cancelled", address));
  return Error(
      fmt::format("no server sync from {} within {} s", address,
                  std::chrono::duration_cast<std::chrono::seconds>(settings.timeout).count()));
}

Client::Client(std::unique_ptr<TlsConnection> connection, ClientConfig config)
    : config_(std::move(config)),
      connection_(std::move(connection)),
      listeners_(std::move(config_.listeners)) {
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
  if (auto failed = writeMessage(MessageType::version, version))
    return failed->wrap("send version");

  MumbleProto::Authenticate authenticate;
  authenticate.set_username(config_.userName);
  authenticate.set_password(config_.password);
  authenticate.set_opus(true);
  if (auto failed = writeMessage(MessageType::authenticate, authenticate)) {
    return failed->wrap("send authenticate");
  }

  self_ = shared_from_this();
  receiveThread_ = std::jthread([this] { receiveLoop(); });
  return std::nullopt;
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
  if (ended()) return;
  {
    std::lock_guard lock(modelMutex_);
    if (model_.user(session) == nullptr) return;
    auto& asked = requestedComments_[session];
    if (asked == commentHash) return;
    asked = commentHash;
  }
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
  FrameReader reader;
  std::array<std::uint8_t, 16384> buffer{};
  std::string cause;
  TimePoint lastData = Clock::now();
  TimePoint nextPing = lastData;  // at once, then every period
  TimePoint audioDue = TimePoint::max();
  for (;;) {
    const TimePoint now = Clock::now();
    if (now >= nextPing) {
      sendPing();
      nextPing = now + pingPeriod;
    }
    if (now >= audioDue) audioDue = runAudioTimers(now);
    const TimePoint silentUntil = lastData + readBound;
    auto read = connection_->readUntil(buffer, std::min({nextPing, audioDue, silentUntil}));
    if (!read) {
      cause = read.error().message();
      break;
    }
    if (!*read) {
      if (Clock::now() < silentUntil) continue;
      cause = fmt::format("read: no data from the server for {} s", readBound.count());
      break;
    }
    if (**read == 0) {
      cause = "connection closed by the server";
      break;
    }
    lastData = Clock::now();
    reader.append(std::span(buffer.data(), **read));
    bool keep = true;
    bool voice = false;
    while (keep) {
      auto frame = reader.next();
      if (!frame) {
        cause = frame.error().message();
        keep = false;
        break;
      }
      if (!frame->has_value()) break;
      voice = voice || (**frame).type == static_cast<std::uint16_t>(MessageType::udpTunnel);
      keep = handleFrame(**frame);
    }
    if (!keep) {
      if (cause.empty()) cause = "session refused";
      break;
    }
    if (voice) audioDue = runAudioTimers(Clock::now());
  }
  if (established_) log::write("voice: session ended: {}", cause);
  endSession(cause);
  // The session may hold the last reference to this client: drop it as the very last step.
  std::shared_ptr<Client> last = std::move(self_);
}

bool Client::handleFrame(const Frame& frame) {
  switch (static_cast<MessageType>(frame.type)) {
    case MessageType::udpTunnel:
      handleVoice(frame.payload);
      return true;
    case MessageType::ping:
      handlePing(frame.payload);
      return true;
    case MessageType::reject: {
      MumbleProto::Reject reject;
      parse(reject, frame.payload);
      std::lock_guard lock(stateMutex_);
      failure_ = Error(rejectText(reject.type(), reject.reason()));
      return false;
    }
    case MessageType::serverSync:
      if (!established_) handleServerSync(frame.payload);
      return true;
    case MessageType::channelState: {
      MumbleProto::ChannelState state;
      if (!parse(state, frame.payload)) return true;
      {
        std::lock_guard lock(modelMutex_);
        model_.applyChannelState(state);
      }
      if (established_) notify([&](SessionListener& l) { l.onChannelChange(self_); });
      return true;
    }
    case MessageType::channelRemove: {
      MumbleProto::ChannelRemove remove;
      if (!parse(remove, frame.payload)) return true;
      {
        std::lock_guard lock(modelMutex_);
        model_.removeChannel(remove.channel_id());
      }
      if (established_) notify([&](SessionListener& l) { l.onChannelChange(self_); });
      return true;
    }
    case MessageType::userState:
      handleUserState(frame.payload);
      return true;
    case MessageType::userRemove:
      handleUserRemove(frame.payload);
      return true;
    case MessageType::codecVersion: {
      MumbleProto::CodecVersion codec;
      // The required fields may be missing from a server's message; read what is there.
      if (codec.ParsePartialFromString(frame.payload)) opusAnnounced_ = codec.opus();
      return true;
    }
    default:
      return true;  // messages this client has no use for
  }
}

void Client::handleServerSync(const std::string& payload) {
  MumbleProto::ServerSync sync;
  if (!parse(sync, payload)) return;
  if (!claimEstablishment()) return;
  {
    std::lock_guard lock(modelMutex_);
    if (sync.has_session()) model_.setOwnSession(sync.session());
  }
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

void Client::handleUserState(const std::string& payload) {
  MumbleProto::UserState state;
  if (!parse(state, payload) || !state.has_session()) return;
  std::string id;
  {
    std::lock_guard lock(modelMutex_);
    model_.applyUserState(state);
    if (const User* user = model_.user(state.session())) id = identityOf(*user);
  }
  // The speaker's id is known before its packets come, so a packet never takes the model lock.
  std::string& known = voiceIds_[state.session()];
  if (known != id) {
    const bool renamed = !known.empty();
    known = std::move(id);
    if (renamed) {
      forEachAudioHandler(
          [&](AudioHandler& handler) { handler.onVoiceIdentity(state.session(), known); });
    }
  }
  if (established_) notify([&](SessionListener& l) { l.onUserChange(self_); });
}

void Client::handleUserRemove(const std::string& payload) {
  MumbleProto::UserRemove remove;
  if (!remove.ParsePartialFromString(payload) || !remove.has_session()) return;
  forEachAudioHandler([&](AudioHandler& handler) { handler.onVoiceEnd(remove.session()); });
  decoders_.erase(remove.session());
  voiceIds_.erase(remove.session());
  {
    std::lock_guard lock(modelMutex_);
    model_.removeUser(remove.session());
    requestedComments_.erase(remove.session());
  }
  if (established_) notify([&](SessionListener& l) { l.onUserChange(self_); });
}

template <class Call>
void Client::forEachAudioHandler(Call&& call) {
  MutexLock lock(audioMutex_);
  if (audioClosed_) return;
  for (auto& [link, handler] : handlers_) call(*handler);
}

TimePoint Client::runAudioTimers(TimePoint now) {
  TimePoint next = TimePoint::max();
  forEachAudioHandler([&](AudioHandler& handler) { next = std::min(next, handler.onTimer(now)); });
  return next;
}

void Client::handleVoice(const std::string& payload) {
  auto voice = parseIncomingVoice(
      std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  if (!voice) return;
  const auto id = voiceIds_.find(voice->sender);
  if (id == voiceIds_.end()) return;  // voice of users the server has not described
  {
    MutexLock lock(audioMutex_);
    if (audioClosed_ || handlers_.empty()) return;  // nobody to play it
  }
  auto decoder = decoders_.find(voice->sender);
  if (decoder == decoders_.end()) {
    auto created = OpusPacketDecoder::create();
    if (!created) {
      log::write("voice: {}", created.error().message());
      return;
    }
    decoder = decoders_.emplace(voice->sender, std::move(*created)).first;
  }
  auto count = decoder->second.decodeInto(voice->opus, decoded_);
  if (!count) return;  // a packet that does not decode is dropped

  const VoiceFrame frame{voice->sender, id->second,
                         std::span<const std::int16_t>(decoded_.data(), *count),
                         voice->endOfTransmission};
  forEachAudioHandler([&](AudioHandler& handler) { handler.onVoice(frame); });
}

void Client::handlePing(const std::string& payload) {
  MumbleProto::Ping ping;
  if (!parse(ping, payload) || !ping.has_timestamp()) return;
  const auto now = unixNanoseconds();
  if (ping.timestamp() > now) return;
  const double roundTripMs = static_cast<double>(now - ping.timestamp()) / 1e6;
  ++pingReplies_;
  // Running mean and variance of the round trips.
  const double delta = roundTripMs - pingAverageMs_;
  pingAverageMs_ += delta / pingReplies_;
  pingVarianceMs_ += (delta * (roundTripMs - pingAverageMs_) - pingVarianceMs_) / pingReplies_;
}

void Client::endSession(const std::string& cause) {
  ending_ = true;
  connection_->cancel();
  forEachAudioHandler([](AudioHandler& handler) { handler.onVoiceEndAll(); });
  {
    MutexLock lock(audioMutex_);
    audioClosed_ = true;
  }
  decoders_.clear();

  if (established_) {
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

// ---- pinging ----

Status Client::sendPing() {
  MumbleProto::Ping ping;
  ping.set_timestamp(unixNanoseconds());
  ping.set_tcp_packets(pingReplies_);
  ping.set_tcp_ping_avg(static_cast<float>(pingAverageMs_));
  ping.set_tcp_ping_var(static_cast<float>(pingVarianceMs_));
  return writeMessage(MessageType::ping, ping);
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

void Client::writeVoice(std::string_view message) { connection_->write(message); }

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

std::string Client::voiceIdentity(std::uint32_t session) {
  auto user = withModel([&](const Model& model) -> std::optional<User> {
    const User* found = model.user(session);
    return found ? std::optional<User>(*found) : std::nullopt;
  });
  if (!user) return {};
  avatarID(*this, &*user);  // asks for a comment known only by its hash
  return identityOf(*user);
}

}  // namespace parlotta::voice
