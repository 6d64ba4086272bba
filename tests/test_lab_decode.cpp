// The lab's decoders of control-code replies: hostile lengths inside the
// bytes never take a decoder past the bytes it was given (each case holds its
// bytes in a vector of exactly that size, so the sanitizer build sees any
// read past them), and the command line's codes and hex bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ioctl_decode.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The built-in printer's configuration: configuration, interface, two bulk
// endpoints.
Bytes goodConfiguration() {
  return {0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0xE0, 0x01,  //
          0x09, 0x04, 0x00, 0x00, 0x02, 0x07, 0x01, 0x02, 0x00,  //
          0x07, 0x05, 0x01, 0x02, 0x40, 0x00, 0x00,              //
          0x07, 0x05, 0x82, 0x02, 0x40, 0x00, 0x00};
}

Bytes withByte(Bytes bytes, size_t offset, uint8_t value) {
  bytes[offset] = value;
  return bytes;
}

Bytes cut(Bytes bytes, size_t length) {
  bytes.resize(length);
  return bytes;
}

size_t endpointCount(const nlohmann::ordered_json& decoded) {
  const auto& configuration = decoded["configuration"];
  if (configuration.is_null() || configuration["interfaces"].empty()) return 0;
  return configuration["interfaces"][0]["endpoints"].size();
}

TEST(LabDecode, ConfigurationWalkStopsAtHostileLengths) {
  struct Case {
    const char* name;
    Bytes bytes;
    size_t walked;        // bytes taken as whole descriptors
    size_t endpoints;     // endpoints hung on the first interface
    const char* problem;  // part of the first problem, "" for none
  };
  const Case cases[] = {
      {"well formed", goodConfiguration(), 32, 2, ""},
      {"bLength 0 in the middle", withByte(goodConfiguration(), 18, 0), 18, 0,
       "bLength 0 at offset 18"},
      {"bLength 1 never reads the next descriptor", withByte(goodConfiguration(), 25, 1), 25, 1,
       "bLength 1 at offset 25"},
      {"last descriptor longer than the reply", withByte(goodConfiguration(), 25, 8), 25, 1,
       "claims 8 bytes, 7 are left"},
      {"first descriptor longer than the reply", withByte(goodConfiguration(), 0, 0xFF), 0, 0,
       "claims 255 bytes, 32 are left"},
      {"cut inside an endpoint", cut(goodConfiguration(), 29), 25, 1, "claims 7 bytes, 4 are left"},
      {"a lone byte after the last descriptor", [] {
         Bytes b = goodConfiguration();
         b.push_back(0x07);
         return b;
       }(),
       32, 2, "1 byte left at offset 32"},
      // An interface descriptor too short for its fields is only a type and
      // a length: the endpoints after it have no interface to hang on.
      {"interface shorter than its fields", [] {
         Bytes b = goodConfiguration();
         b[9] = 4;
         b.erase(b.begin() + 13, b.begin() + 18);
         b[2] = static_cast<uint8_t>(b.size());
         return b;
       }(),
       27, 0, ""},
      {"wTotalLength says more than came", withByte(goodConfiguration(), 2, 0x40), 32, 2,
       "wTotalLength 64, 32 bytes returned"},
      {"nothing", Bytes{}, 0, 0, "no configuration descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lab::Decoding d = lab::decodeReply(lab::ReplyShape::ConfigDescriptor, c.bytes);
    EXPECT_EQ(d.json["bytesWalked"].get<size_t>(), c.walked) << d.json.dump(2);
    EXPECT_EQ(endpointCount(d.json), c.endpoints) << d.json.dump(2);
    const auto& problems = d.json["problems"];
    if (std::string(c.problem).empty()) {
      EXPECT_TRUE(problems.empty()) << problems.dump();
    } else {
      ASSERT_FALSE(problems.empty());
      EXPECT_NE(problems[0].get<std::string>().find(c.problem), std::string::npos)
          << problems.dump();
    }
  }
}

TEST(LabDecode, ShortRepliesDecodeOnlyWhatCame) {
  // A device descriptor cut after bMaxPacketSize0: its fields up to there.
  Bytes device = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40};
  lab::Decoding d = lab::decodeReply(lab::ReplyShape::DeviceDescriptor, device);
  EXPECT_EQ(d.json["bMaxPacketSize0"], 64);
  EXPECT_FALSE(d.json.contains("idVendor"));
  EXPECT_TRUE(d.json.contains("problem"));

  // A device ID whose length field claims more than was returned: the text
  // is what came; a field below its own two bytes gives no text.
  Bytes id = {0x01, 0x00, 'M', 'F', 'G', ':', 'A', ';', 'M', 'D'};
  d = lab::decodeReply(lab::ReplyShape::DeviceIdWithLength, id);
  EXPECT_EQ(d.json["lengthField"], 256);
  EXPECT_EQ(d.json["text"], "MFG:A;MD");
  ASSERT_EQ(d.json["pairs"].size(), 2u);
  EXPECT_EQ(d.json["pairs"][1]["value"], nullptr);
  d = lab::decodeReply(lab::ReplyShape::DeviceIdWithLength, Bytes{0x00, 0x01, 'X', ':', 'Y'});
  EXPECT_EQ(d.json["text"], "");

  for (lab::ReplyShape shape : {lab::ReplyShape::PortStatus, lab::ReplyShape::DeviceStatus,
                                lab::ReplyShape::UserParams, lab::ReplyShape::Value32}) {
    EXPECT_TRUE(lab::decodeReply(shape, Bytes{}).json.contains("problem"));
  }
}

TEST(LabDecode, CodesAndHexFromTheCommandLine) {
  std::string error;
  struct Code {
    const char* text;
    std::optional<uint32_t> code;
  };
  const Code codes[] = {
      {"IOCTL_VORLA_GET_DEVICE_ID", 0x00220000}, {"ioctl_vorla_get_device_id", 0x00220000},
      {"GET_DEVICE_ID", 0x00220000},             {"IOCTL_PAR_QUERY_DEVICE_ID", 0x0016000C},
      {"par_query_device_id", 0x0016000C},       {"0x00220018", 0x00220018},
      {"2228248", 0x00220018},                   {"0xFFFFFFFF", 0xFFFFFFFF},
      {"0x100000000", std::nullopt},             {"4294967296", std::nullopt},
      {"0x", std::nullopt},                      {"12ab", std::nullopt},
      {"QUERY_DEVICE_ID", std::nullopt},         {"", std::nullopt},
  };
  for (const Code& c : codes) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lab::parseControlCode(c.text, error), c.code);
  }
  EXPECT_EQ(lab::controlCodes().size(), 14u);

  EXPECT_EQ(lab::parseHexBytes("01 00 00 00 02 00 00 00", error), Bytes({1, 0, 0, 0, 2, 0, 0, 0}));
  EXPECT_EQ(lab::parseHexBytes("0100 ff", error), Bytes({1, 0, 0xFF}));
  EXPECT_EQ(lab::parseHexBytes("", error), Bytes{});
  for (const char* bad : {"0", "01 0", "0 1", "0g", "0x01", "01-02"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(lab::parseHexBytes(bad, error));
  }
}

}  // namespace
