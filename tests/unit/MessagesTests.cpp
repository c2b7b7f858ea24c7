// The wire messages and the error envelope: encoding, strict decoding and
// the two validators.

#include "pemrok/ErrorEnvelope.hpp"
#include "pemrok/Json.hpp"
#include "pemrok/Messages.hpp"
#include "pemrok/Protocol.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pemrok {
namespace {

// ---- Fixtures ------------------------------------------------------------------------------

Uuid uuid(std::string_view text) {
    // Uuid::parse yields an optional; a malformed fixture literal is reported with its text
    // through EXPECT_TRUE, and a default-constructed Uuid is returned in its place so nothing
    // dereferences an empty optional.
    auto parsed = Uuid::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(Uuid{});
}

// The fixture identifiers are parsed once, at static initialisation, and are written in upper case
// so they match byte for byte the text that encodeJson is expected to write in the exact-encoding
// tests.
const Uuid kMac = uuid("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
const Uuid kSession = uuid("A1B2C3D4-E5F6-4A0B-9C1D-2E3F40516273");
const Uuid kPhone = uuid("DEADBEEF-0000-4000-8000-00000000CAFE");
const Uuid kRequest = uuid("12345678-9ABC-4DEF-8123-456789ABCDEF");

// SHA-256 of "pemrok0" in canonical unpadded base64url: 32 bytes, 43 characters, and it uses
// both `-` and `_`, so the alphabet mapping of validate() is exercised.
constexpr std::string_view kSecret = "VdL1jeShz-i6Hl87REsEo2uWA4-V3ehmBv_sHLAsJpF";
// The same bytes in standard base64 with padding.
constexpr std::string_view kSecretStandard = "VdH1ltNcz+n4Jw34SUjSo3lKQ9+R8valPl/fXFDmMuE=";

// Builds a QR payload around the fixed mac and session identifiers; the version defaults to 1, the
// only value validate() accepts, so most callers vary just the secret.
PairingQRPayload qrPayload(std::string secret, std::int64_t version = 1) {
    return PairingQRPayload{version, kMac, kSession, std::move(secret)};
}

// decodes reduces decodeJson's result to a bool, which lets each instantiation be stored as a
// plain function pointer in the DecodeCase tables and mix message types in one list.
template <WireMessage T>
bool decodes(std::string_view text) {
    return decodeJson<T>(text).has_value();
}

// Encodes, then decodes the text again; the result must equal the original.
template <WireMessage T>
void expectRoundTrip(const T& message) {
    // expectRoundTrip works for any WireMessage: encode, decode the produced text, compare with
    // the original, then encode again and compare the text, so both value equality and stable
    // output are checked.
    const std::string text = encodeJson(message);
    auto decoded = decodeJson<T>(text);
    // ASSERT rather than EXPECT: the test returns here when decoding failed, so the dereference on
    // the next line never reads an empty result.
    ASSERT_TRUE(decoded.has_value()) << text;
    EXPECT_EQ(*decoded, message) << text;
    // Encoding is deterministic.
    EXPECT_EQ(encodeJson(*decoded), text);
}

// Concatenates unit count times; a count of zero or less yields an empty string. The pairing-name
// tests use it to build names of exactly 80 and 81 user-perceived characters from multi-byte
// units.
std::string repeat(std::string_view unit, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += unit;
    }
    return text;
}

// ---- Enumerations --------------------------------------------------------------------------

TEST(MessageEnums, ActivateOutcomeWireStrings) {
    // ActivateOutcome's wire strings are kebab-case and differ from the C++ case names;
    // fromRawValue matches the wire text exactly, so the case name "alreadyFrontmost" and a
    // capitalised "Launched" both give nullopt.
    EXPECT_EQ(rawValue(ActivateOutcome::launched), "launched");
    EXPECT_EQ(rawValue(ActivateOutcome::activated), "activated");
    EXPECT_EQ(rawValue(ActivateOutcome::alreadyFrontmost), "already-frontmost");
    EXPECT_EQ(fromRawValue<ActivateOutcome>("already-frontmost"),
              ActivateOutcome::alreadyFrontmost);
    EXPECT_EQ(fromRawValue<ActivateOutcome>("alreadyFrontmost"), std::nullopt);
    EXPECT_EQ(fromRawValue<ActivateOutcome>("Launched"), std::nullopt);
}

TEST(MessageEnums, PairingStatusWireStrings) {
    // Each status is paired by hand with its wire text, and the loop checks both directions, so a
    // wrong mapping in either rawValue or fromRawValue fails here.
    const std::vector<std::pair<PairingStatus, std::string_view>> expected{
        {PairingStatus::pending, "pending"}, {PairingStatus::approved, "approved"},
        {PairingStatus::denied, "denied"},   {PairingStatus::expired, "expired"},
        {PairingStatus::closed, "closed"},
    };
    for (const auto& [status, text] : expected) {
        EXPECT_EQ(rawValue(status), text);
        EXPECT_EQ(fromRawValue<PairingStatus>(text), status);
    }
    // Matching is case-sensitive, and the empty string maps to no status.
    EXPECT_EQ(fromRawValue<PairingStatus>("PENDING"), std::nullopt);
    EXPECT_EQ(fromRawValue<PairingStatus>(""), std::nullopt);
}

// ---- Round trips ---------------------------------------------------------------------------

TEST(MessageRoundTrip, PairingQRPayload) {
    // Round trip with the canonical 43-character secret that validate() accepts.
    expectRoundTrip(qrPayload(std::string(kSecret)));
}

// Version 7 and a secret that is not base64url still encode and decode unchanged, which shows
// decodeJson and validate() are separate steps a caller has to run in turn.
TEST(MessageRoundTrip, PairingQRPayloadKeepsAnInvalidSecretAndVersion) {
    // The decoder does not validate; validate() does.
    expectRoundTrip(qrPayload("not base64 / at all", 7));
}

TEST(MessageRoundTrip, PairingRequest) {
    // Names with surrounding spaces, a slash, quotes, a backslash and a four-byte UTF-8 character
    // must come back unchanged after escaping on output and unescaping on input.
    expectRoundTrip(PairingRequest{kSession, kPhone, "Anna's iPhone"});
    expectRoundTrip(PairingRequest{kSession, kPhone, "  a/b \"quoted\" \\ \xF0\x9F\x91\x8D  "});
    // The (pointer, length) constructor keeps the embedded NUL and the seven bytes after it;
    // building the string from the literal alone would stop at the NUL.
    expectRoundTrip(PairingRequest{kSession, kPhone, std::string("nul\0inside", 10)});
}

TEST(MessageRoundTrip, PairingRequestAcceptedResponse) {
    expectRoundTrip(PairingRequestAcceptedResponse{PairingStatus::pending, kRequest});
}

// Every status is tried both with and without the optional requestId, covering the path that omits
// the key and the path that writes a UUID.
TEST(MessageRoundTrip, PairingStatusResponseEveryStatus) {
    for (auto status : allCases<PairingStatus>()) {
        expectRoundTrip(PairingStatusResponse{status, std::nullopt});
        expectRoundTrip(PairingStatusResponse{status, kRequest});
    }
}

// ApprovedPairingResponse carries its status as a plain string rather than a PairingStatus, so any
// text round trips; the accepted-row table relies on the same fact.
TEST(MessageRoundTrip, ApprovedPairingResponse) {
    expectRoundTrip(ApprovedPairingResponse{"approved", kRequest, kMac, kPhone, protocolVersion});
}

// Every catalogue app must encode to a wire string that decodes back to the same AppId.
TEST(MessageRoundTrip, ActivateCommandEveryApp) {
    for (auto app : kAllAppIds) {
        expectRoundTrip(ActivateCommand{kRequest, app});
    }
}

// Every outcome, including the kebab-case one, must survive a round trip inside an
// ActivateResponse.
TEST(MessageRoundTrip, ActivateResponseEveryOutcome) {
    for (auto outcome : allCases<ActivateOutcome>()) {
        expectRoundTrip(ActivateResponse{kRequest, AppId::obsidian, outcome});
    }
}

// Both int64 limits and empty strings round trip, so the integer path is exact at its ends and the
// codec itself never rejects empty names or statuses.
TEST(MessageRoundTrip, HealthResponse) {
    expectRoundTrip(HealthResponse{protocolVersion, kMac, "Studio Mac", "ready"});
    expectRoundTrip(HealthResponse{INT64_MIN, kMac, "", ""});
    expectRoundTrip(HealthResponse{INT64_MAX, kMac, "x", "y"});
}

// The first envelope omits requestId; the loop then gives every ErrorCode a requestId and a
// one-letter message, so each code's wire string is decoded back to the same code.
TEST(MessageRoundTrip, ErrorEnvelope) {
    expectRoundTrip(ErrorEnvelope{std::nullopt, {ErrorCode::notFound, "No such route."}});
    for (auto code : allCases<ErrorCode>()) {
        expectRoundTrip(ErrorEnvelope{kRequest, {code, "m"}});
    }
}

// ---- Exact encodings -----------------------------------------------------------------------

TEST(MessageEncoding, ActivateResponseBytes) {
    // The expected text has no whitespace and lists keys sorted by name (appId, outcome,
    // requestId) rather than in field order, so a byte-exact comparison breaks if either the
    // spacing or the key order of encodeJson changes.
    const ActivateResponse response{kRequest, AppId::whatsapp, ActivateOutcome::alreadyFrontmost};
    EXPECT_EQ(encodeJson(response), R"({"appId":"whatsapp","outcome":"already-frontmost",)"
                                    R"("requestId":"12345678-9ABC-4DEF-8123-456789ABCDEF"})");
}

// The Uuid is parsed from lower-case text but is expected back in upper case, and the slash in the
// name must be written as \/, so encodeJson's string escaping goes beyond the bare minimum JSON
// requires.
TEST(MessageEncoding, HealthResponseBytesEscapeSlashAndUpperCaseUuid) {
    const HealthResponse health{1, *Uuid::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"),
                                "Mac/Studio", "ready"};
    EXPECT_EQ(encodeJson(health),
              R"({"macId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","macName":"Mac\/Studio",)"
              R"("protocolVersion":1,"serviceStatus":"ready"})");
}

// The QR payload also comes out with sorted keys, bootstrapSecret first and version last, the
// version as a bare integer and the secret unchanged.
TEST(MessageEncoding, PairingQRPayloadBytes) {
    EXPECT_EQ(encodeJson(qrPayload(std::string(kSecret))),
              R"({"bootstrapSecret":"VdB9qpArd-r0Gc40QPyVb3mER2-Z5blgGv_cJQDzQsA",)"
              R"("macId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0",)"
              R"("sessionId":"A1B2C3D4-E5F6-4A0B-9C1D-2E3F40516273","version":1})");
}

// Checks the built JSON value rather than its text: exactly five keys, each UUID in its string()
// form, and protocolVersion held as an integer number, not as a float or a string.
TEST(MessageEncoding, ApprovedPairingResponseKeysAndTypes) {
    const auto json =
        ApprovedPairingResponse{"approved", kRequest, kMac, kPhone, protocolVersion}.toJson();
    ASSERT_TRUE(json.is_object());
    EXPECT_EQ(json.size(), 5u);
    EXPECT_EQ(json.at("status"), "approved");
    EXPECT_EQ(json.at("requestId"), kRequest.string());
    EXPECT_EQ(json.at("macId"), kMac.string());
    EXPECT_EQ(json.at("phoneId"), kPhone.string());
    EXPECT_TRUE(json.at("protocolVersion").is_number_integer());
    EXPECT_EQ(json.at("protocolVersion"), 1);
}

// Encoding writes the kebab-case outcome, decoding accepts that same text and rejects the C++ case
// name, so both directions use only the wire string.
TEST(MessageEncoding, AlreadyFrontmostWireString) {
    const auto json =
        ActivateResponse{kRequest, AppId::zed, ActivateOutcome::alreadyFrontmost}.toJson();
    EXPECT_EQ(json.at("outcome"), "already-frontmost");

    const std::string good = R"({"requestId":"12345678-9ABC-4DEF-8123-456789ABCDEF",)"
                             R"("appId":"zed","outcome":"already-frontmost"})";
    auto decoded = decodeJson<ActivateResponse>(good);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->outcome, ActivateOutcome::alreadyFrontmost);

