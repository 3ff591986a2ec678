/*
 * Encodes the MQTT packets a client sends and decodes those a broker returns, in versions 3.1.1
 * and 5. An encoder first computes the length of its body, startFrame sizes the buffer from that
 * and writes the header, a Writer fills in the body and finish() checks that nothing is left over.
 * Each length function must therefore change together with the encoder it serves. Decoders take
 * the fixed header's first byte apart from the bytes behind it and walk those with a Reader, which
 * yields nullopt rather than read past the end; they turn that into an error built by
 * malformedText. The table kPropertyRules serves both directions of version 5 properties.
 */
#include "mqtt/packet.h"

#include <algorithm>
#include <cstdint>

#include "base/check.h"
#include "base/text.h"

namespace mqtt {
namespace {

// QoS sits in bits 1 and 2 of the PUBLISH header, so QoS 1 is 1 << 1.
constexpr std::uint8_t kQos1Flags = 0x02;
constexpr std::uint8_t kRetainFlag = 0x01;
constexpr std::uint8_t kSubscribeFlags = 0x02;  // the reserved flags 0010
constexpr std::uint8_t kQos0 = 0x00;

// Bits of the CONNECT flags byte. A clean session with a user name and a password but no will
// gives 0x02 | 0x40 | 0x80 = 0xC2.
constexpr std::uint8_t kCleanSessionFlag = 0x02;
constexpr std::uint8_t kWillFlag = 0x04;
constexpr std::uint8_t kWillRetainFlag = 0x20;
constexpr std::uint8_t kPasswordFlag = 0x40;
constexpr std::uint8_t kUsernameFlag = 0x80;

constexpr std::string_view kProtocolName = "MQTT";

// The type fills the upper four bits and the flags the lower four, so flags must stay below 16 or
// they would change the type. SUBSCRIBE, type 8, with flags 0x02 gives 0x82.
constexpr std::uint8_t headerOf(PacketType type, std::uint8_t flags = 0) {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(type) << 4 | flags);
}

// The bytes `s` takes as an MQTT string.
std::size_t stringSize(std::string_view s) { return 2 + s.size(); }

// Received bytes as lower-case hexadecimal digits, two for each.
std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * b.size());
  for (const std::uint8_t byte : b) {
    // The high half of the byte goes first, so 0x4F becomes "4f".
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

// The bytes a variable byte integer takes.
std::size_t varIntSize(std::size_t n) { return encodeRemainingLength(n).size; }

// How a property's value is laid out.
enum class Form : std::uint8_t { kNone, kByte, kTwo, kFour, kVarInt, kString, kBinary, kPair };

// Where a property may stand: one bit per packet type, and bit 0 for a
// will's properties (CONNECT stands for them in decodeProperties).
constexpr std::uint16_t bit(PacketType t) {
  return static_cast<std::uint16_t>(1U << static_cast<unsigned>(t));
}
// Shares CONNECT's bit, so a row with this bit speaks of the will's own property list, not of the
// list of the CONNECT packet. Maximum Packet Size, which connectProperties puts into a CONNECT,
// has only CONNACK's bit for that reason.
constexpr std::uint16_t kWill = bit(PacketType::kConnect);
// Bit 15 stands for packet type 15, the version 5 AUTH packet.
constexpr std::uint16_t kAuth = 1U << 15;

struct PropertyRule {
  // An identifier without a row in kPropertyRules keeps kNone, which decodeProperties reports as
  // an unknown property.
  Form form = Form::kNone;
  // Zero beside a real form marks a property that is known but that no broker may send:
  // decodeProperties then answers "not allowed here" instead of "unknown".
  std::uint16_t packets = 0;
};

// Each property's layout and where the broker may send it, by identifier:
// what decodeProperties checks a broker's properties against, and how
// OutgoingProperties lays out the client's.
constexpr std::array<PropertyRule, 43> kPropertyRules = [] {
  using P = PacketType;
  // Indexed by the identifier itself, 0 to 42. The table is built at compile time, so a row for a
  // larger identifier stops the build instead of writing past the array.
  std::array<PropertyRule, 43> r{};
  const auto set = [&r](PropertyId id, Form form, std::uint16_t packets) {
    r[static_cast<std::size_t>(id)] = {form, packets};
  };
  // The acknowledging packets, which share the same two optional properties: Reason String and
  // User Property.
  const std::uint16_t acks = bit(P::kPuback) | bit(P::kPubrec) | bit(P::kPubrel) | bit(P::kPubcomp) |
                             bit(P::kSuback) | bit(P::kUnsuback);
  set(PropertyId::kPayloadFormatIndicator, Form::kByte, bit(P::kPublish) | kWill);
  set(PropertyId::kMessageExpiryInterval, Form::kFour, bit(P::kPublish) | kWill);
  set(PropertyId::kContentType, Form::kString, bit(P::kPublish) | kWill);
  set(PropertyId::kResponseTopic, Form::kString, bit(P::kPublish) | kWill);
  set(PropertyId::kCorrelationData, Form::kBinary, bit(P::kPublish) | kWill);
  set(PropertyId::kSubscriptionIdentifier, Form::kVarInt, bit(P::kPublish) | bit(P::kSubscribe));
  set(PropertyId::kSessionExpiryInterval, Form::kFour, bit(P::kConnack) | bit(P::kDisconnect));
  set(PropertyId::kAssignedClientIdentifier, Form::kString, bit(P::kConnack));
  set(PropertyId::kServerKeepAlive, Form::kTwo, bit(P::kConnack));
  set(PropertyId::kAuthenticationMethod, Form::kString, bit(P::kConnack) | kAuth);
  set(PropertyId::kAuthenticationData, Form::kBinary, bit(P::kConnack) | kAuth);
  set(PropertyId::kRequestProblemInformation, Form::kByte, 0);
  set(PropertyId::kWillDelayInterval, Form::kFour, kWill);
  set(PropertyId::kRequestResponseInformation, Form::kByte, 0);
  set(PropertyId::kResponseInformation, Form::kString, bit(P::kConnack));
  set(PropertyId::kServerReference, Form::kString, bit(P::kConnack) | bit(P::kDisconnect));
  set(PropertyId::kReasonString, Form::kString, bit(P::kConnack) | acks | bit(P::kDisconnect) | kAuth);
  set(PropertyId::kReceiveMaximum, Form::kTwo, bit(P::kConnack));
  set(PropertyId::kTopicAliasMaximum, Form::kTwo, bit(P::kConnack));
  set(PropertyId::kTopicAlias, Form::kTwo, bit(P::kPublish));
  set(PropertyId::kMaximumQos, Form::kByte, bit(P::kConnack));
  set(PropertyId::kRetainAvailable, Form::kByte, bit(P::kConnack));
  set(PropertyId::kUserProperty, Form::kPair,
      bit(P::kConnack) | bit(P::kPublish) | kWill | acks | bit(P::kSubscribe) | bit(P::kUnsubscribe) |
          bit(P::kDisconnect) | kAuth);
  set(PropertyId::kMaximumPacketSize, Form::kFour, bit(P::kConnack));
  set(PropertyId::kWildcardSubscriptionAvailable, Form::kByte, bit(P::kConnack));
  set(PropertyId::kSubscriptionIdentifierAvailable, Form::kByte, bit(P::kConnack));
  set(PropertyId::kSharedSubscriptionAvailable, Form::kByte, bit(P::kConnack));
  return r;
}();

// The bytes `value` takes laid out as `form`, one of the numbers'.
std::size_t numberSize(Form form, std::uint32_t value) {
  switch (form) {
    case Form::kByte:
      return 1;
    case Form::kTwo:
      return 2;
    case Form::kFour:
      return 4;
    default:  // a variable byte integer: OutgoingProperties::add lets no other layout in
      return varIntSize(value);
  }
}

// The properties of a version 5 CONNECT: the Maximum Packet Size the client
// takes, when it names one.
OutgoingProperties connectProperties(const ConnectFields& fields) {
  // Called once to size the CONNECT and once more to write it, so it must depend on `fields`
  // alone. Zero means no limit is named and the property is left out, since a Maximum Packet Size
  // of 0 is not allowed on the wire.
  OutgoingProperties properties;
  if (fields.maximumPacketSize > 0) properties.add(PropertyId::kMaximumPacketSize, fields.maximumPacketSize);
  return properties;
}

// The remaining length of CONNECT: the protocol name, level, flags and
// keep-alive (and in version 5 the properties), then the payload, where a
// version 5 will carries an empty property list. Never near
// kMaxRemainingLength: each of its strings fits kMaxStringLength.
std::size_t connectRemainingLength(const ConnectFields& fields, Version version) {
  const bool v5 = version == Version::kV5;
  // For the client id "cam1" without will or credentials this is 6 + 1 + 1 + 2 + 6 = 16 bytes; an
  // empty version 5 property list makes it 17.
  std::size_t remaining = stringSize(kProtocolName) + 1 + 1 + 2 + stringSize(fields.clientId);
  if (v5) remaining += connectProperties(fields).size();
  if (fields.will != nullptr) {
    remaining += stringSize(fields.will->topic) + stringSize(fields.will->payload);
    // An empty property list still takes one byte, its length of 0.
    if (v5) remaining += OutgoingProperties{}.size();
  }
  // A password without a user name still counts two bytes here, for the empty user name
  // encodeConnect writes before it.
  if (fields.username || fields.password) remaining += stringSize(fields.username.value_or(""));
  if (fields.password) remaining += stringSize(*fields.password);
  return remaining;
}

// The remaining length of SUBSCRIBE to one filter: the identifier (and in
// version 5 an empty property list), the filter and its options byte.
std::size_t subscribeRemainingLength(std::size_t filterSize, Version version) {
  // A five-byte filter gives 2 + 2 + 5 + 1 = 10 in version 3.1.1 and 11 in version 5. The third
  // term is the filter's length prefix.
  return 2 + (version == Version::kV5 ? OutgoingProperties{}.size() : 0) + 2 + filterSize + 1;
}

// The remaining lengths of the packets of one size: PINGREQ and DISCONNECT
// carry nothing (a version 5 DISCONNECT without its reason code and
// properties is a normal disconnection), a PUBACK the identifier it
// acknowledges.
constexpr std::size_t kPingreqRemainingLength = 0;
constexpr std::size_t kDisconnectRemainingLength = 0;
// Enough for both versions: a version 5 PUBACK that stops after the identifier means success
// without properties.
constexpr std::size_t kPubackRemainingLength = 2;

// Sizes `out` to the whole frame of a packet whose body is `remaining` bytes
// (a buffer that was empty gets exactly that capacity) and writes its fixed
// header and remaining length; the body goes through the Writer returned.
Writer startFrame(Bytes& out, std::uint8_t header, std::size_t remaining) {
  const auto length = encodeRemainingLength(remaining);
  // Must come before the Writer is made, as the Writer only fills the size it finds and does not
  // grow the buffer. A reused buffer may still hold bytes of an earlier frame; finish() ensures
  // that each of them has been overwritten.
  out.resize(packetSize(remaining));
  Writer w(out);
  w.byte(header);
  for (const std::uint8_t b : length.view()) w.byte(b);
  return w;
}

}  // namespace

