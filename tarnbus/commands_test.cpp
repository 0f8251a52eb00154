// The device commands over a scripted bus: request bytes, reply decoding, failures and JSON forms.
#include <gtest/gtest.h>

#include <limits>

#include "tarnbus/internal/tarnsensors/tarnsensors.h"
#include "tarnbus/scripted_bus.h"
#include "tarnbus/tarnbus.h"

namespace tarn::tarnbus {
namespace {

using nlohmann::json;

// Each test gets a fresh scripted bus with a Tarnbus over it. Replies are pushed onto the bus
// beforehand, and the bus records every request it receives.
struct Fixture {
  std::shared_ptr<ScriptedBus> bus = std::make_shared<ScriptedBus>();
  std::shared_ptr<Tarnbus> tb = CreateTarnbus(bus);
};

// Joins the parts in order into one byte string.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- Discover ----

TEST(Discover, DecodesAndFails) {
  struct Case {
    const char* name;
    uint8_t status;
    Bytes data;
    const ErrorKind* err;
  };
  // The data is a version byte, a 4-byte little-endian serial (0x075BCD15 = 123456789) and a class
  // byte. With four bytes, the serial takes the three that are there without error, and the class
  // read then finds nothing. Status 5 still decodes, while statuses 13 and 14 map to their error
  // kinds.
  const Case cases[] = {
      {"full", 0, {0x02, 0x15, 0xCD, 0x5B, 0x07, 0x02}, nullptr},
      {"not ready is accepted", 5, {0x02, 0x15, 0xCD, 0x5B, 0x07, 0x02}, nullptr},
      {"five bytes", 0, {0x02, 0x15, 0xCD, 0x5B, 0x07}, &kEOF},
      {"four bytes", 0, {0x02, 0x15, 0xCD, 0x5B}, &kEOF},
      {"command error", 13, {}, &kCommandError},
      {"package error", 14, {}, &kPackageError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.bus->PushReply(c.status, c.data);
    auto d = f.tb->Discover();
    // The request is recorded even when its reply leads to an error.
    const auto req = f.bus->Requests().at(0);
    EXPECT_EQ(req.Cmd, kCmdDiscover);
    EXPECT_TRUE(req.Data.empty());
    if (c.err) {
      ASSERT_FALSE(d);
      EXPECT_TRUE(Is(d.error(), *c.err)) << d.error().Message();
      continue;
    }
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->Version, 2);
    EXPECT_EQ(d->Serial, 123456789u);
    EXPECT_EQ(d->Class, 2);
    EXPECT_EQ(json(*d), json::parse(R"({"version":2,"serial":123456789,"class":2})"));
  }
}

TEST(Discover, SubCommandDataAndSequenceError) {
  Fixture f;
  f.bus->PushReply(0, {1, 0, 0, 0, 0, 2});
  // Two data functions are passed, and the request data is {7, 8}, the first function's bytes.
  auto d = f.tb->Discover({[] { return Bytes{7, 8}; }, [] { return Bytes{9}; }});
  ASSERT_TRUE(d);
  EXPECT_EQ(f.bus->Requests().at(0).Data, (Bytes{7, 8}));

  // The reply carries sequence 0 while the request carries 2, so the mismatch fails the call.
  f.bus->PushReplyWithSeq(0, {1, 0, 0, 0, 0, 2}, 0);  // request carries 2
  d = f.tb->Discover();
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), kSequenceError));
}

// ---- Description ----

tarnsensors::Models Catalogue() {
  tarnsensors::Models m;
  tarnsensors::Model model;
  model.Name = "Tarn CO2 Probe";
  model.Firmware = tarnsensors::Firmware{.Number = 1201, .Variants = {}};
  m["co2"] = model;
  tarnsensors::Model noFirmware;
  noFirmware.Name = "No Firmware";
  m["nofw"] = noFirmware;
  return m;
}

// Fixed part: one unused byte, then the 16-bit minor, major, print number and software number, one
// hw config byte, the 16-bit prod data, and finally a length-prefixed description. That is 12
// bytes plus the text.
Bytes DescriptionHead(uint16_t swNumber, std::string_view swDesc) {
  Writer w;
  w.WriteUint8(0xEE);  // unused
  w.WriteUint16(4);    // minor
  w.WriteUint16(1);    // major
  w.WriteUint16(42);   // print number
  w.WriteUint16(swNumber);
  w.WriteUint8(3);     // hw config
  w.WriteUint16(777);  // prod data
  EXPECT_TRUE(w.WritePString(swDesc));
  return w.Take();
}

// The value is the number, minor and major, followed by a text. Even for "boot" this comes to 6 +
// 1 + 4 = 11 bytes, so WriteDictElement gives it type 7.
Bytes VersionsElement(uint8_t key, uint16_t number, uint16_t minor, uint16_t major, std::string_view desc) {
  Writer v;
  v.WriteUint16(number);
  v.WriteUint16(minor);
  v.WriteUint16(major);
  EXPECT_TRUE(v.WritePString(desc));
  Writer w;
  EXPECT_TRUE(w.WriteDictElement(key, v.Bytes()));
  return w.Take();
}

