/*
 * Tests the sensor catalogue: the JSON readers with their required keys, defaults and tolerance of
 * unknown or malformed device-side keys; the choice and comparison of firmware versions; the
 * built-in document's contents; the time-gated merge of a downloaded document; and the publication
 * of the shared catalogue. Reader tests go through ParseTarnSensors or the per-object readers on
 * parsed JSON. The merge tests build documents with the Doc helper. The shared-catalogue test
 * expects Current to still be the built-in object when it starts, and it puts the built-in back at
 * its end so that later tests see it again.
 */
#include "tarnbus/internal/tarnsensors/tarnsensors.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

namespace tarn::tarnbus::tarnsensors {
namespace {

using nlohmann::json;

TEST(CatalogueReaderTest, DocumentDefaultsAndRequiredModels) {
  auto doc = ParseTarnSensors(R"({"models": {}})");
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->Version, 1u);
  EXPECT_FALSE(doc->Modified.has_value());

  doc = ParseTarnSensors(R"({"models": {}, "version": 3, "modified": "2025-01-02T03:04:05Z"})");
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->Version, 3u);
  ASSERT_TRUE(doc->Modified.has_value());
  // 1735787045 is the number of seconds from the epoch to 2025-01-02T03:04:05Z, so the timestamp
  // is read as UTC.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(doc->Modified->time_since_epoch()).count(),
            1735787045);

  // An absent key, a null value and a document holding only other keys all give the same
  // "required" message for models.
  for (const char* text : {R"({})", R"({"models": null})", R"({"version": 1})"}) {
    auto bad = ParseTarnSensors(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().Message(), "field models in TarnSensorsSchemaJson: required") << text;
  }
}

TEST(CatalogueReaderTest, RejectsMalformedDocuments) {
  // Each case fails at a different point: the text is not JSON, the root is not an object, models
  // is not an object, a value has the wrong type, version is negative, modified is not a
  // timestamp, the firmware number is out of uint16_t range or not an integer, or a version is not
  // text or does not parse.
  const char* cases[] = {
      "not json",
      "[]",
      R"({"models": []})",
      R"({"models": {"a": {"name": 5}}})",
      R"({"models": {"a": {"channels": {"1": {"unit": []}}}}})",
      R"({"models": {}, "version": -1})",
      R"({"models": {}, "modified": "yesterday"})",
      R"({"models": {"a": {"firmware": {"number": 70000}}}})",
      R"({"models": {"a": {"firmware": {"number": 1.5}}}})",
      R"({"models": {"a": {"firmware": {"number": 1, "variants": [{"version": 1.2}]}}}})",
      R"({"models": {"a": {"firmware": {"number": 1, "variants": [{"version": "x.y"}]}}}})",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(ParseTarnSensors(text)) << text;
  }
}

// Keys the schema does not list never make a document unreadable, wherever they sit and whatever they
// hold; the device-side keys the built-in document uses are taken only when well-formed.
TEST(CatalogueReaderTest, KeysOutsideTheSchemaAreIgnored) {
  // Every device-side value here is malformed: symbol is a number, mode 9 is outside 0-3, digits
  // is text, conversion_time is negative, lead_time is beyond uint16_t, and pause_time and
  // sample_rate are text. They are all dropped while the rest of the model is read.
  auto doc = ParseTarnSensors(R"({
    "models": {
      "a": {"name": "A", "vendor_notes": [1, {"x": null}],
            "channels": {"1": {"name": "T", "unit": "°C", "calibrated_by": 7,
                               "symbol": 12, "display_accuracy": {"mode": 9, "digits": "two"}}},
            "firmware": {"number": 5, "checksum": "abc",
                         "variants": [{"version": "1.0", "sha256": 42, "release_notes": {"en": "x"}}]},
            "conversion_time": -5, "pause_time": "slow", "lead_time": 70000, "sample_rate": "fast"}
    },
    "version": 2, "schema": "https://example.invalid/schema.json", "signature": {"alg": "none"}
  })");
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->Version, 2u);
  const Model& m = doc->Models.at("a");
  EXPECT_EQ(m.Name, "A");
  // No timing key is valid, so Timing stays unset rather than holding zeros.
  EXPECT_FALSE(m.Timing.has_value());
  EXPECT_FALSE(m.SampleRate.has_value());
  const Channel& ch = m.Channels.at("1");
  EXPECT_EQ(ch.Unit, "°C");
  EXPECT_FALSE(ch.Symbol.has_value());
  EXPECT_FALSE(ch.Accuracy.has_value());
  ASSERT_TRUE(m.Firmware.has_value());
  ASSERT_EQ(m.Firmware->Variants.size(), 1u);
  // "1.0" with no patch part compares equal to 1.0.0.
  EXPECT_EQ(m.Firmware->Variants[0].Version, SemVer(1, 0, 0));
}