std::string_view packetTypeName(PacketType type) {
  static constexpr std::string_view kNames[16] = {
      "reserved",  "CONNECT", "CONNACK",     "PUBLISH",  "PUBACK",  "PUBREC",   "PUBREL",     "PUBCOMP",
      "SUBSCRIBE", "SUBACK",  "UNSUBSCRIBE", "UNSUBACK", "PINGREQ", "PINGRESP", "DISCONNECT", "reserved"};
  // The mask keeps the index inside the 16 names whatever value the enum was cast from.
  return kNames[static_cast<std::uint8_t>(type) & 0x0F];
}

std::string_view versionName(Version version) { return version == Version::kV5 ? "5" : "3.1.1"; }

// Puts seven bits into each byte, lowest group first, and sets the top bit while more follow. 300
// is 44 + 2 * 128, so it becomes 0xAC (44 with the top bit) and then 0x02.
RemainingLength encodeRemainingLength(std::size_t n) {
  // The limit is 128^4 - 1, which keeps the loop below to four bytes.
  HAM_CHECK(n <= kMaxRemainingLength, "a remaining length holds at most 268435455");
  RemainingLength out;
  // The test comes last so that 0 still produces one byte, 0x00.
  do {
    auto byte = static_cast<std::uint8_t>(n % 128);
    n /= 128;
    if (n > 0) byte |= 0x80;
    out.bytes[out.size++] = byte;
  } while (n > 0);
  return out;
}