TEST(Description, FullAnswerOverSeveralSegments) {
  // OTP value: 4-byte serial, three 16-bit numbers and a byte, 11 bytes in all.
  Writer otp;
  otp.WriteUint32(0xA1B2C3D4);
  otp.WriteUint16(11);
  otp.WriteUint16(12);
  otp.WriteUint16(42);
  otp.WriteUint8(3);
  Writer dict;
  ASSERT_TRUE(dict.WriteDictElement(2, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  ASSERT_TRUE(dict.WriteDictElement(9, Bytes(20, 0x55)));  // unknown key: skipped
  ASSERT_TRUE(dict.WriteDictElement(4, otp.Bytes()));
  const Bytes answer = Concat({DescriptionHead(1201, "r2"), VersionsElement(1, 11, 0, 2, "boot"),
                               VersionsElement(3, 1201, 4, 1, "app build 7"), dict.Bytes()});
  // The answer has to exceed one segment of 58 bytes, which forces a second request.
  ASSERT_GT(answer.size(), 58u);

  Fixture f;
  for (int i = 0; i < 3; ++i) f.bus->Push(SegmentedAnswer(answer, 1));
  auto d = f.tb->Description(Catalogue());
  ASSERT_TRUE(d) << d.error().Message();
  const auto reqs = f.bus->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Cmd, kCmdDescription);
  // Both requests carry three bytes. The second one's middle bytes hold 58 instead of 0, which is
  // where the first segment ended.
  EXPECT_EQ(reqs[0].Data, (Bytes{0, 0, 0}));
  EXPECT_EQ(reqs[1].Data, (Bytes{0, 58, 0}));

  EXPECT_EQ(d->Name, "Tarn CO2 Probe");
  EXPECT_EQ(d->SwMajor, 1);
  EXPECT_EQ(d->SwMinor, 4);
  EXPECT_EQ(d->SwNumber, 1201);
  EXPECT_EQ(d->ProdData, 777);
  EXPECT_EQ(d->SwDesc, "r2");
  // Key 9 is skipped, so the entries are bootloader, application, uid96 and otp1.
  ASSERT_EQ(d->Dict.size(), 4u);
  // The twelve bytes are stored in reverse: 1 through 12 become 12 down to 1.
  EXPECT_EQ(std::get<DescriptionUid96>(d->Dict.at("uid96")),
            (DescriptionUid96{12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(std::get<DescriptionApplication>(d->Dict.at("application")).Desc, "app build 7");

  const json want = json::parse(R"({
    "name": "Tarn CO2 Probe", "sw_minor": 4, "sw_major": 1, "print_number": 42, "sw_number": 1201,
    "hw_config": 3, "prod_data": 777, "sw_desc": "r2",
    "dict": {
      "bootloader": {"sw_number": 11, "sw_minor": 0, "sw_major": 2, "desc": "boot"},
      "application": {"sw_number": 1201, "sw_minor": 4, "sw_major": 1, "desc": "app build 7"},
      "uid96": "DAsKCQgHBgUEAwIB",
      "otp1": {"serial": 2712847316, "bootloader_sw_number": 11, "application_sw_number": 12,
               "print_number": 42, "hw_config": 3}
    }})");
  EXPECT_EQ(json(*d), want);
}

TEST(Description, EdgeCases) {
  const tarnsensors::Models catalogue = Catalogue();
  {  // no catalogue match, no dictionary: neither key in JSON
    auto d = ParseDescription(DescriptionHead(0, "x"), catalogue);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Name, "");
    const json j = *d;
    // An empty name and an empty dictionary are both left out of the JSON.
    EXPECT_FALSE(j.contains("name"));
    EXPECT_FALSE(j.contains("dict"));
  }
  struct Case {
    const char* name;
    Bytes answer;
  };
  Bytes cutHead = DescriptionHead(1, "abc");
  // Five bytes end inside the fixed part: after the unused byte, minor and major, the print number
  // read finds nothing.
  cutHead.resize(5);
  Bytes cutOtp = DescriptionHead(1, "");
  // Tag 0x21 is key 4 with type 1, which carries only 2 bytes. The OTP handler reads past them,
  // and its EOF fails the description.
  cutOtp.insert(cutOtp.end(), {0x21, 1, 2});  // key 4, type 1: handler runs out of data
  Bytes bareUid = DescriptionHead(1, "");
  // Unlike the eight-byte uid96 below, a uid96 with no byte at all is an error.
  bareUid.push_back(0x16);  // key 2, type 6, and nothing after it
  const Case failing[] = {
      {"empty answer", {}},
      {"ends in the fixed part", cutHead},
      {"handler runs out of data", cutOtp},
      {"uid96 without a byte", bareUid},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.name);
    auto d = ParseDescription(c.answer, catalogue);
    ASSERT_FALSE(d);
    EXPECT_TRUE(Is(d.error(), kEOF));
  }

  Fixture f;
  // Status 5 is not an error here, but the empty answer makes the first read fail with EOF.
  f.bus->PushReply(5);  // "Not ready" gives an empty answer, which fails at the first read
  auto d = f.tb->Description(catalogue);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "EOF");
}

