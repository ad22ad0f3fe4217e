#include "voice/session.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "common/log.h"
#include "common/text.h"
#include "common/thread.h"
#include "mumble.pb.h"
#include "voice/client.h"
#include "voice/tls_connection.h"

namespace parlotta::voice {
namespace {

constexpr const char* defaultUserName = "QuenlarkAgent";
constexpr std::chrono::seconds dialBound{10};

}  // namespace

struct VoiceSession::Attempt {
  std::stop_source stop;
  std::atomic<bool> announced{false};  // the viewer was told this session is connected
  std::atomic<bool> audioStarted{false};
};

// The four session handlers of one connect. They hold the bridge's voice session until the
// client lets go of them at the end of its session.
class VoiceSession::Handlers final : public SessionListener {
 public:
  Handlers(std::shared_ptr<VoiceSession> session, std::shared_ptr<Attempt> attempt)
      : session_(std::move(session)), attempt_(std::move(attempt)) {}

  // The audio stream listens from the first message after ServerSync on. It refers to the
  // client without owning it and is stopped at the session's end, before the client can go;
  // runDial takes the rest of the session on once the dial has returned the client.
  void onSessionEstablished(Client& client) override {
    if (!session_->isCurrent(attempt_)) return;
    session_->audio_->startAudio(std::shared_ptr<AudioTransport>(std::shared_ptr<void>(), &client));
    attempt_->audioStarted = true;
  }
  void onUserChange(Client&) override {
    if (attempt_->announced) session_->publishRoster();
  }
  void onChannelChange(Client&) override {
    if (attempt_->announced) session_->tryJoin();
  }
  void onSessionEnd(Client&, const std::string&) override {
    session_->onEnded(attempt_);
  }