// The whole frame: type byte, length field and body. A body of 200 bytes needs a two-byte length,
// so 1 + 2 + 200 = 203. `remaining` must not exceed kMaxRemainingLength, or the check in
// encodeRemainingLength fails.
std::size_t packetSize(std::size_t remaining) { return 1 + varIntSize(remaining) + remaining; }

// --- Writer.

std::uint8_t* Writer::take(std::size_t n) {
  // The Writer's other writing methods come through here, so this one check holds them inside the
  // frame. It fails when an encoder writes more than its length function counted.
  HAM_CHECK(n <= left(), "an encoder wrote past the end of the frame it sized");
  std::uint8_t* p = out_.data() + at_;
  at_ += n;
  return p;
}

void Writer::byte(std::uint8_t v) { *take(1) = v; }

void Writer::uint16(std::uint16_t v) {
  std::uint8_t* p = take(2);
  // MQTT sends numbers with the high byte first: 0x1234 goes out as 0x12, 0x34.
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v & 0xFF);
}

void Writer::uint32(std::uint32_t v) {
  std::uint8_t* p = take(4);
  // Shifts by 24, 16, 8 and 0, so the highest byte goes first.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void Writer::varInt(std::uint32_t v) {
  // Named: a for loop over the view of a temporary would read it after its
  // end, as the temporary lives only until the loop begins.
  const RemainingLength length = encodeRemainingLength(v);
  for (const std::uint8_t b : length.view()) byte(b);
}

void Writer::string(std::string_view s) {
  // Without this check the cast below would cut the length to 16 bits: 65536 bytes would be
  // announced as 0 and the receiver would read the text as further fields.
  HAM_CHECK(s.size() <= kMaxStringLength, "an MQTT string holds at most 65535 bytes");
  uint16(static_cast<std::uint16_t>(s.size()));
  raw(s);
}

// Writes no length prefix, so it fits only where something else marks the end, as the end of the
// packet does for a PUBLISH payload.
void Writer::raw(std::string_view s) {
  if (s.empty()) return;
  std::copy_n(s.data(), s.size(), take(s.size()));
}

// The counterpart of the check in take(): it catches a length function that counted more than the
// encoder wrote, which would leave bytes at the end that belong to no field.
void Writer::finish() const { HAM_CHECK(left() == 0, "an encoder wrote less than the frame it sized"); }

// --- Properties the client sends.

OutgoingProperties& OutgoingProperties::add(PropertyId id, std::uint32_t value) {
  // Properties go out in the order they were added. An identifier already present is not looked
  // for, so a caller adds each one once.
  HAM_CHECK(count_ < kCapacity, "more properties than a packet of the client carries");
  const Form form = kPropertyRules[static_cast<std::size_t>(id)].form;
  HAM_CHECK(form == Form::kByte || form == Form::kTwo || form == Form::kFour || form == Form::kVarInt,
            "the client sends numbers only as properties");
  // The bound matters because write() narrows the value to its layout without looking again: 300
  // in a one-byte property would go out as 44.
  const std::uint32_t largest = form == Form::kByte     ? 0xFF
                                : form == Form::kTwo    ? 0xFFFF
                                : form == Form::kVarInt ? kMaxRemainingLength
                                                        : UINT32_MAX;
  HAM_CHECK(value <= largest, "a property value its layout cannot carry");
  entries_[count_++] = {.id = id, .value = value};
  return *this;
}

// Counts the properties without the length field in front of them; size() adds that field. Maximum
// Packet Size takes one identifier byte and four value bytes, so 5 here and 6 in size().
std::size_t OutgoingProperties::length() const {
  std::size_t n = 0;
  for (const Entry& e : std::span(entries_).first(count_)) {
    n += varIntSize(static_cast<std::size_t>(e.id)) +
         numberSize(kPropertyRules[static_cast<std::size_t>(e.id)].form, e.value);
  }
  return n;
}

std::size_t OutgoingProperties::size() const {
  const std::size_t n = length();
  return varIntSize(n) + n;
}

// Must write just the bytes that length() counted, since that count goes out first and tells the
// broker where the properties end.
void OutgoingProperties::write(Writer& w) const {
  w.varInt(static_cast<std::uint32_t>(length()));
  for (const Entry& e : std::span(entries_).first(count_)) {
    w.varInt(static_cast<std::uint32_t>(e.id));
    switch (kPropertyRules[static_cast<std::size_t>(e.id)].form) {
      case Form::kByte:
        w.byte(static_cast<std::uint8_t>(e.value));
        break;
      case Form::kTwo:
        w.uint16(static_cast<std::uint16_t>(e.value));
        break;
      case Form::kFour:
        w.uint32(e.value);
        break;
      default:  // a variable byte integer: add() let no other layout in
        w.varInt(e.value);
        break;
    }
  }
}

// --- Encoders.

Bytes encodeConnect(const ConnectFields& fields, Version version) {
  // A password alone still brings a user name, an empty one, because version 3.1.1 does not allow
  // the password flag without the user name flag. Version 5 gets the same treatment here.
  const bool hasUsername = fields.username || fields.password;
  const std::string_view username = fields.username.value_or("");

  std::uint8_t flags = 0;
  if (fields.cleanSession) flags |= kCleanSessionFlag;
  if (fields.will != nullptr) {
    // The will's QoS bits, 0x08 and 0x10, stay clear, so the broker is asked to publish the will
    // with QoS 0.
    flags |= kWillFlag;
    if (fields.will->retain) flags |= kWillRetainFlag;
  }
  if (fields.password) flags |= kPasswordFlag;
  if (hasUsername) flags |= kUsernameFlag;

  const bool v5 = version == Version::kV5;
  Bytes out;
  // From here on the order of the writes is fixed by the protocol, and each condition must match
  // one in connectRemainingLength.
  Writer w = startFrame(out, headerOf(PacketType::kConnect), connectRemainingLength(fields, version));
  w.string(kProtocolName);
  // The enum's number goes out as the protocol level, so the enumerators must keep the wire
  // values, 4 for 3.1.1 and 5 for version 5.
  w.byte(static_cast<std::uint8_t>(version));
  w.byte(flags);
  w.uint16(fields.keepAliveSeconds);
  if (v5) connectProperties(fields).write(w);
  w.string(fields.clientId);
  if (fields.will != nullptr) {
    if (v5) OutgoingProperties{}.write(w);  // the will carries none
    w.string(fields.will->topic);
    // Unlike a PUBLISH payload, a will's payload has a length prefix and so is held to
    // kMaxStringLength.
    w.string(fields.will->payload);
  }
  if (hasUsername) w.string(username);
  if (fields.password) w.string(*fields.password);
  w.finish();
  return out;
}