TEST(CatalogueReaderTest, FirmwareRequiresNumber) {
  for (const char* text : {R"({})", R"({"number": null, "variants": []})"}) {
    auto fw = ReadFirmware(json::parse(text));
    ASSERT_FALSE(fw) << text;
    EXPECT_EQ(fw.error().Message(), "field number in Firmware: required");
  }
  auto fw = ReadFirmware(json::parse(R"({"number": 513})"));
  ASSERT_TRUE(fw);
  EXPECT_EQ(fw->Number, 513);
  EXPECT_TRUE(fw->Variants.empty());
}

TEST(CatalogueReaderTest, VariantRequiredKeyAndDefaults) {
  for (const char* text : {R"({})", R"({"version": null, "state": "approved"})"}) {
    auto v = ReadFirmwareVariant(json::parse(text));
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().Message(), "field version in FirmwareVariantsElem: required");
  }

  auto v = ReadFirmwareVariant(json::parse(R"({"version": "1.2"})"));
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->State, FirmwareVariantState::Untested);
  // A variant without compatible_print_numbers gets the same default list as a default-constructed
  // FirmwareVariant.
  EXPECT_EQ(v->CompatiblePrintNumbers, std::vector<uint16_t>{42});
  EXPECT_FALSE(v->Filename || v->Git || v->Url);

  v = ReadFirmwareVariant(json::parse(
      R"({"version": "v2.0.1", "state": "internal", "compatible_print_numbers": [7, 8], "filename": "f.bin",
          "git": "abc123", "url": "https://example.invalid/f.bin", "unknown_key": true})"));
  ASSERT_TRUE(v) << v.error().Message();
  // A leading "v" is accepted by the version parser.
  EXPECT_EQ(v->Version, SemVer(2, 0, 1));
  EXPECT_EQ(v->State, FirmwareVariantState::Internal);
  EXPECT_EQ(v->CompatiblePrintNumbers, (std::vector<uint16_t>{7, 8}));
  EXPECT_EQ(v->Filename, "f.bin");
  EXPECT_EQ(v->Git, "abc123");
  EXPECT_EQ(v->Url, "https://example.invalid/f.bin");

  // An explicitly empty list is kept empty: only a missing key gets the default.
  v = ReadFirmwareVariant(json::parse(R"({"version": "1.0", "compatible_print_numbers": []})"));
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->CompatiblePrintNumbers.empty());
}