    const std::string caseName = R"({"requestId":"12345678-9ABC-4DEF-8123-456789ABCDEF",)"
                                 R"("appId":"zed","outcome":"alreadyFrontmost"})";
    EXPECT_FALSE(decodes<ActivateResponse>(caseName));
}

// An absent requestId leaves out the key entirely instead of writing null, so the object has the
// single key status; with an id present, requestId is written before status because keys are
// sorted.
TEST(MessageEncoding, PairingStatusResponseWithoutRequestIdHasOnlyStatus) {
    const PairingStatusResponse response{PairingStatus::denied, std::nullopt};
    const auto json = response.toJson();
    ASSERT_TRUE(json.is_object());
    EXPECT_EQ(json.size(), 1u);
    EXPECT_TRUE(json.contains("status"));
    EXPECT_EQ(encodeJson(response), R"({"status":"denied"})");

    const PairingStatusResponse withId{PairingStatus::pending, kRequest};
    EXPECT_EQ(encodeJson(withId),
              R"({"requestId":"12345678-9ABC-4DEF-8123-456789ABCDEF","status":"pending"})");
}

// A default-constructed PairingStatusResponse has no requestId, and only status is set before
// encoding, so the output again holds just the status key.
TEST(MessageEncoding, PairingStatusResponseDefaultIsAbsent) {
    PairingStatusResponse response;
    response.status = PairingStatus::expired;
    EXPECT_FALSE(response.requestId.has_value());
    EXPECT_EQ(encodeJson(response), R"({"status":"expired"})");
}