Bytes encodePublish(std::string_view topic, std::uint16_t packetId, std::string_view payload, bool retain,
                    Version version) {
  Bytes out;
  // Fills a fresh buffer; a caller with many messages can hand encodePublishTo the same one again.
  encodePublishTo(out, topic, packetId, payload, retain, version);
  return out;
}

void encodePublishTo(Bytes& out, std::string_view topic, std::uint16_t packetId, std::string_view payload,
                     bool retain, Version version) {
  // Sized once and filled in place: this runs for every message.
  const std::uint8_t flags = retain ? (kQos1Flags | kRetainFlag) : kQos1Flags;
  // The first byte is 0x32, or 0x33 for a retained message. A length above kMaxRemainingLength
  // fails a check inside startFrame, so sizes that come from outside should pass checkPublishSize
  // first.
  Writer w = startFrame(out, headerOf(PacketType::kPublish, flags),
                        publishRemainingLength(topic.size(), payload.size(), version));
  w.string(topic);
  w.uint16(packetId);
  if (version == Version::kV5) OutgoingProperties{}.write(w);
  w.raw(payload);
  w.finish();
}

std::size_t publishRemainingLength(std::size_t topicSize, std::size_t payloadSize, Version version) {
  // Two bytes for the topic's length prefix, two for the packet identifier and, in version 5, one
  // for the empty property list. A 10-byte topic with a 100-byte payload gives 5 + 10 + 100 = 115.
  const std::size_t fields = 2 + 2 + (version == Version::kV5 ? OutgoingProperties{}.size() : 0);
  // Compares by subtraction, as the sum itself could wrap round to a small number that looks
  // valid. The first test must stay first: it ensures that the subtraction in the second cannot go
  // below zero. SIZE_MAX is above any allowed length, so callers see it as too large.
  if (topicSize > SIZE_MAX - fields || payloadSize > SIZE_MAX - fields - topicSize) return SIZE_MAX;
  return fields + topicSize + payloadSize;
}

std::size_t publishPacketSize(std::size_t topicSize, std::size_t payloadSize, Version version) {
  const std::size_t remaining = publishRemainingLength(topicSize, payloadSize, version);
  // Tested before packetSize is called, whose check would fail on such a length. Callers can
  // compare the SIZE_MAX they get with a size limit like any other size.
  return remaining > kMaxRemainingLength ? SIZE_MAX : packetSize(remaining);
}

base::Status checkPublishSize(std::size_t topicSize, std::size_t payloadSize, Version version) {
  // Judges the total only. The topic's own limit of 65535 bytes is checked by Writer::string when
  // the packet is encoded.
  if (publishRemainingLength(topicSize, payloadSize, version) <= kMaxRemainingLength) return {};
  return base::fail("mqtt publish of " + std::to_string(payloadSize) +
                    " payload bytes exceeds the 268435455 bytes an MQTT " +
                    std::string(versionName(version)) + " packet can carry with a topic of " +
                    std::to_string(topicSize) + (topicSize == 1 ? " byte" : " bytes"));
}

Bytes encodeDisconnect() {
  Bytes out;
  // There is no body to write, so the Writer is finished at once; the frame is the two bytes 0xE0
  // 0x00.
  startFrame(out, headerOf(PacketType::kDisconnect), kDisconnectRemainingLength).finish();
  return out;
}

Bytes encodeSubscribe(std::uint16_t packetId, std::string_view filter, Version version) {
  Bytes out;
  // The broker must treat other header flags than 0010 on SUBSCRIBE as malformed, so the first
  // byte has to be 0x82.
  Writer w = startFrame(out, headerOf(PacketType::kSubscribe, kSubscribeFlags),
                        subscribeRemainingLength(filter.size(), version));
  w.uint16(packetId);
  if (version == Version::kV5) OutgoingProperties{}.write(w);
  w.string(filter);
  // The options byte asks for delivery at QoS 0 at most and, in version 5, leaves the other
  // subscription options at zero.
  w.byte(kQos0);
  w.finish();
  return out;
}

Bytes encodePingreq() {
  Bytes out;
  startFrame(out, headerOf(PacketType::kPingreq), kPingreqRemainingLength).finish();
  return out;
}

Bytes encodePuback(std::uint16_t packetId) {
  Bytes out;
  Writer w = startFrame(out, headerOf(PacketType::kPuback), kPubackRemainingLength);
  // Must be the identifier of the PUBLISH being acknowledged, as the broker matches the two by it.
  w.uint16(packetId);
  w.finish();
  return out;
}

// --- Decoders.

std::optional<std::uint8_t> Reader::byte() {
  // Like the other reading methods that can fail, this one leaves the position where it was when
  // too few bytes remain.
  if (left() < 1) return std::nullopt;
  return in_[at_++];
}

std::optional<std::uint16_t> Reader::uint16() {
  if (left() < 2) return std::nullopt;
  const auto v = static_cast<std::uint16_t>(in_[at_] << 8 | in_[at_ + 1]);
  at_ += 2;
  return v;
}

std::optional<std::uint32_t> Reader::uint32() {
  if (left() < 4) return std::nullopt;
  std::uint32_t v = 0;
  // Each round moves the earlier bytes up by eight bits, so the first byte read ends up highest.
  for (int i = 0; i < 4; ++i) v = v << 8 | in_[at_ + i];
  at_ += 4;
  return v;
}

