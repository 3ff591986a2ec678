/*
 * Checks an MQTT packet layer byte by byte, for protocol versions 3.1.1 and 5. Most tests are
 * tables: each row pairs an input with the exact frame, decoded fields or error text wanted, and
 * one loop runs the rows under a trace that names the failing one. The encoder tests go from the
 * length and string primitives up to whole frames, and the death tests cover values no frame can
 * hold. The decoder tests pass a header byte and a body apart, then compare the error text before
 * they read any field. Rows own their bytes, because the decoders return views into them.
 */
#include "mqtt/packet.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace mqtt {
namespace {

// A remaining length carries seven bits per byte, lowest group first, with the top bit set while
// more bytes follow. So 300 = 2 * 128 + 44 goes out as 44 | 0x80 = 0xAC and then 0x02. Apart from
// 0 and 300, the rows stand on either side of each point where one more byte is needed, and at the
// four-byte maximum.
TEST(Framing, RemainingLengthBoundaries) {
  struct Case {
    std::size_t n;
    Bytes want;
  };
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {2097151, {0xFF, 0xFF, 0x7F}},
      {2097152, {0x80, 0x80, 0x80, 0x01}},
      {268435455, {0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const auto got = encodeRemainingLength(c.n);
    // The view is copied into a Bytes so that both sides have one type, and a mismatch is reported
    // with the full byte lists.
    EXPECT_EQ(Bytes(got.view().begin(), got.view().end()), c.want);
  }
}

// A string goes out as a two-byte length, high byte first, followed by its bytes. The row
// "\xC3\xA9" is one character in UTF-8 but two bytes, so its length must be 2. The row with a zero
// inside needs the explicit count of 3: built from the literal alone, the std::string would end at
// the zero.
TEST(Framing, StringsCountBytesNotCharacters) {
  struct Case {
    std::string s;
    Bytes want;
  };
  const Case cases[] = {
      {"", {0x00, 0x00}},
      {"MQTT", {0x00, 0x04, 0x4D, 0x51, 0x54, 0x54}},
      {"\xC3\xA9", {0x00, 0x02, 0xC3, 0xA9}},
      {std::string("a\0b", 3), {0x00, 0x03, 'a', 0x00, 'b'}},  // passed through as given
  };
  for (const auto& c : cases) {
    // The buffer is exactly as long as the bytes wanted, so a string laid out one byte too long
    // overruns it and one laid out too short leaves a gap for finish() to notice. The Writer fills
    // buf in place, which is why buf is what gets compared.
    Bytes buf(c.want.size());
    Writer w(buf);
    w.string(c.s);
    w.finish();
    EXPECT_EQ(buf, c.want);
  }
  // A length over 255 is needed to see the order of the two length bytes: 300 is 0x012C, so 0x01
  // comes first and 0x2C second. The buffer holds those 2 bytes and the 300 of the text.
  Bytes buf(302);
  Writer w(buf);
  w.string(std::string(300, 'x'));
  w.finish();
  EXPECT_EQ(buf[0], 0x01);
  EXPECT_EQ(buf[1], 0x2C);
}

// A value the format cannot carry would go out as other bytes (a length cut
// to 16 bits, a length cut to four bytes): the encoder stops instead, as does
// a write past the frame it sized.
TEST(FramingDeathTest, LimitsOfTheFormatStopTheProgram) {
  // One byte over the limit is the smallest length that does not fit: 65536 cut to 16 bits would
  // read as 0, and the reader would take the text itself for the next fields.
  const std::string tooLong(kMaxStringLength + 1, 'x');
  EXPECT_DEATH(encodeSubscribe(1, tooLong, Version::kV311), "an MQTT string holds at most 65535 bytes");
  EXPECT_DEATH(encodeRemainingLength(kMaxRemainingLength + 1), "a remaining length holds at most 268435455");
  // The string "ab" needs 2 length bytes and 2 text bytes, one more than the buffer of 3.
  // GoogleTest runs the block in a child process, so the stop does not end the test run, and it
  // matches the text against what the child wrote to standard error.
  EXPECT_DEATH(
      {
        Bytes small(3);
        Writer w(small);
        w.string("ab");
      },
      "an encoder wrote past the end of the frame it sized");
}

// The frame is the bytes wanted, built in a buffer of exactly its size: one
// allocation, nothing grown or left over.
void expectFrame(const Bytes& got, const Bytes& want) {
  EXPECT_EQ(got, want);
  // Equal contents alone would not show a buffer that grew while it was written, since such a
  // buffer commonly keeps spare capacity.
  EXPECT_EQ(got.capacity(), got.size());
}

// The flags byte adds up 0x80 for a user name, 0x40 for a password, 0x20 for a retained will, 0x04
// for a will and 0x02 for a clean session: 0xE6 is all five, 0x84 a user name and a plain will.
// The remaining length is 10 bytes (protocol name 6, level 1, flags 1, keep-alive 2) and 2 plus
// the text for each string. The second row gives 10 + 3 + 5 + 5 + 3 + 4 = 30.
TEST(Encoders, ConnectFlagsAndFieldOrder) {
  struct Case {
    const char* name;
    ConnectFields fields;
    Bytes want;
  };
  // ConnectFields refers to its will by pointer, so the wills are named locals that outlive the
  // table. A temporary written inside a row would be gone by the time the loop encodes it.
  const Will retainedWill{.topic = "t/s", .payload = "off", .retain = true};
  const Will plainWill{.topic = "t"};
  // The rows also pin the defaults. The first leaves cleanSession unset and expects flag 0x02, so
  // it defaults to true; the third leaves keepAliveSeconds unset and expects 0. A missing will,
  // user name or password leaves out both its flag and its bytes, except that a password on its
  // own brings in an empty user name of two zero bytes.
  const Case cases[] = {
      {"client id only",
       {.clientId = "nvrd", .keepAliveSeconds = 30},
       {0x10, 0x10,                            // CONNECT, 16 bytes
        0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04,  // protocol name and level
        0x02,                                  // clean session
        0x00, 0x1E,                            // keep-alive
        0x00, 0x04, 'n', 'v', 'r', 'd'}},      // client id
      {"retained will, user name and password",
       {.clientId = "c", .keepAliveSeconds = 60, .will = &retainedWill, .username = "u", .password = "pw"},
       {0x10, 0x1E,                            // CONNECT, 30 bytes
        0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04,  // protocol name and level
        0xE6,                                  // user name, password, retained will, clean session
        0x00, 0x3C,                            // keep-alive
        0x00, 0x01, 'c',                       // client id
        0x00, 0x03, 't', '/', 's',             // will topic
        0x00, 0x03, 'o', 'f', 'f',             // will message
        0x00, 0x01, 'u',                       // user name
        0x00, 0x02, 'p', 'w'}},                // password
      {"password without user name",
       {.clientId = "c", .password = "pw"},
       {0x10, 0x13,                            // CONNECT, 19 bytes
        0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04,  // protocol name and level
        0xC2,                                  // a password needs the user-name flag too
        0x00, 0x00,                            // keep-alive
        0x00, 0x01, 'c',                       // client id
        0x00, 0x00,                            // the empty user name
        0x00, 0x02, 'p', 'w'}},                // password
      {"will not retained, empty message, session kept",
       {.clientId = "c",
        .keepAliveSeconds = 65535,
        .cleanSession = false,
        .will = &plainWill,
        .username = "u"},
       {0x10, 0x15,                            // CONNECT, 21 bytes
        0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04,  // protocol name and level
        0x84,                                  // user name, will
        0xFF, 0xFF,                            // keep-alive
        0x00, 0x01, 'c',                       // client id
        0x00, 0x01, 't',                       // will topic
        0x00, 0x00,                            // will message
        0x00, 0x01, 'u'}},                     // user name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectFrame(encodeConnect(c.fields, Version::kV311), c.want);
  }
}

// The first byte is 0x32 for a PUBLISH at QoS 1 and 0x33 when it is also retained. The body is the
// topic with its 2 length bytes, the 2-byte identifier, in version 5 one byte for an empty
// property list, and then the payload. With topic "t" a 3.1.1 body is 5 bytes plus the payload, so
// 122 bytes give 127, the last length that fits one byte. In version 5 the same payload gives 128
// and takes two.
TEST(Encoders, PublishQos1) {
  // Every byte value in turn, so that a payload copied from the wrong place
  // shows.
  const auto payloadOf = [](std::size_t n) {
    std::string s(n, '\0');
    // The step 7 is odd, so the values modulo 256 do not repeat within 256 bytes, and the longest
    // payload here is 128. A payload shifted by even one byte therefore differs from the one
    // wanted.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 1);
    return s;
  };
  struct Case {
    const char* name;
    std::string topic;
    std::uint16_t packetId;
    std::string payload;
    bool retain;
    // The payload is appended in the loop, so a row needs to spell out just the bytes in front of
    // it, and long payloads can come from payloadOf.
    Bytes wantHead;  // the frame up to the payload
    // Last and with a default, so that the 3.1.1 rows can leave it out.
    Version version = Version::kV311;
  };
  // Version 5 adds the property length after the identifier: one byte more,
  // which moves the boundaries of the remaining length by one.
  const Case cases[] = {
      {"empty payload", "a/b", 1, "", false, {0x32, 0x07, 0x00, 0x03, 'a', '/', 'b', 0x00, 0x01}},
      {"retained, identifier high byte first",
       "a/b",
       0x1234,
       "on",
       true,
       {0x33, 0x09, 0x00, 0x03, 'a', '/', 'b', 0x12, 0x34}},
      {"longest one-byte length", "t", 7, payloadOf(122), false, {0x32, 0x7F, 0x00, 0x01, 't', 0x00, 0x07}},
      {"two-byte length", "t", 0xFFFF, payloadOf(128), true, {0x33, 0x85, 0x01, 0x00, 0x01, 't', 0xFF, 0xFF}},
      {"5: empty payload",
       "a/b",
       1,
       "",
       false,
       {0x32, 0x08, 0x00, 0x03, 'a', '/', 'b', 0x00, 0x01, 0x00},
       Version::kV5},
      {"5: retained",
       "a/b",
       0x1234,
       "on",
       true,
       {0x33, 0x0A, 0x00, 0x03, 'a', '/', 'b', 0x12, 0x34, 0x00},
       Version::kV5},
      {"5: longest one-byte length",
       "t",
       7,
       payloadOf(121),
       false,
       {0x32, 0x7F, 0x00, 0x01, 't', 0x00, 0x07, 0x00},
       Version::kV5},
      {"5: a payload of one length in 3.1.1 takes two",
       "t",
       0xFFFF,
       payloadOf(122),
       true,
       {0x33, 0x80, 0x01, 0x00, 0x01, 't', 0xFF, 0xFF, 0x00},
       Version::kV5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes want = c.wantHead;
    want.insert(want.end(), c.payload.begin(), c.payload.end());
    expectFrame(encodePublish(c.topic, c.packetId, c.payload, c.retain, c.version), want);
    // The size computed ahead of encoding must be that of the frame really built. For "a/b" with
    // no payload in 3.1.1 both are 9: header 1, length 1, body 7.
    EXPECT_EQ(publishPacketSize(c.topic.size(), c.payload.size(), c.version), want.size());
  }

  // The client writes every message over the buffer of the one before,
  // whichever version wrote it: what a longer or a shorter packet left there
  // must not show.
  Bytes reused;
  // In this order the frames are 136, 9, 131, 129, 10, 11 and 129 bytes long, so the buffer both
  // shrinks and grows, and the version changes on the way. The row numbers are positions in the
  // table above: a row inserted there shifts them and can undo this pattern.
  for (const auto* order : {&cases[3], &cases[0], &cases[7], &cases[2], &cases[4], &cases[1], &cases[6]}) {
    const Case& c = *order;
    SCOPED_TRACE(std::string("reused buffer, ") + c.name);
    encodePublishTo(reused, c.topic, c.packetId, c.payload, c.retain, c.version);
    // The frame from a fresh buffer is the reference, already checked byte by byte in the loop
    // above. Comparing whole buffers also catches a size left over from a longer packet.
    EXPECT_EQ(reused, encodePublish(c.topic, c.packetId, c.payload, c.retain, c.version));
  }
}

// 0xE0 is packet type 14 with its flags 0, and the body is empty. No version is passed, so the
// same two bytes go out in both; decodeDisconnect reads such an empty body as reason code 0.
TEST(Encoders, Disconnect) { expectFrame(encodeDisconnect(), {0xE0, 0x00}); }

// Version 5 puts a property length after the keep-alive (and the Maximum
// Packet Size the client takes, when it names one) and another before the
// will topic; everything else is the 3.1.1 frame at protocol level 5, the
// clean session flag now read as clean start.
TEST(Encoders, ConnectVersion5) {
  struct Case {
    const char* name;
    Version version;
    ConnectFields fields;
    Bytes want;
  };
  // Named for the same reason as in the 3.1.1 test: the rows keep pointers to them.
  const Will retainedWill{.topic = "t/s", .payload = "off", .retain = true};
  const Will plainWill{.topic = "t"};
  // Each length can be worked out from the 3.1.1 one. The second row has the same fields as the
  // 30-byte frame of the earlier test and adds 1 byte of property length, 5 bytes of Maximum
  // Packet Size (identifier 0x27 and a four-byte value) and 1 byte of will property length, which
  // makes 37. The last row sets maximumPacketSize for 3.1.1, where it is left out of the frame
  // without an error.
  const Case cases[] = {
      {"no Maximum Packet Size: an empty property list",
       Version::kV5,
       {.clientId = "nvrd", .keepAliveSeconds = 30},
       {0x10, 0x11,                            // CONNECT, 17 bytes
        0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05,  // protocol name and level
        0x02,                                  // clean start
        0x00, 0x1E,                            // keep-alive
        0x00,                                  // property length
        0x00, 0x04, 'n', 'v', 'r', 'd'}},      // client id
      {"Maximum Packet Size, retained will, user name and password",
       Version::kV5,
       {.clientId = "c",
        .keepAliveSeconds = 60,
        .will = &retainedWill,
        .username = "u",
        .password = "pw",
        .maximumPacketSize = 1048576},
       {0x10, 0x25,                               // CONNECT, 37 bytes
        0x00, 0x04, 'M',  'Q',  'T',  'T', 0x05,  // protocol name and level
        0xE6,                                     // user name, password, retained will, clean start
        0x00, 0x3C,                               // keep-alive
        0x05,                                     // property length
        0x27, 0x00, 0x10, 0x00, 0x00,             // Maximum Packet Size 1048576
        0x00, 0x01, 'c',                          // client id
        0x00,                                     // will property length
        0x00, 0x03, 't',  '/',  's',              // will topic
        0x00, 0x03, 'o',  'f',  'f',              // will payload
        0x00, 0x01, 'u',                          // user name
        0x00, 0x02, 'p',  'w'}},                  // password
      {"session kept, empty client id, plain will, password without user name",
       Version::kV5,
       {.clientId = "",
        .cleanSession = false,
        .will = &plainWill,
        .password = "pw",
        .maximumPacketSize = 0x01020304},
       {0x10, 0x1E,                               // CONNECT, 30 bytes
        0x00, 0x04, 'M',  'Q',  'T',  'T', 0x05,  // protocol name and level
        0xC4,                                     // user name, password, will
        0x00, 0x00,                               // keep-alive
        0x05,                                     // property length
        0x27, 0x01, 0x02, 0x03, 0x04,             // Maximum Packet Size, high byte first
        0x00, 0x00,                               // client id
        0x00,                                     // will property length
        0x00, 0x01, 't',                          // will topic
        0x00, 0x00,                               // will payload
        0x00, 0x00,                               // the empty user name
        0x00, 0x02, 'p',  'w'}},                  // password
      {"3.1.1 has no properties to carry a Maximum Packet Size",
       Version::kV311,
       {.clientId = "nvrd", .keepAliveSeconds = 30, .maximumPacketSize = 1048576},
       {0x10, 0x10, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x1E, 0x00, 0x04, 'n', 'v', 'r', 'd'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectFrame(encodeConnect(c.fields, c.version), c.want);
  }
}

// What a broker's Maximum Packet Size is held against: the whole frame,
// header and remaining length included, across each step of the remaining
// length and up to where no frame can carry it, which is also where the
// check before encoding starts to refuse.
TEST(Encoders, PublishPacketSize) {
  // The topic and payload are given as sizes, not texts, so that rows can ask about packets too
  // large to allocate.
  struct Case {
    std::size_t topic;
    std::size_t payload;
    Version version;
    std::size_t want;
  };
  constexpr auto kV311 = Version::kV311;
  constexpr auto kV5 = Version::kV5;
  // The size is 1 header byte, 1 to 4 length bytes and the body. In 3.1.1 with a topic of 1 byte,
  // a payload of 122 makes a body of 127 and a frame of 129, while 123 makes 128 and 131: one more
  // payload byte costs two at such a step. SIZE_MAX is the answer for a packet no frame can hold.
  // The last row needs care in the sum itself, because SIZE_MAX plus the 6 other body bytes wraps
  // round to 5, which would look like a tiny packet.
  const Case cases[] = {
      {1, 0, kV311, 7},
      {1, 0, kV5, 8},
      {1, 122, kV311, 2 + 127},
      {1, 123, kV311, 3 + 128},
      {1, 121, kV5, 2 + 127},
      {1, 122, kV5, 3 + 128},
      {1, 16378, kV311, 3 + 16383},
      {1, 16379, kV311, 4 + 16384},
      {1, 16377, kV5, 3 + 16383},
      {1, 16378, kV5, 4 + 16384},
      {1, 2097146, kV311, 4 + 2097151},
      {1, 2097147, kV311, 5 + 2097152},
      {1, 2097145, kV5, 4 + 2097151},
      {1, 2097146, kV5, 5 + 2097152},
      {1, 268435450, kV311, 5 + kMaxRemainingLength},
      {1, 268435451, kV311, SIZE_MAX},
      {1, 268435449, kV5, 5 + kMaxRemainingLength},
      {1, 268435450, kV5, SIZE_MAX},
      {kMaxStringLength, kMaxRemainingLength, kV311, SIZE_MAX},
      {1, SIZE_MAX, kV5, SIZE_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.topic << " + " << c.payload << " in " << versionName(c.version));
    EXPECT_EQ(publishPacketSize(c.topic, c.payload, c.version), c.want);
    // The check must pass exactly where a size exists, so that the two functions cannot disagree
    // at the limit.
    EXPECT_EQ(checkPublishSize(c.topic, c.payload, c.version).has_value(), c.want != SIZE_MAX);
    // Up to a few megabytes, what the encoder writes.
    if (c.want <= 3 * 1024 * 1024) {
      // The limit of 3145728 bytes lets the rows around 2097152 through, whose largest frame is
      // 2097157 bytes, and keeps out those near 256 MB. It also shields the std::string
      // constructor from the rows that want SIZE_MAX, one of which has a payload length no string
      // can have.
      EXPECT_EQ(
          encodePublish(std::string(c.topic, 't'), 1, std::string(c.payload, 'p'), false, c.version).size(),
          c.want);
    }
  }
}

// The largest body a frame carries is 268435455 bytes, and version 5 spends
// one of them on the property length: its largest payload is a byte shorter.
// The check before encoding and the encoder count alike, so what the check
// passes is framed, and a byte more is refused with a text by the one and
// stops the program in the other.
TEST(EncodersDeathTest, PublishAtTheLargestBodyInEitherVersion) {
  // With topic "t" and the identifier, the largest payload 3.1.1 carries.
  const std::string payload(kMaxRemainingLength - 5, 'p');
  // Here `largest` is the biggest payload that fits with a topic of one byte, and `over` is the
  // refusal expected for one byte more.
  struct Case {
    Version version;
    std::size_t largest;
    Bytes head;  // up to the payload
    std::string over;
  };
  // In 3.1.1 the topic and identifier take 2 + 1 + 2 = 5 bytes, which leaves 268435455 - 5 =
  // 268435450 for the payload. Version 5 has 268435449. The refusal texts name the payload that
  // was asked for, one byte above each of these.
  const Case cases[] = {
      {Version::kV311,
       payload.size(),
       {0x32, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x01, 't', 0x00, 0x01},
       "mqtt publish of 268435451 payload bytes exceeds the 268435455 bytes an MQTT 3.1.1 packet can carry "
       "with "
       "a topic of 1 byte"},
      {Version::kV5,
       payload.size() - 1,
       {0x32, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x01, 't', 0x00, 0x01, 0x00},
       "mqtt publish of 268435450 payload bytes exceeds the 268435455 bytes an MQTT 5 packet can carry with "
       "a "
       "topic of 1 byte"},
  };
  // Declared outside the loop so that the frame of about 256 MB can be reused from one version to
  // the next.
  Bytes frame;
  for (const auto& c : cases) {
    SCOPED_TRACE(versionName(c.version));
    // A view of the one big payload: taking a byte off for version 5 does not copy it.
    const std::string_view largest = std::string_view(payload).substr(0, c.largest);
    EXPECT_TRUE(checkPublishSize(1, largest.size(), c.version));
    encodePublishTo(frame, "t", 1, largest, false, c.version);
    // 5 is the header byte and the four length bytes. Both versions reach the same frame size,
    // since the byte version 5 spends on properties is taken from its payload. The test stops here
    // on a mismatch, because the lines below read the start and the end of the frame.
    ASSERT_EQ(frame.size(), 5 + kMaxRemainingLength);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(c.head.size())), c.head);
    // The head has been compared and the size is right, so a 'p' at the very end shows that the
    // payload reaches the last byte.
    EXPECT_EQ(frame.back(), 'p');

    const auto over = checkPublishSize(1, largest.size() + 1, c.version);
    // The test must end here if the check passed the packet, because the next line reads the
    // error.
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), c.over);
  }
  // 268435451 bytes in version 5: what the check refuses, the encoder cannot
  // frame.
  EXPECT_DEATH(encodePublishTo(frame, "t", 1, payload, false, Version::kV5),
               "a remaining length holds at most 268435455");
}

TEST(Encoders, Subscribe) {
  struct Case {
    Version version;
    Bytes want;
  };
  const Case cases[] = {
      {Version::kV311,
       {0x82, 0x08,                 // SUBSCRIBE with its reserved flags, 8 bytes
        0x00, 0x0A,                 // packet identifier
        0x00, 0x03, 'a', '/', '#',  // topic filter
        0x00}},                     // requested QoS 0
      {Version::kV5,
       {0x82, 0x09,                 // SUBSCRIBE with its reserved flags, 9 bytes
        0x00, 0x0A,                 // packet identifier
        0x00,                       // property length
        0x00, 0x03, 'a', '/', '#',  // topic filter
        0x00}},                     // subscription options: QoS 0, the rest 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(versionName(c.version));
    expectFrame(encodeSubscribe(10, "a/#", c.version), c.want);
  }
}

// The properties the client sends are laid out by their identifier, as the
// rule table the decoder reads says, and size() counts what write() writes:
// a frame sized from it is filled exactly (Writer::finish checks).
TEST(Encoders, OutgoingProperties) {
  struct Case {
    const char* name;
    OutgoingProperties properties;
    Bytes want;
  };
  // The first byte counts the bytes after it, identifiers included. The third row has 1 + 1 for
  // the byte value and 1 + 2 for the two-byte one, so 5. In the last row 300 is written as a
  // variable byte integer, 0xAC 0x02, which with the identifier makes 3. With nothing added the
  // length byte still goes out, as 0.
  const Case cases[] = {
      {"none: the property length 0 alone", {}, {0x00}},
      {"Maximum Packet Size: four bytes, high byte first",
       OutgoingProperties().add(PropertyId::kMaximumPacketSize, 0x01020304),
       {0x05, 0x27, 0x01, 0x02, 0x03, 0x04}},
      {"a byte and two bytes, in the order added",
       OutgoingProperties()
           .add(PropertyId::kRequestProblemInformation, 1)
           .add(PropertyId::kReceiveMaximum, 0x0102),
       {0x05, 0x17, 0x01, 0x21, 0x01, 0x02}},
      {"a variable byte integer of two bytes",
       OutgoingProperties().add(PropertyId::kSubscriptionIdentifier, 300),
       {0x03, 0x0B, 0xAC, 0x02}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The frame is sized from size() alone, not from the bytes wanted, so a miscount there either
    // runs the Writer past the end or fails in finish().
    Bytes out(c.properties.size());
    Writer w(out);
    c.properties.write(w);
    w.finish();
    EXPECT_EQ(out, c.want);
    // length() is the number the list starts with, and size() adds the bytes that number itself
    // takes. The difference is 1 here because each list is shorter than 128 bytes.
    EXPECT_EQ(c.properties.length(), c.want.size() - 1);
  }
}

// A property the client cannot lay out would go out as other bytes than the
// broker reads: a value cut to its layout's width, or a layout the client
// does not write.
TEST(EncodersDeathTest, PropertiesTheirLayoutCannotCarryStopTheProgram) {
  // 65536 is the first value that needs more than the two bytes of a Receive Maximum, as 256 below
  // is the first past one byte. Cut to their width, both would go out as 0.
  EXPECT_DEATH(OutgoingProperties().add(PropertyId::kReceiveMaximum, 65536),
               "a property value its layout cannot carry");
  EXPECT_DEATH(OutgoingProperties().add(PropertyId::kRequestProblemInformation, 256),
               "a property value its layout cannot carry");
  // A Reason String is laid out as text, and add() takes a number. The value 0 would fit any
  // numeric layout, so it is the layout that is refused here, not the value.
  EXPECT_DEATH(OutgoingProperties().add(PropertyId::kReasonString, 0),
               "the client sends numbers only as properties");
  // The loop runs kCapacity + 1 times, so the last add() is the one without room. The value 1 fits
  // a four-byte property, which keeps the check on values from being what stops the program.
  EXPECT_DEATH(
      {
        OutgoingProperties full;
        for (std::size_t i = 0; i <= OutgoingProperties::kCapacity; ++i)
          full.add(PropertyId::kMaximumPacketSize, 1);
      },
      "more properties than a packet of the client carries");
}

// --- Decoders

std::string errorOf(const base::Status& s) { return s ? "" : s.error().message(); }
// Success becomes the empty string, so a table can hold one `error` field for good and bad rows
// alike and compare it before it looks at a result. This overload serves the decoders, which
// return a value; the one for a Status serves the checks that return none.
template <class T>
std::string errorOf(const base::Result<T>& r) {
  return r ? "" : r.error().message();
}

// There are three outcomes to tell apart: a length, nullopt while the last byte seen still
// announces another, and an error once a fourth byte does so. The reader of a connection can thus
// call again as bytes come in, and gives up after four. The header byte is passed along to name
// the packet in the error: 0x40 gives PUBACK.
TEST(Decoders, RemainingLengthAsItsBytesArrive) {
  struct Case {
    Bytes bytes;
    std::optional<std::size_t> want;  // nullopt: more bytes due
    std::string error;
  };
  // Three bytes 0xFF are still incomplete, because a fourth may end the length. Four bytes 0x80
  // are an error at once, without waiting for a fifth. In {0x80, 0x01} the first byte gives 0 and
  // the second 1 * 128.
  const Case cases[] = {
      {{}, std::nullopt, ""},
      {{0x00}, 0, ""},
      {{0x7F}, 127, ""},
      {{0x80}, std::nullopt, ""},
      {{0x80, 0x01}, 128, ""},
      {{0xFF, 0x7F}, 16383, ""},
      {{0x80, 0x80, 0x01}, 16384, ""},
      {{0xFF, 0xFF, 0xFF, 0x7F}, kMaxRemainingLength, ""},
      {{0xFF, 0xFF, 0xFF}, std::nullopt, ""},
      {{0x80, 0x80, 0x80, 0x80},
       std::nullopt,
       "mqtt PUBACK malformed: a remaining length longer than four bytes"},
      // Only the bytes up to the end of the length are read.
      {{0x02, 0xFF, 0xFF}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    const auto got = decodeRemainingLength(0x40, c.bytes);
    EXPECT_EQ(errorOf(got), c.error);
    if (got) {
      // Both sides are optionals, so a length where more bytes were due, or the reverse, fails as
      // well as a wrong number.
      EXPECT_EQ(*got, c.want);
    }
  }
  // Every length the encoder writes reads back.
  for (const std::size_t n : std::initializer_list<std::size_t>{0, 1, 127, 128, 16383, 16384, 2097151,
                                                                2097152, kMaxRemainingLength}) {
    // The object behind view() is a temporary that lives to the end of this statement. That is
    // long enough, as what remains in `got` is a number.
    const auto got = decodeRemainingLength(0x30, encodeRemainingLength(n).view());
    // Two things are asked for: no error, and a length that is complete. The double dereference
    // below relies on both.
    ASSERT_TRUE(got && *got) << n;
    EXPECT_EQ(**got, n);
  }
}

// The bits that are looked at and those that are not, and what a failure
// names: the code, or the four bytes in lower-case hexadecimal.
TEST(Decoders, Connack) {
  using Four = std::array<std::uint8_t, 4>;
  // In 3.1.1 the low four header bits and the acknowledge flags are not looked at, so 0x2F and
  // flags of 0xFF are accepted. The packet type must be 2 and the length byte 2. A row that breaks
  // one of these is reported as malformed even when its last byte would be a known refusal, as in
  // 22 03 00 05.
  const std::pair<Four, std::string> cases[] = {
      {{0x20, 0x02, 0x00, 0x00}, ""},
      {{0x2F, 0x02, 0xFF, 0x00}, ""},
      {{0x20, 0x02, 0x00, 0x01},
       "mqtt connack refused with code 1: unacceptable protocol version (the broker does not speak MQTT "
       "3.1.1: "
       "check MQTT_PROTOCOL)"},
      {{0x2F, 0x02, 0x01, 0x05},
       "mqtt connack refused with code 5: not authorized (check MQTT_USERNAME and the MQTT password)"},
      {{0x20, 0x02, 0x00, 0xFF}, "mqtt connack refused with code 255"},
      {{0x1F, 0x02, 0x00, 0x00}, "mqtt connack malformed: 1f020000"},
      {{0x30, 0x02, 0x00, 0x00}, "mqtt connack malformed: 30020000"},
      {{0x20, 0x00, 0x00, 0x00}, "mqtt connack malformed: 20000000"},
      {{0x22, 0x03, 0x00, 0x05}, "mqtt connack malformed: 22030005"},  // the bytes, not the code
      {{0x0A, 0xBC, 0xDE, 0xF0}, "mqtt connack malformed: 0abcdef0"},
  };
  for (const auto& [bytes, error] : cases) {
    // For 3.1.1 the decoder is given the three bytes after the header, with the length byte still
    // in front. The version 5 tests below pass a body that starts after the length. A caller has
    // to keep the two apart.
    const auto connack = decodeConnack(bytes[0], std::span(bytes).subspan(1), Version::kV311);
    // A decoding error ends the matter. Otherwise the verdict is checkConnack's, which turns a
    // nonzero code into a refusal.
    EXPECT_EQ(connack ? errorOf(checkConnack(*connack, Version::kV311)) : errorOf(connack), error);
  }
}

// A 3.1.1 broker says no more than a code: the refusal says what the code
// means and what to look at. Only "server unavailable" sends the client on
// to the next address.
TEST(Decoders, ConnackRefusalsOf311NameWhatToCheck) {
  struct Case {
    std::uint8_t code;
    std::string error;
    base::ErrorKind kind = base::ErrorKind::kGeneric;
  };
  // Codes 1 and 5 are covered by the test above. Code 6 shows what is left when the meaning is
  // unknown: the number, without advice. The error kind matters as much as the text, since it
  // tells an unavailable server from a refusal that would be the same on the next try.
  const Case cases[] = {
      {2,
       "mqtt connack refused with code 2: identifier rejected (the broker refuses the client id, which is "
       "made "
       "from TOPIC_PREFIX and CAMERA_ID (\"brisqomvale-nvr-<camera>\" by default): check CAMERA_ID and "
       "TOPIC_PREFIX against the client ids the broker takes)"},
      {3, "mqtt connack refused with code 3: server unavailable (the broker cannot serve now)",
       base::ErrorKind::kUnavailable},
      {4,
       "mqtt connack refused with code 4: bad user name or password (check MQTT_USERNAME and the MQTT "
       "password)"},
      {6, "mqtt connack refused with code 6"},  // not defined by 3.1.1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    // The Connack is built directly, so this tests the verdict without the decoder; the fields not
    // named keep their defaults.
    const auto status = checkConnack(Connack{.code = c.code}, Version::kV311);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.error);
    EXPECT_EQ(status.error().kind(), c.kind);
  }
}

// Acknowledgements in 3.1.1 have a fixed size: 2 bytes of body for a PUBACK, 3 for a SUBACK. A
// PINGRESP has none.
TEST(Decoders, AcknowledgementsAndPingresp) {
  struct Case {
    std::uint8_t header;
    Bytes body;
    std::string error;  // empty: decoded
    std::uint16_t id = 0;
  };
  // A malformed packet is quoted as header, length and body in hexadecimal: header 0x40 with a
  // body of 00 gives 400100. The row of nine bytes shows that a longer body is cut and ends in
  // dots, so a broken packet cannot flood the log. The type in the text comes from the header,
  // which is why a PUBREC is refused under its own name.
  const Case cases[] = {
      {0x40, {0x00, 0x01}, "", 1},
      {0x40, {0xFF, 0xFE}, "", 0xFFFE},
      {0x90, {0x12, 0x34, 0x80}, "", 0x1234},
      {0x90, {0x00, 0x07, 0x05}, "", 7},  // the code is decodeSuback's to judge
      {0x42, {0x00, 0x01}, "mqtt PUBACK malformed: 42020001"},
      {0x40, {0x00}, "mqtt PUBACK malformed: 400100"},
      {0x40, {0x00, 0x01, 0x02}, "mqtt PUBACK malformed: 4003000102"},
      {0x90, {0x00, 0x01}, "mqtt SUBACK malformed: 90020001"},
      {0x40, Bytes(9, 0xAB), "mqtt PUBACK malformed: 4009abababababababab..."},
      {0x50, {0x00, 0x01}, "mqtt PUBREC malformed: 50020001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.body));
    const auto got = decodeAck(c.header, c.body, Version::kV311);
    EXPECT_EQ(errorOf(got), c.error);
    if (!got) continue;
    EXPECT_EQ(got->type, packetType(c.header));
    EXPECT_EQ(got->packetId, c.id);
  }
  // These four are the codes 3.1.1 accepts in a SUBACK: the three QoS levels, and 0x80 for a
  // refusal. The refusal still decodes, and the caller has to look at returnCode to see it.
  for (const std::uint8_t code : {0, 1, 2, 0x80}) {
    const Bytes body{0x12, 0x34, code};
    const auto got = decodeSuback(0x90, body, Version::kV311);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->packetId, 0x1234);
    EXPECT_EQ(got->returnCode, code);
  }
  // The text gives the code in decimal, so 0x81 appears as 129. decodeAck accepted a code of 5 in
  // the table above; decodeSuback is where the code is judged. A body without its code is reported
  // as a packet of the wrong size, not as a bad code.
  const std::pair<Bytes, std::string> badSubacks[] = {
      {{0x00, 0x01, 0x03}, "mqtt SUBACK malformed: return code 3"},
      {{0x00, 0x01, 0x81}, "mqtt SUBACK malformed: return code 129"},
      {{0x00, 0x01}, "mqtt SUBACK malformed: 90020001"},
  };
  for (const auto& [body, error] : badSubacks)
    EXPECT_EQ(errorOf(decodeSuback(0x90, body, Version::kV311)), error);
  // A well-formed PUBACK is still no SUBACK: the type is checked, and the text names the packet
  // that came.
  const Bytes puback{0x00, 0x01};
  EXPECT_EQ(errorOf(decodeSuback(0x40, puback, Version::kV311)), "mqtt PUBACK malformed: 40020001");

  // The empty braces stand for an empty body. 0xD1 differs by one flag bit, and the last case has
  // one byte of body too many; each is enough to refuse the packet.
  EXPECT_EQ(errorOf(decodePingresp(0xD0, {})), "");
  EXPECT_EQ(errorOf(decodePingresp(0xD1, {})), "mqtt PINGRESP malformed: d100");
  const Bytes one{0x00};
  EXPECT_EQ(errorOf(decodePingresp(0xD0, one)), "mqtt PINGRESP malformed: d00100");
}

TEST(Decoders, Publish) {
  struct Case {
    const char* name;
    std::uint8_t header;
    Bytes body;
    std::string error;  // empty: decoded
    std::string topic{};
    std::uint8_t qos = 0;
    std::uint16_t id = 0;
    std::string payload{};
    bool retain = false;
  };
  // The header's low bit is the retain flag and the two bits above it are the QoS: 0x33 gives
  // retain and QoS 1, 0x34 gives QoS 2, 0x36 gives 3, which does not exist. An identifier is read
  // only above QoS 0; otherwise the payload starts right after the topic. In the last row QoS 1
  // needs 2 bytes after the topic and there is 1. The payload is whatever is left, and may be
  // empty.
  const Case cases[] = {
      {"QoS 0", 0x30, {0x00, 0x01, 't', 'o', 'n'}, "", "t", 0, 0, "on"},
      {"QoS 1 retained", 0x33, {0x00, 0x01, 't', 0x01, 0x02, 'x'}, "", "t", 1, 0x0102, "x", true},
      {"QoS 2, for the client to refuse", 0x34, {0x00, 0x01, 't', 0x00, 0x09}, "", "t", 2, 9, ""},
      {"empty topic and payload", 0x30, {0x00, 0x00}, "", "", 0, 0, ""},
      {"QoS 3", 0x36, {0x00, 0x01, 't'}, "mqtt PUBLISH malformed: QoS 3"},
      {"no topic length", 0x30, {0x00}, "mqtt PUBLISH malformed: no topic"},
      {"topic cut short", 0x30, {0x00, 0x05, 't'}, "mqtt PUBLISH malformed: shorter than its topic"},
      {"no room for the identifier",
       0x32,
       {0x00, 0x01, 't', 0x01},
       "mqtt PUBLISH malformed: shorter than its topic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decodePublish(c.header, c.body, Version::kV311);
    EXPECT_EQ(errorOf(got), c.error);
    // A row that expects an error has no packet to compare. If decoding failed where it should
    // not, the line above has already reported it.
    if (!got) continue;
    EXPECT_EQ(got->topic, c.topic);
    EXPECT_EQ(got->qos, c.qos);
    EXPECT_EQ(got->packetId, c.id);
    EXPECT_EQ(std::string(got->payload.begin(), got->payload.end()), c.payload);
    EXPECT_EQ(got->retain, c.retain);
  }
}

// A read that asks for more than is left fails and takes nothing. After the failed take(4) all 3
// bytes are still there. uint16() then takes two, its second call fails, and byte() still finds
// the 0x03. Taking 0 bytes succeeds even at the end, which an empty string relies on.
TEST(Decoders, ReaderNeverGoesPastItsInput) {
  const Bytes in{0x01, 0x02, 0x03};
  Reader r(in);
  EXPECT_FALSE(r.take(4));
  EXPECT_EQ(r.left(), 3U);
  EXPECT_EQ(*r.uint16(), 0x0102);
  EXPECT_FALSE(r.uint16());
  EXPECT_EQ(*r.byte(), 0x03);
  EXPECT_FALSE(r.byte());
  EXPECT_TRUE(r.rest().empty());
  EXPECT_TRUE(r.take(0));
}

TEST(Decoders, ReaderVariableIntegersAndUint32) {
  struct Case {
    Bytes in;
    std::optional<std::uint32_t> want;
    std::size_t left;  // after the read: a failed read takes nothing
  };
  // {0x7F, 0xAA} stops after the first byte, whose top bit is clear, and leaves the second. The
  // row of five bytes breaks the limit of four and leaves all five, so the caller sees the input
  // as it was before the read.
  const Case cases[] = {
      {{}, std::nullopt, 0},
      {{0x00}, 0, 0},
      {{0x7F, 0xAA}, 127, 1},
      {{0x80, 0x01}, 128, 0},
      {{0xFF, 0xFF, 0xFF, 0x7F}, kMaxRemainingLength, 0},
      {{0x80}, std::nullopt, 1},
      {{0x80, 0x80, 0x80, 0x80, 0x01}, std::nullopt, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    Reader r(c.in);
    EXPECT_EQ(r.varInt(), c.want);
    EXPECT_EQ(r.left(), c.left);
  }
  const Bytes four{0x01, 0x02, 0x03, 0x04};
  Reader r(four);
  EXPECT_EQ(r.uint32(), 0x01020304U);
  // The fourth byte does exist behind this view. The Reader must go by the size it was given,
  // fail, and leave the 3 bytes unread.
  Reader short3{std::span(four).first(3)};
  EXPECT_FALSE(short3.uint32());
  EXPECT_EQ(short3.left(), 3U);
}

// Whether `view` lies inside `body`: the decoders hand out views, not copies.
bool inside(std::string_view view, std::span<const std::uint8_t> body) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(view.data());
  // The end may equal the body's end, because a string that closes a packet finishes exactly
  // there.
  return p >= body.data() && p + view.size() <= body.data() + body.size();
}

TEST(Decoders, PropertiesVersion5) {
  using P = PacketType;
  // A Reason String of 126 bytes makes a property length of 129, two bytes.
  Bytes longBlock{0x81, 0x01, 0x1F, 0x00, 0x7E};
  // The length 0x81 0x01 is 1 + 1 * 128 = 129: the identifier, 2 bytes of string length and the
  // 126 bytes (0x7E) appended here.
  longBlock.resize(longBlock.size() + 126, 'r');
  struct Case {
    const char* name;
    PacketType type;
    Bytes in;
    std::string error;  // empty: decoded
    // What the Reader still holds after the property list; those bytes belong to the rest of the
    // packet.
    std::size_t left = 0;
    std::size_t userProperties = 0;
  };
  // Whether a property is allowed depends on the packet: 0x24 is fine in a CONNACK and refused in
  // a PUBACK. kConnect stands for a will's properties, so 0x18 passes there and 0x1F does not. A
  // second copy is an error, except for User Property and, in a PUBLISH, Subscription Identifier.
  // Values must end inside the list: in {0x02, 0x13, 0x00, 0x3C} the list is two bytes long, so
  // the 0x3C does not count towards the value. Identifiers of one byte are named in hexadecimal,
  // the larger 0x80 0x02 = 256 in decimal.
  const Case cases[] = {
      {"none", P::kConnack, {0x00}, ""},
      {"what follows the properties is the packet's", P::kPuback, {0x03, 0x1F, 0x00, 0x00, 0xAA}, "", 1},
      {"a property length of two bytes", P::kConnack, longBlock, ""},
      {"User Property repeated",
       P::kPuback,
       {0x0E, 0x26, 0x00, 0x01, 'a', 0x00, 0x01, 'b', 0x26, 0x00, 0x01, 'a', 0x00, 0x01, 'c'},
       "",
       0,
       2},
      {"Subscription Identifier repeated in a PUBLISH", P::kPublish, {0x04, 0x0B, 0x01, 0x0B, 0x02}, ""},
      {"Will Delay Interval among a will's properties",
       P::kConnect,
       {0x05, 0x18, 0x00, 0x00, 0x00, 0x0A},
       ""},

      {"property length cut short",
       P::kConnack,
       {0x80},
       "mqtt CONNACK malformed: a property length cut short or longer than four bytes"},
      {"no property length",
       P::kDisconnect,
       {},
       "mqtt DISCONNECT malformed: a property length cut short or longer than four bytes"},
      {"property length past the end",
       P::kConnack,
       {0x05, 0x24, 0x01},
       "mqtt CONNACK malformed: a property length of 5 past the packet's end"},
      {"identifier cut short",
       P::kConnack,
       {0x01, 0x80},
       "mqtt CONNACK malformed: a property identifier cut short"},
      {"an identifier between defined ones",
       P::kConnack,
       {0x02, 0x05, 0x00},
       "mqtt CONNACK malformed: unknown property 0x05"},
      {"an identifier past the last",
       P::kConnack,
       {0x01, 0x7F},
       "mqtt CONNACK malformed: unknown property 0x7f"},
      {"an identifier of two bytes",
       P::kConnack,
       {0x02, 0x80, 0x02},
       "mqtt CONNACK malformed: unknown property 256"},
      {"Topic Alias in a CONNACK",
       P::kConnack,
       {0x03, 0x23, 0x00, 0x01},
       "mqtt CONNACK malformed: property 0x23 is not allowed here"},
      {"Maximum QoS in a PUBACK",
       P::kPuback,
       {0x02, 0x24, 0x01},
       "mqtt PUBACK malformed: property 0x24 is not allowed here"},
      {"Server Reference in a SUBACK",
       P::kSuback,
       {0x03, 0x1C, 0x00, 0x00},
       "mqtt SUBACK malformed: property 0x1c is not allowed here"},
      {"Request Problem Information, which only a client sends",
       P::kDisconnect,
       {0x02, 0x17, 0x01},
       "mqtt DISCONNECT malformed: property 0x17 is not allowed here"},
      {"Reason String among a will's properties",
       P::kConnect,
       {0x03, 0x1F, 0x00, 0x00},
       "mqtt CONNECT malformed: property 0x1f is not allowed here"},
      {"Maximum QoS twice",
       P::kConnack,
       {0x04, 0x24, 0x01, 0x24, 0x01},
       "mqtt CONNACK malformed: property 0x24 given twice"},
      {"Reason String twice",
       P::kPuback,
       {0x06, 0x1F, 0x00, 0x00, 0x1F, 0x00, 0x00},
       "mqtt PUBACK malformed: property 0x1f given twice"},
      {"a two-byte value cut short",
       P::kConnack,
       {0x02, 0x13, 0x00},
       "mqtt CONNACK malformed: property 0x13 cut short"},
      {"a value cut short by the property length, not by the packet",
       P::kConnack,
       {0x02, 0x13, 0x00, 0x3C},
       "mqtt CONNACK malformed: property 0x13 cut short"},
      {"a four-byte value cut short",
       P::kConnack,
       {0x04, 0x27, 0x00, 0x00, 0x01},
       "mqtt CONNACK malformed: property 0x27 cut short"},
      {"a string cut short",
       P::kPuback,
       {0x04, 0x1F, 0x00, 0x05, 'a'},
       "mqtt PUBACK malformed: property 0x1f cut short"},
      {"a User Property without its value",
       P::kPuback,
       {0x05, 0x26, 0x00, 0x01, 'k', 0x00},
       "mqtt PUBACK malformed: property 0x26 cut short"},
      {"Receive Maximum 0",
       P::kConnack,
       {0x03, 0x21, 0x00, 0x00},
       "mqtt CONNACK malformed: property 0x21 out of range: 0"},
      {"Maximum Packet Size 0",
       P::kConnack,
       {0x05, 0x27, 0x00, 0x00, 0x00, 0x00},
       "mqtt CONNACK malformed: property 0x27 out of range: 0"},
      {"Retain Available 2",
       P::kConnack,
       {0x02, 0x25, 0x02},
       "mqtt CONNACK malformed: property 0x25 out of range: 2"},
      {"Maximum QoS 2",
       P::kConnack,
       {0x02, 0x24, 0x02},
       "mqtt CONNACK malformed: property 0x24 out of range: 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.in);
    // The Reader is moved past the list, and `left` checks where it stopped. After an error its
    // position is not checked, so callers should not count on it.
    const auto got = decodeProperties(c.type, r);
    EXPECT_EQ(errorOf(got), c.error);
    if (!got) continue;
    EXPECT_EQ(r.left(), c.left);
    EXPECT_EQ(got->userProperties, c.userProperties);
  }
}

// Every property a CONNACK may carry that the client reads, and what the
// client reads from them.
TEST(Decoders, ConnackVersion5Properties) {
  // The body must stay alive as long as the decoded Connack, whose strings are views into it. The
  // 0x33 counts the bytes from 0x13 on: a property added or removed here has to change it too.
  const Bytes body{0x01, 0x00, 0x33,                   // session present, success, 51 bytes of properties
                   0x13, 0x00, 0x3C,                   // Server Keep Alive 60
                   0x27, 0x00, 0x01, 0x00, 0x00,       // Maximum Packet Size 65536
                   0x24, 0x01,                         // Maximum QoS 1
                   0x25, 0x01,                         // Retain Available 1
                   0x1F, 0x00, 0x02, 'o',  'k',        // Reason String
                   0x1C, 0x00, 0x02, 'b',  '2',        // Server Reference
                   0x12, 0x00, 0x03, 'c',  'i',  'd',  // Assigned Client Identifier
                   0x26, 0x00, 0x01, 'k',  0x00, 0x01, 'v',  // User Property
                   0x26, 0x00, 0x00, 0x00, 0x00,             // another, empty
                   0x21, 0x00, 0x0A,                         // Receive Maximum 10
                   0x11, 0x00, 0x00, 0x00, 0x1E,             // Session Expiry Interval 30
                   0x22, 0x00, 0x05};                        // Topic Alias Maximum 5
  const auto got = decodeConnack(0x20, body, Version::kV5);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->sessionPresent);
  EXPECT_EQ(got->code, 0);
  // `legacy` marks an answer in the 3.1.1 form, which is two bytes long; this body has properties.
  EXPECT_FALSE(got->legacy);
  const Properties& p = got->properties;
  // The properties are optional, so each comparison fails both for a wrong value and for a
  // property that was missed.
  EXPECT_EQ(p.serverKeepAlive, 60);
  EXPECT_EQ(p.maximumPacketSize, 65536U);
  EXPECT_EQ(p.maximumQos, 1);
  EXPECT_EQ(p.retainAvailable, 1);
  EXPECT_EQ(p.reasonString, "ok");
  EXPECT_EQ(p.serverReference, "b2");
  EXPECT_EQ(p.assignedClientIdentifier, "cid");
  EXPECT_EQ(p.userProperties, 2U);
  EXPECT_EQ(p.receiveMaximum, 10);
  EXPECT_EQ(p.sessionExpiryInterval, 30U);
  EXPECT_EQ(p.topicAliasMaximum, 5);
  EXPECT_FALSE(p.topicAlias);
  EXPECT_TRUE(inside(*p.reasonString, body) && inside(*p.serverReference, body) &&
              inside(*p.assignedClientIdentifier, body));
  // The values the client cares about are acceptable: Maximum QoS 1 and Retain Available 1. The
  // others do not stand in the way of a connection.
  EXPECT_EQ(errorOf(checkConnack(*got, Version::kV5)), "");
}

// A version 5 CONNACK from its body to the client's verdict: the failure
// decodeConnack names, or else the one checkConnack names, and its kind.
TEST(Decoders, ConnackVersion5Answers) {
  // Shared endings and openings of the texts, so that a row shows what is particular to it.
  const std::string speak311 = "; set MQTT_PROTOCOL=3.1.1 for a broker that speaks only 3.1.1";
  const std::string refused = "mqtt connack: the broker refused the connection: ";
  const std::string credentials = " (check MQTT_USERNAME and the MQTT password)";
  using base::ErrorKind;
  struct Case {
    const char* name;
    std::uint8_t header;
    Bytes body;
    std::string error;  // empty: accepted
    ErrorKind kind = ErrorKind::kGeneric;
  };
  // A version 5 body has at least three bytes: flags, code and property length. A body of two is
  // therefore taken as a 3.1.1 answer, and is a failure even with code 0, because the two sides
  // would go on in different versions. Code 0 and codes from 0x80 on are decoded; 0x05 in a longer
  // body is malformed. A Reason String is added to the text, a Server Reference is not. Server
  // unavailable, busy, moved and "use another" get the kind kUnavailable.
  const Case cases[] = {
      {"accepted without properties", 0x20, {0x00, 0x00, 0x00}, ""},
      {"accepted, Maximum QoS 1 and Retain Available 1",
       0x20,
       {0x00, 0x00, 0x04, 0x24, 0x01, 0x25, 0x01},
       ""},
      {"Maximum QoS 0",
       0x20,
       {0x00, 0x00, 0x02, 0x24, 0x00},
       "mqtt connack: the broker takes messages with QoS 0 only (Maximum QoS 0); this client publishes with "
       "QoS 1"},
      {"Retain Available 0",
       0x20,
       {0x01, 0x00, 0x02, 0x25, 0x00},
       "mqtt connack: the broker keeps no retained messages (Retain Available 0); the availability and the "
       "latest "
       "detection must be retained"},

      // A broker that speaks only 3.1.1 answers a level 5 CONNECT in 3.1.1.
      {"3.1.1: unacceptable protocol version",
       0x20,
       {0x00, 0x01},
       "mqtt connack: the broker does not speak MQTT 5: it answered in 3.1.1, unacceptable protocol version "
       "(code 1)" +
           speak311},
      {"3.1.1: another code",
       0x20,
       {0x00, 0x05},
       "mqtt connack: the broker answered in MQTT 3.1.1 with code 5" + speak311},
      {"3.1.1: accepted",
       0x20,
       {0x00, 0x00},
       "mqtt connack: the broker answered in MQTT 3.1.1 with code 0" + speak311},
      {"Unsupported Protocol Version",
       0x20,
       {0x00, 0x84, 0x00},
       "mqtt connack: the broker does not speak MQTT 5: Unsupported Protocol Version (0x84)" + speak311},

      {"Not authorized with a Reason String",
       0x20,
       {0x00, 0x87, 0x09, 0x1F, 0x00, 0x06, 'd', 'e', 'n', 'i', 'e', 'd'},
       refused + "Not authorized (0x87): denied" + credentials},
      {"Bad User Name or Password",
       0x20,
       {0x00, 0x86, 0x00},
       refused + "Bad User Name or Password (0x86)" + credentials},
      {"Client Identifier not valid",
       0x20,
       {0x00, 0x85, 0x00},
       refused +
           "Client Identifier not valid (0x85) (check CAMERA_ID and TOPIC_PREFIX, which make the client id, "
           "against the client ids the broker takes)"},
      {"Unspecified error", 0x20, {0x00, 0x80, 0x00}, refused + "Unspecified error (0x80)"},
      {"Connection rate exceeded", 0x20, {0x00, 0x9F, 0x00}, refused + "Connection rate exceeded (0x9f)"},
      {"Server unavailable",
       0x20,
       {0x00, 0x88, 0x00},
       refused + "Server unavailable (0x88)",
       ErrorKind::kUnavailable},
      {"Server busy", 0x20, {0x00, 0x89, 0x00}, refused + "Server busy (0x89)", ErrorKind::kUnavailable},
      {"Use another server, with a Server Reference",
       0x20,
       {0x00, 0x9C, 0x05, 0x1C, 0x00, 0x02, 'b', '2'},
       refused + "Use another server (0x9c)",
       ErrorKind::kUnavailable},
      {"Server moved", 0x20, {0x00, 0x9D, 0x00}, refused + "Server moved (0x9d)", ErrorKind::kUnavailable},

      {"header flags", 0x21, {0x00, 0x00, 0x00}, "mqtt CONNACK malformed: 2103000000"},
      {"another type", 0x30, {0x00, 0x00, 0x00}, "mqtt PUBLISH malformed: 3003000000"},
      {"acknowledge flags beyond session present",
       0x20,
       {0x02, 0x00, 0x00},
       "mqtt CONNACK malformed: 2003020000"},
      {"a code below 0x80 other than success",
       0x20,
       {0x00, 0x05, 0x00},
       "mqtt CONNACK malformed: 2003000500"},
      {"bytes after the properties", 0x20, {0x00, 0x00, 0x00, 0x00}, "mqtt CONNACK malformed: 200400000000"},
      {"the flags alone", 0x20, {0x00}, "mqtt CONNACK malformed: 200100"},
      {"empty", 0x20, {}, "mqtt CONNACK malformed: 2000"},
      {"property length past the end",
       0x20,
       {0x00, 0x00, 0x05, 0x24, 0x01},
       "mqtt CONNACK malformed: a property length of 5 past the packet's end"},
      {"a property no CONNACK carries",
       0x20,
       {0x00, 0x00, 0x03, 0x23, 0x00, 0x01},
       "mqtt CONNACK malformed: property 0x23 is not allowed here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto connack = decodeConnack(c.header, c.body, Version::kV5);
    // The decoder's own errors are compared by text alone; a row's kind applies to the verdict of
    // checkConnack further down.
    if (!connack) {
      EXPECT_EQ(connack.error().message(), c.error);
      continue;
    }
    EXPECT_EQ(connack->legacy, c.body.size() == 2);
    const auto status = checkConnack(*connack, Version::kV5);
    EXPECT_EQ(errorOf(status), c.error);
    if (!status) {
      EXPECT_EQ(status.error().kind(), c.kind);
    }
  }
}

TEST(Decoders, AcknowledgementsVersion5) {
  struct Case {
    const char* name;
    std::uint8_t header;
    Bytes body;
    std::string error;  // empty: decoded
    std::uint16_t id = 0;
    std::uint8_t code = 0;
    std::optional<std::string> reasonString{};
  };
  // A PUBACK may stop early: two bytes mean success, three add a code, and from the fourth on
  // there is a property list. A SUBACK has its properties before the code, and needs both. Its
  // code is left to decodeSuback, so `code` stays 0 here even where the body ends in 0x87. The
  // 3.1.1 SUBACK fails because its 0x80 is read as a property length that announces another byte.
  const Case cases[] = {
      {"PUBACK of two bytes: success", 0x40, {0x00, 0x01}, "", 1, 0},
      {"a reason code alone: no matching subscribers", 0x40, {0x00, 0x02, 0x10}, "", 2, 0x10},
      {"a reason code alone: a refusal", 0x40, {0x00, 0x03, 0x87}, "", 3, 0x87},
      {"a reason code and no properties", 0x40, {0x00, 0x04, 0x00, 0x00}, "", 4, 0},
      {"a refusal with a Reason String",
       0x40,
       {0x12, 0x34, 0x97, 0x08, 0x1F, 0x00, 0x05, 'q', 'u', 'o', 't', 'a'},
       "",
       0x1234,
       0x97,
       "quota"},
      {"a Reason String after a User Property",
       0x40,
       {0x00, 0x05, 0x87, 0x0A, 0x26, 0x00, 0x01, 'k', 0x00, 0x00, 0x1F, 0x00, 0x01, 'x'},
       "",
       5,
       0x87,
       "x"},
      {"a code no PUBACK carries", 0x40, {0x00, 0x01, 0x05}, "mqtt PUBACK malformed: 4003000105"},
      {"a SUBACK's code in a PUBACK", 0x40, {0x00, 0x01, 0x01}, "mqtt PUBACK malformed: 4003000101"},
      {"bytes after the properties",
       0x40,
       {0x00, 0x01, 0x00, 0x00, 0xFF},
       "mqtt PUBACK malformed: 400500010000ff"},
      {"property length past the end",
       0x40,
       {0x00, 0x01, 0x87, 0x05, 0x1F, 0x00, 0x01},
       "mqtt PUBACK malformed: a property length of 5 past the packet's end"},
      {"a property no PUBACK carries",
       0x40,
       {0x00, 0x01, 0x00, 0x02, 0x24, 0x01},
       "mqtt PUBACK malformed: property 0x24 is not allowed here"},
      {"PUBACK flags", 0x41, {0x00, 0x01}, "mqtt PUBACK malformed: 41020001"},
      {"no identifier", 0x40, {0x00}, "mqtt PUBACK malformed: 400100"},

      {"SUBACK: no properties, one code", 0x90, {0x00, 0x07, 0x00, 0x01}, "", 7},
      {"SUBACK with a Reason String",
       0x90,
       {0x00, 0x07, 0x05, 0x1F, 0x00, 0x02, 'n', 'o', 0x87},
       "",
       7,
       0,
       "no"},
      {"SUBACK without its code", 0x90, {0x00, 0x07, 0x00}, "mqtt SUBACK malformed: 9003000700"},
      {"SUBACK with two codes",
       0x90,
       {0x00, 0x07, 0x00, 0x00, 0x01},
       "mqtt SUBACK malformed: 90050007000001"},
      {"a 3.1.1 SUBACK",
       0x90,
       {0x00, 0x07, 0x80},
       "mqtt SUBACK malformed: a property length cut short or longer than four bytes"},
      {"PUBREC", 0x50, {0x00, 0x01}, "mqtt PUBREC malformed: 50020001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decodeAck(c.header, c.body, Version::kV5);
    EXPECT_EQ(errorOf(got), c.error);
    if (!got) continue;
    EXPECT_EQ(got->type, packetType(c.header));
    EXPECT_EQ(got->packetId, c.id);
    EXPECT_EQ(got->code, c.code);
    // Compares presence as well as text: a reason string found where none was sent fails too.
    EXPECT_EQ(got->reasonString, c.reasonString);
    if (got->reasonString) {
      // The text must be a view of the received bytes, so the caller has to use it before the
      // buffer is written over.
      EXPECT_TRUE(inside(*got->reasonString, c.body));
    }
  }
}

// In version 5 every SUBACK code from 0x80 on refuses, with its reason; the
// codes between the QoS granted and 0x80 mean nothing.
TEST(Decoders, SubackVersion5) {
  for (const std::uint8_t code : {0x00, 0x01, 0x02, 0x80, 0x87, 0x8F, 0x97, 0xA2}) {
    // Identifier, a property length of 0, and then the code. In 3.1.1 the code follows the
    // identifier directly.
    const Bytes body{0x12, 0x34, 0x00, code};
    const auto got = decodeSuback(0x90, body, Version::kV5);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->packetId, 0x1234);
    EXPECT_EQ(got->returnCode, code);
  }
  // 0x10 is a valid code in a PUBACK, as the table above shows, but not in a SUBACK. The text
  // gives the number in decimal, so 0x7F appears as 127.
  for (const std::uint8_t code : {0x03, 0x10, 0x7F}) {
    const Bytes body{0x00, 0x01, 0x00, code};
    EXPECT_EQ(errorOf(decodeSuback(0x90, body, Version::kV5)),
              "mqtt SUBACK malformed: return code " + std::to_string(code));
  }

  // The property length 0x09 covers the identifier, 2 length bytes and the 6 letters. The code
  // 0x87 comes after them, so a decoder that looked for it right behind the identifier would read
  // 0x09 instead.
  const Bytes refusal{0x12, 0x34, 0x09, 0x1F, 0x00, 0x06, 'd', 'e', 'n', 'i', 'e', 'd', 0x87};
  const auto refused = decodeSuback(0x90, refusal, Version::kV5);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->returnCode, reason::kNotAuthorized);
  EXPECT_TRUE(subackRefused(refused->returnCode));
  // Stops the test if the reason string is missing, as the next line dereferences it.
  ASSERT_EQ(refused->reasonString, "denied");
  EXPECT_TRUE(inside(*refused->reasonString, refusal));

  // A User Property of 7 bytes stands before the code. It has to be stepped over to find the
  // granted QoS 1, and must not be mistaken for a Reason String.
  const Bytes granted{0x12, 0x34, 0x07, 0x26, 0x00, 0x01, 'k', 0x00, 0x01, 'v', 0x01};
  const auto one = decodeSuback(0x90, granted, Version::kV5);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->returnCode, 1);
  EXPECT_FALSE(one->reasonString);
}

TEST(Decoders, DisconnectVersion5) {
  struct Case {
    const char* name;
    std::uint8_t header;
    Bytes body;
    std::string error;  // empty: decoded
    std::uint8_t code = 0;
    std::optional<std::string> reasonString{};
    std::optional<std::string> serverReference{};
  };
  // Like a PUBACK, the packet may stop early: an empty body means code 0, one byte is a code
  // alone, and a second byte starts the property list. In the fourth row 0x0B is 11: 3 + 3 for
  // "bye" and 3 + 2 for "b2". The header's flag bits must be 0, with or without a body.
  const Case cases[] = {
      {"no body: normal disconnection", 0xE0, {}, "", 0x00},
      {"a reason code alone", 0xE0, {0x8E}, "", reason::kSessionTakenOver},
      {"a reason code and no properties", 0xE0, {0x8B, 0x00}, "", reason::kServerShuttingDown},
      {"Reason String and Server Reference",
       0xE0,
       {0x9C, 0x0B, 0x1F, 0x00, 0x03, 'b', 'y', 'e', 0x1C, 0x00, 0x02, 'b', '2'},
       "",
       reason::kUseAnotherServer,
       "bye",
       "b2"},
      {"Session Expiry Interval and a User Property",
       0xE0,
       {0x00, 0x0C, 0x11, 0x00, 0x00, 0x00, 0x00, 0x26, 0x00, 0x01, 'k', 0x00, 0x01, 'v'},
       "",
       0x00},
      {"flags", 0xE2, {}, "mqtt DISCONNECT malformed: e200"},
      {"flags before a reason code", 0xE1, {0x8E}, "mqtt DISCONNECT malformed: e1018e"},
      {"a property no DISCONNECT carries",
       0xE0,
       {0x81, 0x02, 0x24, 0x01},
       "mqtt DISCONNECT malformed: property 0x24 is not allowed here"},
      {"bytes after the properties", 0xE0, {0x00, 0x00, 0xFF}, "mqtt DISCONNECT malformed: e0030000ff"},
      {"property length past the end",
       0xE0,
       {0x8E, 0x03, 0x1F, 0x00},
       "mqtt DISCONNECT malformed: a property length of 3 past the packet's end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decodeDisconnect(c.header, c.body);
    EXPECT_EQ(errorOf(got), c.error);
    if (!got) continue;
    // The code is handed on as it came, a normal disconnection and a refusal alike; what to do
    // about it is the caller's choice.
    EXPECT_EQ(got->code, c.code);
    EXPECT_EQ(got->reasonString, c.reasonString);
    EXPECT_EQ(got->serverReference, c.serverReference);
    if (got->reasonString) {
      EXPECT_TRUE(inside(*got->reasonString, c.body));
    }
  }
}

TEST(Decoders, PublishVersion5) {
  struct Case {
    const char* name;
    std::uint8_t header;
    Bytes body;
    std::string error;  // empty: decoded
    std::string topic{};
    std::uint8_t qos = 0;
    std::uint16_t id = 0;
    std::string payload{};
    bool retain = false;
  };
  // The property list lies between the identifier, or the topic at QoS 0, and the payload. In the
  // first row its length 0x0E is 14: 2 for Payload Format, 5 for Message Expiry and 7 for the User
  // Property. The payload must come out as "on", with none of those bytes in front. A Topic Alias
  // is refused outright. An alias of 0 fails earlier, in the check of the property's range, and so
  // has another text.
  const Case cases[] = {
      {"QoS 1, properties skipped",
       0x32,
       {0x00, 0x01, 't',  0x00, 0x05,                    // topic, identifier
        0x0E, 0x01, 0x01, 0x02, 0x00, 0x00, 0x00, 0x3C,  // Payload Format, Message Expiry
        0x26, 0x00, 0x01, 'k',  0x00, 0x01, 'v',         // User Property
        'o',  'n'},
       "",
       "t",
       1,
       5,
       "on"},
      {"QoS 0, no properties", 0x30, {0x00, 0x01, 't', 0x00, 'x'}, "", "t", 0, 0, "x"},
      {"Subscription Identifiers, retained",
       0x31,
       {0x00, 0x01, 't', 0x04, 0x0B, 0x01, 0x0B, 0x02},
       "",
       "t",
       0,
       0,
       "",
       true},
      {"no property length",
       0x30,
       {0x00, 0x01, 't'},
       "mqtt PUBLISH malformed: a property length cut short or longer than four bytes"},
      {"no property length after the identifier",
       0x32,
       {0x00, 0x01, 't', 0x00, 0x05},
       "mqtt PUBLISH malformed: a property length cut short or longer than four bytes"},
      {"a Topic Alias",
       0x30,
       {0x00, 0x00, 0x03, 0x23, 0x00, 0x01, 'x'},
       "mqtt PUBLISH malformed: a Topic Alias, which this client does not allow"},
      {"Topic Alias 0",
       0x30,
       {0x00, 0x01, 't', 0x03, 0x23, 0x00, 0x00},
       "mqtt PUBLISH malformed: property 0x23 out of range: 0"},
      {"property length past the end",
       0x32,
       {0x00, 0x01, 't', 0x00, 0x05, 0x05, 0x01, 0x01},
       "mqtt PUBLISH malformed: a property length of 5 past the packet's end"},
      {"a property no PUBLISH carries",
       0x30,
       {0x00, 0x01, 't', 0x04, 0x1F, 0x00, 0x01, 'x'},
       "mqtt PUBLISH malformed: property 0x1f is not allowed here"},
      {"QoS 3", 0x36, {0x00, 0x01, 't', 0x00}, "mqtt PUBLISH malformed: QoS 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = decodePublish(c.header, c.body, Version::kV5);
    EXPECT_EQ(errorOf(got), c.error);
    if (!got) continue;
    EXPECT_EQ(got->topic, c.topic);
    EXPECT_EQ(got->qos, c.qos);
    EXPECT_EQ(got->packetId, c.id);
    // The payload is a range of bytes; it is copied into a string to be compared with the row.
    EXPECT_EQ(std::string(got->payload.begin(), got->payload.end()), c.payload);
    EXPECT_EQ(got->retain, c.retain);
  }
}

TEST(Decoders, ReasonText) {
  // A broker's Reason String may run to 65,535 bytes; the text keeps its
  // start, never half a character.
  const std::string longest(65535, 'r');
  // Exactly at the limit of 64 bytes: the text is kept whole and gets no dots.
  const std::string exact(64, 'e');
  // The 63 letters are followed by the two bytes of U+00E9, so a cut after 64 bytes would keep the
  // first of them alone. The cut moves back to 63.
  const std::string wide = std::string(63, 'w') + "\u00e9tat";  // the cut falls inside U+00E9
  struct Case {
    std::uint8_t code;
    // A view, so the long texts above are named locals that live as long as the table.
    std::optional<std::string_view> reasonString;
    std::string want;
  };
  // An empty reason string is treated like a missing one, without a colon at the end. A code
  // without a known name still shows its number, and keeps the broker's text when there is one.
  // The three dots are added only when something was cut off.
  const Case cases[] = {
      {0x87, std::nullopt, "Not authorized (0x87)"},
      {0x87, "denied", "Not authorized (0x87): denied"},
      {0x87, "", "Not authorized (0x87)"},
      {0x9C, std::nullopt, "Use another server (0x9c)"},
      {0x00, std::nullopt, "Success (0x00)"},
      {0x7F, std::nullopt, "Unknown reason (0x7f)"},
      {0x03, "x", "Unknown reason (0x03): x"},
      {0x87, longest, "Not authorized (0x87): " + std::string(64, 'r') + "..."},
      {0x87, exact, "Not authorized (0x87): " + exact},
      {0x87, wide, "Not authorized (0x87): " + std::string(63, 'w') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(reasonText(c.code, c.reasonString), c.want);
}

}  // namespace
}  // namespace mqtt