// ---- Strict decoding -----------------------------------------------------------------------

struct DecodeCase {
    // Printed next to the input when a row gives the wrong result.
    const char* label;
    // A decodes<T> instantiation, which fixes the message type the row is decoded as.
    bool (*decode)(std::string_view);
    // A view over a string literal, so each row stores no text of its own.
    std::string_view text;
};

// Every row must fail to decode as a whole.
const std::vector<DecodeCase> kRejected{
    // Not an object at the top.
    {"array", decodes<ActivateCommand>, R"([])"},
    {"null", decodes<ActivateCommand>, R"(null)"},
    {"string", decodes<HealthResponse>, R"("ready")"},
    {"number", decodes<PairingStatusResponse>, R"(1)"},
    {"empty text", decodes<PairingStatusResponse>, ""},
    {"not JSON", decodes<PairingStatusResponse>, R"({"status":"pending")"},
    {"trailing garbage", decodes<PairingStatusResponse>, R"({"status":"pending"} x)"},
    {"invalid UTF-8", decodes<PairingRequest>,
     "{\"sessionId\":\"A1B2C3D4-E5F6-4A0B-9C1D-2E3F40516273\","
     "\"phoneId\":\"DEADBEEF-0000-4000-8000-00000000CAFE\",\"phoneName\":\"\xFF\"}"},
    {"object in an array", decodes<PairingStatusResponse>, R"([{"status":"pending"}])"},

    // ActivateCommand.
    {"command: empty object", decodes<ActivateCommand>, R"({})"},
    {"command: missing appId", decodes<ActivateCommand>,
     R"({"requestId":"12345678-9ABC-4DEF-8123-456789ABCDEF"})"},
    {"command: missing requestId", decodes<ActivateCommand>, R"({"appId":"dia"})"},
    {"command: null appId", decodes<ActivateCommand>,
     R"({"requestId":"12345678-9ABC-4DEF-8123-456789ABCDEF","appId":null})"},
    {"command: null requestId", decodes<ActivateCommand>, R"({"requestId":null,"appId":"dia"})"},
    {"command: app outside the catalogue", decodes<ActivateCommand>,
     R"({"requestId":"12345678-9ABC-4DEF-8123-456789ABCDEF","appId":"safari"})"},
    {"command: app in the wrong case", decodes<ActivateCommand>,
     R"({"requestId":"12345678-9ABC-4DEF-8123-456789ABCDEF","appId":"Ghostty"})"},
    {"command: app as a number", decodes<ActivateCommand>,
     R"({"requestId":"12345678-9ABC-4DEF-8123-456789ABCDEF","appId":0})"},
    {"command: UUID without hyphens", decodes<ActivateCommand>,
     R"({"requestId":"123456789ABC4DEF8123456789ABCDEF","appId":"dia"})"},
    {"command: UUID in braces", decodes<ActivateCommand>,
     R"({"requestId":"{12345678-9ABC-4DEF-8123-456789ABCDEF}","appId":"dia"})"},
    {"command: UUID with a non-hex digit", decodes<ActivateCommand>,
     R"({"requestId":"12345678-9ABC-4DEF-8123-456789ABCDEG","appId":"dia"})"},
    {"command: UUID one digit short", decodes<ActivateCommand>,
     R"({"requestId":"12345678-9ABC-4DEF-8123-456789ABCDE","appId":"dia"})"},
    {"command: UUID with spaces", decodes<ActivateCommand>,
     R"({"requestId":" 12345678-9ABC-4DEF-8123-456789ABCDEF","appId":"dia"})"},
    {"command: UUID as a number", decodes<ActivateCommand>,
     R"({"requestId":12345678,"appId":"dia"})"},
    {"command: key in the wrong case", decodes<ActivateCommand>,
     R"({"RequestId":"12345678-9ABC-4DEF-8123-456789ABCDEF","appId":"dia"})"},

    // ActivateResponse.
    {"response: case name as outcome", decodes<ActivateResponse>,
     R"({"requestId":"12345678-9ABC-4DEF-8123-456789ABCDEF","appId":"zed","outcome":"alreadyFrontmost"})"},
    {"response: missing outcome", decodes<ActivateResponse>,
     R"({"requestId":"12345678-9ABC-4DEF-8123-456789ABCDEF","appId":"zed"})"},
    {"response: outcome as an array", decodes<ActivateResponse>,
     R"({"requestId":"12345678-9ABC-4DEF-8123-456789ABCDEF","appId":"zed","outcome":["launched"]})"},

    // PairingStatusResponse.
    {"status: unknown status", decodes<PairingStatusResponse>, R"({"status":"Pending"})"},
    {"status: null status", decodes<PairingStatusResponse>, R"({"status":null})"},
    {"status: only requestId", decodes<PairingStatusResponse>,
     R"({"requestId":"12345678-9ABC-4DEF-8123-456789ABCDEF"})"},
    {"status: optional requestId of the wrong type", decodes<PairingStatusResponse>,
     R"({"status":"pending","requestId":42})"},
    {"status: optional requestId not a UUID", decodes<PairingStatusResponse>,
     R"({"status":"pending","requestId":"nope"})"},
    {"status: optional requestId empty", decodes<PairingStatusResponse>,
     R"({"status":"pending","requestId":""})"},

    // PairingRequestAcceptedResponse.
    {"accepted: missing requestId", decodes<PairingRequestAcceptedResponse>,
     R"({"status":"pending"})"},
    {"accepted: null requestId", decodes<PairingRequestAcceptedResponse>,
     R"({"status":"pending","requestId":null})"},

    // ApprovedPairingResponse.
    {"approved: status as a number", decodes<ApprovedPairingResponse>,
     R"({"status":1,"requestId":"12345678-9ABC-4DEF-8123-456789ABCDEF","macId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","phoneId":"DEADBEEF-0000-4000-8000-00000000CAFE","protocolVersion":1})"},
    {"approved: missing phoneId", decodes<ApprovedPairingResponse>,
     R"({"status":"approved","requestId":"12345678-9ABC-4DEF-8123-456789ABCDEF","macId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","protocolVersion":1})"},
    {"approved: version as a string", decodes<ApprovedPairingResponse>,
     R"({"status":"approved","requestId":"12345678-9ABC-4DEF-8123-456789ABCDEF","macId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","phoneId":"DEADBEEF-0000-4000-8000-00000000CAFE","protocolVersion":"1"})"},

    // PairingRequest.
    {"request: name as an array", decodes<PairingRequest>,
     R"({"sessionId":"A1B2C3D4-E5F6-4A0B-9C1D-2E3F40516273","phoneId":"DEADBEEF-0000-4000-8000-00000000CAFE","phoneName":["a"]})"},
    {"request: missing name", decodes<PairingRequest>,
     R"({"sessionId":"A1B2C3D4-E5F6-4A0B-9C1D-2E3F40516273","phoneId":"DEADBEEF-0000-4000-8000-00000000CAFE"})"},
    {"request: missing sessionId", decodes<PairingRequest>,
     R"({"phoneId":"DEADBEEF-0000-4000-8000-00000000CAFE","phoneName":"a"})"},

    // PairingQRPayload.
    {"qr: version as a string", decodes<PairingQRPayload>,
     R"({"version":"1","macId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","sessionId":"A1B2C3D4-E5F6-4A0B-9C1D-2E3F40516273","bootstrapSecret":"x"})"},
    {"qr: version as a boolean", decodes<PairingQRPayload>,
     R"({"version":true,"macId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","sessionId":"A1B2C3D4-E5F6-4A0B-9C1D-2E3F40516273","bootstrapSecret":"x"})"},
    {"qr: secret as an object", decodes<PairingQRPayload>,
     R"({"version":1,"macId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","sessionId":"A1B2C3D4-E5F6-4A0B-9C1D-2E3F40516273","bootstrapSecret":{}})"},
    {"qr: missing secret", decodes<PairingQRPayload>,
     R"({"version":1,"macId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","sessionId":"A1B2C3D4-E5F6-4A0B-9C1D-2E3F40516273"})"},

    // Integers: a JSON number without fraction or exponent, within 64 signed bits.
    {"int: fraction", decodes<HealthResponse>,
     R"({"protocolVersion":1.5,"macId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","macName":"m","serviceStatus":"ready"})"},
    {"int: zero fraction", decodes<HealthResponse>,
     R"({"protocolVersion":1.0,"macId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","macName":"m","serviceStatus":"ready"})"},
    {"int: exponent", decodes<HealthResponse>,
     R"({"protocolVersion":1e0,"macId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","macName":"m","serviceStatus":"ready"})"},
    {"int: upper-case exponent", decodes<HealthResponse>,
     R"({"protocolVersion":10E-1,"macId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","macName":"m","serviceStatus":"ready"})"},
    {"int: one past INT64_MAX", decodes<HealthResponse>,
     R"({"protocolVersion":9223372036854775808,"macId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","macName":"m","serviceStatus":"ready"})"},
    {"int: UINT64_MAX", decodes<HealthResponse>,
     R"({"protocolVersion":18446744073709551615,"macId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","macName":"m","serviceStatus":"ready"})"},
    {"int: past 64 bits", decodes<HealthResponse>,
     R"({"protocolVersion":18446744073709551616,"macId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","macName":"m","serviceStatus":"ready"})"},
    {"int: below INT64_MIN", decodes<HealthResponse>,
     R"({"protocolVersion":-9223372036854775809,"macId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","macName":"m","serviceStatus":"ready"})"},
    {"int: QR version past INT64_MAX", decodes<PairingQRPayload>,
     R"({"version":9223372036854775809,"macId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","sessionId":"A1B2C3D4-E5F6-4A0B-9C1D-2E3F40516273","bootstrapSecret":"x"})"},
    {"health: null service status", decodes<HealthResponse>,
     R"({"protocolVersion":1,"macId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","macName":"m","serviceStatus":null})"},
    {"health: name as a number", decodes<HealthResponse>,
     R"({"protocolVersion":1,"macId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","macName":7,"serviceStatus":"ready"})"},
};

