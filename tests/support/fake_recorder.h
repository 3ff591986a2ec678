// A stand-in for the recorder's plug-in API: an HTTP or HTTPS server on a free
// loopback port that answers each route as the test scripted it and logs every
// request it receives. Unscripted routes answer 404. For HTTPS it makes a test
// CA and a certificate for 127.0.0.1 and localhost signed by it; point
// SSL_CERT_FILE at `caFile()` to trust it. It stops when it is destroyed,
// releasing requests held by a delay or a hang first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string path;   // as sent, still escaped, without the query
  std::string query;  // as sent, without the "?"; empty when there is none
  HeaderList headers;
  std::string body;
  // The client's port: two requests with the same port came on one connection.
  int remotePort = 0;

  // The first value of the header `name` (any letter case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  std::size_t headerCount(std::string_view name) const;
};

struct Answer {
  int status = 200;
  std::string body{};
  std::string contentType = "application/json";
  HeaderList headers{};
  // Wait this long before answering.
  std::chrono::milliseconds delay{0};
  // Never answer: hold the request until the recorder stops.
  bool hang = false;
  // Never finish: send the status, the headers and `body` (chunked), then one
  // space every `trickle`, until the client goes away or the recorder stops.
  std::chrono::milliseconds trickle{0};
};

class FakeRecorder {
 public:
  enum class Scheme { http, https };
  using Handler = std::function<Answer(const RecordedRequest&)>;

  // `threads` answer requests at once, and each connection kept alive holds
  // one; 0 keeps cpp-httplib's default (8, or one less than the cores where
  // that is more).
  explicit FakeRecorder(Scheme scheme = Scheme::http, std::size_t threads = 0);
  FakeRecorder(const FakeRecorder&) = delete;
  FakeRecorder& operator=(const FakeRecorder&) = delete;
  ~FakeRecorder();

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string baseUrl() const;
  int port() const { return port_; }
  // The PEM file of the CA that signed the server's certificate (HTTPS only).
  const std::string& caFile() const { return caFile_; }

  // Scripts the answer to `method` on `path` (the escaped path as sent, no
  // query), replacing an earlier script for it.
  void route(const std::string& method, const std::string& path, Handler handler);
  void route(const std::string& method, const std::string& path, Answer answer);

  // Every request received so far, in order of arrival.
  std::vector<RecordedRequest> requests() const;
  // Waits until `n` requests have arrived; false when `timeout` passed first.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  Answer handle(RecordedRequest request);

  std::string tempDir_;
  std::string caFile_;
  Scheme scheme_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::vector<RecordedRequest> log_;

  std::thread thread_;
};

}  // namespace support