TEST(CatalogueReaderTest, VariantState) {
  struct Case {
    const char* json;
    std::optional<FirmwareVariantState> want;
  };
  const Case cases[] = {
      {R"("untested")", FirmwareVariantState::Untested},
      {R"("approved")", FirmwareVariantState::Approved},
      {R"("internal")", FirmwareVariantState::Internal},
      {R"("Approved")", std::nullopt},
      {R"("beta")", std::nullopt},
      {R"(3)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto st = ReadFirmwareVariantState(json::parse(c.json));
    // A successful read becomes an optional holding the state and a failure becomes nullopt, so
    // one comparison checks both outcomes.
    EXPECT_EQ(st ? std::optional(*st) : std::nullopt, c.want) << c.json;
  }
  auto st = ReadFirmwareVariantState(json::parse(R"("beta")"));
  ASSERT_FALSE(st);
  // The reader matches case exactly: "Approved" fails like an unknown word.
  EXPECT_EQ(st.error().Message(),
            R"(invalid value (expected one of ["untested", "approved", "internal"]): "beta")");
}

TEST(CatalogueReaderTest, ModelAndChannels) {
  auto m = ReadModel(json::parse(R"({
    "name": "X", "description": "d",
    "channels": {"2": {"name": "RH", "unit": "%"}, "10": {"name": "T", "unit": "°C", "resolution": "0.1",
                 "sensor": "s", "symbol": "T", "display_accuracy": {"mode": 1, "digits": 2}},
                 "1": {"name": "CO₂", "unit": ""}},
    "conversion_time": 250, "pause_time": 50,
    "sample_rate": 12.5})"));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Name, "X");
  EXPECT_EQ(m->Description, "d");
  EXPECT_FALSE(m->Firmware.has_value());
  ASSERT_TRUE(m->Timing.has_value());
  EXPECT_EQ(m->Timing->ConversionTime, 250);
  EXPECT_EQ(m->Timing->PauseTime, 50);
  // Only conversion_time and pause_time are given, so Timing exists and the missing lead_time
  // defaults to 0.
  EXPECT_EQ(m->Timing->LeadTime, 0);
  EXPECT_EQ(m->SampleRate, 12.5f);

  // Text order would put "10" before "2", so the expected order 1, 2, 10 shows that keys are
  // compared as numbers.
  auto ordered = m->OrderedChannels();
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0].first, "1");
  EXPECT_EQ(ordered[0].second->Name, "CO₂");
  EXPECT_EQ(ordered[1].first, "2");
  EXPECT_EQ(ordered[2].first, "10");
  const Channel& t = *ordered[2].second;
  EXPECT_EQ(t.Resolution, "0.1");
  EXPECT_EQ(t.Sensor, "s");
  EXPECT_EQ(t.Symbol, "T");
  ASSERT_TRUE(t.Accuracy.has_value());
  EXPECT_EQ(t.Accuracy->mode, 1);
  EXPECT_EQ(t.Accuracy->digits, 2);
  // Accuracy is set only where display_accuracy is present: channel "1" has none.
  EXPECT_FALSE(ordered[0].second->Accuracy.has_value());
}

// Filename records the version text so a test can tell which variant was picked. Every text passed
// in must parse, because the result is dereferenced without a check.
Firmware FirmwareWithVersions(std::initializer_list<const char*> versions) {
  Firmware fw;
  for (const char* v : versions) {
    FirmwareVariant fv;
    fv.Version = *SemVer::Parse(v);
    fv.Filename = v;
    fw.Variants.push_back(fv);
  }
  return fw;
}

TEST(FirmwareTest, LatestVariant) {
  EXPECT_FALSE(Firmware{}.GetLatestVariant().has_value());

  // 1.10 beats 1.9 and 1.2 because the parts are compared as numbers, not as text.
  const auto fw = FirmwareWithVersions({"1.2", "0.7", "1.10", "1.9"});
  auto latest = fw.GetLatestVariant();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->Filename, "1.10");
  // The shared list keeps its order.
  EXPECT_EQ(fw.Variants[0].Filename, "1.2");

  // Among equal versions the last listed wins, as a stable ascending sort would give.
  auto dup = FirmwareWithVersions({"1.0", "v1.0.0", "0.1"});
  // "1.0" and "v1.0.0" are equal versions, and the one listed later is returned.
  EXPECT_EQ(dup.GetLatestVariant()->Filename, "v1.0.0");
}