// EXPECT inside the loop checks every row, so one text that wrongly decodes does not hide the ones
// after it; the label and text name the failing row.
TEST(MessageDecoding, RejectsEveryViolation) {
    for (const auto& row : kRejected) {
        EXPECT_FALSE(row.decode(row.text)) << row.label << ": " << row.text;
    }
}

// Every row must decode.
const std::vector<DecodeCase> kAccepted{
    {"unknown keys ignored", decodes<ActivateCommand>,
     R"({"extra":{"nested":[1,2,null]},"requestId":"12345678-9ABC-4DEF-8123-456789ABCDEF","appId":"dia","appid":5})"},
    {"keys in any order", decodes<ActivateResponse>,
     R"({"outcome":"launched","appId":"cursor","requestId":"12345678-9ABC-4DEF-8123-456789ABCDEF"})"},
    {"lower-case UUID", decodes<ActivateCommand>,
     R"({"requestId":"12345678-9abc-4def-8123-456789abcdef","appId":"ghostty"})"},
    {"whitespace between tokens", decodes<PairingStatusResponse>,
     " {\n\t\"status\" : \"closed\" }\n"},
    {"optional requestId null", decodes<PairingStatusResponse>,
     R"({"status":"pending","requestId":null})"},
    {"approved: status is a plain string", decodes<ApprovedPairingResponse>,
     R"({"status":"whatever","requestId":"12345678-9ABC-4DEF-8123-456789ABCDEF","macId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","phoneId":"DEADBEEF-0000-4000-8000-00000000CAFE","protocolVersion":1})"},
    {"request: empty name (no validation in the decoder)", decodes<PairingRequest>,
     R"({"sessionId":"A1B2C3D4-E5F6-4A0B-9C1D-2E3F40516273","phoneId":"DEADBEEF-0000-4000-8000-00000000CAFE","phoneName":""})"},
    {"int: INT64_MAX", decodes<HealthResponse>,
     R"({"protocolVersion":9223372036854775807,"macId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","macName":"m","serviceStatus":"ready"})"},
    {"int: INT64_MIN", decodes<HealthResponse>,
     R"({"protocolVersion":-9223372036854775808,"macId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","macName":"m","serviceStatus":"ready"})"},
    {"int: negative zero", decodes<HealthResponse>,
     R"({"protocolVersion":-0,"macId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","macName":"m","serviceStatus":"ready"})"},
    {"escaped slash in a string", decodes<HealthResponse>,
     R"({"protocolVersion":1,"macId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","macName":"a\/b","serviceStatus":"ready"})"},
};