TEST(Description, ShortUid96IsAPartialValue) {
  // Eight bytes where twelve belong: they fill the low end of the identifier, and the description
  // stands.
  Bytes answer = DescriptionHead(1201, "r2");
  Writer dict;
  ASSERT_TRUE(dict.WriteDictElement(2, Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  answer.insert(answer.end(), dict.Bytes().begin(), dict.Bytes().end());
  auto d = ParseDescription(answer, Catalogue());
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Name, "Tarn CO2 Probe");
  // The reversed eight bytes fill the low end, and the four high bytes stay zero.
  EXPECT_EQ(std::get<DescriptionUid96>(d->Dict.at("uid96")),
            (DescriptionUid96{0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(json(*d)["dict"]["uid96"], "AAAAAAgHBgUEAwIB");
}

TEST(Description, InvalidUtf8TextsStillWriteJson) {
  // 0xFF and the lone lead byte 0xC3 each become U+FFFD, which is EF BF BD in UTF-8.
  auto d = ParseDescription(DescriptionHead(0, "a\xFF\xC3"), Catalogue());
  ASSERT_TRUE(d);
  EXPECT_EQ(json(*d)["sw_desc"], "a\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_NO_THROW(json(*d).dump());
}

// ---- Capabilities ----

Bytes Class2Record(uint8_t version, std::vector<std::array<std::string, 3>> chans, std::vector<uint8_t> acc,
                   uint8_t extension = 0) {
  Writer w;
  w.WriteUint8(version);
  w.WriteUint8(extension);
  w.WriteUint8(static_cast<uint8_t>(chans.size()));
  w.WriteUint16(10);   // lead
  w.WriteUint16(250);  // conversion
  w.WriteUint16(750);  // pause
  w.WriteFloat32(0.1f);
  w.WriteFloat32(2.5f);
  w.WriteFloat32(3.0f);
  EXPECT_TRUE(w.WritePString("Kv2-QZA"));
  for (int field = 0; field < 3; ++field) {
    for (const auto& c : chans) EXPECT_TRUE(w.WritePString(c[field]));
  }
  for (uint8_t a : acc) w.WriteUint8(a);
  if (version == 2) {
    w.WriteUint32(0);
    w.WriteUint16(0);
    w.WriteUint32(86400);
    w.WriteUint16(0xBEEF);
  }
  return w.Take();
}

TEST(Capabilities, Class2VersionsAndJson) {
  const Bytes hash{0x01, 0x02, 0x03, 0x04, 0x99};
  {
    Fixture f;
    // The reply is five bytes, and the hash takes the first four.
    f.bus->PushReply(0, hash);
    f.bus->Push(SegmentedAnswer(Class2Record(1, {}, {}), 2));
    auto c = f.tb->CapabilitiesClass(2);
    ASSERT_TRUE(c) << c.error().Message();
    const auto reqs = f.bus->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The first data byte selects what is asked: 1 for the hash, 2 for a class record here, 3 for
    // an extension (see the Extension test). For records, the class number follows it.
    EXPECT_EQ(reqs[0].Data, Bytes{0x01});
    EXPECT_EQ(reqs[1].Data, (Bytes{0x02, 0x02, 0, 0}));
    // The text form has seven characters, and the JSON form appends "=".
    EXPECT_EQ(c->Hash.String(), "AEBAGBA");
    ASSERT_NE(c->GetCapabilitiesClass2(), nullptr);
    EXPECT_TRUE(c->Value->Channels.empty());
    const json j = c->MarshalJSON();
    EXPECT_EQ(j["hash"], "AEBAGBA=");
    // The float is written in its shortest form, "0.1", not as its double expansion.
    EXPECT_EQ(j["value"]["idle_current"].dump(), "0.1");
    EXPECT_EQ(j["value"]["channels"], json::object());
    EXPECT_FALSE(j["value"].contains("user_config"));
    EXPECT_FALSE(j["value"].contains("calibration_config"));
    EXPECT_FALSE(j.contains("ext_class"));
  }
  {
    Fixture f;
    // Two bytes are too few for a hash, and this is no error.
    f.bus->PushReply(0, {7, 7});  // too short for a hash: stays zero
    const Bytes rec =
        Class2Record(2, {{{"T", "Temperature", "°C"}}, {{"RH", "Humidity", "%"}}}, {0x0A, 0x13});
    // Over 58 bytes, so the record spans two segments. That is why the same answer is pushed
    // twice.
    ASSERT_GT(rec.size(), 58u);
    f.bus->Push(SegmentedAnswer(rec, 2));
    f.bus->Push(SegmentedAnswer(rec, 2));
    auto c = f.tb->CapabilitiesClass(2);
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_EQ(c->Hash.String(), "AAAAAAA");
    const auto& v = *c->Value;
    EXPECT_EQ(v.ConversionTime, 250);
    ASSERT_EQ(v.Channels.size(), 2u);
    EXPECT_EQ(v.Channels.at(1).Name, "Humidity");
    // 0x0A means 2 digits in mode 1, giving "%0.2f". 0x13 means 3 digits in mode 2, giving
    // "%0.3e".
    EXPECT_EQ(v.Channels.at(0).DisplayAccuracy.Fmt, "%0.2f");
    EXPECT_EQ(v.Channels.at(1).DisplayAccuracy.Fmt, "%0.3e");
    const json j = c->MarshalJSON();
    EXPECT_EQ(j["value"]["user_config"], json::object());  // zero date and checksum left out
    EXPECT_EQ(j["value"]["calibration_config"],
              json::parse(R"({"change_date":"2000-01-02T00:00:00Z","checksum":48879})"));
    EXPECT_EQ(j["value"]["channels"]["1"], json::parse(R"({"symbol":"RH","name":"Humidity","unit":"%",
                              "display_accuracy":{"digits":3,"mode":2,"fmt":"%0.3e"}})"));

    // The JSON form reads back to the same record.
    auto back = CapabilitiesClass::UnmarshalJSON(j);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->Hash, c->Hash);
    EXPECT_EQ(back->MarshalJSON(), j);
  }
}

TEST(Capabilities, Failures) {
  struct Case {
    const char* name;
    uint8_t cls;
    std::function<void(ScriptedBus&)> script;
    std::string err;
    size_t exchanges;
  };
  const Case cases[] = {
      {"class 3 after both exchanges", 3,
       [](ScriptedBus& b) {
         b.PushReply(0, {1, 2, 3, 4});
         // Both exchanges happen before class 3 is refused.
         b.Push(SegmentedAnswer({1, 2, 3}, 2));
       },
       "unknown capability class", 2},
      {"status error on the hash", 2, [](ScriptedBus& b) { b.PushReply(15); }, "CRC error", 1},
      {"unknown version", 2,
       [](ScriptedBus& b) {
         b.PushReply(0, {1, 2, 3, 4});
         b.Push(SegmentedAnswer(Class2Record(3, {}, {}), 2));
       },
       "unknown capabilities class version: 3", 2},
      {"record ends early", 2,
       [](ScriptedBus& b) {
         b.PushReply(0, {1, 2, 3, 4});
         Bytes rec = Class2Record(1, {{{"T", "Temp", "C"}}}, {0x0A});
         // Version 1 has no config blocks after the accuracy bytes, so dropping the last byte
         // removes the only accuracy byte.
         rec.pop_back();  // no display accuracy byte
         b.Push(SegmentedAnswer(rec, 2));
       },
       "EOF", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.script(*f.bus);
    auto got = f.tb->CapabilitiesClass(c.cls);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.err);
    EXPECT_EQ(f.bus->Requests().size(), c.exchanges);
  }
}

TEST(Capabilities, Extension) {
  // An extension record for class 1: the version byte followed by a float sample rate.
  Writer rec;
  rec.WriteUint8(1);
  rec.WriteFloat32(0.5f);
  {
    Fixture f;
    f.bus->Push(SegmentedAnswer(rec.Bytes(), 2));
    auto e = f.tb->CapabilitiesClassExtension(1);
    ASSERT_TRUE(e && e->has_value());
    EXPECT_EQ(f.bus->Requests().at(0).Data, (Bytes{0x03, 0x01, 0, 0}));
    const auto& e1 = std::get<CapabilitiesClassExtension1>((*e)->Value);
    EXPECT_EQ(e1.SampleRate, 0.5f);
    EXPECT_EQ(json(**e), json::parse(R"({"class":1,"value":{"version":1,"sample_rate":0.5}})"));
  }
  {
    Fixture f;
    f.bus->Push(SegmentedAnswer(rec.Bytes(), 2));
    // Class 2 has no extension decoding. The result is an empty optional, not an error, and still
    // after one request.
    auto e = f.tb->CapabilitiesClassExtension(2);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->has_value());
    EXPECT_EQ(f.bus->Requests().size(), 1u);
  }
  {
    Fixture f;
    f.bus->Push(SegmentedAnswer({}, 2));
    auto e = f.tb->CapabilitiesClassExtension(1);
    ASSERT_FALSE(e);
    EXPECT_TRUE(Is(e.error(), kEOF));
  }
}

TEST(CapabilitiesHash, Texts) {
  struct Case {
    std::array<uint8_t, 4> bytes;
    std::string text;
  };
  // Four bytes always give a seven-character text, and UnmarshalJSON accepts it with or without
  // the trailing "=".
  const Case cases[] = {
      {{0, 0, 0, 0}, "AAAAAAA"}, {{1, 2, 3, 4}, "AEBAGBA"}, {{0xFF, 0xFF, 0xFF, 0xFF}, "777777Y"}};
  for (const auto& c : cases) {
    CapabilitiesClassHash h{c.bytes};
    EXPECT_EQ(h.String(), c.text);
    EXPECT_EQ(h.MarshalJSON(), c.text + "=");
    EXPECT_EQ(*CapabilitiesClassHash::UnmarshalJSON(json(c.text)), h);
    EXPECT_EQ(*CapabilitiesClassHash::UnmarshalJSON(json(c.text + "=")), h);
  }
  // Refused inputs: characters after the "=", a text that is too long, characters outside the
  // alphabet, and values that are not strings.
  for (const json& bad : {json("AEBAGBA=A"), json("AEBAGBAAAAAAAAAA"), json("a!"), json(12), json(nullptr)}) {
    EXPECT_FALSE(CapabilitiesClassHash::UnmarshalJSON(bad)) << bad.dump();
  }
}

TEST(CapabilitiesJson, UnmarshalErrors) {
  struct Case {
    const char* in;
    const char* err;
  };
  const Case cases[] = {
      {R"({"hash":"AAAAAAA=","class":2})", "could not parse capability class '2'"},
      {R"({"hash":"AAAAAAA=","class":2,"value":null})", "could not parse capability class '2'"},
      {R"({"hash":"AAAAAAA=","class":3,"value":{}})", "unknown class"},
      // Numbers that do not fit their field are refused, never wrapped or cut down.
      {R"({"class":258,"value":{}})",
       R"(capabilities class: "class": 258 is not a whole number from 0 to 255)"},
      {R"({"class":-254,"value":{}})",
       R"(capabilities class: "class": -254 is not a whole number from 0 to 255)"},
      {R"({"class":2.5,"value":{}})",
       R"(capabilities class: "class": 2.5 is not a whole number from 0 to 255)"},
      {R"({"class":true,"value":{}})",
       R"(capabilities class: "class": true is not a whole number from 0 to 255)"},
      {R"({"class":2,"value":{"lead_time":65536}})",
       R"(capabilities class 2: "lead_time": 65536 is not a whole number from 0 to 65535)"},
      {R"({"class":2,"value":{"number_of_channels":-1}})",
       R"(capabilities class 2: "number_of_channels": -1 is not a whole number from 0 to 255)"},
      {R"({"class":2,"value":{"idle_current":1e39}})",
       R"(capabilities class 2: "idle_current": 1e+39 is beyond the range of a 32-bit float)"},
      {R"({"class":2,"value":{"idle_current":3.4028236e38}})",
       R"(capabilities class 2: "idle_current": 3.4028236e+38 is beyond the range of a 32-bit float)"},
      {R"({"class":2,"value":{"channels":{"0":{"display_accuracy":{"digits":9}}}}})",
       R"(capabilities class 2: "digits": 9 is not a whole number from 0 to 7)"},
      {R"({"class":2,"value":{"channels":{"0":{"display_accuracy":{"mode":4}}}}})",
       R"(capabilities class 2: "mode": 4 is not a whole number from 0 to 3)"},
      {R"({"class":2,"value":{"version":2,"user_config":{"checksum":70000}}})",
       R"(capabilities class 2: "checksum": 70000 is not a whole number from 0 to 65535)"},
      {R"({"class":2,"value":{},"ext_class":{"class":257}})",
       R"(capabilities class: "class": 257 is not a whole number from 0 to 255)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = CapabilitiesClass::UnmarshalJSON(json::parse(c.in));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.err);
  }
  // The edges of the ranges are taken; the largest float's shortest text reads as a double just above
  // it, which still rounds to it.
  auto edges = CapabilitiesClass::UnmarshalJSON(json::parse(
      R"({"class":2,"value":{"number_of_channels":255,"lead_time":65535,"idle_current":-3.4028235e38,
          "channels":{"0":{"display_accuracy":{"digits":7,"mode":3}}}}})"));
  ASSERT_TRUE(edges) << edges.error().Message();
  const auto* c2 = edges->GetCapabilitiesClass2();
  ASSERT_NE(c2, nullptr);
  EXPECT_EQ(c2->NumberOfChannels, 255);
  EXPECT_EQ(c2->LeadTime, 65535);
  EXPECT_EQ(c2->IdleCurrent, -std::numeric_limits<float>::max());
  // Mode 3 with 7 digits gives "%g" with a precision of 7.
  EXPECT_EQ(c2->Channels.at(0).DisplayAccuracy.Fmt, "%0.7g");
  // Wrong types are errors, not exceptions.
  EXPECT_FALSE(CapabilitiesClass::UnmarshalJSON(json::parse(R"({"class":"two"})")));
  // A channel key that is not a number is refused.
  EXPECT_FALSE(CapabilitiesClass::UnmarshalJSON(json::parse(R"({"class":2,"value":{"channels":{"x":{}}}})")));
  // A generic extension record survives as JSON.
  auto ok = CapabilitiesClass::UnmarshalJSON(json::parse(
      R"({"hash":"AEBAGBA","class":2,"value":{"version":1},"ext_class":{"class":5,"value":[1]}})"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->MarshalJSON()["ext_class"], json::parse(R"({"class":5,"value":[1]})"));
}

TEST(DisplayAccuracy, Formats) {
  struct Case {
    uint8_t byte;
    uint8_t digits, mode;
    const char* fmt;
  };
  // The low three bits give the digits and bits 3 and 4 give the mode. Mode 1 maps to f and mode 2
  // to e, while modes 0 and 3 map to g. Zero digits drop the precision only for g, so 0x00 gives
  // "%g" but 0xE8 (digits 0, mode 1) gives "%0.0f".
  const Case cases[] = {
      {0x0A, 2, 1, "%0.2f"}, {0x13, 3, 2, "%0.3e"}, {0x1D, 5, 3, "%0.5g"}, {0x00, 0, 0, "%g"},
      {0x18, 0, 3, "%g"},    {0x04, 4, 0, "%0.4g"}, {0xE8, 0, 1, "%0.0f"},  // bits 5-7 ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.byte});
    DisplayAccuracy d;
    const uint8_t in[] = {c.byte, 0xFF};
    // One byte is consumed, and the second input byte is left over.
    ASSERT_EQ(*d.Unpack(in), 1u);
    EXPECT_EQ(d.Digits, c.digits);
    EXPECT_EQ(d.Mode, c.mode);
    EXPECT_EQ(d.Fmt, c.fmt);
    EXPECT_EQ(d.Pack(), c.byte & 0x1F);
  }
  DisplayAccuracy d;
  auto e = d.Unpack({});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "DisplayAccuracy: Unpack: to bew bytes");
  // Pack masks the fields: 9 & 7 = 1, and 5 & 3 = 1 shifted by three gives 8, so the result is
  // 0x09.
  EXPECT_EQ((DisplayAccuracy{.Digits = 9, .Mode = 5, .Fmt = ""}.Pack()), 0x09);
  // An empty format is left out of the JSON.
  EXPECT_EQ(json(DisplayAccuracy{.Digits = 1, .Mode = 2, .Fmt = ""}),
            json::parse(R"({"digits":1,"mode":2})"));
}

// ---- Measurement and status ----

TEST(Measure, TriggerAndReset) {
  Fixture f;
  // Status 5 is accepted by Trigger, unlike ReadCurrentData below.
  f.bus->PushReply(5);
  EXPECT_TRUE(f.tb->Trigger());
  f.bus->PushReply(13);
  auto st = f.tb->Trigger({[] { return Bytes{3}; }});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kCommandError));
  f.bus->PushReply(14);  // Reset does not look at the status
  EXPECT_TRUE(f.tb->Reset(0x01020304, 9));
  const auto reqs = f.bus->Requests();
  EXPECT_EQ(reqs[0].Cmd, kCmdTrigger);
  EXPECT_TRUE(reqs[0].Data.empty());
  EXPECT_EQ(reqs[1].Data, Bytes{3});
  EXPECT_EQ(reqs[2].Cmd, kCmdReset);
  // The 32-bit argument is written little-endian, followed by the byte 9.
  EXPECT_EQ(reqs[2].Data, (Bytes{4, 3, 2, 1, 9}));
}

TEST(Measure, ReadCurrentData) {
  struct Case {
    const char* name;
    Bytes data;
    std::vector<float> want;
  };
  const Case cases[] = {
      {"two values", {0x21, 0, 0, 0x80, 0x3F, 0, 0, 0, 0x40}, {1.0f, 2.0f}},
      {"counter only", {0x21}, {}},
      {"extra bytes ignored", {0x21, 0, 0, 0x80, 0x3F, 9}, {1.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.bus->PushReply(0, c.data);
    auto d = f.tb->ReadCurrentData(false);
    ASSERT_TRUE(d);
    auto req = f.bus->Requests().at(0);
    // Passing false sends the data byte 1, and passing true sends no data.
    EXPECT_EQ(req.Data, Bytes{1});
    // The packed request keeps the command in the low six bits of its second byte, with 0x20 set.
    EXPECT_EQ(req.Pack()[1] & 0x3F, 0x20 | kCmdReadCurrentData);
    EXPECT_EQ(d->Counter, 1);
    EXPECT_EQ(d->Flags, 2);
    EXPECT_EQ(d->Value, c.want);
  }
  Fixture f;
  f.bus->PushReply(0, {});
  auto d = f.tb->ReadCurrentData(true);
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), kEOF));
  EXPECT_TRUE(f.bus->Requests().at(0).Data.empty());
  f.bus->PushReply(14);
  EXPECT_TRUE(Is(f.tb->ReadCurrentData(false).error(), kPackageError));
  // A conversion that still runs is told apart from a reply without data.
  f.bus->PushReply(5);
  EXPECT_TRUE(Is(f.tb->ReadCurrentData(false).error(), kNotReadyError));
}