TEST(FirmwareTest, VersionNewer) {
  struct Case {
    const char* variant;
    const char* other;
    bool want;
  };
  const Case cases[] = {
      {"1.10", "1.2", true},     {"1.2", "1.2", false},         {"1.2", "1.10", false},
      {"2.0", "v1.99.99", true}, {"1.0.0", "1.0.0-rc.1", true},
  };
  for (const auto& c : cases) {
    FirmwareVariant v;
    v.Version = *SemVer::Parse(c.variant);
    auto r = v.IsVersionNewer(c.other);
    ASSERT_TRUE(r) << c.other;
    EXPECT_EQ(*r, c.want) << c.variant << " > " << c.other;
  }
  FirmwareVariant v;
  v.Version = *SemVer::Parse("1.0");
  auto bad = v.IsVersionNewer("one");
  ASSERT_FALSE(bad);
  // A version text that does not parse gives the kInvalidVersion error rather than false.
  EXPECT_TRUE(Is(bad.error(), kInvalidVersion));

  struct NbCase {
    const char* variant;
    uint16_t major, minor;
    bool want;
  };
  const NbCase nb[] = {
      {"1.10", 1, 2, true},
      {"1.2", 1, 2, false},
      {"1.2.1", 1, 2, true},
      {"0.9", 1, 0, false},
      {"65536.0", 65535, 65535, true},
  };
  for (const auto& c : nb) {
    FirmwareVariant fv;
    fv.Version = *SemVer::Parse(c.variant);
    EXPECT_EQ(fv.IsVersionNewerNb(c.major, c.minor), c.want) << c.variant;
  }
}

TEST(BuiltinCatalogueTest, IsWellFormed) {
  auto loaded = LoadBuiltin();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  const TarnSensors& cat = Builtin();
  EXPECT_EQ(cat.Version, 1u);
  EXPECT_EQ(cat.Models.size(), 25u);

  std::set<uint16_t> numbers;
  std::set<int> periods;
  for (const auto& [key, m] : cat.Models) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(m.Name.empty());
    ASSERT_TRUE(m.Firmware.has_value());
    EXPECT_TRUE(numbers.insert(m.Firmware->Number).second) << "duplicate firmware number";
    EXPECT_GE(m.Firmware->Variants.size(), 1u);
    EXPECT_LE(m.Firmware->Variants.size(), 2u);
    EXPECT_GE(m.Channels.size(), 1u);
    EXPECT_LE(m.Channels.size(), 8u);
    // Virtual sensors need every device-side property; channel keys must be 1..N.
    ASSERT_TRUE(m.Timing.has_value());
    // n counts from 1, so channel keys must run "1", "2", ... with no gaps.
    int n = 1;
    for (const auto& [k, ch] : m.OrderedChannels()) {
      EXPECT_EQ(k, std::to_string(n++));
      EXPECT_TRUE(ch->Symbol.has_value());
      EXPECT_TRUE(ch->Accuracy.has_value());
    }
    int s = m.Timing->ConversionTime + m.Timing->PauseTime;
    // s is conversion plus pause time in milliseconds. Up to 1000 it maps to 1, up to 10000 to 10,
    // and above that to whole minutes rounded up by one. For example, 30000 gives 60*(0+1)=60 and
    // 61000 gives 60*(1+1)=120.
    periods.insert(s <= 1000 ? 1 : s <= 10000 ? 10 : 60 * (s / 60000 + 1));
  }
  // Sensors of every sample-period class exist: 1 s, 10 s and whole minutes (one and two).
  EXPECT_EQ(periods, (std::set<int>{1, 10, 60, 120}));
}

TEST(BuiltinCatalogueTest, FindByFirmwareNumber) {
  const auto& models = Builtin().Models;
  const Model* m = models.FindByFirmwareNumber(1201);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Name, "Tarn TH1 Climate");
  EXPECT_EQ(models.FindByFirmwareNumber(0), nullptr);
  EXPECT_EQ(models.FindByFirmwareNumber(4242), nullptr);

  // Models without firmware never match.
  auto doc =
      ParseTarnSensors(R"({"models": {"a": {"name": "A"}, "b": {"name": "B", "firmware": {"number": 0}}}})");
  ASSERT_TRUE(doc);
  const Model* b = doc->Models.FindByFirmwareNumber(0);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Name, "B");
}

TarnSensors Doc(const char* text) {
  auto d = ParseTarnSensors(text);
  EXPECT_TRUE(d) << d.error().Message();
  // On a parse failure the EXPECT records it and an empty catalogue is returned so that the test
  // can go on.
  return d ? *d : TarnSensors{};
}