std::optional<std::uint32_t> Reader::varInt() {
  std::uint32_t value = 0;
  // Stops after four bytes or at the end of the input, and both come out as nullopt. A caller that
  // must tell the two apart cannot use this method, which is why decodeRemainingLength has a loop
  // of its own.
  for (std::size_t i = 0; i < 4 && at_ + i < in_.size(); ++i) {
    const std::uint8_t b = in_[at_ + i];
    // The reverse of encodeRemainingLength: 0xAC 0x02 gives 44, then 2 << 7 = 256, together 300.
    value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      at_ += i + 1;
      return value;
    }
  }
  return std::nullopt;
}

std::optional<std::span<const std::uint8_t>> Reader::string() {
  if (left() < 2) return std::nullopt;
  const std::size_t n = static_cast<std::size_t>(in_[at_] << 8 | in_[at_ + 1]);
  // The check above ensures that left() - 2 does not go below zero. The position moves only once
  // prefix and content are both known to be there, so a failed read takes nothing and take(n)
  // below succeeds.
  if (left() - 2 < n) return std::nullopt;
  at_ += 2;
  return take(n);
}

std::optional<std::span<const std::uint8_t>> Reader::take(std::size_t n) {
  if (left() < n) return std::nullopt;
  const auto part = in_.subspan(at_, n);
  at_ += n;
  return part;
}

// Cannot fail: at the end of the input it returns an empty span.
std::span<const std::uint8_t> Reader::rest() {
  const auto part = in_.subspan(at_);
  at_ = in_.size();
  return part;
}

namespace {

std::string_view asText(std::span<const std::uint8_t> b) {
  // Makes a view, not a copy, so the text is valid only as long as the received bytes are. Nothing
  // here checks that they are valid UTF-8.
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string hexByte(std::uint8_t b) {
  const std::uint8_t one[1] = {b};
  return "0x" + hex(one);
}

}  // namespace

// Reads one property list, length field included, and leaves `r` just behind it, so the caller
// decides whether more may follow. `type` selects what is allowed in the list. The first violation
// ends the decoding and no partial result is returned.
base::Result<Properties> decodeProperties(PacketType type, Reader& r) {
  const auto malformed = [type](std::string_view why) {
    return base::fail(malformedText(packetTypeName(type), why));
  };
  const auto length = r.varInt();
  if (!length) return malformed("a property length cut short or longer than four bytes");
  const auto block = r.take(*length);
  if (!block) return malformed("a property length of " + std::to_string(*length) + " past the packet's end");
  // A reader of its own confines the properties to the announced length. A value that runs over
  // that end is reported as cut short, even if the packet has more bytes after it.
  Reader in(*block);
  Properties p;
  std::array<bool, kPropertyRules.size()> seen{};
  while (in.left() > 0) {
    const auto id = in.varInt();
    if (!id) return malformed("a property identifier cut short");
    // Built before the identifier is known to be valid, so it must cope with large ones: 0x21
    // reads "property 0x21", while 300 does not fit one byte and reads "property 300".
    const std::string name =
        "property " + (*id < 256 ? hexByte(static_cast<std::uint8_t>(*id)) : std::to_string(*id));
    // The range is tested first, since identifiers come from the wire and the table has only 43
    // entries.
    if (*id >= kPropertyRules.size() || kPropertyRules[*id].form == Form::kNone) {
      return malformed("unknown " + name);
    }
    const PropertyRule& rule = kPropertyRules[*id];
    // A Topic Alias in a CONNACK fails here, for example: its row has PUBLISH's bit alone.
    if ((rule.packets & bit(type)) == 0) return malformed(name + " is not allowed here");
    const auto pid = static_cast<PropertyId>(*id);
    // A message that matches several subscriptions can carry one Subscription Identifier for each,
    // so PUBLISH may repeat it.
    const bool mayRepeat = pid == PropertyId::kUserProperty ||
                           (pid == PropertyId::kSubscriptionIdentifier && type == PacketType::kPublish);
    if (seen[*id] && !mayRepeat) return malformed(name + " given twice");
    seen[*id] = true;

    // The value waits here between the two switches: the first reads it by layout, the second
    // stores it by identifier. Number layouts fill `number` and strings or binary data fill
    // `text`.
    std::uint32_t number = 0;
    std::optional<std::string_view> text;
    switch (rule.form) {
      case Form::kByte: {
        const auto v = in.byte();
        if (!v) return malformed(name + " cut short");
        number = *v;
        // Every byte property is 0 or 1, Maximum QoS too (a broker that
        // grants QoS 2 leaves it out).
        if (number > 1) return malformed(name + " out of range: " + std::to_string(number));
        break;
      }
      case Form::kTwo: {
        const auto v = in.uint16();
        if (!v) return malformed(name + " cut short");
        number = *v;
        break;
      }
      case Form::kFour: {
        const auto v = in.uint32();
        if (!v) return malformed(name + " cut short");
        number = *v;
        break;
      }
      case Form::kVarInt: {
        const auto v = in.varInt();
        if (!v) return malformed(name + " cut short");
        number = *v;
        break;
      }
      case Form::kString:
      case Form::kBinary: {
        const auto v = in.string();
        if (!v) return malformed(name + " cut short");
        text = asText(*v);
        break;
      }
      case Form::kPair: {
        // Both strings, name and value, are read to get past them. Their content is dropped;
        // below, the pair only adds one to p.userProperties.
        if (!in.string() || !in.string()) return malformed(name + " cut short");
        break;
      }
      case Form::kNone:
        break;
    }
    // Values the standard rules out: a zero where zero means nothing.
    const bool zeroRuledOut = pid == PropertyId::kReceiveMaximum || pid == PropertyId::kMaximumPacketSize ||
                              pid == PropertyId::kTopicAlias || pid == PropertyId::kSubscriptionIdentifier;
    // The four properties tested have number layouts, so a 0 here was really sent and is not the
    // initial value.
    if (zeroRuledOut && number == 0) return malformed(name + " out of range: 0");

    switch (pid) {
      case PropertyId::kSessionExpiryInterval:
        p.sessionExpiryInterval = number;
        break;
      case PropertyId::kReceiveMaximum:
        // Loses nothing, as the table lays this property out in two bytes; the other narrowing
        // casts below rest on their rows in the same way.
        p.receiveMaximum = static_cast<std::uint16_t>(number);
        break;
      case PropertyId::kMaximumQos:
        p.maximumQos = static_cast<std::uint8_t>(number);
        break;
      case PropertyId::kRetainAvailable:
        p.retainAvailable = static_cast<std::uint8_t>(number);
        break;
      case PropertyId::kMaximumPacketSize:
        p.maximumPacketSize = number;
        break;
      case PropertyId::kAssignedClientIdentifier:
        p.assignedClientIdentifier = text;
        break;
      case PropertyId::kTopicAliasMaximum:
        p.topicAliasMaximum = static_cast<std::uint16_t>(number);
        break;
      case PropertyId::kTopicAlias:
        p.topicAlias = static_cast<std::uint16_t>(number);
        break;
      case PropertyId::kReasonString:
        p.reasonString = text;
        break;
      case PropertyId::kServerKeepAlive:
        p.serverKeepAlive = static_cast<std::uint16_t>(number);
        break;
      case PropertyId::kServerReference:
        p.serverReference = text;
        break;
      case PropertyId::kUserProperty:
        ++p.userProperties;
        break;
      // Other properties, such as Content Type, have been checked and stepped over, but their
      // values are not passed on.
      default:
        break;
    }
  }
  return p;
}

// Has three outcomes: a value, nullopt when the bytes so far end inside the length, or an error
// when the fourth byte still announces another. On nullopt a caller can read more and call again
// with all the bytes from the start. `header` serves only to name the packet in the error.
base::Result<std::optional<std::size_t>> decodeRemainingLength(std::uint8_t header,
                                                               std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  std::size_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const auto b = r.byte();
    if (!b) return std::nullopt;
    value |= static_cast<std::size_t>(*b & 0x7F) << (7 * i);
    if ((*b & 0x80) == 0) return value;
  }
  return base::fail(
      malformedText(packetTypeName(packetType(header)), "a remaining length longer than four bytes"));
}

