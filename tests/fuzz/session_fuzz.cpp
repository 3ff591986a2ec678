// The broker's side of a session, on arbitrary bytes, against a real
// mqtt::Client over a socketpair. After a good CONNACK, the input is a list of
// steps, each an operation byte, a length byte and that many bytes for the
// broker to send; what is left at the end is sent too, then the broker's end
// stops sending. The operations are a publish with QoS 1 (retained or not),
// a subscribe and one keep-alive pass; a publish, a subscribe and a pass run
// once more after the end. Everything runs on this one thread, so that a run
// can be reproduced, and no read may wait for bytes still to come: a pass
// runs where its step's bytes end, when they end a packet, and everything
// else waits until the broker has sent all and stopped; a read that waited
// anyway would end at the 2 s answer limit, which is also every exchange's
// deadline, so that a busy machine's scheduler cannot pass it by holding the
// thread back (250 ms once could, beside two compilers). Whatever the bytes:
// - nothing crashes or hangs, no read waits, and every failure is a text
//   that begins with "mqtt ";
// - a publish or subscribe that succeeds read its own acknowledgement (a
//   subscribe's with the return code it reports) among the packets sent;
// - the message handler sees the PUBLISH packets that the broker sent whole
//   and that decode with QoS 0 or 1, in order, none left out before the last
//   it saw, and never one that the end of the stream cut short;
// - the client acknowledges each QoS 1 one it hands on, once, with its own
//   identifier, before the next.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "base/net.h"
#include "mqtt/client.h"
#include "mqtt/packet.h"
#include "property.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One packet as framed by its first byte and remaining length.
struct Framed {
  std::uint8_t header = 0;
  std::span<const std::uint8_t> body;
};

// The packets in `stream` as a reader takes them: a first byte, at most four
// bytes of remaining length (four that still continue are taken and the
// packet dropped), and a body of that length. `whole` is set when the last
// one ends where the stream does.
struct Frames {
  std::vector<Framed> packets;
  bool whole = true;
};

Frames frame(std::span<const std::uint8_t> stream) {
  Frames frames;
  std::size_t at = 0;
  while (at < stream.size()) {
    frames.whole = false;
    std::size_t length = 0;
    std::size_t used = 0;
    bool more = true;
    for (std::size_t shift = 0; more && used < 4; shift += 7) {
      if (at + 1 + used >= stream.size()) return frames;
      const std::uint8_t b = stream[at + 1 + used++];
      length |= static_cast<std::size_t>(b & 0x7f) << shift;
      more = (b & 0x80) != 0;
    }
    const std::size_t begin = at + 1 + used;
    if (more) {
      at = begin;
    } else {
      if (stream.size() - begin < length) return frames;
      frames.packets.push_back({stream[at], stream.subspan(begin, length)});
      at = begin + length;
    }
    frames.whole = true;
  }
  return frames;
}

std::string_view text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

bool contains(const std::vector<Framed>& packets, std::uint8_t header, std::span<const std::uint8_t> body) {
  for (const auto& p : packets) {
    if (p.header == header && std::ranges::equal(p.body, body)) return true;
  }
  return false;
}

void requireMqttError(const base::Error& err, std::string_view op, std::string_view input) {
  fuzz::require(err.message().starts_with("mqtt "), "a failure's text begins with \"mqtt \"",
                {{"operation", op}, {"error", err.message()}, {"input", input}});
}

// What the client sent, read off the broker's end.
Bytes drain(int fd) {
  Bytes out;
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
  }
}

struct Expected {
  mqtt::Message message;
  std::optional<std::uint16_t> ackId;  // QoS 1
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  std::span<const std::uint8_t> rest(data, size);
  const auto takeByte = [&]() -> std::uint8_t {
    if (rest.empty()) return 0;
    const std::uint8_t b = rest.front();
    rest = rest.subspan(1);
    return b;
  };

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    fuzz::violated("a socketpair opens", {});
  base::UniqueFd broker(ends[0]);
  auto adopted = base::TcpConn::adopt(base::UniqueFd(ends[1]));
  fuzz::require(adopted.has_value(), "a socketpair's end can be adopted");

  const std::uint8_t flags = takeByte();
  std::vector<mqtt::Message> seen;
  mqtt::Client client(
      mqtt::ClientConfig{
          .version = mqtt::Version::kV311,
          .clientId = "fuzz",
          // A keep-alive this short makes every pass send a PINGREQ.
          .keepAlive = (flags & 1) != 0 ? std::chrono::nanoseconds(std::chrono::milliseconds(1))
                                        : std::chrono::nanoseconds(std::chrono::hours(1)),
          .answerLimit = std::chrono::seconds(2),
      },
      [&](mqtt::Message m) { seen.push_back(std::move(m)); });

  Bytes sent;
  const auto send = [&](std::span<const std::uint8_t> bytes) {
    sent.insert(sent.end(), bytes.begin(), bytes.end());
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(broker.get(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) fuzz::violated("the broker's end takes the input", {});
      at += static_cast<std::size_t>(n);
    }
  };
  const std::array<std::uint8_t, 4> connack = {0x20, 0x02, 0x00, 0x00};  // accepted
  send(connack);
  const auto ctx = base::Context::background();
  if (auto connected =
          client.connect(ctx, mqtt::Will{}, std::make_unique<base::TcpConn>(std::move(*adopted)));
      !connected) {
    fuzz::violated("a good CONNACK connects", {{"error", connected.error().message()}});
  }
  (void)drain(broker.get());  // CONNECT

