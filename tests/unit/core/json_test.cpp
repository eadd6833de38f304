/*
 * Runs small JSON texts through parseJson and checks what the lenient readers make of the result:
 * its text form, its integer value and its members by name. The value tables feed parameterised
 * tests, one run per row, while member order, missing members and parse failures have tests of
 * their own.
 */
#include <gtest/gtest.h>

#include "core/json.h"

namespace {

struct TextFormCase {
  const char* json;
  const char* text;
};

// GoogleTest finds this by argument-dependent look-up and names the failing row by its JSON text
// instead of dumping the struct's bytes.
void PrintTo(const TextFormCase& c, std::ostream* os) { *os << c.json; }

class JsonTextFormTest : public ::testing::TestWithParam<TextFormCase> {};

TEST_P(JsonTextFormTest, GivesTheValuesTextForm) {
  EXPECT_EQ(jsonTextForm(parseJson(std::string_view(GetParam().json))).toStdString(), GetParam().text);
}

// Only a string loses its quotes; an array keeps them around its elements. 18446744073709551615 is
// 2^64 - 1, so it would not survive a detour through a signed 64-bit integer or a double.
INSTANTIATE_TEST_SUITE_P(Values, JsonTextFormTest,
                         ::testing::Values(TextFormCase{R"("abc")", "abc"}, TextFormCase{"42", "42"},
                                           TextFormCase{"-7", "-7"}, TextFormCase{"18446744073709551615", "18446744073709551615"},
                                           TextFormCase{"12.5", "12.5"}, TextFormCase{"3.0", "3.0"},
                                           TextFormCase{"1e21", "1e+21"}, TextFormCase{"true", "true"},
                                           TextFormCase{"null", "null"}, TextFormCase{R"(["x",1])", R"(["x",1])"},
                                           TextFormCase{R"("Grüße")", "Grüße"}));

struct IntCase {
  const char* json;
  std::int64_t expected;
};

void PrintTo(const IntCase& c, std::ostream* os) { *os << c.json; }

class JsonIntTest : public ::testing::TestWithParam<IntCase> {};

TEST_P(JsonIntTest, ReadsIntegersLeniently) {
  // The fallback is -1, so a row expecting -1 means "not readable as an integer".
  EXPECT_EQ(jsonInt(parseJson(std::string_view(GetParam().json)), -1), GetParam().expected);
}

// A JSON number loses its fraction towards zero (-12.9 gives -12), but text must hold a whole
// number: "12.5" falls back, while blanks around " 7 " are accepted.
INSTANTIATE_TEST_SUITE_P(Values, JsonIntTest,
                         ::testing::Values(IntCase{"2048", 2048}, IntCase{R"("2048")", 2048}, IntCase{"12.9", 12},
                                           IntCase{"-12.9", -12}, IntCase{R"("abc")", -1}, IntCase{R"("12.5")", -1},
                                           IntCase{R"(" 7 ")", 7}, IntCase{R"("-3")", -3}, IntCase{R"("+5")", 5},
                                           IntCase{R"("")", -1}, IntCase{"true", -1}, IntCase{"null", -1},
                                           IntCase{"1e300", -1}, IntCase{"[]", -1},
                                           IntCase{R"("99999999999999999999")", -1}));

TEST(JsonMembersTest, TextAndFlagAndIntegerMembers) {
  const Json object = parseJson(std::string_view(
      R"({"name":"a.txt","nothing":null,"num":5,"yes":true,"yesText":"true","one":1,"size":"17"})"));
  EXPECT_EQ(jsonText(object, "name"), QStringLiteral("a.txt"));
  // A null member reads just like a missing one.
  EXPECT_EQ(jsonText(object, "nothing"), std::nullopt);
  EXPECT_EQ(jsonText(object, "missing"), std::nullopt);
  EXPECT_EQ(jsonText(object, "num"), QStringLiteral("5"));
  EXPECT_EQ(jsonTextOr(object, "missing", QStringLiteral("Datei")), QStringLiteral("Datei"));
  EXPECT_TRUE(jsonFlag(object, "yes"));
  EXPECT_FALSE(jsonFlag(object, "yesText"));
  EXPECT_FALSE(jsonFlag(object, "one"));
  EXPECT_FALSE(jsonFlag(object, "missing"));
  EXPECT_EQ(jsonIntMember(object, "size", 0), 17);
  EXPECT_EQ(jsonIntMember(object, "missing", 9), 9);
  // A value that is not an object has no members.
  EXPECT_EQ(jsonText(Json::array({1}), "name"), std::nullopt);
}

TEST(JsonMembersTest, ObjectsKeepTheirMemberOrder) {
  // Starts as null and turns into an object at the first keyed access.
  Json object;
  object["zeta"] = 1;
  object["alpha"] = 2;
  EXPECT_EQ(object.dump(), R"({"zeta":1,"alpha":2})");
  EXPECT_EQ(parseJson(std::string_view(R"({"b":1,"a":2})")).dump(), R"({"b":1,"a":2})");
}

TEST(JsonMembersTest, NonJsonTextFailsWithTheReadersError) {
  EXPECT_THROW(parseJson(std::string_view("<html>")), Json::parse_error);
  // Empty input is a parse error too, not a null value.
  EXPECT_THROW(parseJson(QString()), Json::parse_error);
}

}  // namespace
