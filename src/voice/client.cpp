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
constexpr std::int64_t sequenceModulus = 2147483647;

std::uint64_t unixNanoseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

template <class Message>
bool parse(Message& message, const std::string& payload) {
  return message.ParseFromString(payload);
}

}  // namespace

Result<std::shared_ptr<Client>> Client::dial(const std::string& address, ClientConfig config,
                                              const TlsContext& tls, const DialSettings& settings,
                                              std::stop_token stop) {
  const auto deadline = Clock::now() + settings.timeout;
  auto connection = TlsConnection::open(address, tls, deadline, stop, {settings.sourceAddress});
  if (!connection) return connection.error();

  std::shared_ptr<Client> client(new Client(std::move(*connection), std::move(config)));
  if (auto failed = client->start()) {
    client->disconnect();
    std::lock_guard lock(client->stateMutex_);
    client->receiveDone_ = true;
    return *failed;
  }

  std::unique_lock lock(client->stateMutex_);
  const bool decided = client->stateChanged_.wait_until(lock, stop, deadline, [&] {
    return client->dialState_ != DialState::waiting;
  });
  if (decided && client->dialState_ == DialState::established) return client;
  if (decided && client->failure_) return *client->failure_;
  lock.unlock();
  client->disconnect();
  if (stop.stop_requested()) return Error(fmt::format("dial {}: cancelled", address));
  return Error(fmt::format("no server sync from {} within {} s", address,
                           std::chrono::duration_cast<std::chrono::seconds>(settings.timeout).count()));
}

Client::Client(std::unique_ptr<TlsConnection> connection, ClientConfig config)
    : config_(std::move(config)), connection_(std::move(connection)), listeners_(std::move(config_.listeners)) {
  // The session-end event releases the listeners; no copy may keep them (they refer back).
  config_.listeners.clear();
}

Client::~Client() {
  stopAndJoin(pingThread_);
  {
    std::lock_guard lock(audioMutex_);
    for (auto& sender : senders_) sender.queue->close();
  }
  for (auto& sender : senders_) stopAndJoin(sender.thread);
  stopAndJoin(receiveThread_);
}

Status Client::start() {
  MumbleProto::Version version;
  version.set_version(clientVersion);
  version.set_release("parlotta voice client");
  version.set_os("linux");
  version.set_os_version("amd64");
  if (auto failed = writeMessage(MessageType::version, version)) return failed->wrap("send version");

  MumbleProto::Authenticate authenticate;
  authenticate.set_username(config_.userName);
  authenticate.set_password(config_.password);
  authenticate.set_opus(true);
  if (auto failed = writeMessage(MessageType::authenticate, authenticate)) {
    return failed->wrap("send authenticate");
  }

  self_ = shared_from_this();
  // The ping worker exists before the receive thread starts: a session that ends at once
  // stops it from the receive thread.
  pingThread_ = std::jthread([this](std::stop_token stop) { pingLoop(stop); });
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
  connection_->cancel();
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
  const std::stop_token stop = sessionStop_.get_token();
  FrameReader reader;
  std::array<std::uint8_t, 16384> buffer{};
  std::string cause;
  for (;;) {
    auto read = connection_->read(buffer, readBound);
    if (!read) {
      cause = read.error().message();
      break;
    }
    if (*read == 0) {
      cause = "connection closed by the server";
      break;
    }
    reader.append(std::span(buffer.data(), *read));
    bool keep = true;
    while (keep) {
      auto frame = reader.next();
      if (!frame) {
        cause = frame.error().message();
        keep = false;
        break;
      }
      if (!frame->has_value()) break;
      keep = handleFrame(**frame, stop);
    }
    if (!keep) {
      if (cause.empty()) cause = "session refused";
      break;
    }
  }
  endSession(cause);
  // The session may hold the last reference to this client: drop it as the very last step.
  std::shared_ptr<Client> last = std::move(self_);
}