  // What each publish and subscribe sent and how it ended; the client's
  // PUBACKs in the order sent.
  struct Outcome {
    mqtt::PacketType type{};  // of the packet it sent
    std::uint16_t id = 0;
    bool ok = false;
    std::uint8_t code = 0;  // a subscribe's answer
  };
  std::vector<Outcome> outcomes;
  std::vector<std::uint16_t> acks;
  const auto run = [&](std::uint8_t op) {
    base::Status status;
    std::string_view name;
    bool ok = false;
    std::uint8_t code = 0;
    switch (op & 3) {
      case 1:
        name = "publish";
        status = client.publishQos1(ctx, "cam/events", "{\"n\":1}", (op & 4) != 0);
        ok = status.has_value();
        break;
      case 2: {
        name = "subscribe";
        auto granted = client.subscribe(ctx, "homeassistant/status");
        ok = granted.has_value();
        if (granted)
          code = *granted;
        else
          status = base::fail(std::move(granted.error()));
        break;
      }
      case 3:
        name = "keep-alive pass";
        status = client.keepAlivePass();
        break;
      default:
        return;
    }
    if (!status) {
      requireMqttError(status.error(), name, input);
      fuzz::require(!status.error().is(base::ErrorKind::kTimeout), "no read waits for bytes still to come",
                    {{"operation", name}, {"error", status.error().message()}, {"input", input}});
    }
    const Bytes out = drain(broker.get());
    const Frames written = frame(out);
    fuzz::require(written.whole, "the client writes whole packets", {{"input", input}});
    for (const auto& p : written.packets) {
      const mqtt::PacketType type = mqtt::packetType(p.header);
      if (type == mqtt::PacketType::kPuback) {
        fuzz::require(p.header == 0x40 && p.body.size() == 2, "a PUBACK is four bytes", {{"input", input}});
        acks.push_back(static_cast<std::uint16_t>(p.body[0] << 8 | p.body[1]));
      } else if (type == mqtt::PacketType::kPublish || type == mqtt::PacketType::kSubscribe) {
        const std::size_t at = type == mqtt::PacketType::kSubscribe ? 0 : 2 + (p.body[0] << 8 | p.body[1]);
        outcomes.push_back({.type = type,
                            .id = static_cast<std::uint16_t>(p.body[at] << 8 | p.body[at + 1]),
                            .ok = ok,
                            .code = code});
      }
    }
  };

  std::vector<std::uint8_t> later;
  for (int steps = 0; steps < 16 && rest.size() >= 2; ++steps) {
    const std::uint8_t op = takeByte();
    const std::size_t length = std::min<std::size_t>(takeByte(), rest.size());
    send(rest.first(length));
    rest = rest.subspan(length);
    if ((op & 3) == 3 && frame(std::span(sent).subspan(connack.size())).whole) {
      run(op);
    } else {
      later.push_back(op);
    }
  }
  send(rest);
  ::shutdown(broker.get(), SHUT_WR);
  later.insert(later.end(), {1, 2, 3});
  for (const std::uint8_t op : later) run(op);
  (void)client.close();

  // What the broker sent, after the CONNACK, as the client should have read it.
  const Frames frames = frame(std::span(sent).subspan(connack.size()));
  std::vector<Expected> expected;
  for (const auto& p : frames.packets) {
    if (mqtt::packetType(p.header) != mqtt::PacketType::kPublish) continue;
    const auto publish = mqtt::decodePublish(p.header, p.body, mqtt::Version::kV311);
    if (!publish || publish->qos > 1) continue;
    expected.push_back({mqtt::Message{.topic = std::string(publish->topic),
                                      .payload = std::string(text(publish->payload)),
                                      .retain = publish->retain},
                        publish->qos == 1 ? std::optional(publish->packetId) : std::nullopt});
  }

  for (const auto& o : outcomes) {
    if (!o.ok) continue;
    const std::array<std::uint8_t, 3> ack = {static_cast<std::uint8_t>(o.id >> 8),
                                             static_cast<std::uint8_t>(o.id), o.code};
    if (o.type == mqtt::PacketType::kPublish) {
      fuzz::require(contains(frames.packets, 0x40, std::span(ack).first(2)),
                    "a publish that succeeds read a PUBACK with its own identifier", {{"input", input}});
    } else {
      fuzz::require(contains(frames.packets, 0x90, ack),
                    "a subscribe that succeeds read a SUBACK with its own identifier and code",
                    {{"input", input}});
    }
  }

  fuzz::require(seen.size() <= expected.size(), "the handler sees only PUBLISH packets the broker sent whole",
                {{"input", input}});
  std::vector<std::uint16_t> acksDue;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const auto& want = expected[i].message;
    fuzz::require(
        seen[i].topic == want.topic && seen[i].payload == want.payload && seen[i].retain == want.retain,
        "the handler sees the broker's messages whole and in order",
        {{"seen topic", seen[i].topic},
         {"seen payload", seen[i].payload},
         {"sent topic", want.topic},
         {"sent payload", want.payload},
         {"input", input}});
    if (expected[i].ackId) acksDue.push_back(*expected[i].ackId);
  }
  fuzz::require(acks == acksDue, "each QoS 1 message handed on is acknowledged once, with its identifier",
                {{"input", input}});
  return 0;
}
