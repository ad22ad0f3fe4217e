// The connection to the voice server and the client's dial against TLS peers of our own: keys
// that would need a pass phrase, a server that stops reading, and a session whose established
// event runs past the dial's time-out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "common/log.h"
#include "mumble.pb.h"
#include "tls_peer.h"
#include "voice/client.h"
#include "voice/framing.h"
#include "voice/tls_connection.h"

namespace parlotta::voice::testing {
namespace {

using namespace std::chrono_literals;

// A folder of its own under the test's temporary directory, removed with its files.
class Folder {
 public:
  Folder() {
    std::string pattern = ::testing::TempDir() + "parlotta-connection-XXXXXX";
    // mkdtemp writes the generated name over the X's in the pattern itself, so the pattern holds
    // the real path after the call.
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~Folder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Standard input replaced by a pipe that never delivers, so that anything reading a pass
// phrase from it would wait for good.
class SilentStandardInput {
 public:
  SilentStandardInput() {
    saved_ = ::dup(STDIN_FILENO);
    // The write end stays open in this process. If it were closed, a read would see the end of the
    // input at once instead of waiting.
    if (::pipe(pipe_.data()) == 0) ::dup2(pipe_[0], STDIN_FILENO);
  }
  // The saved descriptor is put back over standard input before it is closed; the pipe's ends go
  // last, when standard input no longer refers to them.
  ~SilentStandardInput() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }

 private:
  int saved_ = -1;
  std::array<int, 2> pipe_{-1, -1};
};

// The two encrypted forms differ in where the encryption shows: PKCS#8 has a PEM type of its own,
// while the traditional form keeps the key's type and adds header lines. Recognising one does not
// cover the other.
enum class KeyForm { plain, encryptedPkcs8, encryptedTraditional };

// Returns nothing because the ASSERT macros need a void function; a failed one ends this function
// but not the calling test. The files are closed when the BIOs go out of scope, so they are
// complete by the time the caller loads them.
void writeKeyPair(const SelfSigned& pair, KeyForm form, const std::string& certFile,
                  const std::string& keyFile) {
  using File = std::unique_ptr<BIO, decltype(&BIO_free)>;
  File cert(BIO_new_file(certFile.c_str(), "w"), BIO_free);
  ASSERT_TRUE(cert);
  ASSERT_EQ(PEM_write_bio_X509(cert.get(), pair.cert.get()), 1);
  File key(BIO_new_file(keyFile.c_str(), "w"), BIO_free);
  ASSERT_TRUE(key);
  static unsigned char passPhrase[] = "open sesame";
  // The array's size includes the terminating zero, which is no part of the pass phrase: 12 - 1 =
  // 11.
  const int length = static_cast<int>(sizeof(passPhrase) - 1);
  int written = 0;
  switch (form) {
    case KeyForm::plain:
      // With no cipher given, the key is written unencrypted and no pass phrase is needed.
      written = PEM_write_bio_PrivateKey(key.get(), pair.key.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr);
      break;
    case KeyForm::encryptedPkcs8:
      written = PEM_write_bio_PrivateKey(key.get(), pair.key.get(), EVP_aes_256_cbc(), passPhrase,
                                         length, nullptr, nullptr);
      break;
    case KeyForm::encryptedTraditional:
      written = PEM_write_bio_PrivateKey_traditional(key.get(), pair.key.get(), EVP_aes_128_cbc(),
                                                     passPhrase, length, nullptr, nullptr);
      break;
  }
  ASSERT_EQ(written, 1);
}

TEST(TlsContext, AKeyThatNeedsAPassPhraseFailsAtOnceWithThatCause) {
  struct Case {
    const char* label;
    KeyForm form;
    bool encrypted;
  };
  const Case cases[] = {
      {"PKCS#8 with a pass phrase", KeyForm::encryptedPkcs8, true},
      {"traditional PEM with a pass phrase", KeyForm::encryptedTraditional, true},
      {"without a pass phrase", KeyForm::plain, false},
  };
  Folder folder;
  const SelfSigned pair;
  ASSERT_TRUE(pair.key && pair.cert);
  // In place before the first key is loaded and until the test ends, so a prompt for the pass
  // phrase would show as a hang rather than read something by chance.
  SilentStandardInput silent;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string cert = folder.file("client.crt");
    const std::string key = folder.file("client.key");
    // The same two names serve each round; opening them for writing empties the files of the round
    // before.
    writeKeyPair(pair, c.form, cert, key);
    auto context = TlsContext::create(cert, key);
    if (!c.encrypted) {
      EXPECT_TRUE(context.has_value()) << context.error().message();
      continue;
    }
    ASSERT_FALSE(context.has_value());
    EXPECT_EQ(context.error().message(),
              "key " + key + ": the key is encrypted; give an unencrypted key");
  }
}

// Runs the call on a thread of its own; the future tells when it returned.
template <class Call>
auto onThread(Call call) {
  // The explicit policy matters: a deferred call would not start until get(), and wait_for would
  // report it as deferred, never ready. A future from std::async also waits for its thread when
  // destroyed, so what the call refers to must be declared before the future.
  return std::async(std::launch::async, std::move(call));
}

// Two writers and a reader share one connection. When the stalled write reaches its bound, the
// connection ends for the three of them, and each reports that same cause rather than a follow-up
// error of its own.
TEST(TlsConnection, AWriteTheServerDoesNotTakeEndsTheConnectionForEveryone) {
  TlsPeer peer;
  auto tls = TlsContext::create("", "");
  ASSERT_TRUE(tls.has_value());
  TlsConnection::Options options;
  // This bound, not the 10 s given for opening, is the time that the expected message names.
  options.writeBound = 1s;
  auto opened = TlsConnection::open(peer.address(), *tls, Clock::now() + 10s, {}, options);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  TlsConnection& connection = **opened;

  // More than the socket buffers hold, so the write stalls once they are full.
  const std::string flood(64 << 20, 'x');
  // Whichever of the two writers comes first stalls; the other waits behind it.
  auto first = onThread([&] { return connection.write(flood); });
  auto second = onThread([&] { return connection.write(flood); });
  auto reading = onThread([&] {
    std::array<std::uint8_t, 256> buffer{};
    // With no deadline of its own, the read cannot time out, so its return shows that the failed
    // write woke it.
    return connection.readUntil(buffer, Clock::time_point::max());
  });

  const std::string cause = "write: the server took no data for 1 s";
  // The long wait covers filling the buffers and the 1 s bound. The other two calls should end
  // soon after the first, so they get less time.
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  const Status firstResult = first.get();
  ASSERT_FALSE(firstResult.has_value());
  EXPECT_EQ(firstResult.error().message(), cause);
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  const Status secondResult = second.get();
  ASSERT_FALSE(secondResult.has_value());
  EXPECT_EQ(secondResult.error().message(), cause);
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  auto readResult = reading.get();
  ASSERT_FALSE(readResult.has_value());
  EXPECT_EQ(readResult.error().message(), cause);
  EXPECT_TRUE(connection.cancelled());
}

// The helper log of this program, in a file read back by the tests.
class LogCapture {
 public:
  static LogCapture& instance() {
    // Made on first use and kept until the program exits, because the log's destination is set for
    // the whole process and not per test.
    static LogCapture capture;
    return capture;
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  // The process id in the name keeps test programs that run at the same time apart.
  LogCapture() : path_(::testing::TempDir() + "parlotta-connection-" + std::to_string(::getpid())) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) log::useFile(fd);
  }
  // Unlinking removes the name while the open descriptor stays usable, so log lines written later
  // during exit still have somewhere to go.
  ~LogCapture() { ::unlink(path_.c_str()); }
  std::string path_;
};

std::string serverSync(std::uint32_t session) {
  MumbleProto::ServerSync sync;
  sync.set_session(session);
  return encodeFrame(static_cast<std::uint16_t>(MessageType::serverSync), sync.SerializeAsString());
}

// Counts the session's events; the established event can be made to take its time.
class SlowListener final : public SessionListener {
 public:
  explicit SlowListener(std::chrono::milliseconds establishing = 0ms)
      : establishing_(establishing) {}
  void onSessionEstablished(Client&) override {
    // The sleep comes before the count and outside the lock. So established() turns 1 when the
    // event is finished, and can be read meanwhile without blocking.
    std::this_thread::sleep_for(establishing_);
    bump(established_);
  }
  void onUserChange(Client&) override {}
  void onChannelChange(Client&) override {}
  void onSessionEnd(Client&, const std::string&) override { bump(ends_); }