TEST(CatalogueMergeTest, OnlyALaterDocumentChangesAnything) {
  const TarnSensors current = Doc(R"({"modified": "2025-05-01T00:00:00Z", "version": 1, "models": {
      "a": {"name": "A"}, "b": {"name": "B"}, "keep": {"name": "K"}}})");
  struct Case {
    const char* name;
    const char* current;  // null: the document above
    const char* downloaded;
    bool changes;
  };
  const Case cases[] = {
      {"older", nullptr, R"({"modified": "2025-04-30T23:59:59Z", "models": {"a": {"name": "A2"}}})", false},
      {"as old", nullptr, R"({"modified": "2025-05-01T00:00:00Z", "models": {"a": {"name": "A2"}}})", false},
      {"same instant in another zone", nullptr,
       R"({"modified": "2025-05-01T02:00:00+02:00", "models": {"a": {"name": "A2"}}})", false},
      {"download without modified", nullptr, R"({"models": {"a": {"name": "A2"}}})", false},
      {"current without modified", R"({"models": {"a": {"name": "A"}}})",
       R"({"modified": "2030-01-01T00:00:00Z", "models": {"a": {"name": "A2"}}})", false},
      {"newer", nullptr, R"({"modified": "2025-05-01T00:00:01Z", "models": {"a": {"name": "A2"}}})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case with no current text uses the shared document above.
    const TarnSensors cur = c.current ? Doc(c.current) : current;
    EXPECT_EQ(Merge(cur, Doc(c.downloaded)).has_value(), c.changes);
  }

  auto merged = Merge(current, Doc(R"({"modified": "2025-06-01T00:00:00Z", "version": 7, "models": {
      "a": {"name": "A2"}, "b": {"name": "B"}, "new": {"name": "N"}}})"));
  ASSERT_TRUE(merged);
  const auto& [doc, changes] = *merged;
  // The download's version 7 is ignored, while its modified timestamp is taken.
  EXPECT_EQ(doc.Version, 1u);  // the schema version is not taken over
  EXPECT_EQ(doc.Modified, Doc(R"({"modified": "2025-06-01T00:00:00Z", "models": {}})").Modified);
  EXPECT_EQ(doc.Models.at("a").Name, "A2");
  EXPECT_EQ(doc.Models.at("keep").Name, "K");  // models the download lacks stay
  EXPECT_EQ(doc.Models.at("new").Name, "N");
  EXPECT_EQ(changes.Added, std::vector<std::string>{"new"});
  // "b" is in the download but equal to the current model, so it is listed as neither added nor
  // replaced.
  EXPECT_EQ(changes.Replaced, std::vector<std::string>{"a"});  // "b" came back unchanged
  EXPECT_EQ(changes.From, current.Modified);
}

// Readers keep the snapshot they took; a publication replaces the catalogue as a whole.
TEST(SharedCatalogueTest, PublishReplacesTheWholeCatalogue) {
  const auto before = Current();
  // Until a publication, Current hands out the built-in object itself rather than a copy.
  EXPECT_EQ(before.get(), &Builtin());
  auto next = std::make_shared<TarnSensors>(Builtin());
  // One model is removed and one is added, so the count stays at 25 while the contents differ.
  next->Models.erase(next->Models.begin());
  next->Models["zz-new"].Name = "New";
  Publish(next);
  const auto after = Current();
  EXPECT_EQ(after.get(), next.get());
  EXPECT_EQ(before->Models.size(), 25u);  // the old snapshot is untouched
  EXPECT_EQ(after->Models.size(), 25u);
  EXPECT_EQ(after->Models.count("zz-new"), 1u);
  // The aliasing constructor with an empty owner makes a pointer that owns nothing, so the
  // built-in catalogue is never deleted. It is published again for the tests that run after this
  // one.
  Publish(std::shared_ptr<const TarnSensors>(std::shared_ptr<const TarnSensors>(), &Builtin()));
}

}  // namespace
}  // namespace tarn::tarnbus::tarnsensors
