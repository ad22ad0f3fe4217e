#pragma once
// Helpers for the voice tests against a real Murmur: a second Mumble client built from our own
// client classes, an event sink that records what the viewer would receive, and audio hooks
// that record the stream's start and stop.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/viewer_events.h"
#include "bridge/voice_session.h"
#include "control/json_event.h"
#include "mumble.pb.h"
#include "voice/client.h"

namespace parlotta::voice::testing {

using control::Event;
using control::TextMap;

using namespace std::chrono_literals;

// Checks the condition until it holds or the time is up (for state seen through another
// client, whose events this test cannot wait on).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Wakes waiters at every session event of a client.
class EventCounter final : public SessionListener {
 public:
  void onSessionEstablished(Client&) override { bump(established); }
  void onUserChange(Client&) override {
    std::function<bool()> mark;
    {
      std::lock_guard lock(mutex_);
      if (!userChangesAtMark_) mark = mark_;
    }
    // Runs on the receive thread right after the change was applied: exact even when a
    // waiting thread sees the model change before the event.
    const bool marked = mark && mark();
    {
      std::lock_guard lock(mutex_);
      ++userChanges;
      ++generation_;
      if (marked && !userChangesAtMark_) userChangesAtMark_ = userChanges;
    }
    changed_.notify_all();
  }
  void onChannelChange(Client&) override { bump(channelChanges); }
  void onSessionEnd(Client&, const std::string&) override { bump(ends); }

  // Waits until the condition holds (checked at every event and at the start).
  bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
      const std::uint64_t seen = generation_;
      lock.unlock();
      const bool holds = condition();
      lock.lock();
      if (holds) return true;
      if (!changed_.wait_until(lock, deadline, [&] { return generation_ != seen; })) return false;
    }
  }
  int count(const int& counter) const {
    std::lock_guard lock(mutex_);
    return counter;
  }
  // From now on, the count of user changes at the first one after which the mark holds.
  void watchForMark(std::function<bool()> mark) {
    std::lock_guard lock(mutex_);
    mark_ = std::move(mark);
    userChangesAtMark_.reset();
  }
  std::optional<int> userChangesAtMark() const {
    std::lock_guard lock(mutex_);
    return userChangesAtMark_;
  }

  int established = 0;
  int userChanges = 0;
  int channelChanges = 0;
  int ends = 0;

 private:
  void bump(int& counter) {
    {
      std::lock_guard lock(mutex_);
      ++counter;
      ++generation_;
    }
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;
  std::function<bool()> mark_;
  std::optional<int> userChangesAtMark_;
};

// A plain Mumble client for the other side of a test.
// Its listener and audio handlers outlive the client, which it ends first.
struct PeerClient {
  std::shared_ptr<EventCounter> events;
  std::vector<std::shared_ptr<AudioHandler>> handlers;
  std::unique_ptr<Client> client;

  // Attaches the handler, kept until the client is gone.
  AudioHandlerLink listen(std::shared_ptr<AudioHandler> handler) {
    handlers.push_back(handler);
    return client->attachAudioHandler(*handler);
  }

  // With a place, every voice packet it sends carries the place's position.
  static PeerClient connect(const DialAddress& server, const std::string& name,
                            const std::string& password = "", const std::string& source = "",
                            const OwnPlace* place = nullptr) {
    PeerClient peer;
    peer.events = std::make_shared<EventCounter>();
    ClientConfig config;
    config.userName = name;
    config.password = password;
    config.ownPlace = place;
    config.listeners.push_back(peer.events.get());
    auto tls = TlsContext::create("", "");
    EXPECT_TRUE(tls.has_value());
    DialSettings settings;
    settings.sourceAddress = source;
    auto dialed = Client::dial(server, std::move(config), *tls, settings);
    EXPECT_TRUE(dialed.has_value()) << (dialed.has_value() ? "" : dialed.error().message());
    if (dialed.has_value()) peer.client = std::move(*dialed);
    return peer;
  }

  ~PeerClient() {
    if (client) {
      client->disconnect();
      client->waitEnded();
    }
  }
  PeerClient() = default;
  PeerClient(PeerClient&&) = default;
  PeerClient& operator=(PeerClient&&) = default;

