/*
 * Starts a real mosquitto broker on loopback ports for a test, and gives the test small MQTT
 * clients to talk to it. The constructor turns the options into configuration lines and files in a
 * temporary directory; launch() writes the configuration, starts the process and waits until its
 * ports accept. Ports, directory and lines outlive the process, so stop() or kill() followed by
 * start() brings back the same broker. Setters change what the next configuration will say, and
 * reload() or a new start applies it. Subscriber receives on libmosquitto's thread and hands
 * messages over through a locked queue.
 */
#include "support/mosquitto.h"

#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace support {
namespace {

// A completed TCP connection shows that the broker is listening. It is closed without a word of
// MQTT, so neither credentials nor certificates are needed for the probe.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Started as root, mosquitto drops to its own user, which must still read
// its files.
void readableByAll(const std::string& path, mode_t mode) { ::chmod(path.c_str(), mode); }

// ... and write its persistence file, which it replaces by renaming a new one
// over it.
void ownedByBroker(const std::string& path) {
  if (::geteuid() != 0) return;  // the broker keeps the user that started it
  const passwd* user = ::getpwnam("mosquitto");
  if (user == nullptr || ::chown(path.c_str(), user->pw_uid, user->pw_gid) != 0) {
    throw std::runtime_error("cannot hand " + path + " to the mosquitto user");
  }
}

// What the broker logs (at notice, logged by default) when SIGHUP has it
// read its configuration again; it handles no packet between this line and
// the end of the reload.
constexpr std::string_view kReloading = "Reloading config.";

void libInit() {
  static std::once_flag once;
  // The library must be set up before mosquitto_new; call_once does it one time even when clients
  // are made on several threads.
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

// Port 0, left by the zeroed address, asks the kernel to pick a free port, and getsockname reads
// back which one. The socket is closed before returning, so the port is not reserved and may be
// taken before the caller binds it.
int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

Mosquitto::Mosquitto(std::optional<BrokerCredentials> credentials)
    : Mosquitto(MosquittoOptions{.credentials = std::move(credentials)}) {}

// Settings are kept as ready-made configuration lines rather than as the options, so that
// writeConfig() can put the same ones into the file on each start and reload.
Mosquitto::Mosquitto(MosquittoOptions options) : anonymous_(!options.credentials) {
  const std::optional<BrokerCredentials>& credentials = options.credentials;
  std::string tmpl = "/tmp/ham-mosquitto-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  readableByAll(dir_, 0755);

  if (credentials) {
    const std::string passwordFile = dir_ + "/passwords";
    // With -b the password comes from the command line instead of a prompt, and -c creates the
    // file.
    Process passwd("/usr/bin/mosquitto_passwd", {},
                   {"-b", "-c", passwordFile, credentials->username, credentials->password});
    const auto status = passwd.wait(std::chrono::seconds(10));
    if (!status || !status->exitedWith(0)) throw std::runtime_error("mosquitto_passwd failed");
    readableByAll(passwordFile, 0644);
    passwordLine_ = "password_file " + passwordFile + "\n";
  }
  if (options.persistence) {
    const std::string store = dir_ + "/persistence";
    if (::mkdir(store.c_str(), 0700) != 0) throw std::runtime_error("mkdir " + store + " failed");
    // The directory's mode 0700 shuts out everyone but its owner, so a broker that gives up root
    // must own it.
    ownedByBroker(store);
    sessionLines_ = "persistence true\npersistence_location " + store + "/\n";
  } else {
    sessionLines_ = "persistence false\n";
  }
  if (options.acl) setAcl(*options.acl);
  messageSizeLimit_ = options.messageSizeLimit;
  // The limit counts per client, above the messages in flight; 0 lifts it.
  if (options.unlimitedQueues) sessionLines_ += "max_queued_messages 0\n";
  if (options.logPackets) sessionLines_ += "log_type all\n";

  if (options.tls) {
    const MosquittoTls& tls = *options.tls;
    if (!tls.caFile.empty()) tlsLines_ += "cafile " + tls.caFile + "\n";
    tlsLines_ += "certfile " + tls.certFile + "\nkeyfile " + tls.keyFile + "\n" + "require_certificate " +
                 (tls.requireCertificate ? "true" : "false") + "\n";
  }

  // A port picked now may be taken by someone else before the broker binds
  // it; a few attempts make that harmless.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Ports are picked anew for each attempt, since the last ones may be why it failed. If all
    // five fail, the exception carries the broker's output from the last.
    port_ = freeLoopbackPort();
    if (options.tls) {
      tlsPort_ = freeLoopbackPort();
      while (tlsPort_ == port_) tlsPort_ = freeLoopbackPort();
    }
    if (launch()) return;
  }
  throw std::runtime_error("mosquitto did not start" + (startError_.empty() ? "" : ": " + startError_));
}

Mosquitto::~Mosquitto() {
  if (process_) {
    process_->signal(SIGCONT);  // a frozen broker would not act on SIGTERM
    process_->signal(SIGTERM);
    if (!process_->wait(std::chrono::seconds(5))) process_->signal(SIGKILL);
    // Waiting here lets the broker finish before its directory is removed below.
    process_->wait(std::chrono::seconds(5));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void Mosquitto::kill() {
  if (!process_) return;
  // SIGKILL leaves the broker no chance to save its state, unlike stop(). Clearing process_
  // afterwards is what lets start() launch it again.
  process_->signal(SIGKILL);
  process_->wait(std::chrono::seconds(5));
  process_.reset();
}

void Mosquitto::stop() {
  if (!process_) return;
  process_->signal(SIGCONT);  // a frozen broker would not act on SIGTERM
  process_->signal(SIGTERM);
  if (!process_->wait(std::chrono::seconds(10))) {
    // kill() also clears process_, so the broker can be started again even after this exception.
    kill();
    throw std::runtime_error("mosquitto did not stop within 10 s of SIGTERM; killed");
  }
  process_.reset();
}

void Mosquitto::restart() {
  stop();
  start();
}

void Mosquitto::start() {
  // Starting a running broker does nothing. Otherwise the ports stay as they were, so clients can
  // reconnect to the address they already know.
  if (process_) return;
  // The ports were free a moment ago; the connections the killed broker held
  // linger in TIME_WAIT, which the broker's own SO_REUSEADDR lets it bind past.
  if (!launch()) {
    throw std::runtime_error("mosquitto did not start again on port " + std::to_string(port_) +
                             (startError_.empty() ? "" : ": " + startError_));
  }
}

void Mosquitto::freeze() {
  if (process_) process_->signal(SIGSTOP);
}

void Mosquitto::thaw() {
  if (process_) process_->signal(SIGCONT);
}

void Mosquitto::setAcl(const std::string& text) {
  // Setting the path makes writeConfig() name the file from now on. A running broker keeps its old
  // rules until reload() or a restart.
  aclFile_ = dir_ + "/acl";
  {
    std::ofstream out(aclFile_, std::ios::trunc);
    out << text;
    // Flushing here brings a write error to light; left to the stream's destructor, it would go
    // unnoticed.
    if (!out.flush()) throw std::runtime_error("cannot write " + aclFile_);
  }
  readableByAll(aclFile_, 0644);
}

// This changes the stored value alone; the broker learns of it at the next reload() or start.
// nullopt leaves the line out, and with it the limit set here.
void Mosquitto::setMessageSizeLimit(std::optional<std::size_t> limit) { messageSizeLimit_ = limit; }

void Mosquitto::reload() {
  if (!process_) throw std::runtime_error("mosquitto is not running; nothing to reload");
  const auto reloads = [this] {
    const std::string said = process_->standardError();
    std::size_t n = 0;
    // The output keeps the lines of earlier reloads, so finding one proves nothing; the number of
    // them has to grow.
    for (auto at = said.find(kReloading); at != std::string::npos; at = said.find(kReloading, at + 1)) ++n;
    return n;
  };
  writeConfig();
  // The count must be taken before the signal. On a second reload it is 1 and the loop waits for
  // 2; counted after the signal, a quick broker could already be at 2 and the loop would wait for
  // a third until it timed out.
  const std::size_t before = reloads();
  process_->signal(SIGHUP);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (reloads() == before) {
    if (std::chrono::steady_clock::now() >= until) {
      throw std::runtime_error("mosquitto did not reload its configuration within 5 s of SIGHUP");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Mosquitto::writeConfig() const {
  const std::string conf = dir_ + "/mosquitto.conf";
  {
    std::ofstream out(conf, std::ios::trunc);
    out << "listener " << port_ << " 127.0.0.1\n";
    // Certificate options belong to the listener above them, so tlsLines_ must directly follow the
    // TLS listener. A tlsPort_ of 0 means there is none.
    if (tlsPort_ != 0) out << "listener " << tlsPort_ << " 127.0.0.1\n" << tlsLines_;
    // Without per_listener_settings these hold for every listener, wherever
    // they stand in the file.
    out << "allow_anonymous " << (anonymous_ ? "true" : "false") << "\n" << passwordLine_;
    if (!aclFile_.empty()) out << "acl_file " << aclFile_ << "\n";
    if (messageSizeLimit_) out << "message_size_limit " << *messageSizeLimit_ << "\n";
    // reload() and log() read the broker's standard error, so they depend on this log destination.
    out << sessionLines_ << "log_dest stderr\n";
  }
  readableByAll(conf, 0644);
}

bool Mosquitto::launch() {
  writeConfig();
  process_ = std::make_unique<Process>("/usr/sbin/mosquitto", std::vector<std::string>{},
                                       std::vector<std::string>{"-c", dir_ + "/mosquitto.conf"});
  startError_.clear();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    // With TLS both ports must accept, as the broker may open one before the other.
    if (accepts(port_) && (tlsPort_ == 0 || accepts(tlsPort_))) return true;
    // It ended: a port is taken, or it refused its configuration.
    if (process_->wait(std::chrono::milliseconds(20))) {
      // The output has to be copied before process_ is reset below, as it is read through that
      // object.
      startError_ = process_->standardError();
      break;
    }
  }
  process_.reset();
  return false;
}

// The output goes with the process object, so after stop() or kill() this is empty, and after a
// restart it starts afresh.
std::string Mosquitto::log() const { return process_ ? process_->standardError() : ""; }

void publishOnce(int port, const std::string& topic, const std::string& payload, bool retain) {
  libInit();
  mosquitto* m = mosquitto_new(nullptr, true, nullptr);
  if (m == nullptr) throw std::runtime_error("mosquitto_new failed");
  std::atomic<bool> published{false};
  mosquitto_user_data_set(m, &published);
  // For a QoS 1 message this callback runs when the broker's acknowledgement arrives, so a normal
  // return means that the broker has taken the message.
  mosquitto_publish_callback_set(
      m, [](mosquitto*, void* flag, int) { static_cast<std::atomic<bool>*>(flag)->store(true); });
  bool ok = mosquitto_connect(m, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS &&
            mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                              retain) == MOSQ_ERR_SUCCESS;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // No network thread runs here: these calls do the sending and receiving, callback included. Each
  // waits at most 50 ms for traffic, so the deadline is checked often.
  while (ok && !published && std::chrono::steady_clock::now() < until)
    ok = mosquitto_loop(m, 50, 1) == MOSQ_ERR_SUCCESS;
  ok = ok && published;
  mosquitto_disconnect(m);
  mosquitto_destroy(m);
  if (!ok) throw std::runtime_error("publish to " + topic + " not acknowledged");
}

// Returns once the broker has confirmed the subscription, so a message published afterwards is not
// missed. Connection or confirmation failures free the handle before throwing, because the
// destructor does not run for an object whose constructor threw.
Subscriber::Subscriber(int port, const std::string& filter,
                       const std::optional<BrokerCredentials>& credentials) {
  libInit();
  // The callbacks get `this` back as their user data, which ties the handle to this object's
  // address.
  handle_ = mosquitto_new(nullptr, true, this);
  if (handle_ == nullptr) throw std::runtime_error("mosquitto_new failed");
  mosquitto_message_callback_set(handle_, &Subscriber::onMessage);
  mosquitto_subscribe_callback_set(handle_, &Subscriber::onSubscribe);
  if (credentials) {
    mosquitto_username_pw_set(handle_, credentials->username.c_str(), credentials->password.c_str());
  }
  if (mosquitto_connect(handle_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
      mosquitto_subscribe(handle_, nullptr, filter.c_str(), 1) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(handle_) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(handle_);
    throw std::runtime_error("subscriber cannot connect");
  }
  std::unique_lock lock(mu_);
  // The confirmation may arrive before this wait begins; the predicate sees the flag and returns
  // at once.
  if (!cv_.wait_for(lock, std::chrono::seconds(5), [this] { return subscribed_; })) {
    // Stopping the loop joins the network thread, which may be in a callback waiting for this
    // mutex; keeping the lock would deadlock.
    lock.unlock();
    mosquitto_disconnect(handle_);
    mosquitto_loop_stop(handle_, true);
    mosquitto_destroy(handle_);
    throw std::runtime_error("subscription not confirmed");
  }
}

Subscriber::~Subscriber() {
  // The order matters: disconnecting makes the network thread finish, the unforced stop then joins
  // it, and after that no callback can touch the handle or this object.
  mosquitto_disconnect(handle_);
  mosquitto_loop_stop(handle_, false);
  mosquitto_destroy(handle_);
}

void Subscriber::onMessage(mosquitto*, void* self, const mosquitto_message* msg) {
  auto* s = static_cast<Subscriber*>(self);
  Message m;
  m.topic = msg->topic;
  // The library frees the message after the callback, so it is copied. The length is given because
  // a payload has no terminator and may contain zero bytes.
  m.payload.assign(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen));
  m.retain = msg->retain;
  m.qos = msg->qos;
  std::lock_guard lock(s->mu_);
  s->messages_.push_back(std::move(m));
  s->cv_.notify_all();
}

void Subscriber::onSubscribe(mosquitto*, void* self, int, int, const int*) {
  auto* s = static_cast<Subscriber*>(self);
  std::lock_guard lock(s->mu_);
  s->subscribed_ = true;
  s->cv_.notify_all();
}

std::optional<Message> Subscriber::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // A message already queued is returned without waiting, even with a zero timeout.
  if (!cv_.wait_for(lock, timeout, [this] { return !messages_.empty(); })) return std::nullopt;
  // Messages leave in order of arrival, and each is handed out once.
  Message m = std::move(messages_.front());
  messages_.pop_front();
  return m;
}

}  // namespace support