TEST(Measure, FlagsStr) {
  // Four binary digits from bit 3 down to bit 0, then the names of the set bits from bit 0 upward,
  // joined by "|".
  const std::pair<uint8_t, const char*> cases[] = {
      {0, "0000"},
      {3, "0011 (ConversionActive|WarningError)"},
      {4, "0100 (Reserved1)"},
      {15, "1111 (ConversionActive|WarningError|Reserved1|Reserved2)"},
  };
  for (const auto& [flags, want] : cases) {
    EXPECT_EQ((ReadCurrentData{.Counter = 0, .Flags = flags, .Value = {}}.FlagsStr()), want);
  }
}

TEST(Measure, ReadNewData) {
  // A more flag byte, a 32-bit tick, then per sample a 16-bit tick and as many floats as the
  // argument asks for: 1 + 4 + 2 × (2 + 8) = 25 bytes.
  Writer full;
  full.WriteUint8(0x01);
  full.WriteUint32(1000);
  for (uint16_t ts : {10, 20}) {
    full.WriteUint16(ts);
    full.WriteFloat32(1.5f);
    full.WriteFloat32(-2.0f);
  }
  ASSERT_EQ(full.Len(), 25u);

  Fixture f;
  f.bus->PushReply(0, full.Bytes());
  auto got = f.tb->ReadNewData(2);
  ASSERT_TRUE(got) << got.error().Message();
  auto& [d, more] = *got;
  EXPECT_TRUE(more);
  EXPECT_EQ(d.Ts, 1000u);
  ASSERT_EQ(d.Data.size(), 2u);
  EXPECT_EQ(d.Data[1].Ts, 20);
  EXPECT_EQ(d.Data[1].Value, (std::vector<float>{1.5f, -2.0f}));
  // The data is stamped with the time its request was recorded.
  EXPECT_EQ(d.Time, f.bus->Requests().at(0).Ts);
  EXPECT_EQ(json(d)["data"][0], json::parse(R"({"ts":10,"value":[1.5,-2.0]})"));

  // A more flag of 0 with tick 1 and no samples.
  f.bus->PushReply(0, {0, 1, 0, 0, 0});
  got = f.tb->ReadNewData(2);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->first.Data.empty());
  EXPECT_FALSE(got->second);

  f.bus->PushReply(0, {0});
  EXPECT_TRUE(Is(f.tb->ReadNewData(2).error(), kEOF));
}