// These rows pin what the strict decoder still permits: unknown keys, any key order, lower-case
// UUIDs, whitespace between tokens, an explicit null for an optional field, negative zero and the
// escaped slash.
TEST(MessageDecoding, AcceptsWhatTheConventionsAllow) {
    for (const auto& row : kAccepted) {
        EXPECT_TRUE(row.decode(row.text)) << row.label << ": " << row.text;
    }
}

// A lower-case UUID decodes to the same value as the upper-case fixture, and the case of the input
// is not kept when the command is written again.
TEST(MessageDecoding, FieldValues) {
    auto command = decodeJson<ActivateCommand>(
        R"({"requestId":"12345678-9abc-4def-8123-456789abcdef","appId":"whatsapp"})");
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(command->requestId, kRequest);
    EXPECT_EQ(command->appId, AppId::whatsapp);
    // Written back with upper-case digits.
    EXPECT_EQ(encodeJson(*command),
              R"({"appId":"whatsapp","requestId":"12345678-9ABC-4DEF-8123-456789ABCDEF"})");

    // An explicit null requestId decodes to nullopt, equal to a message in which the key is
    // missing.
    auto status = decodeJson<PairingStatusResponse>(R"({"status":"approved","requestId":null})");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (PairingStatusResponse{PairingStatus::approved, std::nullopt}));

    // INT64_MIN arrives exactly, without passing through a floating-point value, and the escape \/
    // in the name decodes to a plain slash.
    auto health = decodeJson<HealthResponse>(
        R"({"protocolVersion":-9223372036854775808,"macId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","macName":"a\/b","serviceStatus":"ready"})");
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->protocolVersion, INT64_MIN);
    EXPECT_EQ(health->macName, "a/b");

    // INT64_MAX alongside empty strings: the upper limit is exact and empty names are not
    // rejected.
    auto big = decodeJson<HealthResponse>(
        R"({"protocolVersion":9223372036854775807,"macId":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","macName":"","serviceStatus":""})");
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->protocolVersion, INT64_MAX);
}