// Goes by the code alone, so 0x00 reads "Success" for a DISCONNECT too, where it means a normal
// disconnection.
std::string_view reasonName(std::uint8_t code) {
  switch (code) {
    case 0x00:
      return "Success";
    case 0x01:
      return "Granted QoS 1";
    case 0x02:
      return "Granted QoS 2";
    case 0x04:
      return "Disconnect with Will Message";
    case 0x10:
      return "No matching subscribers";
    case 0x11:
      return "No subscription existed";
    case 0x18:
      return "Continue authentication";
    case 0x19:
      return "Re-authenticate";
    case 0x80:
      return "Unspecified error";
    case 0x81:
      return "Malformed Packet";
    case 0x82:
      return "Protocol Error";
    case 0x83:
      return "Implementation specific error";
    case 0x84:
      return "Unsupported Protocol Version";
    case 0x85:
      return "Client Identifier not valid";
    case 0x86:
      return "Bad User Name or Password";
    case 0x87:
      return "Not authorized";
    case 0x88:
      return "Server unavailable";
    case 0x89:
      return "Server busy";
    case 0x8A:
      return "Banned";
    case 0x8B:
      return "Server shutting down";
    case 0x8C:
      return "Bad authentication method";
    case 0x8D:
      return "Keep Alive timeout";
    case 0x8E:
      return "Session taken over";
    case 0x8F:
      return "Topic Filter invalid";
    case 0x90:
      return "Topic Name invalid";
    case 0x91:
      return "Packet Identifier in use";
    case 0x92:
      return "Packet Identifier not found";
    case 0x93:
      return "Receive Maximum exceeded";
    case 0x94:
      return "Topic Alias invalid";
    case 0x95:
      return "Packet too large";
    case 0x96:
      return "Message rate too high";
    case 0x97:
      return "Quota exceeded";
    case 0x98:
      return "Administrative action";
    case 0x99:
      return "Payload format invalid";
    case 0x9A:
      return "Retain not supported";
    case 0x9B:
      return "QoS not supported";
    case 0x9C:
      return "Use another server";
    case 0x9D:
      return "Server moved";
    case 0x9E:
      return "Shared Subscriptions not supported";
    case 0x9F:
      return "Connection rate exceeded";
    case 0xA0:
      return "Maximum connect time";
    case 0xA1:
      return "Subscription Identifiers not supported";
    case 0xA2:
      return "Wildcard Subscriptions not supported";
    default:
      return "Unknown reason";
  }
}

std::string reasonText(std::uint8_t code, std::optional<std::string_view> reasonString) {
  // Code 0x87 without a reason string gives "Not authorized (0x87)".
  std::string text = std::string(reasonName(code)) + " (" + hexByte(code) + ")";
  // The broker's own words may run to 65,535 bytes, and this text goes into
  // log lines and the heartbeat's health text; their start names the cause.
  if (reasonString && !reasonString->empty()) text += ": " + base::text::shortened(*reasonString);
  return text;
}

// `bytes` starts at a different place in each version: in 3.1.1 it includes the remaining length
// byte, while in version 5 it is the body alone. An accepted packet may still carry a refusal,
// which is for checkConnack to judge.
base::Result<Connack> decodeConnack(std::uint8_t header, std::span<const std::uint8_t> bytes,
                                    Version version) {
  if (version == Version::kV311) {
    // The three bytes after the first: the remaining length, which must be
    // 2, the flags and the return code.
    Reader r(bytes);
    const auto length = r.byte();
    const auto flags = r.byte();
    const auto code = r.byte();
    // The test of `code` covers `flags` as well, since the code can only be read when the byte
    // before it was there. The bytes 02 01 00 mean an accepted connection with a session present.
    if (packetType(header) == PacketType::kConnack && length == 2 && code && r.left() == 0) {
      return Connack{.sessionPresent = (*flags & 0x01) != 0, .code = *code};
    }
    return base::fail(malformedText("connack", hex(std::span(&header, 1)) + hex(bytes)));
  }
  const auto malformed = [&] { return base::fail(malformedText(header, bytes)); };
  if (packetType(header) != PacketType::kConnack) return malformed();
  Reader r(bytes);
  const auto flags = r.byte();
  const auto code = r.byte();
  if (!flags || !code) return malformed();
  Connack c{.sessionPresent = (*flags & 0x01) != 0, .code = *code};
  // A two-byte body is a broker answering in 3.1.1, as one that does not
  // speak 5 does.
  if (r.left() == 0) {
    // No version 5 CONNACK is this short, as it has at least a property length after the code. The
    // flag tells checkConnack to read the code by the 3.1.1 list.
    c.legacy = true;
    return c;
  }
  // Has to come after the return for legacy answers: their refusal codes 1 to 5 lie in the range
  // rejected here, where version 5 codes of a CONNACK are 0 or at least 0x80.
  if ((header & 0x0F) != 0 || (*flags & 0xFE) != 0 || (c.code != 0 && c.code < 0x80)) return malformed();
  HAM_ASSIGN_OR_RETURN(c.properties, decodeProperties(PacketType::kConnack, r));
  if (r.left() != 0) return malformed();
  return c;
}