// A batch: the 32-bit reference tick, the more flag, and then the events.
Bytes StatusReply(uint32_t reference, uint8_t more, std::initializer_list<Bytes> events) {
  Writer w;
  w.WriteUint32(reference);
  w.WriteUint8(more);
  for (const auto& e : events) w.Write(e);
  return w.Take();
}

// An event: a 32-bit tick followed by one compact dictionary element.
Bytes Event(uint32_t tick, Bytes element) {
  Writer w;
  w.WriteUint32(tick);
  w.Write(element);
  return w.Take();
}

TEST(StatusEvents, Batches) {
  Fixture f;
  // Ticks run at 32768 per second against the reference 32768. Tag 0x10 is key 2 with type 0
  // (system status), 0x0C is key 1 with type 4 (an 8-byte sensor status), and 0x08 is key 1 with
  // type 0 (the status byte alone).
  f.bus->PushReply(0, StatusReply(32768, 1,
                                  {Event(0, {0x10, 1}),                            // system: PowerUp
                                   Event(16384, {0x0C, 12, 1, 0, 2, 0, 0, 0, 3}),  // sensor: ErrorI2C
                                   Event(32768 + 17, {0x08, 13})}));               // sensor: ErrorUART
  f.bus->PushReply(0, StatusReply(40000, 0, {Event(40000, {0x08, 3})}));
  const auto before = std::chrono::system_clock::now();
  auto [events, err] = f.tb->ReadStatusEvents();
  const auto after = std::chrono::system_clock::now();
  ASSERT_FALSE(err) << err->Message();
  ASSERT_EQ(events.size(), 4u);

  const auto reqs = f.bus->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Data, (Bytes{2, 0, 0, 0, 0}));
  // The next batch is asked from tick 32785 = 0x8011, sent little-endian after the byte 2.
  EXPECT_EQ(reqs[1].Data, (Bytes{2, 0x11, 0x80, 0, 0}));  // from the last event's tick

  EXPECT_EQ(String(events[0].SystemStatus->Status), "PowerUp");
  EXPECT_FALSE(events[0].SensorStatus);
  // One second before now, give or take the rounding to whole milliseconds.
  EXPECT_GE(events[0].Time, before - std::chrono::seconds(1) - std::chrono::microseconds(500));
  EXPECT_LE(events[0].Time, after - std::chrono::seconds(1) + std::chrono::microseconds(500));
  // 16384 ticks make half a second.
  EXPECT_EQ(events[1].Time - events[0].Time, std::chrono::milliseconds(500));
  // 1000.52 ms apart; where each lands after rounding depends on the sub-millisecond part of now.
  const auto apart = events[2].Time - events[0].Time;
  EXPECT_TRUE(apart == std::chrono::milliseconds(1000) || apart == std::chrono::milliseconds(1001));
  for (const auto& e : events)
    EXPECT_EQ(e.Time.time_since_epoch() % std::chrono::milliseconds(1), TimePoint::duration(0));
  // The eight bytes hold the status 12, a 16-bit error1 (1, 0), a 32-bit error2 (2, 0, 0, 0) and a
  // res byte (3).
  const auto& s = *events[1].SensorStatus;
  EXPECT_EQ(String(s.Status), "ErrorI2C");
  EXPECT_EQ(s.Err1, 1);
  EXPECT_EQ(s.Err2, 2u);
  EXPECT_EQ(s.Res, 3);
  EXPECT_EQ(events[2].SensorStatus->Err1, 0);
  EXPECT_EQ(events[3].Ts, 40000u);

  const json j = events[1];
  EXPECT_EQ(j["sensor_status"], json::parse(R"({"status":12,"error1":1,"error2":2,"res":3})"));
  EXPECT_FALSE(j.contains("system_status"));
  // A one-byte sensor status leaves the other fields zero, and zero fields are left out of the
  // JSON.
  EXPECT_EQ(json(events[2])["sensor_status"], json::parse(R"({"status":13})"));
}