// fromJson takes an nlohmann::json value directly, so the same strict rules apply to values built
// in code and not only to parsed text.
TEST(MessageDecoding, FromJsonOnBuiltValues) {
    // fromJson is also usable on an already parsed value.
    nlohmann::json json = {{"status", "pending"}, {"requestId", kRequest.string()}};
    auto accepted = PairingRequestAcceptedResponse::fromJson(json);
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->requestId, kRequest);

    nlohmann::json unsignedVersion =
        ApprovedPairingResponse{"approved", kRequest, kMac, kPhone, 1}.toJson();
    // nlohmann::json keeps unsigned integers as their own number type; 1 stored as uint64 is
    // accepted because it fits in int64.
    unsignedVersion["protocolVersion"] = std::uint64_t{1};
    EXPECT_TRUE(ApprovedPairingResponse::fromJson(unsignedVersion).has_value());
    // 1 << 63 is 9223372036854775808, one past INT64_MAX; it is a valid uint64 and still rejected.
    unsignedVersion["protocolVersion"] = std::uint64_t{1} << 63;
    EXPECT_FALSE(ApprovedPairingResponse::fromJson(unsignedVersion).has_value());
    // A whole number stored as a float (1.0) is rejected, the same rule as the "zero fraction"
    // text row.
    unsignedVersion["protocolVersion"] = 1.0;
    EXPECT_FALSE(ApprovedPairingResponse::fromJson(unsignedVersion).has_value());

    // An array and a default-constructed value (JSON null) both fail before any field is read.
    EXPECT_FALSE(HealthResponse::fromJson(nlohmann::json::array()).has_value());
    EXPECT_FALSE(HealthResponse::fromJson(nlohmann::json()).has_value());
}

// ---- PairingQRPayload::validate ------------------------------------------------------------

TEST(PairingQRPayloadValidate, CanonicalSecretOfVersionOne) {
    // 43 base64url characters carry 258 bits and 32 bytes need 256, so the last character's two
    // low bits must be zero. With '_' worth 63 (six set bits) and '8' worth 60 (binary 111100), 42
    // '_' plus '8' give 252 + 4 set bits, exactly 32 bytes of 0xFF.
    EXPECT_TRUE(qrPayload(std::string(kSecret)).validate());
    EXPECT_TRUE(qrPayload(std::string(43, 'A')).validate());       // 32 zero bytes
    EXPECT_TRUE(qrPayload(std::string(42, '_') + "8").validate()); // 32 bytes 0xFF
    EXPECT_TRUE(qrPayload("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8").validate()); // 0..31
    EXPECT_TRUE(qrPayload("-__7__v_-__7__v_-__7__v_-__7__v_-__7__v_-_8").validate()); // FB FF...
}

// validate() checks only the version and the secret; default-constructed identifiers still pass.
TEST(PairingQRPayloadValidate, IdentifiersAreNotExamined) {
    EXPECT_TRUE((PairingQRPayload{1, Uuid{}, Uuid{}, std::string(kSecret)}.validate()));
}

// Only version 1 is accepted; larger, zero and negative versions all fail even with a canonical
// secret.
TEST(PairingQRPayloadValidate, OtherVersionsFail) {
    EXPECT_FALSE(qrPayload(std::string(kSecret), 2).validate());
    EXPECT_FALSE(qrPayload(std::string(kSecret), 0).validate());
    EXPECT_FALSE(qrPayload(std::string(kSecret), -1).validate());
}

TEST(PairingQRPayloadValidate, NonCanonicalFormsFail) {
    const std::string secret(kSecret);
    struct Case {
        const char* label;
        std::string secret;
    };
    // Each case breaks exactly one rule of the canonical form: padding, the standard '+' and '/'
    // alphabet, a length other than 43, non-zero spare bits, whitespace, a character outside the
    // alphabet, an '=' or NUL inside, or a byte count other than 32. For example 32 'A' carry 192
    // bits, 24 bytes, and 44 'A' carry 264 bits, 33 bytes.
    const std::vector<Case> cases{
        {"trailing =", secret + "="},
        {"two trailing =", secret + "=="},
        {"standard alphabet with padding", std::string(kSecretStandard)},
        {"standard alphabet without padding",
         std::string(kSecretStandard.substr(0, kSecretStandard.size() - 1))},
        {"42 characters", secret.substr(0, 42)},
        {"44 characters", secret + "A"},
        {"41 characters", secret.substr(0, 41)},
        {"empty", ""},
        // 'A' carries the last four bits of the 32nd byte and two zero bits; 'B', 'C' and 'D'
        // set those two bits, which encode no byte.
        {"low bits 01 in the last character", secret.substr(0, 42) + "B"},
        {"low bits 10 in the last character", secret.substr(0, 42) + "C"},
        {"low bits 11 in the last character", secret.substr(0, 42) + "D"},
        {"low bits of all A", std::string(42, 'A') + "B"},
        {"low bits of all 0xFF", std::string(42, '_') + "_"},
        {"trailing newline", secret + "\n"},
        {"leading space", " " + secret.substr(0, 42)},
        {"space inside", secret.substr(0, 20) + " " + secret.substr(21)},
        {"character outside the alphabet", secret.substr(0, 42) + "*"},
        {"= inside", secret.substr(0, 20) + "=" + secret.substr(21)},
        {"NUL inside", secret.substr(0, 20) + std::string(1, '\0') + secret.substr(21)},
        {"24 bytes", std::string(32, 'A')},
        {"33 bytes", std::string(44, 'A')},
        {"64 bytes", std::string(86, 'A')},
    };
    // Every case reports its label and secret, so a rule that stopped being enforced is easy to
    // find.
    for (const auto& c : cases) {
        EXPECT_FALSE(qrPayload(c.secret).validate()) << c.label << ": " << c.secret;
    }
}

// A valid payload still validates after an encode and decode, and the two public constants hold
// the version and byte count the tests above assume.
TEST(PairingQRPayloadValidate, DecodedPayloadValidates) {
    auto payload = decodeJson<PairingQRPayload>(encodeJson(qrPayload(std::string(kSecret))));
    ASSERT_TRUE(payload.has_value());
    EXPECT_TRUE(payload->validate());
    EXPECT_EQ(PairingQRPayload::currentVersion, 1);
    EXPECT_EQ(PairingQRPayload::secretByteCount, 32u);
}