bool Client::handleFrame(const Frame& frame, std::stop_token stop) {
  switch (static_cast<MessageType>(frame.type)) {
    case MessageType::udpTunnel:
      handleVoice(frame.payload, stop);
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
    case MessageType::userState: {
      MumbleProto::UserState state;
      if (!parse(state, frame.payload)) return true;
      {
        std::lock_guard lock(modelMutex_);
        model_.applyUserState(state);
      }
      if (established_) notify([&](SessionListener& l) { l.onUserChange(self_); });
      return true;
    }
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
  {
    std::lock_guard lock(modelMutex_);
    if (sync.has_session()) model_.setOwnSession(sync.session());
  }
  established_ = true;
  notify([&](SessionListener& l) { l.onSessionEstablished(self_); });
  {
    std::lock_guard lock(stateMutex_);
    dialState_ = DialState::established;
  }
  stateChanged_.notify_all();
}

void Client::handleUserRemove(const std::string& payload) {
  MumbleProto::UserRemove remove;
  if (!remove.ParsePartialFromString(payload) || !remove.has_session()) return;
  closeStreamsOf(remove.session());
  decoders_.erase(remove.session());
  {
    std::lock_guard lock(modelMutex_);
    model_.removeUser(remove.session());
    requestedComments_.erase(remove.session());
  }
  if (established_) notify([&](SessionListener& l) { l.onUserChange(self_); });
}

void Client::closeStreamsOf(std::uint32_t session) {
  std::vector<std::shared_ptr<PacketQueue>> closing;
  {
    std::lock_guard lock(audioMutex_);
    for (auto& [link, incoming] : incoming_) {
      auto found = incoming.streams.find(session);
      if (found == incoming.streams.end()) continue;
      closing.push_back(std::move(found->second));
      incoming.streams.erase(found);
    }
  }
  for (auto& queue : closing) queue->close();
}

void Client::handleVoice(const std::string& payload, std::stop_token stop) {
  auto voice = parseIncomingVoice(
      std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  if (!voice) return;
  {
    std::lock_guard lock(modelMutex_);
    if (model_.user(voice->sender) == nullptr) return;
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
  auto samples = decoder->second.decode(voice->opus);
  if (!samples) return;  // a packet that does not decode is dropped

  // A handler's first packet of this user starts a stream for it.
  std::vector<std::pair<std::shared_ptr<AudioHandler>, IncomingStream>> started;
  std::vector<std::shared_ptr<PacketQueue>> targets;
  {
    std::lock_guard lock(audioMutex_);
    if (audioClosed_) return;
    for (auto& [link, incoming] : incoming_) {
      auto& queue = incoming.streams[voice->sender];
      if (!queue) {
        queue = std::make_shared<PacketQueue>();
        started.emplace_back(incoming.handler, IncomingStream{self_, voice->sender, queue});
      }
      targets.push_back(queue);
    }
  }
  for (auto& [handler, stream] : started) handler->OnAudioStream(std::move(stream));
  for (std::size_t i = 0; i < targets.size(); ++i) {
    VoicePacket packet{voice->sender, i + 1 == targets.size() ? std::move(*samples) : *samples,
                       voice->endOfTransmission};
    targets[i]->put(std::move(packet), stop);
  }
}

void Client::handlePing(const std::string& payload) {
  MumbleProto::Ping ping;
  if (!parse(ping, payload) || !ping.has_timestamp()) return;
  const auto now = unixNanoseconds();
  if (ping.timestamp() > now) return;
  const double roundTripMs = static_cast<double>(now - ping.timestamp()) / 1e6;
  std::lock_guard lock(pingMutex_);
  ++pingReplies_;
  // Running mean and variance of the round trips.
  const double delta = roundTripMs - pingAverageMs_;
  pingAverageMs_ += delta / pingReplies_;
  pingVarianceMs_ += (delta * (roundTripMs - pingAverageMs_) - pingVarianceMs_) / pingReplies_;
}

void Client::endSession(const std::string& cause) {
  ending_ = true;
  connection_->cancel();
  stopAndJoin(pingThread_);

  std::vector<Sender> senders;
  std::vector<std::shared_ptr<PacketQueue>> incoming;
  {
    std::lock_guard lock(audioMutex_);
    audioClosed_ = true;
    senders = std::move(senders_);
    senders_.clear();
    for (auto& [link, entry] : incoming_) {
      for (auto& [user, queue] : entry.streams) incoming.push_back(queue);
    }
  }
  for (auto& sender : senders) sender.queue->close();
  for (auto& sender : senders) stopAndJoin(sender.thread);
  for (auto& queue : incoming) queue->close();
  decoders_.clear();

  if (established_) {
    notify([&](SessionListener& l) { l.onSessionEnd(self_, ""); });
  }
  // Break the reference cycles: the listeners and audio handlers refer back to their owners.
  listeners_.clear();
  {
    std::lock_guard lock(audioMutex_);
    incoming_.clear();
  }
  {
    std::lock_guard lock(stateMutex_);
    if (!established_ && !failure_) failure_ = Error(cause);
    if (dialState_ == DialState::waiting) dialState_ = DialState::failed;
    receiveDone_ = true;
  }
  stateChanged_.notify_all();
}

// ---- pinging ----

void Client::pingLoop(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  do {
    if (sendPing()) return;
  } while (!wake.wait_for(lock, stop, pingPeriod, [] { return false; }) && !stop.stop_requested());
}

Status Client::sendPing() {
  MumbleProto::Ping ping;
  ping.set_timestamp(unixNanoseconds());
  {
    std::lock_guard lock(pingMutex_);
    ping.set_tcp_packets(pingReplies_);
    ping.set_tcp_ping_avg(static_cast<float>(pingAverageMs_));
    ping.set_tcp_ping_var(static_cast<float>(pingVarianceMs_));
  }
  return writeMessage(MessageType::ping, ping);
}

// ---- sending voice ----

std::shared_ptr<OutgoingQueue> Client::newOutgoingQueue() {
  auto queue = std::make_shared<OutgoingQueue>();
  std::lock_guard lock(audioMutex_);
  if (audioClosed_) {
    queue->close();
    return queue;
  }
  // Senders whose queue has ended are gone already; let their threads go.
  std::erase_if(senders_, [](Sender& sender) { return sender.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  senders_.push_back(Sender{queue, done, std::jthread([this, queue, done](std::stop_token stop) {
                              sendLoop(stop, queue);
                              *done = true;
                            })});
  return queue;
}

void Client::sendLoop(std::stop_token stop, std::shared_ptr<OutgoingQueue> queue) {
  auto encoder = OpusFrameEncoder::create();
  if (!encoder) {
    log::write("voice: {}", encoder.error().message());
    queue->close();
    return;
  }
  std::int64_t sequence = 0;
  std::optional<Samples> held;
  // Encodes and sends one frame; frames are dropped until the server has announced Opus.
  auto send = [&](Samples& frame, bool last) {
    if (!opusAnnounced_) return;
    frame.resize(frameSamples, 0);
    auto encoded = encoder->encode(frame);
    if (!encoded) {
      log::write("voice: {}", encoded.error().message());
      return;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(encoded->data());
    const std::string packet = buildOutgoingVoice(sequence, std::span(bytes, encoded->size()), last);
    sequence = (sequence + 1) % sequenceModulus;
    connection_->write(encodeFrame(static_cast<std::uint16_t>(MessageType::udpTunnel), packet));
  };
  for (;;) {
    auto frame = queue->take(stop);
    if (!frame) break;
    if (held) send(*held, false);
    held = std::move(frame);
  }
  if (held && !stop.stop_requested()) send(*held, true);
  if (auto failed = encoder->reset()) log::write("voice: {}", failed->message());
  queue->close();
}

// ---- incoming voice handlers ----

AudioHandlerLink Client::attachAudioHandler(std::shared_ptr<AudioHandler> handler) {
  std::lock_guard lock(audioMutex_);
  const AudioHandlerLink link = nextLink_++;
  if (!audioClosed_ && handler) incoming_[link] = Incoming{std::move(handler), {}};
  return link;
}

void Client::detachAudioHandler(AudioHandlerLink link) {
  Incoming removed;
  {
    std::lock_guard lock(audioMutex_);
    auto found = incoming_.find(link);
    if (found == incoming_.end()) return;
    removed = std::move(found->second);
    incoming_.erase(found);
  }
  for (auto& [user, queue] : removed.streams) queue->close();
}

std::string Client::voiceIdentity(std::uint32_t session) {
  auto user = withModel([&](const Model& model) -> std::optional<User> {
    const User* found = model.user(session);
    return found ? std::optional<User>(*found) : std::nullopt;
  });
  if (!user) return {};
  std::string id = avatarID(*this, &*user);
  return id.empty() ? user->name : id;
}

}  // namespace parlotta::voice