  int established() const { return read(established_); }
  int ends() const { return read(ends_); }
  bool waitForEnd(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The condition is checked before waiting, so an end that came before this call returns true
    // at once.
    return changed_.wait_for(lock, timeout, [&] { return ends_ > 0; });
  }

 private:
  void bump(int& counter) {
    {
      // The counter changes under the mutex, so a waiter cannot miss it between its check and its
      // sleep. The lock is released before the notification, so the woken thread does not find it
      // still held.
      std::lock_guard lock(mutex_);
      ++counter;
    }
    changed_.notify_all();
  }
  // The counter comes by reference so that it is read under the lock; passed by value, it would be
  // read before the lock is taken.
  int read(const int& counter) const {
    std::lock_guard lock(mutex_);
    return counter;
  }
  const std::chrono::milliseconds establishing_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int established_ = 0;
  int ends_ = 0;
};

Result<std::unique_ptr<Client>> dialPeer(const TlsPeer& peer,
                                         const std::shared_ptr<SlowListener>& listener,
                                         const DialSettings& settings) {
  ClientConfig config;
  config.userName = "Peer_Test";
  // The client gets a plain pointer, so the shared_ptr in the test must outlive the client. The
  // tests declare the listener before the dial's result for that reason.
  config.listeners.push_back(listener.get());
  auto tls = TlsContext::create("", "");
  if (!tls.has_value()) return tls.error();
  return Client::dial(peer.address(), std::move(config), *tls, settings);
}

TEST(ClientDial, ASessionSynchronisedInTimeIsEstablishedHoweverLongItsEventTakes) {
  TlsPeer peer({{0ms, serverSync(7)}});
  auto listener = std::make_shared<SlowListener>(1500ms);
  DialSettings settings;
  settings.timeout = 1s;  // passes while the established event runs
  auto dialed = dialPeer(peer, listener, settings);
  ASSERT_TRUE(dialed.has_value()) << dialed.error().message();
  const std::unique_ptr<Client>& client = *dialed;
  // Already 1 when the dial returns: the dial waited for the whole 1.5 s event, although its 1 s
  // time-out passed meanwhile.
  EXPECT_EQ(listener->established(), 1);
  EXPECT_FALSE(client->ended());
  EXPECT_EQ(listener->ends(), 0);
  client->disconnect();
  // The end event is counted after this wait, since the session may still be closing when
  // disconnect() returns.
  client->waitEnded();
  EXPECT_EQ(listener->ends(), 1);
}

TEST(ClientDial, ASessionSynchronisedTooLateIsNeverEstablished) {
  TlsPeer peer({{1500ms, serverSync(7)}});
  auto listener = std::make_shared<SlowListener>();
  DialSettings settings;
  settings.timeout = 1s;
  auto dialed = dialPeer(peer, listener, settings);
  ASSERT_FALSE(dialed.has_value());
  EXPECT_EQ(dialed.error().message(),
            "no server sync from " + peer.address().text() + " within 1 s");
  // The dial gives up after about 1 s and the sync is due at 1.5 s, so this sleep ends about half
  // a second after it.
  std::this_thread::sleep_for(1s);  // past the late ServerSync
  EXPECT_EQ(listener->established(), 0);
  // A session that was never established reports no end either; the failed dial is its one
  // outcome.
  EXPECT_EQ(listener->ends(), 0);
}

TEST(ClientSession, AServerThatStopsReadingEndsTheSessionWithTheCauseLogged) {
  // Redirects the log before the dial, so the line about the session's end lands in the file.
  LogCapture& log = LogCapture::instance();
  TlsPeer peer({{0ms, serverSync(7)}});
  auto listener = std::make_shared<SlowListener>();
  DialSettings settings;
  settings.writeBound = 1s;
  auto dialed = dialPeer(peer, listener, settings);
  ASSERT_TRUE(dialed.has_value()) << dialed.error().message();
  const std::unique_ptr<Client>& client = *dialed;

  // Raw writes as the viewer's commands make them, until the server's buffers are full.
  auto writer = onThread([&] {
    MumbleProto::UserState state;
    state.set_session(7);
    // Each write carries a 1 MiB comment, so the thousand writes come to far more than socket
    // buffers hold.
    state.set_comment(std::string(1 << 20, 'c'));
    for (int i = 0; i < 1000; ++i) {
      // Gives the number of writes that went through before the first failure. -1 means that none
      // failed, and 0 that even the first did; the check below rejects both.
      if (!client->writeUserState(state)) return i;
    }
    return -1;
  });
  ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
  EXPECT_GT(writer.get(), 0);
  EXPECT_TRUE(listener->waitForEnd(10s));
  client->waitEnded();
  EXPECT_EQ(listener->ends(), 1);
  EXPECT_NE(log.text().find("voice: session ended: write: the server took no data for 1 s"),
            std::string::npos)
      << log.text();
  // Later writes fail at once.
  EXPECT_FALSE(client->writeUserState(MumbleProto::UserState()).has_value());
}

}  // namespace
}  // namespace parlotta::voice::testing