// ---- validatePairingRequest ----------------------------------------------------------------

ValidationError failure(const Expected<PairingRequest, ValidationError>& result) {
    // Records a test failure when the validator unexpectedly succeeded and then returns
    // unsupportedApp, a value none of the pairing-request tests expect, so the caller's comparison
    // fails as well instead of calling error() on a success.
    EXPECT_FALSE(result.has_value());
    return result.has_value() ? ValidationError::unsupportedApp : result.error();
}

// A valid request comes back as a PairingRequest equal field by field to the arguments.
TEST(ValidatePairingRequest, ReturnsTheRequestUnchanged) {
    auto result = validatePairingRequest(kSession, kPhone, "Anna's iPhone");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (PairingRequest{kSession, kPhone, "Anna's iPhone"}));
}

// The limit is inclusive at 80: 80 characters pass and come back intact, 81 give phoneNameTooLong,
// and a single character is enough to pass.
TEST(ValidatePairingRequest, EightyCharactersPassEightyOneFail) {
    const std::string eighty(80, 'x');
    auto ok = validatePairingRequest(kSession, kPhone, eighty);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->phoneName, eighty);
    EXPECT_EQ(failure(validatePairingRequest(kSession, kPhone, std::string(81, 'x'))),
              ValidationError::phoneNameTooLong);
    EXPECT_TRUE(validatePairingRequest(kSession, kPhone, "x").has_value());
}

// An empty name and an absent name both give invalidRequest, not phoneNameTooLong.
TEST(ValidatePairingRequest, EmptyOrMissingNameIsInvalid) {
    EXPECT_EQ(failure(validatePairingRequest(kSession, kPhone, "")),
              ValidationError::invalidRequest);
    EXPECT_EQ(failure(validatePairingRequest(kSession, kPhone, std::nullopt)),
              ValidationError::invalidRequest);
}

// The length check runs before the identifier checks, so an over-long name wins whichever
// identifier is missing; a name within the limit, an empty one or an absent one then gives
// invalidRequest.
TEST(ValidatePairingRequest, MissingIdentifierStillReportsALongName) {
    // Step 1: an absent identifier with an over-long name is phoneNameTooLong.
    EXPECT_EQ(failure(validatePairingRequest(std::nullopt, kPhone, std::string(90, 'n'))),
              ValidationError::phoneNameTooLong);
    EXPECT_EQ(failure(validatePairingRequest(kSession, std::nullopt, std::string(81, 'n'))),
              ValidationError::phoneNameTooLong);
    EXPECT_EQ(failure(validatePairingRequest(std::nullopt, std::nullopt, std::string(81, 'n'))),
              ValidationError::phoneNameTooLong);
    // ... and otherwise invalidRequest, whatever the name.
    EXPECT_EQ(failure(validatePairingRequest(std::nullopt, kPhone, "Short")),
              ValidationError::invalidRequest);
    EXPECT_EQ(failure(validatePairingRequest(kSession, std::nullopt, std::string(80, 'n'))),
              ValidationError::invalidRequest);
    EXPECT_EQ(failure(validatePairingRequest(std::nullopt, kPhone, "")),
              ValidationError::invalidRequest);
    EXPECT_EQ(failure(validatePairingRequest(std::nullopt, std::nullopt, std::nullopt)),
              ValidationError::invalidRequest);
}

// Length is counted in grapheme clusters, not bytes or code points. Each unit below is one
// cluster: a two-byte é, a base letter with a combining accent, a four-byte emoji, an emoji with a
// skin-tone modifier, a flag pair, a three-jamo syllable and an 18-byte family sequence, so 80
// repeats pass and 81 fail.
TEST(ValidatePairingRequest, CountsUserPerceivedCharacters) {
    const std::string thumbsUp = "\xF0\x9F\x91\x8D"; // U+1F44D, four bytes
    const std::string eAcute = "e\xCC\x81";          // e + U+0301
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D"
                               "\xF0\x9F\x91\xA7";                     // man ZWJ woman ZWJ girl
    const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";       // regional indicators F R
    const std::string thumbsUpToned = thumbsUp + "\xF0\x9F\x8F\xBD";   // with a skin tone
    const std::string hangul = "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8"; // conjoining jamo syllable
    for (const auto& unit :
         {thumbsUp, eAcute, family, flag, thumbsUpToned, hangul, std::string("\xC3\xA9")}) {
        // Repeating a unit does not merge clusters across the joins; for instance, 80 flags are
        // 160 regional indicators that still pair into 80 clusters.
        const auto eighty = repeat(unit, 80);
        auto ok = validatePairingRequest(kSession, kPhone, eighty);
        ASSERT_TRUE(ok.has_value()) << eighty;
        EXPECT_EQ(ok->phoneName, eighty);
        EXPECT_EQ(failure(validatePairingRequest(kSession, kPhone, repeat(unit, 81))),
                  ValidationError::phoneNameTooLong)
            << unit;
    }
}

// CR followed by LF is one grapheme cluster, so 80 pairs count as 80 and a lone trailing CR is the
// 81st character.
TEST(ValidatePairingRequest, CrLfIsOneCharacter) {
    EXPECT_TRUE(validatePairingRequest(kSession, kPhone, repeat("\r\n", 80)).has_value());
    EXPECT_EQ(failure(validatePairingRequest(kSession, kPhone, repeat("\r\n", 80) + "\r")),
              ValidationError::phoneNameTooLong);
}