TEST(StatusEvents, Failures) {
  struct Case {
    const char* name;
    std::function<void(ScriptedBus&)> script;
    std::string err;
    size_t events;
  };
  const Case cases[] = {
      {"short reply",
       [](ScriptedBus& b) {
         // Four bytes are fewer than the reference tick plus the more flag.
         b.PushReply(0, {1, 2, 3, 4});
       },
       "error in response size", 0},
      {"status error", [](ScriptedBus& b) { b.PushReply(13); }, "rx: command error", 0},
      {"event cut short",
       [](ScriptedBus& b) {
         // The 8-byte sensor element has only two bytes, and this time the error is reported.
         b.PushReply(0, StatusReply(0, 0, {Event(1, {0x0C, 12, 1})}));
       },
       "compact dict parser: EOF", 0},
      {"second batch fails: first kept",
       [](ScriptedBus& b) {
         b.PushReply(0, StatusReply(0, 1, {Event(5, {0x10, 1})}));
         // The events of the batches already read are returned with the error.
         b.PushReply(14);
       },
       "rx: package error", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.script(*f.bus);
    auto [events, err] = f.tb->ReadStatusEvents();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Message(), c.err);
    EXPECT_EQ(events.size(), c.events);
  }
  {  // "more" with nothing to continue from, or a batch that adds nothing: the reading ends
    Fixture f;
    f.bus->PushReply(0, StatusReply(0, 1, {}));
    auto [events, err] = f.tb->ReadStatusEvents();
    EXPECT_FALSE(err);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(f.bus->Requests().size(), 1u);

    f.bus->PushReply(0, StatusReply(0, 1, {Event(5, {0x10, 1})}));
    // With these empty batches after one event, the reading stops after the third request, and the
    // remaining replies go unused.
    for (int i = 0; i < 5; ++i) f.bus->PushReply(0, StatusReply(0, 1, {}));
    auto [events2, err2] = f.tb->ReadStatusEvents();
    EXPECT_FALSE(err2);
    EXPECT_EQ(events2.size(), 1u);
    EXPECT_EQ(f.bus->Requests().size(), 3u);
  }
}

