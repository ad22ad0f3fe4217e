// Records what a real Murmur sends one client over a session with users, channels, comments and
// voice: the decrypted server-to-client byte stream, as the receive thread reads it. The
// recording seeds the corpus of the framing fuzz target (fuzz/seeds/fuzz_voice_framing).
//
//   record_murmur_session OUTPUT
//
// OUTPUT gets the fuzz target's input form: one control byte (how the stream is cut and how
// the clock moves), then the stream. The recorder speaks the protocol over its own plain
// OpenSSL connection, so that the recording holds exactly the server's bytes; the other users
// are our own voice clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "fixtures/murmur.h"
#include "mumble.pb.h"
#include "voice/client.h"
#include "voice/framing.h"
#include "voice/opus_codec.h"

namespace {

using namespace parlotta;
using namespace parlotta::voice;
using namespace std::chrono_literals;

constexpr const char* superUserPassword = "record-super";
constexpr const char* avatarUuid = "6a0c3b1e-9d2f-4e8a-b7c5-1f2e3d4c5b6a";

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "record_murmur_session: " << what << "\n";
  std::exit(1);
}

std::string frame(MessageType type, const google::protobuf::MessageLite& message) {
  return encodeFrame(static_cast<std::uint16_t>(type), message.SerializeAsString());
}

// The recording client: a TLS connection whose every received byte is kept.
class Recorder {
 public:
  explicit Recorder(int port) {
    context_.reset(SSL_CTX_new(TLS_client_method()));
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      fail("connect");
    ssl_.reset(SSL_new(context_.get()));
    SSL_set_fd(ssl_.get(), socket_);
    if (SSL_connect(ssl_.get()) != 1) fail("tls handshake");
  }
  ~Recorder() { ::close(socket_); }

  void send(const std::string& bytes) {
    if (SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) <= 0) fail("write");
  }
  // Keeps what arrives within the time.
  void readFor(std::chrono::milliseconds time) {
    const auto deadline = std::chrono::steady_clock::now() + time;
    char buffer[16384];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      if (SSL_pending(ssl_.get()) == 0) {
        pollfd entry{socket_, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
      }
      const int read = SSL_read(ssl_.get(), buffer, sizeof buffer);
      if (read <= 0) fail("the server closed the recording session");
      stream_.append(buffer, static_cast<std::size_t>(read));
    }
  }
  const std::string& stream() const { return stream_; }

 private:
  struct FreeContext {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };
  struct FreeSsl {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  std::unique_ptr<SSL_CTX, FreeContext> context_;
  std::unique_ptr<SSL, FreeSsl> ssl_;
  int socket_ = -1;
  std::string stream_;
};

std::shared_ptr<Client> dialAs(const DialAddress& server, const std::string& name,
                               const std::string& password = "") {
  ClientConfig config;
  config.userName = name;
  config.password = password;
  auto tls = TlsContext::create("", "");
  if (!tls) fail(tls.error().message());
  auto client = Client::dial(server, std::move(config), *tls, DialSettings{});
  if (!client) fail("dial as " + name + ": " + client.error().message());
  return std::move(*client);
}

std::uint32_t ownSession(Client& client) {
  return client.withModel([](const Model& model) { return model.ownUser()->session; });
}

void setState(Client& client, const std::function<void(MumbleProto::UserState&)>& change) {
  MumbleProto::UserState state;
  state.set_session(ownSession(client));
  change(state);
  client.writeUserState(state);
}

// Half a second of a rising tone, in real time (the server drops bursts).
void speak(Client& client) {
  auto sender = client.newVoiceSender();
  if (!sender) fail("no voice sender");
  Samples frame(frameSamples);
  auto next = std::chrono::steady_clock::now();
  for (int index = 0; index < 50; ++index) {
    for (std::size_t i = 0; i < frame.size(); ++i) {
      frame[i] = static_cast<std::int16_t>(((i * (index + 4)) % 96 < 48) ? 6000 : -6000);
    }
    std::this_thread::sleep_until(next);
    next += 10ms;
    sender->send(frame);
  }
  sender->finish();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) fail("usage: record_murmur_session OUTPUT");
  parlotta::testing::Murmur murmur;
  if (auto failed = murmur.start(
          {.superUserPassword = superUserPassword, .channels = {{1, "Lobby"}, {2, "Quiet"}}});
      !failed.empty()) {
    fail(failed);
  }
  auto alice = dialAs({murmur.host(), murmur.port()}, "Alice_Avatar");
  setState(*alice, [](auto& state) { state.set_comment(avatarUuid); });
  std::this_thread::sleep_for(300ms);

  Recorder recorder(murmur.port());
  MumbleProto::Version version;
  version.set_version(0x010300);
  version.set_release("parlotta recorder");
  MumbleProto::Authenticate authenticate;
  authenticate.set_username("Recorder");
  authenticate.set_opus(true);
  recorder.send(frame(MessageType::version, version) +
                frame(MessageType::authenticate, authenticate));
  recorder.readFor(500ms);

  auto bob = dialAs({murmur.host(), murmur.port()}, "Bob_Avatar");
  setState(*bob, [](auto& state) { state.set_comment(std::string(150, 'b')); });  // sent as a hash
  recorder.readFor(300ms);
  MumbleProto::RequestBlob blob;
  blob.add_session_comment(ownSession(*bob));
  recorder.send(frame(MessageType::requestBlob, blob));
  MumbleProto::Ping ping;
  ping.set_timestamp(1);
  recorder.send(frame(MessageType::ping, ping));
  recorder.readFor(300ms);

  std::thread talk([&] { speak(*alice); });
  recorder.readFor(800ms);
  talk.join();
  setState(*bob, [](auto& state) { state.set_channel_id(1); });
  recorder.readFor(300ms);

  auto super = dialAs({murmur.host(), murmur.port()}, "SuperUser", superUserPassword);
  MumbleProto::ChannelState created;
  created.set_parent(1);
  created.set_name("Made_Here");
  super->writeMessage(MessageType::channelState, created);
  recorder.readFor(500ms);
  const auto made = super->withModel([](const Model& model) {
    const Channel* found = model.findChild(1, "Made_Here");
    return found ? found->id : 0u;
  });
  if (made != 0) {
    MumbleProto::ChannelRemove remove;
    remove.set_channel_id(made);
    super->writeMessage(MessageType::channelRemove, remove);
  }
  recorder.readFor(300ms);
  bob->disconnect();
  bob->waitEnded();
  recorder.readFor(300ms);
  for (auto& client : {alice, super}) {
    client->disconnect();
    client->waitEnded();
  }
  recorder.readFor(200ms);

  std::ofstream out(argv[1], std::ios::binary);
  out.put(static_cast<char>(0x40 | 63));  // cut into 64-byte pieces; 10 ms per message
  out << recorder.stream();
  if (!out) fail(std::string("write ") + argv[1]);
  std::cout << "recorded " << recorder.stream().size() << " bytes into " << argv[1] << "\n";
  return 0;
}