  // The user of that name as this client sees it.
  std::optional<User> userNamed(const std::string& name) const {
    return client->withModel([&](const Model& model) -> std::optional<User> {
      for (const auto& [session, user] : model.users()) {
        if (user.name == name) return user;
      }
      return std::nullopt;
    });
  }
  std::uint32_t ownSession() const {
    return client->withModel([](const Model& model) { return model.ownUser()->session; });
  }
  // Waits until the named user satisfies the condition (or, with none, until it is absent).
  bool waitForUser(const std::string& name,
                   const std::function<bool(const std::optional<User>&)>& condition,
                   std::chrono::milliseconds timeout = 10s) {
    return events->waitUntil([&] { return condition(userNamed(name)); }, timeout);
  }
  void setComment(const std::string& comment) {
    MumbleProto::UserState state;
    state.set_session(ownSession());
    state.set_comment(comment);
    client->writeUserState(state);
  }
  // The plugin context: Murmur forwards positions only between users whose contexts are equal.
  void setPluginContext(std::string_view context) {
    MumbleProto::UserState state;
    state.set_session(ownSession());
    state.set_plugin_context(std::string(context));
    client->writeUserState(state);
  }
};

// Records every event the viewer would receive.
class RecordingSink final : public bridge::EventSink {
 public:
  void sendEvent(const bridge::ViewerEvent& event) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(control::toJsonEvent(event));
    }
    changed_.notify_all();
  }

  static std::string name(const Event& event) { return text(event, "event"); }
  static std::string text(const Event& event, const std::string& key) {
    auto found = event.find(key);
    if (found == event.end()) return "<absent>";
    if (auto* value = std::get_if<std::string>(&found->second)) return *value;
    return "<not text>";
  }

  // Waits for the n-th (1-based) event of that name.
  std::optional<Event> waitFor(const std::string& eventName, int nth = 1,
                               std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(mutex_);
    std::optional<Event> found;
    changed_.wait_for(lock, timeout, [&] {
      int seen = 0;
      for (const auto& event : events_) {
        if (name(event) == eventName && ++seen == nth) {
          found = event;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Waits for an event matching the predicate.
  std::optional<Event> waitMatching(const std::function<bool(const Event&)>& matches,
                                    std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(mutex_);
    std::optional<Event> found;
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& event : events_) {
        if (matches(event)) {
          found = event;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& event : events_) out.push_back(name(event));
    return out;
  }
  int count(const std::string& eventName) const {
    int n = 0;
    for (const auto& name : names()) n += name == eventName;
    return n;
  }
  std::vector<Event> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

class RecordingAudio final : public bridge::AudioHooks {
 public:
  void startAudio(AudioTransport& client) override {
    std::lock_guard lock(mutex_);
    ++starts;
    if (running) overlapped = true;
    running = true;
    last = &client;
  }
  void stopAudio() override {
    std::lock_guard lock(mutex_);
    ++stops;
    running = false;
    last = nullptr;
  }
  int startCount() const {
    std::lock_guard lock(mutex_);
    return starts;
  }
  int stopCount() const {
    std::lock_guard lock(mutex_);
    return stops;
  }
  void withLast(const std::function<void(AudioTransport*)>& use) const {
    std::lock_guard lock(mutex_);
    use(last);
  }
  bool overlapDetected() const {
    std::lock_guard lock(mutex_);
    return overlapped;
  }

 private:
  mutable std::mutex mutex_;
  int starts = 0;
  int stops = 0;
  bool running = false;
  bool overlapped = false;         // a start while the previous stream still ran
  AudioTransport* last = nullptr;  // the running stream's client
};

// Finds the roster entry of that name in a participants event.
inline std::optional<TextMap> rosterEntry(const Event& participants, const std::string& name) {
  auto found = participants.find("users");
  if (found == participants.end()) return std::nullopt;
  const auto* users = std::get_if<std::vector<TextMap>>(&found->second);
  if (users == nullptr) return std::nullopt;
  for (const auto& entry : *users) {
    auto n = entry.find("name");
    if (n != entry.end() && n->second == name) return entry;
  }
  return std::nullopt;
}

}  // namespace parlotta::voice::testing
