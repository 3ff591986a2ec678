/*
 * Runs an httplib server on its own thread and answers from a table of scripted routes. Each
 * request is turned into a RecordedRequest, logged, matched by method and escaped path, held back
 * if its script says so, and then written out as a plain or trickled response. The route table,
 * the log and the stop flag share one mutex, and one condition variable announces both new
 * requests and the stop. The destructor relies on that to wake held requests before it waits for
 * the server.
 */
#include "support/fake_recorder.h"

#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "base/text.h"
#include "support/certs.h"

namespace support {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fake recorder: ") + what);
}

RecordedRequest record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  // The target as sent: httplib's own path is already unescaped.
  const auto q = req.target.find('?');
  // Without a "?", q is npos and substr takes the whole target. For "/a%20b?x=1" the path is
  // "/a%20b" and the query "x=1".
  r.path = req.target.substr(0, q);
  if (q != std::string::npos) r.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) {
    // httplib adds these itself; they were not sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
      continue;
    }
    r.headers.emplace_back(name, value);
  }
  r.body = req.body;
  r.remotePort = req.remote_port;
  return r;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (base::text::equalsIgnoringAsciiCase(n, name)) return v;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::headerCount(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : headers) n += base::text::equalsIgnoringAsciiCase(h.first, name) ? 1 : 0;
  return n;
}

FakeRecorder::FakeRecorder(Scheme scheme, std::size_t threads) : scheme_(scheme) {
  if (scheme == Scheme::https) {
    std::string tmpl = "/tmp/ham-recorder-XXXXXX";
    // mkdtemp replaces the X's in the buffer itself, so tmpl holds the real directory name
    // afterwards.
    check(::mkdtemp(tmpl.data()) != nullptr, "make temporary directory");
    tempDir_ = tmpl;
    const TestCa ca(tempDir_, "recorder", "home-assistant-mqtt test CA");
    const PemFiles server = ca.issue(
        "server", {.commonName = "127.0.0.1", .dnsNames = {"localhost"}, .ipAddresses = {"127.0.0.1"}});
    caFile_ = ca.certFile();
    server_ = std::make_unique<httplib::SSLServer>(server.certFile.c_str(), server.keyFile.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  check(server_->is_valid(), "server set-up");
  // httplib takes ownership of the pool returned here and deletes it when listening ends.
  if (threads > 0) server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };

  // Idle connections are let go soon, so that stopping (which waits for
  // them) stays quick while back-to-back requests still share a connection.
  server_->set_keep_alive_timeout(1);
  server_->set_keep_alive_max_count(1000);
  // Answers go out in more than one write; without this, delayed ACKs slow
  // every exchange down to tens of milliseconds.
  server_->set_tcp_nodelay(true);
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    const Answer a = handle(record(req));
    res.status = a.status;
    for (const auto& [name, value] : a.headers) res.set_header(name, value);
    if (a.trickle > std::chrono::milliseconds::zero()) {
      // httplib calls this provider after the handler has returned, when `a` is gone, so the body
      // and the period are captured as copies.
      res.set_chunked_content_provider(a.contentType, [this, body = a.body, period = a.trickle](
                                                          std::size_t offset, httplib::DataSink& sink) {
        // The offset counts the bytes already sent, so a non-empty body goes out once, on the
        // first call. An empty body goes straight to the spaces.
        if (offset == 0 && !body.empty()) return sink.write(body.data(), body.size());
        std::unique_lock lock(mu_);
        // One wait serves as the pause between spaces and as the stop signal; returning false ends
        // the response, so a trickle cannot hold up the destructor.
        if (changed_.wait_for(lock, period, [this] { return stopping_; })) return false;
        // Writing may block on a slow client, which must not keep other requests from the mutex.
        lock.unlock();
        return sink.is_writable() && sink.write(" ", 1);
      });
      return;
    }
    // These statuses have no body; bytes sent after one would be read as the
    // start of the next answer on the connection.
    if (a.status >= 200 && a.status != 204 && a.status != 304) res.set_content(a.body, a.contentType);
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);

  // Binding before the thread starts makes the port known, and a failure to bind throwable, while
  // there is no thread to clean up.
  port_ = server_->bind_to_any_port("127.0.0.1");
  check(port_ > 0, "bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // httplib's stop does nothing until the accept loop runs, so a recorder
  // stopped right after it started would never end.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!server_->is_running()) {
    // Neither stopped nor joinable: nothing sane is left to do.
    std::fputs("fake recorder: server did not start\n", stderr);
    std::abort();
  }
}

FakeRecorder::~FakeRecorder() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Requests in a delay, hang or trickle must wake before stop and join, which would otherwise
  // wait for them. The server is freed after the join because the thread runs inside it.
  changed_.notify_all();
  server_->stop();
  thread_.join();
  server_.reset();
  if (!tempDir_.empty()) {
    std::error_code ec;
    // The error_code overload reports failure without throwing, as a destructor must not throw.
    std::filesystem::remove_all(tempDir_, ec);
  }
}

std::string FakeRecorder::baseUrl() const {
  return std::string(scheme_ == Scheme::https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeRecorder::route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[{method, path}] = std::move(handler);
}

void FakeRecorder::route(const std::string& method, const std::string& path, Answer answer) {
  // The answer is kept in the handler and copied for each request, so the route can be hit
  // repeatedly.
  route(method, path, [answer = std::move(answer)](const RecordedRequest&) { return answer; });
}

std::vector<RecordedRequest> FakeRecorder::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

bool FakeRecorder::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The count covers the log since construction: after three requests, waiting for 3 returns at
  // once and waiting for one more means passing 4.
  return changed_.wait_for(lock, timeout, [&] { return log_.size() >= n; });
}

Answer FakeRecorder::handle(RecordedRequest request) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    if (const auto it = routes_.find({request.method, request.path}); it != routes_.end()) {
      // The copy lets the handler run without the lock, so it may itself call route() or
      // requests(), and replacing the route meanwhile does not disturb it.
      handler = it->second;
    }
    // Logging comes before the handler and the hold, so waitForRequests() can see a request that
    // is still unanswered.
    log_.push_back(request);
  }
  changed_.notify_all();

  Answer answer =
      handler ? handler(request) : Answer{.status = 404, .body = "not found", .contentType = "text/plain"};
  if (answer.hang || answer.delay > std::chrono::milliseconds::zero()) {
    std::unique_lock lock(mu_);
    const auto released = [this] { return stopping_; };
    if (answer.hang) {
      changed_.wait(lock, released);
    } else {
      // A stop cuts the delay short, and the scripted answer is still returned.
      changed_.wait_for(lock, answer.delay, released);
    }
  }
  if (answer.hang) answer = Answer{.status = 503, .body = "recorder stopped", .contentType = "text/plain"};
  return answer;
}

}  // namespace support
