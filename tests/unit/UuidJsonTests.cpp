/*
 * Checks that Uuid parsing accepts only the hyphenated 36-character hex form in either case and
 * prints upper case, that random values are version 4, and that encodeJson writes compact text,
 * escapes slashes and replaces invalid UTF-8. It also checks that parseJson refuses bad text, and
 * that StrictReader reads typed fields, with a bad required or wrongly typed optional field
 * turning ok() false.
 */
#include "pemrok/Json.hpp"
#include "pemrok/Uuid.hpp"

#include <gtest/gtest.h>
#include <set>

namespace pemrok {
namespace {

TEST(Uuid, ParsesEitherCaseAndWritesUpperCase) {
    const auto lower = Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff");
    const auto upper = Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    ASSERT_TRUE(lower && upper);
    EXPECT_EQ(*lower, *upper);
    EXPECT_EQ(lower->string(), "6F9619FF-8B86-D011-B42D-00C04FC964FF");
}

TEST(Uuid, RefusesEverythingButTheCanonicalForm) {
    // Each form changes one thing: no hyphens, braces, one digit short or over, an underscore for
    // a hyphen, a non-hex letter, or a leading space that keeps the length at 36.
    for (std::string_view text : {
             "",
             "6F9619FF8B86D011B42D00C04FC964FF",
             "{6F9619FF-8B86-D011-B42D-00C04FC964FF}",
             "6F9619FF-8B86-D011-B42D-00C04FC964F",
             "6F9619FF-8B86-D011-B42D-00C04FC964FFF",
             "6F9619FF-8B86-D011-B42D_00C04FC964FF",
             "6F9619FG-8B86-D011-B42D-00C04FC964FF",
             " 6F9619FF-8B86-D011-B42D-00C04FC964F",
         }) {
        EXPECT_EQ(Uuid::parse(text), std::nullopt) << text;
    }
}

TEST(Uuid, RandomIsVersionFourAndDistinct) {
    std::set<Uuid> seen;
    for (int i = 0; i < 64; ++i) {
        const Uuid uuid = Uuid::random();
        // Index 14 is the first digit of the third group, where the version sits.
        EXPECT_EQ(uuid.string()[14], '4');
        EXPECT_EQ(Uuid::parse(uuid.string()), uuid);
        seen.insert(uuid);
    }
    // A set holding all 64 means no two draws were equal.
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Json, EncodingIsCompactAndEscapesSlashes) {
    const nlohmann::json value = {{"path", "/v1/health"}, {"n", 1}, {"list", {1, 2}}};
    const std::string text = encodeJson(value);
    // None of the values holds a space, so any space would come from formatting.
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_NE(text.find(R"("\/v1\/health")"), std::string::npos);
    EXPECT_EQ(parseJson(text), value);
}

TEST(Json, InvalidUtf8IsReplacedNotFatal) {
    const nlohmann::json value = {{"name", std::string("a\xFF")}};
    EXPECT_EQ(encodeJson(value), "{\"name\":\"a\xEF\xBF\xBD\"}");
}

TEST(Json, ParseRefusesInvalidText) {
    EXPECT_EQ(parseJson("{"), std::nullopt);
    // Parsing refuses invalid UTF-8 in a string, although encoding replaces it.
    EXPECT_EQ(parseJson("{\"a\":\"\xFF\"}"), std::nullopt);
    EXPECT_TRUE(parseJson("[]"));
}

TEST(StrictReader, AppliesTheWireRules) {
    const auto json = *parseJson(
        R"({"s":"x","i":7,"f":7.0,"e":1e3,"big":18446744073709551616,"n":null,"u":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})");

    StrictReader reader(json);
    EXPECT_EQ(reader.required<std::string>("s"), "x");
    EXPECT_EQ(reader.required<std::int64_t>("i"), 7);
    EXPECT_EQ(reader.required<Uuid>("u")->string(), "6F9619FF-8B86-D011-B42D-00C04FC964FF");
    // Null and absence both give nothing for an optional without failing the reader.
    EXPECT_EQ(reader.optional<std::string>("n"), std::nullopt);
    EXPECT_EQ(reader.optional<std::string>("missing"), std::nullopt);
    EXPECT_TRUE(reader.ok());

    // Fractions, exponents, integers past 64 bits, null, absence and strings are no integers.
    for (const char* key : {"f", "e", "big", "n", "missing", "s"}) {
        // A fresh reader per key, since one failure leaves ok() false for the rest.
        StrictReader strict(json);
        EXPECT_EQ(strict.required<std::int64_t>(key), std::nullopt) << key;
        EXPECT_FALSE(strict.ok()) << key;
    }

    StrictReader wrongOptional(json);
    // A present value of the wrong type fails the reader, even through optional.
    EXPECT_EQ(wrongOptional.optional<Uuid>("s"), std::nullopt);
    EXPECT_FALSE(wrongOptional.ok());

    StrictReader notAnObject(*parseJson("[1]"));
    EXPECT_FALSE(notAnObject.ok());
}

} // namespace
} // namespace pemrok