 private:
  std::shared_ptr<VoiceSession> session_;
  std::shared_ptr<Attempt> attempt_;
};

VoiceSession::VoiceSession(std::shared_ptr<EventSink> events, std::shared_ptr<AudioHooks> audio,
                           std::shared_ptr<const AgentIdentity> agent)
    : events_(std::move(events)), audio_(std::move(audio)), agent_(std::move(agent)) {}

VoiceSession::~VoiceSession() {
  for (auto& worker : dialWorkers_) stopAndJoin(worker);
}

std::shared_ptr<Client> VoiceSession::recordedClient() const {
  std::lock_guard lock(mutex_);
  return client_;
}

bool VoiceSession::isCurrent(const std::shared_ptr<Attempt>& attempt) const {
  std::lock_guard lock(mutex_);
  return attempt_ == attempt && !attempt->stop.stop_requested();
}

std::vector<std::shared_ptr<Client>> VoiceSession::endCurrent() {
  std::shared_ptr<Attempt> attempt;
  std::vector<std::shared_ptr<Client>> closing;
  {
    std::lock_guard lock(mutex_);
    attempt = std::move(attempt_);
    attempt_.reset();
    if (client_) closing.push_back(std::move(client_));
    client_.reset();
    for (auto& client : ending_) closing.push_back(std::move(client));
    ending_.clear();
  }
  if (attempt) attempt->stop.request_stop();
  for (auto& client : closing) client->disconnect();
  return closing;
}

void VoiceSession::connect(const ConnectRequest& request) {
  const std::string name = agent_->name();
  const std::string userName = name.empty() ? defaultUserName : name;

  const bool withCertificate = !request.certFile.empty() && !request.keyFile.empty();
  auto tls = TlsContext::create(withCertificate ? request.certFile : "",
                                withCertificate ? request.keyFile : "");
  if (!tls) {
    events_->sendEvent(errorEvent("cert load: " + tls.error().message()));
    return;
  }

  // One session per bridge: the one it has ends first, and its end is reported before the
  // new one can come up, so the audio of the two never overlaps.
  for (auto& client : endCurrent()) client->waitEnded();
  std::vector<std::jthread> oldWorkers;
  {
    std::lock_guard lock(mutex_);
    oldWorkers = std::move(dialWorkers_);
    dialWorkers_.clear();
  }
  for (auto& worker : oldWorkers) stopAndJoin(worker);

  auto attempt = std::make_shared<Attempt>();
  std::lock_guard lock(mutex_);
  attempt_ = attempt;
  dialWorkers_.emplace_back([self = shared_from_this(), attempt, server = request.server, userName,
                             password = request.password, tls = *tls] {
    self->runDial(attempt, server, userName, password, tls, attempt->stop.get_token());
  });
}

void VoiceSession::runDial(std::shared_ptr<Attempt> attempt, DialAddress server,
                           std::string userName, std::string password, const TlsContext& tls,
                           std::stop_token stop) {
  // The connect that started this worker records the attempt right after starting it.
  log::write("dialing Murmur at {} (user={})", server.text(), quote(userName));
  ClientConfig config;
  config.userName = userName;
  config.password = std::move(password);
  // PARLOTTA_VOICE_UDP=0 keeps every voice packet on the TLS connection.
  const char* udp = std::getenv("PARLOTTA_VOICE_UDP");
  config.voiceOverUdp = udp == nullptr || std::string_view(udp) != "0";
  auto handlers = std::make_shared<Handlers>(shared_from_this(), attempt);
  config.listeners.push_back(handlers.get());
  DialSettings settings;
  settings.timeout = dialBound;
  auto dialed = Client::dial(server, std::move(config), tls, settings, stop);
  if (!dialed) {
    if (stop.stop_requested()) {
      log::write("Murmur dial stopped: {}", dialed.error().message());
      return;
    }
    log::write("Murmur dial FAILED: {}", dialed.error().message());
    events_->sendEvent(
        Event{{"event", std::string("disconnected")}, {"reason", dialed.error().message()}});
    return;
  }
  // The client's listeners live as long as it does; it is released (and joined) only by the
  // threads that hold it here, never by its own receive thread, since the session waits for
  // its end before letting go of it.
  std::shared_ptr<Client> client(dialed->release(), [handlers](Client* ended) { delete ended; });
  onEstablished(attempt, client);
  log::write("Murmur TCP/TLS connected; session establishing");
}

void VoiceSession::onEstablished(const std::shared_ptr<Attempt>& attempt,
                                 const std::shared_ptr<Client>& client) {
  log::write("Murmur session established");
  bool stale = false;
  {
    std::lock_guard lock(mutex_);
    stale = attempt->stop.stop_requested() || (attempt_ && attempt_ != attempt);
    if (!stale) {
      client_ = client;
      attempt->announced = true;
    }
  }
  if (stale) {
    log::write("Murmur session came up after it was ended; closing it");
    client->disconnect();
    return;
  }

  const std::string agentID = agent_->id();
  if (!agentID.empty()) {
    auto own = client->withModel([](const Model& model) -> std::optional<std::uint32_t> {
      const User* user = model.ownUser();
      return user ? std::optional(user->session) : std::nullopt;
    });
    if (own) {
      MumbleProto::UserState state;
      state.set_session(*own);
      state.set_comment(agentID);
      client->writeUserState(state);
    }
  }
  events_->sendEvent(Event{{"event", std::string("connected")}, {"channel", std::string()}});
  publishRoster();
  tryJoin();
}

void VoiceSession::onEnded(const std::shared_ptr<Attempt>& attempt) {
  if (attempt->audioStarted.exchange(false)) audio_->stopAudio();
  if (!attempt->announced) return;  // closed before the viewer heard of it
  const std::string reason;
  log::write("Murmur disconnected: {}", reason);
  events_->sendEvent(Event{{"event", std::string("disconnected")}, {"reason", reason}});
}

void VoiceSession::disconnect() {
  auto closing = endCurrent();
  std::lock_guard lock(mutex_);
  for (auto& client : closing) ending_.push_back(std::move(client));
}

// No connect follows the viewer's leaving, so nothing is kept to wait for: the bridge must not
// hold on to the sessions that refer back to it.
void VoiceSession::endForViewer() {
  for (auto& client : endCurrent()) client->waitEnded();
}

}  // namespace parlotta::voice