TEST(StatusEvents, TimesAreWholeMilliseconds) {
  // Sub-millisecond parts of "now" and of the tick distance add up before the time is rounded.
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // A whole-millisecond base, so the test controls the sub-millisecond part of now.
  const TimePoint base{milliseconds(1'700'000'000'000)};
  struct Case {
    nanoseconds nowPart;
    uint32_t eventTick;  // the reference tick is 1000
    milliseconds want;
  } cases[] = {
      {microseconds(400), 1000, milliseconds(0)},
      {microseconds(500), 1000, milliseconds(1)},            // halves upward
      {microseconds(400), 1017, milliseconds(1)},            // 0.4 ms + 0.5188 ms
      {nanoseconds(999'999), 1000 - 17, milliseconds(0)},    // 1 ms - 0.5188 ms
      {microseconds(100), 1000 + 32768, milliseconds(1000)}  // one second later
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nowPart.count());
    std::vector<StatusEvent> events;
    auto more = ParseStatusBatch(StatusReply(1000, 0, {Event(c.eventTick, {0x10, 1})}),
                                 base + std::chrono::duration_cast<TimePoint::duration>(c.nowPart), events);
    ASSERT_TRUE(more) << more.error().Message();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Time - base, c.want);
  }
}

TEST(StatusEvents, EndsWhenTheTickStopsAdvancing) {
  // Every batch announces more; the reading goes on only while the last event's tick moves forward
  // (modulo 2^32).
  struct Case {
    const char* name;
    std::vector<uint32_t> lastTicks;  // the one event of each batch
    size_t requests;
  } cases[] = {
      {"repeats its last tick", {5, 5, 5, 5}, 2},
      {"goes back", {100, 50, 200}, 2},
      {"wraps around", {0xFFFFFFF0, 0x10, 0x10}, 3},
      {"advances", {1, 2, 3}, 4},  // the script then runs out: an error ends the reading
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (uint32_t tick : c.lastTicks) f.bus->PushReply(0, StatusReply(tick, 1, {Event(tick, {0x10, 1})}));
    auto [events, err] = f.tb->ReadStatusEvents();
    EXPECT_EQ(f.bus->Requests().size(), c.requests);
    // Each batch carries one event, and the fourth request of "advances" finds no reply.
    EXPECT_EQ(events.size(), std::min(c.requests, c.lastTicks.size()));
  }
}

TEST(StatusTexts, Table) {
  const std::pair<uint8_t, const char*> sensor[] = {{0, "Unknown"}, {3, "Ready"},          {5, "Closed"},
                                                    {6, "???"},     {11, "ErrorNotReady"}, {14, "ErrorSPI"},
                                                    {15, "???"}};
  for (const auto& [v, t] : sensor) EXPECT_EQ(String(static_cast<TarnDeviceSensorStatus>(v)), t);
  EXPECT_EQ(String(TarnDeviceSystemStatus::PowerUp), "PowerUp");
  EXPECT_EQ(String(static_cast<TarnDeviceSystemStatus>(2)), "???");
}

}  // namespace
}  // namespace tarn::tarnbus
