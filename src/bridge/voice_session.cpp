#include "bridge/voice_session.h"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "common/log.h"
#include "common/text.h"
#include "mumble.pb.h"
#include "voice/client.h"
#include "voice/tls_connection.h"
#include "voice/voice_packet.h"

namespace parlotta::bridge {

using voice::ClientConfig;
using voice::DialSettings;
using voice::Model;
using voice::SessionListener;
using voice::User;

namespace {

constexpr const char* defaultUserName = "QuenlarkAgent";
constexpr std::chrono::seconds dialBound{10};

}  // namespace

// The listener of one attempt's client: the session's events, on the client's receive thread.
class VoiceSession::Handlers final : public SessionListener {
 public:
  Handlers(VoiceSession& session, Attempt& attempt) : session_(session), attempt_(attempt) {}

  void onSessionEstablished(Client& client) override { session_.onEstablished(attempt_, client); }
  void onUserChange(Client& client) override;
  void onChannelChange(Client& client) override;
  void onSessionEnd(Client&, const std::string&) override { session_.onEnded(attempt_); }

 private:
  VoiceSession& session_;
  Attempt& attempt_;
};

struct VoiceSession::Attempt {
  explicit Attempt(VoiceSession& owner) : handlers(owner, *this) {}

  std::stop_source stop;
  std::atomic<bool> announced{false};  // the viewer was told this session is connected
  Handlers handlers;                   // the client's listener: outlives the client
  // Taken after the session's lock when both are held.
  Mutex mutex;
  // The session the commands act on, from the moment it came up (the receive thread sets it).
  Client* established GUARDED_BY(mutex) = nullptr;
  // Handed over by the dial worker when the dial returns; released by the viewer's thread.
  std::unique_ptr<Client> client GUARDED_BY(mutex);
  std::jthread dial;  // declared last, so that it is joined before the client goes
};

void VoiceSession::Handlers::onUserChange(Client& client) {
  if (session_.isAnnounced(attempt_)) session_.publishRoster(client);
}

void VoiceSession::Handlers::onChannelChange(Client& client) {
  if (session_.isAnnounced(attempt_)) session_.tryJoin(client);
}

VoiceSession::VoiceSession(EventSink& events, AudioHooks& audio, const AgentIdentity& agent,
                           const OwnPlace& place)
    : events_(events), audio_(audio), agent_(agent), place_(place) {}

VoiceSession::~VoiceSession() {
  RUN_ON(viewer_);
  endCurrent();
  releaseEnded();
}

bool VoiceSession::isAnnounced(const Attempt& attempt) {
  MutexLock lock(mutex_);
  return attempt.announced && current_.get() == &attempt;
}

Client* VoiceSession::commandTarget() {
  if (!current_ || !current_->announced) return nullptr;
  MutexLock lock(current_->mutex);
  return current_->established;
}

void VoiceSession::endCurrent() {
  std::unique_ptr<Attempt> attempt;
  Client* client = nullptr;
  {
    MutexLock lock(mutex_);
    attempt = std::move(current_);
    if (attempt) {
      MutexLock attemptLock(attempt->mutex);
      client = attempt->client ? attempt->client.get() : attempt->established;
    }
  }
  if (!attempt) return;
  // A dial still running gives up; one that has brought its session up closes it (runDial).
  attempt->stop.request_stop();
  // Only this thread releases clients, so the one taken above is still there.
  if (client != nullptr) client->disconnect();
  ending_.push_back(std::move(attempt));
}

void VoiceSession::releaseEnded() {
  // Each attempt joins its dial worker, then its client, whose end has been reported by then.
  ending_.clear();
}

void VoiceSession::connect(const ConnectRequest& request) {
  RUN_ON(viewer_);
  const std::string name = agent_.name();
  const std::string userName = name.empty() ? defaultUserName : name;

  const bool withCertificate = !request.certFile.empty() && !request.keyFile.empty();
  auto tls = TlsContext::create(withCertificate ? request.certFile : "",
                                withCertificate ? request.keyFile : "");
  if (!tls) {
    events_.sendEvent(Failure{"cert load: " + tls.error().message()});
    return;
  }

  // One session per bridge: the one it has ends first, and its end is reported before the
  // new one can come up, so the audio of the two never overlaps.
  endCurrent();
  releaseEnded();

  auto attempt = std::make_unique<Attempt>(*this);
  Attempt& started = *attempt;
  {
    MutexLock lock(mutex_);
    current_ = std::move(attempt);
  }
  started.dial = std::jthread(
      [this, &started, server = request.server, userName, password = request.password, tls = *tls] {
        runDial(started, server, userName, password, tls, started.stop.get_token());
      });
}

void VoiceSession::runDial(Attempt& attempt, DialAddress server, std::string userName,
                           std::string password, TlsContext tls, std::stop_token stop) {
  log::write("dialing Murmur at {} (user={})", server.text(), quote(userName));
  ClientConfig config;
  config.userName = userName;
  config.password = std::move(password);
  // PARLOTTA_VOICE_UDP=0 keeps every voice packet on the TLS connection.
  const char* udp = std::getenv("PARLOTTA_VOICE_UDP");
  config.voiceOverUdp = udp == nullptr || std::string_view(udp) != "0";
  config.listeners.push_back(&attempt.handlers);
  config.ownPlace = &place_;
  DialSettings settings;
  settings.timeout = dialBound;
  auto dialed = Client::dial(server, std::move(config), tls, settings, stop);
  if (!dialed) {
    if (stop.stop_requested()) {
      log::write("Murmur dial stopped: {}", dialed.error().message());
      return;
    }
    log::write("Murmur dial FAILED: {}", dialed.error().message());
    events_.sendEvent(Disconnected{dialed.error().message()});
    return;
  }
  Client* client = nullptr;
  bool current = false;
  {
    MutexLock lock(attempt.mutex);
    attempt.client = std::move(*dialed);
    client = attempt.client.get();
    current = attempt.announced && !stop.stop_requested();
  }
  // The attempt, and so the client, lives until the viewer's thread has joined this worker.
  if (!current) {
    client->disconnect();
    return;
  }
  log::write("Murmur TCP/TLS connected; session establishing");
}

void VoiceSession::onEstablished(Attempt& attempt, Client& client) {
  log::write("Murmur session established");
  bool stale = false;
  {
    MutexLock lock(mutex_);
    stale = attempt.stop.stop_requested() || current_.get() != &attempt;
    if (!stale) {
      MutexLock attemptLock(attempt.mutex);
      attempt.established = &client;
      attempt.announced = true;
    }
  }
  if (stale) {
    log::write("Murmur session came up after it was ended; closing it");
    client.disconnect();
    return;
  }

  const auto own = client.withModel([](const Model& model) -> std::optional<std::uint32_t> {
    const User* user = model.ownUser();
    return user ? std::optional(user->session) : std::nullopt;
  });
  if (own) {
    // The avatar UUID as the comment, and the world that positions in voice packets refer to:
    // Murmur forwards them only between users of the same context.
    const std::string agentID = agent_.id();
    MumbleProto::UserState state;
    state.set_session(*own);
    if (!agentID.empty()) {
      state.set_comment(agentID);
      state.set_plugin_identity(agentID);
    }
    state.set_plugin_context(std::string(voice::worldContext));
    client.writeUserState(state);
  }
  audio_.startAudio(client);
  events_.sendEvent(Connected{});
  publishRoster(client);
  tryJoin(client);
}

void VoiceSession::onEnded(Attempt& attempt) {
  if (!attempt.announced) return;  // closed before the viewer heard of it
  const std::string reason;
  log::write("Murmur disconnected: {}", reason);
  audio_.stopAudio();
  events_.sendEvent(Disconnected{reason});
}

void VoiceSession::disconnect() {
  RUN_ON(viewer_);
  endCurrent();
}

void VoiceSession::endForViewer() {
  RUN_ON(viewer_);
  endCurrent();
}

}  // namespace parlotta::bridge