namespace {

// What a 3.1.1 CONNACK's refusal means and what to look at for it: the
// broker says no more than the code, and the user knows the settings, not
// the codes. Empty for the codes 3.1.1 leaves undefined.
std::string_view connackRefusalText(std::uint8_t code) {
  // Each text brings its own colon, so checkConnack can append it directly to the number and an
  // undefined code leaves no colon dangling.
  switch (code) {
    case kConnackBadProtocolVersion:
      return ": unacceptable protocol version (the broker does not speak MQTT 3.1.1: check MQTT_PROTOCOL)";
    case 2:
      return ": identifier rejected (the broker refuses the client id, which is made from TOPIC_PREFIX and "
             "CAMERA_ID (\"brisqomvale-nvr-<camera>\" by default): check CAMERA_ID and TOPIC_PREFIX against "
             "the client ids the broker takes)";
    case kConnackServerUnavailable:
      return ": server unavailable (the broker cannot serve now)";
    case 4:
      return ": bad user name or password (check MQTT_USERNAME and the MQTT password)";
    case 5:
      return ": not authorized (check MQTT_USERNAME and the MQTT password)";
    default:
      return "";
  }
}

}  // namespace

// Turns a well-formed CONNACK into a yes or no. The error kind separates a broker that cannot
// serve now, kUnavailable, from a refusal the user must act on, kGeneric.
base::Status checkConnack(const Connack& c, Version version) {
  if (version == Version::kV311) {
    if (c.code == 0) return {};
    return base::fail(
        "mqtt connack refused with code " + std::to_string(c.code) + std::string(connackRefusalText(c.code)),
        c.code == kConnackServerUnavailable ? base::ErrorKind::kUnavailable : base::ErrorKind::kGeneric);
  }
  constexpr std::string_view kSpeak311 = "; set MQTT_PROTOCOL=3.1.1 for a broker that speaks only 3.1.1";
  // Comes before the tests of version 5 codes, because the code of a legacy answer has another
  // meaning. Even code 0 fails here: the broker accepted, but in 3.1.1, while this client would go
  // on in version 5.
  if (c.legacy) {
    if (c.code == kConnackBadProtocolVersion) {
      return base::fail(
          "mqtt connack: the broker does not speak MQTT 5: it answered in 3.1.1, "
          "unacceptable protocol version (code 1)" +
          std::string(kSpeak311));
    }
    return base::fail("mqtt connack: the broker answered in MQTT 3.1.1 with code " + std::to_string(c.code) +
                      std::string(kSpeak311));
  }
  // Handled ahead of the general refusal so that the message can name the setting to change.
  if (c.code == reason::kUnsupportedProtocolVersion) {
    return base::fail("mqtt connack: the broker does not speak MQTT 5: " +
                      reasonText(c.code, c.properties.reasonString) + std::string(kSpeak311));
  }
  if (c.code != reason::kSuccess) {
    // Each of these codes says that this broker cannot serve now or that another one should be
    // used, so none of them points at wrong settings.
    const bool elsewhere = c.code == reason::kServerUnavailable || c.code == reason::kServerBusy ||
                           c.code == reason::kUseAnotherServer || c.code == reason::kServerMoved;
    // The refusals that 3.1.1 has codes for get the same hint on what to
    // check.
    std::string_view hint;
    if (c.code == 0x85) {
      hint =
          " (check CAMERA_ID and TOPIC_PREFIX, which make the client id, against the client ids the broker "
          "takes)";
    } else if (c.code == 0x86 || c.code == reason::kNotAuthorized) {
      hint = " (check MQTT_USERNAME and the MQTT password)";
    }
    return base::fail("mqtt connack: the broker refused the connection: " +
                          reasonText(c.code, c.properties.reasonString) + std::string(hint),
                      elsewhere ? base::ErrorKind::kUnavailable : base::ErrorKind::kGeneric);
  }
  // Reached only with a success code. The connection stands, yet encodePublish sends QoS 1, so a
  // broker limited to QoS 0 is turned down here, before the first message.
  if (c.properties.maximumQos == 0) {
    return base::fail(
        "mqtt connack: the broker takes messages with QoS 0 only (Maximum QoS 0); "
        "this client publishes with QoS 1");
  }
  if (c.properties.retainAvailable == 0) {
    return base::fail(
        "mqtt connack: the broker keeps no retained messages (Retain Available 0); "
        "the availability and the latest detection must be retained");
  }
  return {};
}

std::string malformedText(std::string_view packet, std::string_view why) {
  return "mqtt " + std::string(packet) + " malformed: " + std::string(why);
}

std::string malformedText(std::uint8_t header, std::span<const std::uint8_t> body) {
  // Rebuilds the length field for the message, as callers pass only the body. The cap keeps an
  // oversized body from failing the check in encodeRemainingLength while an error is being
  // reported.
  const auto length = encodeRemainingLength(std::min(body.size(), kMaxRemainingLength));
  // Shows the packet as it came, with at most eight bytes of its body: header 0x40 with the body
  // 12 34 05 reads "mqtt PUBACK malformed: 4003123405".
  return malformedText(packetTypeName(packetType(header)),
                       hex(std::span(&header, 1)) + hex(length.view()) +
                           hex(body.first(std::min<std::size_t>(body.size(), 8))) +
                           (body.size() > 8 ? "..." : ""));
}