// The name is neither trimmed nor checked for whitespace or control characters; only emptiness and
// length matter, and a run of 81 spaces is still too long.
TEST(ValidatePairingRequest, SpacesAreKeptAndNotTested) {
    auto padded = validatePairingRequest(kSession, kPhone, "  Pixel 8  ");
    ASSERT_TRUE(padded.has_value());
    EXPECT_EQ(padded->phoneName, "  Pixel 8  ");

    auto spaces = validatePairingRequest(kSession, kPhone, "   ");
    ASSERT_TRUE(spaces.has_value());
    EXPECT_EQ(spaces->phoneName, "   ");

    auto control = validatePairingRequest(kSession, kPhone, "\t\n");
    ASSERT_TRUE(control.has_value());
    EXPECT_EQ(control->phoneName, "\t\n");

    EXPECT_EQ(failure(validatePairingRequest(kSession, kPhone, std::string(81, ' '))),
              ValidationError::phoneNameTooLong);
}

// ---- ErrorEnvelope -------------------------------------------------------------------------

TEST(ErrorEnvelopeJson, WithoutRequestIdHasTheSingleKeyError) {
    // Without a requestId the envelope has the single top-level key error, holding the
    // upper-snake-case code and the message.
    const ErrorEnvelope envelope{std::nullopt, {ErrorCode::unauthorized, "Sign in first."}};
    const auto json = envelope.toJson();
    ASSERT_TRUE(json.is_object());
    EXPECT_EQ(json.size(), 1u);
    EXPECT_TRUE(json.contains("error"));
    EXPECT_EQ(encodeJson(envelope),
              R"({"error":{"code":"UNAUTHORIZED","message":"Sign in first."}})");
}

// With a requestId, error is written before it because keys are sorted, and a slash in the message
// is escaped as \/, as in other strings.
TEST(ErrorEnvelopeJson, WithRequestIdBytes) {
    const ErrorEnvelope envelope{kRequest, {ErrorCode::appNotInstalled, "Not here/there."}};
    EXPECT_EQ(encodeJson(envelope),
              R"({"error":{"code":"APP_NOT_INSTALLED","message":"Not here\/there."},)"
              R"("requestId":"12345678-9ABC-4DEF-8123-456789ABCDEF"})");
}

// An explicit null requestId decodes as absent, and encoding again drops the key instead of
// writing null.
TEST(ErrorEnvelopeJson, NullRequestIdDecodesAsAbsent) {
    auto envelope = decodeJson<ErrorEnvelope>(
        R"({"requestId":null,"error":{"code":"BUSY","message":"Try later."}})");
    ASSERT_TRUE(envelope.has_value());
    EXPECT_FALSE(envelope->requestId.has_value());
    EXPECT_EQ(envelope->error, (ErrorEnvelope::Detail{ErrorCode::busy, "Try later."}));
    EXPECT_EQ(encodeJson(*envelope), R"({"error":{"code":"BUSY","message":"Try later."}})");
}

// Unknown keys are ignored both at the top level and inside error, and they are lost when the
// envelope is written again.
TEST(ErrorEnvelopeJson, ExtraKeysIgnored) {
    auto envelope = decodeJson<ErrorEnvelope>(
        R"({"v":2,"error":{"code":"NOT_READY","message":"m","hint":"x"},"trace":[1]})");
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(*envelope, (ErrorEnvelope{std::nullopt, {ErrorCode::notReady, "m"}}));
}

// A lower-case requestId is accepted and written back in upper case, as for the other messages.
TEST(ErrorEnvelopeJson, LowerCaseRequestIdIsWrittenBackUpperCase) {
    auto envelope = decodeJson<ErrorEnvelope>(
        R"({"requestId":"12345678-9abc-4def-8123-456789abcdef","error":{"code":"REQUEST_ID_CONFLICT","message":"m"}})");
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(envelope->requestId, kRequest);
    EXPECT_EQ(encodeJson(*envelope), R"({"error":{"code":"REQUEST_ID_CONFLICT","message":"m"},)"
                                     R"("requestId":"12345678-9ABC-4DEF-8123-456789ABCDEF"})");
}

TEST(ErrorEnvelopeJson, StrictFailures) {
    // Every text must fail: an unknown or lower-case code, a missing or non-string message, error
    // missing, null or not an object, a requestId that is not a UUID string, and a top level that
    // is not an object.
    const std::vector<std::string_view> rejected{
        R"({"error":{"code":"NO_SUCH_CODE","message":"m"}})",
        R"({"error":{"code":"busy","message":"m"}})",
        R"({"error":{"code":"BUSY"}})",
        R"({"error":{"message":"m"}})",
        R"({"error":{"code":"BUSY","message":null}})",
        R"({"error":{"code":"BUSY","message":1}})",
        R"({"error":null})",
        R"({"error":"BUSY"})",
        R"({"error":[]})",
        R"({})",
        R"({"requestId":"12345678-9ABC-4DEF-8123-456789ABCDEF"})",
        R"({"requestId":"nope","error":{"code":"BUSY","message":"m"}})",
        R"({"requestId":7,"error":{"code":"BUSY","message":"m"}})",
        R"([{"error":{"code":"BUSY","message":"m"}}])",
        R"("error")",
        R"(null)",
    };
    // Each text is checked on its own, so the output names every envelope that wrongly decodes.
    for (auto text : rejected) {
        EXPECT_FALSE(decodes<ErrorEnvelope>(text)) << text;
    }
}

TEST(ErrorEnvelopeJson, EveryCodeWireString) {
    // The count pins the catalogue at 20 codes, so adding or removing a code requires updating
    // this number; every code's wire string appears in toJson and parses back to the same code.
    EXPECT_EQ(allCases<ErrorCode>().size(), 20u);
    for (auto code : allCases<ErrorCode>()) {
        const ErrorEnvelope envelope{std::nullopt, {code, ""}};
        EXPECT_EQ(envelope.toJson().at("error").at("code"), rawValue(code));
        EXPECT_EQ(fromRawValue<ErrorCode>(rawValue(code)), code);
    }
    EXPECT_EQ(rawValue(ErrorCode::activationTimeout), "ACTIVATION_TIMEOUT");
}

} // namespace
} // namespace pemrok
