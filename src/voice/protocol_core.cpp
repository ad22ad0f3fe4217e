/*
 * Turns received bytes and the passing of time into instructions for the caller and carries none
 * of them out itself. The caller hands bytes to receive, then calls next until it gives nothing;
 * each whole message goes through handle to one handler, which updates the state and fills an
 * Effects. Voice from both ways in meets in handleVoice, which relies on the ids that
 * handleUserState recorded earlier. What time alone brings, such as pings and the silence limit,
 * comes from due. Once ended_ is set nothing clears it, and no further effects come out.
 */
#include "voice/protocol_core.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.h"
#include "mumble.pb.h"
#include "voice/avatar_id.h"
#include "voice/reject.h"
#include "voice/voice_packet.h"

namespace parlotta::voice {
namespace {

// Reads what the payload holds. Required fields are checked by the caller where they matter:
// the library's own check writes a line to standard error for every such message.
bool parse(google::protobuf::MessageLite& message, const std::string& payload) {
  // False means the bytes are malformed. A message that merely lacks required fields still gives
  // true, so callers test has_...() before trusting a field whose default would mislead.
  return message.ParsePartialFromString(payload);
}

}  // namespace

ProtocolCore::ProtocolCore(TimePoint start)
    : lastData_(start), nextPing_(start), voiceDroppedLog_([](std::uint64_t count) {
        // A count of 1 reads "and 1 more user's voice dropped", a count of 3 "and 3 more users'
        // voices dropped".
        return fmt::format("voice: and {} more user{} dropped while {} users were speaking", count,
                           count == 1 ? "'s voice" : "s' voices", maxSpeakers);
      }) {}

void ProtocolCore::receive(std::span<const std::uint8_t> bytes, TimePoint now) {
  RUN_ON(driver_);
  if (ended_) return;
  reader_.append(bytes);
  lastData_ = now;
}

// An empty result asks the caller to wait for more bytes. A framing error is returned as an effect
// once, and after it the result is always empty.
std::optional<Effects> ProtocolCore::next(const Instant& now, bool deliverVoice) {
  RUN_ON(driver_);
  if (ended_) return std::nullopt;
  auto frame = reader_.next();
  Effects effects;
  if (!frame) {
    ended_ = true;
    effects.end = frame.error();
    return effects;
  }
  if (!frame->has_value()) return std::nullopt;
  handle(**frame, now, deliverVoice, effects);
  // A handler ends the session only by filling effects.end. Latching it here leaves messages still
  // buffered behind a Reject unhandled.
  if (effects.end) ended_ = true;
  return effects;
}

Due ProtocolCore::due(const Instant& now, const DatagramReport& datagrams) {
  RUN_ON(driver_);
  Due due;
  if (ended_) {
    due.next = TimePoint::max();
    return due;
  }
  if (now.steady >= nextPing_) {
    due.writes = pingMessage(now.unixNanoseconds, datagrams);
    // Counted from now, not from the missed due time, so a late call sends one ping and not a
    // burst: due at 10 s but called at 17 s, the next falls at 22 s.
    nextPing_ = now.steady + pingPeriod;
  }
  voiceDroppedLog_.settle(now.steady, due.logLines);
  // Last data at 100 s puts the limit at 120 s, and a call at exactly 120 s already ends the
  // session. The same call may also carry a ping in its writes.
  const TimePoint silentUntil = lastData_ + readBound;
  if (now.steady >= silentUntil) {
    ended_ = true;
    due.end = Error(fmt::format("read: no data from the server for {} s", readBound.count()));
  }
  // With no burst open the maximum time stands in, so it never wins the minimum. A ping due at 105
  // s and a silence limit at 112 s give 105 s.
  due.next =
      std::min({nextPing_, silentUntil, voiceDroppedLog_.burstEnd().value_or(TimePoint::max())});
  return due;
}

Effects ProtocolCore::receiveVoice(std::span<const std::uint8_t> packet, const Instant& now,
                                   bool deliverVoice) {
  RUN_ON(driver_);
  Effects effects;
  // Unlike next, this needs no check of effects.end afterwards, because handleVoice never sets it.
  // It leaves lastData_ alone too; heardFrom does that for datagrams.
  if (ended_ || !deliverVoice) return effects;
  handleVoice(std::string_view(reinterpret_cast<const char*>(packet.data()), packet.size()),
              now.steady, effects);
  return effects;
}

void ProtocolCore::heardFrom(TimePoint now) {
  RUN_ON(driver_);
  // A datagram that decrypts comes from the server as surely as a TLS record: a server that
  // is slow on TCP while voice flows over UDP is not silent.
  if (!ended_) lastData_ = std::max(lastData_, now);
}

std::vector<std::string> ProtocolCore::finish() {
  RUN_ON(driver_);
  ended_ = true;
  speakers_.clear();
  std::vector<std::string> lines;
  voiceDroppedLog_.flush(lines);
  return lines;
}

bool ProtocolCore::claimCommentRequest(std::uint32_t session, const std::string& commentHash) {
  MutexLock lock(modelMutex_);
  // Checked before the lookup below, which creates an entry, so unknown sessions cannot grow the
  // map. Check and record share one lock, so two threads asking at once cannot both get true.
  if (model_.user(session) == nullptr) return false;
  std::string& asked = requestedComments_[session];
  // A new entry starts as an empty string, so an empty hash is never claimed.
  if (asked == commentHash) return false;
  asked = commentHash;
  return true;
}

void ProtocolCore::handle(const Frame& frame, const Instant& now, bool deliverVoice,
                          Effects& effects) {
  switch (static_cast<MessageType>(frame.type)) {
    case MessageType::udpTunnel:
      // While nobody listens the packet is not even parsed, so a malformed one leaves no log line
      // either.
      if (deliverVoice) handleVoice(frame.payload, now.steady, effects);
      return;
    case MessageType::ping:
      handlePing(frame.payload, now.unixNanoseconds, effects);
      return;
    case MessageType::reject:
      handleReject(frame.payload, effects);
      return;
    case MessageType::serverSync:
      handleServerSync(frame.payload, effects);
      return;
    case MessageType::channelState:
      handleChannelState(frame.payload, effects);
      return;
    case MessageType::channelRemove:
      handleChannelRemove(frame.payload, effects);
      return;
    case MessageType::userState:
      handleUserState(frame.payload, effects);
      return;
    case MessageType::userRemove:
      handleUserRemove(frame.payload, effects);
      return;
    case MessageType::codecVersion:
      handleCodecVersion(frame.payload, effects);
      return;
    case MessageType::cryptSetup:
      handleCryptSetup(frame.payload, effects);
      return;
    default:
      return;  // messages this client has no use for
  }
}

void ProtocolCore::handleReject(const std::string& payload, Effects& effects) {
  MumbleProto::Reject reject;
  // A refusal whatever it holds; the fields that did read give its text.
  parse(reject, payload);
  effects.end = Error(rejectText(reject.type(), reject.reason()));
}

void ProtocolCore::handleServerSync(const std::string& payload, Effects& effects) {
  // A repeated ServerSync changes nothing: neither the own session nor a second established event.
  if (established_) return;
  MumbleProto::ServerSync sync;
  if (!parse(sync, payload)) {
    // The session cannot be set up without it: ending now beats waiting for the dial's bound.
    effects.end = Error("the server's ServerSync message is undecodable");
    return;
  }
  if (sync.has_session()) {
    MutexLock lock(modelMutex_);
    model_.setOwnSession(sync.session());
  }
  // From here on changeEvent lets change events through. The users and channels described before
  // this point updated the model silently.
  established_ = true;
  effects.event = SessionEvent::established;
}

void ProtocolCore::handleChannelState(const std::string& payload, Effects& effects) {
  MumbleProto::ChannelState state;
  if (!parse(state, payload)) return noteUndecodable(MessageType::channelState, "", effects);
  bool kept = false;
  {
    MutexLock lock(modelMutex_);
    kept = model_.applyChannelState(state);
  }
  if (!kept) return noteChannelBound(effects);
  effects.event = changeEvent(SessionEvent::channelChange);
}

void ProtocolCore::handleChannelRemove(const std::string& payload, Effects& effects) {
  MumbleProto::ChannelRemove remove;
  // An absent id would read as 0, which is the root channel in Mumble, so it must not reach the
  // model.
  if (!parse(remove, payload) || !remove.has_channel_id()) {
    return noteUndecodable(MessageType::channelRemove, "", effects);
  }
  {
    MutexLock lock(modelMutex_);
    model_.removeChannel(remove.channel_id());
  }
  effects.event = changeEvent(SessionEvent::channelChange);
}

void ProtocolCore::handleUserState(const std::string& payload, Effects& effects) {
  MumbleProto::UserState state;
  if (!parse(state, payload)) return noteUndecodable(MessageType::userState, "", effects);
  if (!state.has_session()) return;
  const std::uint32_t session = state.session();
  std::string id;
  {
    MutexLock lock(modelMutex_);
    // Returning here leaves voiceIds_ without an entry for a user the model refused, and
    // handleVoice then ignores that user's packets.
    if (!model_.applyUserState(state)) return noteUserBound(effects);
    // The id is copied out under the lock because the user belongs to the model. The dereference
    // relies on applyUserState having just accepted this session.
    id = identityOf(*model_.user(session));
  }
  // The speaker's id is known before its packets come, so a packet never takes the model lock.
  std::string& known = voiceIds_[session];
  if (known != id) {
    // An empty string means the entry was created just now. A first id is recorded without a
    // report; only a change from one known id to another fills identityChanged.
    const bool renamed = !known.empty();
    known = std::move(id);
    if (renamed) effects.identityChanged.emplace(session, known);
  }
  effects.event = changeEvent(SessionEvent::userChange);
}

void ProtocolCore::handleUserRemove(const std::string& payload, Effects& effects) {
  MumbleProto::UserRemove remove;
  if (!parse(remove, payload) || !remove.has_session()) {
    return noteUndecodable(MessageType::userRemove, "", effects);
  }
  const std::uint32_t session = remove.session();
  effects.voiceEnded = session;
  // Everything kept under the session number goes, or a later user given the same number would
  // inherit the old id, the dropped-voice mark or the comment claim. Voice still arriving for this
  // user then finds no id and is ignored.
  speakers_.remove(session);
  voiceIds_.erase(session);
  voiceDropped_.erase(session);
  {
    MutexLock lock(modelMutex_);
    model_.removeUser(session);
    requestedComments_.erase(session);
  }
  effects.event = changeEvent(SessionEvent::userChange);
}

void ProtocolCore::handleCodecVersion(const std::string& payload, Effects& effects) {
  MumbleProto::CodecVersion codec;
  // The required fields may be missing from a server's message; read what is there.
  if (!parse(codec, payload)) {
    return noteUndecodable(MessageType::codecVersion, "", effects);
  }
  // Stored on every readable message, so a later CodecVersion can also withdraw Opus. An absent
  // field reads as false.
  opusAnnounced_ = codec.opus();
}

void ProtocolCore::handleVoice(std::string_view payload, TimePoint now, Effects& effects) {
  // The frame or datagram it came in is reused; the voice handed over stays.
  voicePacket_.assign(payload);
  // The parsed voice points into voicePacket_, so the buffer must not change until the caller has
  // used the effects.
  auto voice = parseVoicePacket(
      std::span(reinterpret_cast<const std::uint8_t*>(voicePacket_.data()), voicePacket_.size()));
  if (!voice) return noteUndecodable(MessageType::udpTunnel, "not an Opus voice packet", effects);
  const auto id = voiceIds_.find(voice->sender);
  if (id == voiceIds_.end()) return;  // voice of users the server has not described
  // Checked before a place is asked for, so a packet with unusable Opus data cannot take one from
  // a real speaker.
  const auto samples = opusPacketSamples(voice->opus);
  if (!samples) return noteUndecodable(MessageType::udpTunnel, samples.error().message(), effects);
  const SpeakerPlaces::Place place = speakers_.placeFor(voice->sender, now);
  // Set even when voice follows in the same effects: the replaced speaker is ended first, then the
  // new one is heard.
  effects.voiceEnded = place.replaced;
  if (!place.placed) {
    // The insert comes first, so a user is marked even when the burst log refuses the line. Each
    // user thus counts towards a burst once, not once per packet, until handleUserRemove clears
    // the mark.
    if (voiceDropped_.insert(voice->sender).second &&
        voiceDroppedLog_.admit(now, effects.logLines)) {
      effects.logLines.push_back(
          fmt::format("voice: {} users are speaking already; the voice of {} is dropped until "
                      "one of them falls silent",
                      maxSpeakers, quote(id->second)));
    }
    return;
  }
  effects.voice = ReceivedVoice{voice->sender,  id->second, voice->sequence,
                                voice->opus,    *samples,   voice->endOfTransmission,
                                voice->position};
}

void ProtocolCore::handlePing(const std::string& payload, std::uint64_t unixNanoseconds,
                              Effects& effects) {
  MumbleProto::Ping ping;
  if (!parse(ping, payload)) return noteUndecodable(MessageType::ping, "", effects);
  // The timestamp is the one pingMessage sent, echoed back. One later than now, as after the clock
  // was set back, would wrap the unsigned subtraction to a huge delay.
  if (!ping.has_timestamp() || ping.timestamp() > unixNanoseconds) return;
  // Nanoseconds to milliseconds: sent at 5,000,000,000 and answered at 5,042,000,000 gives 42 ms.
  tcpPings_.add(static_cast<double>(unixNanoseconds - ping.timestamp()) / 1e6);
}

void ProtocolCore::handleCryptSetup(const std::string& payload, Effects& effects) {
  MumbleProto::CryptSetup setup;
  if (!parse(setup, payload)) return noteUndecodable(MessageType::cryptSetup, "", effects);
  CryptSetupFields fields;
  // Only fields that are present are copied, since a CryptSetup may carry just a server nonce, and
  // an absent key must not look like an empty one.
  if (setup.has_key()) fields.key = setup.key();
  if (setup.has_client_nonce()) fields.clientNonce = setup.client_nonce();
  if (setup.has_server_nonce()) fields.serverNonce = setup.server_nonce();
  effects.cryptSetup = std::move(fields);
}

std::string ProtocolCore::pingMessage(std::uint64_t unixNanoseconds,
                                      const DatagramReport& datagrams) const {
  MumbleProto::Ping ping;
  // Must come from the same clock that handlePing later subtracts it from.
  ping.set_timestamp(unixNanoseconds);
  ping.set_good(datagrams.counters.good);
  ping.set_late(datagrams.counters.late);
  ping.set_lost(datagrams.counters.lost);
  ping.set_resync(datagrams.counters.resync);
  ping.set_udp_packets(datagrams.pings.count);
  ping.set_tcp_packets(tcpPings_.count);
  ping.set_udp_ping_avg(static_cast<float>(datagrams.pings.averageMs));
  ping.set_udp_ping_var(static_cast<float>(datagrams.pings.varianceMs));
  ping.set_tcp_ping_avg(static_cast<float>(tcpPings_.averageMs));
  ping.set_tcp_ping_var(static_cast<float>(tcpPings_.varianceMs));
  return encodeFrame(static_cast<std::uint16_t>(MessageType::ping), ping.SerializeAsString());
}

void ProtocolCore::noteUndecodable(MessageType type, std::string_view detail, Effects& effects) {
  // Tunnelled and datagram voice share the udpTunnel type, so only the first detail of either is
  // ever logged.
  if (!undecodableLogged_.insert(static_cast<std::uint16_t>(type)).second) return;
  effects.logLines.push_back(
      fmt::format("voice: ignored an undecodable {} message from the server{}; further ones are "
                  "not logged",
                  messageTypeName(static_cast<std::uint16_t>(type)),
                  detail.empty() ? std::string() : fmt::format(" ({})", detail)));
}

void ProtocolCore::noteUserBound(Effects& effects) {
  // The exchange returns the old flag: false on the first call, which logs, and true on every
  // later one.
  if (std::exchange(userBoundLogged_, true)) return;
  effects.logLines.push_back(fmt::format(
      "voice: the server describes more than {} users; the others are left out", maxUsers));
}

void ProtocolCore::noteChannelBound(Effects& effects) {
  if (std::exchange(channelBoundLogged_, true)) return;
  effects.logLines.push_back(fmt::format(
      "voice: the server describes more than {} channels; the others are left out", maxChannels));
}

}  // namespace parlotta::voice