// Handles the part PUBACK and SUBACK have in common, the identifier and in version 5 the
// properties. It leaves a SUBACK's code to decodeSuback and only makes sure that its byte is
// there.
base::Result<Ack> decodeAck(std::uint8_t header, std::span<const std::uint8_t> body, Version version) {
  const PacketType type = packetType(header);
  if ((type != PacketType::kPuback && type != PacketType::kSuback) || (header & 0x0F) != 0) {
    return base::fail(malformedText(header, body));
  }
  Reader r(body);
  const auto id = r.uint16();
  if (!id) return base::fail(malformedText(header, body));
  Ack ack{.type = type, .packetId = *id};
  if (version == Version::kV311) {
    // Version 3.1.1 leaves no room for options: two bytes of identifier, and for SUBACK one return
    // code behind them.
    if (body.size() != (type == PacketType::kSuback ? 3U : 2U))
      return base::fail(malformedText(header, body));
    return ack;
  }
  if (type == PacketType::kPuback) {
    // A PUBACK of two bytes is a success without properties; of three, a
    // reason code without them.
    if (r.left() == 0) return ack;
    // Can be dereferenced without a test, as the line above returned when nothing was left.
    ack.code = *r.byte();
    // Below 0x80 only the codes that count as accepted are valid; 0x80 and above are refusals,
    // which go to the caller in ack.code and are not decoding errors.
    if (!pubackAccepted(ack.code) && ack.code < 0x80) return base::fail(malformedText(header, body));
    if (r.left() == 0) return ack;
  }
  // A SUBACK comes here straight from the identifier, because its reason code stands after the
  // properties and not before them.
  HAM_ASSIGN_OR_RETURN(const Properties properties, decodeProperties(type, r));
  ack.reasonString = properties.reasonString;
  // A SUBACK carries one reason code for the one filter subscribed to.
  if (r.left() != (type == PacketType::kSuback ? 1U : 0U)) return base::fail(malformedText(header, body));
  return ack;
}

base::Result<Suback> decodeSuback(std::uint8_t header, std::span<const std::uint8_t> body, Version version) {
  // decodeAck would take a PUBACK as well, whose last byte is no return code.
  if (packetType(header) != PacketType::kSuback) return base::fail(malformedText(header, body));
  HAM_ASSIGN_OR_RETURN(const Ack ack, decodeAck(header, body, version));
  // The body cannot be empty: decodeAck accepts a SUBACK only if a code byte stands at its end.
  const std::uint8_t code = body.back();
  // 0 to 2 are the granted QoS. A refusal passes as well, so the caller has to look at returnCode;
  // only codes the version does not define are errors. Version 3.1.1 knows a single refusal code,
  // version 5 several.
  if (code > 2 && (version == Version::kV311 ? code != kSubackRefused : !subackRefused(code))) {
    return base::fail(
        malformedText(packetTypeName(PacketType::kSuback), "return code " + std::to_string(code)));
  }
  return Suback{.packetId = ack.packetId, .returnCode = code, .reasonString = ack.reasonString};
}

base::Status decodePingresp(std::uint8_t header, std::span<const std::uint8_t> body) {
  // Comparing the whole byte with 0xD0 checks the type and the reserved flags at once.
  if (header != headerOf(PacketType::kPingresp) || !body.empty())
    return base::fail(malformedText(header, body));
  return {};
}

// Takes no version because only in version 5 does a broker send DISCONNECT.
base::Result<Disconnect> decodeDisconnect(std::uint8_t header, std::span<const std::uint8_t> body) {
  if (header != headerOf(PacketType::kDisconnect)) return base::fail(malformedText(header, body));
  Reader r(body);
  Disconnect d;
  // No reason code: 0x00, normal disconnection; a reason code alone: no
  // properties.
  if (r.left() == 0) return d;
  // The reason code goes to the caller unchecked, and reasonName has a text for unknown ones.
  d.code = *r.byte();
  if (r.left() == 0) return d;
  HAM_ASSIGN_OR_RETURN(const Properties properties, decodeProperties(PacketType::kDisconnect, r));
  if (r.left() != 0) return base::fail(malformedText(header, body));
  d.reasonString = properties.reasonString;
  d.serverReference = properties.serverReference;
  return d;
}

base::Result<Publish> decodePublish(std::uint8_t header, std::span<const std::uint8_t> body,
                                    Version version) {
  const auto malformed = [](std::string_view why) {
    return base::fail(malformedText(packetTypeName(PacketType::kPublish), why));
  };
  // 0x33 gives QoS (0x33 >> 1) & 3 = 1 and retain set. The packet type is not tested here, so the
  // caller must have sorted out PUBLISH by its header before.
  Publish p{.qos = static_cast<std::uint8_t>((header >> 1) & 0x03), .retain = (header & kRetainFlag) != 0};
  // Two bits can hold 3, but MQTT defines no such QoS.
  if (p.qos == 3) return malformed("QoS 3");
  Reader r(body);
  // Reads the length and the content in two steps, where Reader::string would do both, so that the
  // error can tell a missing topic from one cut short.
  const auto topicLength = r.uint16();
  if (!topicLength) return malformed("no topic");
  const auto topic = r.take(*topicLength);
  if (!topic) return malformed("shorter than its topic");
  p.topic = asText(*topic);
  // A QoS 0 message has no identifier on the wire; reading one would take the first two bytes of
  // what follows.
  if (p.qos > 0) {
    const auto id = r.uint16();
    if (!id) return malformed("shorter than its topic");
    p.packetId = *id;
  }
  if (version == Version::kV5) {
    HAM_ASSIGN_OR_RETURN(const Properties properties, decodeProperties(PacketType::kPublish, r));
    // This client allows no topic alias (it announces no Topic Alias
    // Maximum), so a broker must not use one.
    if (properties.topicAlias) return malformed("a Topic Alias, which this client does not allow");
  }
  // The payload has no length of its own: what is left of the body belongs to it, and it may be
  // empty.
  p.payload = r.rest();
  return p;
}

}  // namespace mqtt
