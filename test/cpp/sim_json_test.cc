// The simulated camera's JSON reader: document order, escapes, numbers and the syntax errors a
// scenario file's author sees.
#include <limits>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "sim/json.h"

namespace {

// Feeds short texts to sim::parseJson and compares the resulting value tree or error text, then
// checks jsonFloat, the writing direction. Valid texts go through parsed(), whose EXPECT reports a
// failed parse but lets the test carry on with whatever value it got. The syntax error test calls
// parseJson itself, since failure is the expected result there.
sim::JsonValue parsed(const std::string &text)
{
	sim::JsonValue value;
	std::string error;
	EXPECT_TRUE(sim::parseJson(text, &value, &error)) << text << ": " << error;
	return value;
}

TEST(SimJson, ObjectMembersKeepDocumentOrderAndRepeatedKeys)
{
	sim::JsonValue v = parsed(R"({"b":1,"a":{"x":[true,null,"s"]},"b":2})");
	ASSERT_TRUE(v.isObject());
	// Has to stop the test on a mismatch, because the lines below index three members.
	ASSERT_EQ(v.object.size(), 3u);
	EXPECT_EQ(v.object[0].first, "b");
	EXPECT_EQ(v.object[1].first, "a");
	EXPECT_EQ(v.object[2].first, "b");
	EXPECT_EQ(v["b"].number, 1); // the first of repeated keys
	EXPECT_TRUE(v["a"]["x"][0].boolean);
	EXPECT_TRUE(v["a"]["x"][1].isNull());
	EXPECT_EQ(v["a"]["x"][2].string, "s");
	EXPECT_TRUE(v["a"]["x"][3].isNull()); // past the end
	// A missing key reads as a null that can be indexed again, so chained lookups need no check at
	// each step.
	EXPECT_TRUE(v["missing"]["deeper"].isNull());
}

TEST(SimJson, ScalarsReadAsTheirValues)
{
	struct Case {
		const char *text;
		sim::JsonValue::Type type;
		double number;
		const char *string;
	};
	using T = sim::JsonValue::Type;
	const Case cases[] = {
		{ "0", T::Number, 0, "" },
		{ "-12", T::Number, -12, "" },
		{ "0.1", T::Number, 0.1, "" },
		{ "-1.5e2", T::Number, -150, "" },
		{ "18446744073709551615", T::Number, 18446744073709551615.0, "" },
		{ R"("a\"\\\/\n\t")", T::String, 0, "a\"\\/\n\t" },
		{ R"("\u00e9\ud83d\ude00")", T::String, 0, "\xc3\xa9\xf0\x9f\x98\x80" },
		{ " false ", T::Bool, 0, "" },
	};
	for (const Case &c : cases) {
		sim::JsonValue v = parsed(c.text);
		EXPECT_EQ(v.type, c.type) << c.text;
		EXPECT_EQ(v.number, c.number) << c.text;
		EXPECT_EQ(v.string, c.string) << c.text;
	}
}

TEST(SimJson, SyntaxErrorsNameWhereTheyAre)
{
	struct Case {
		std::string text;
		const char *message;
	};
	const Case cases[] = {
		{ "", "line 1, column 1" },
		{ "{", "line 1, column 2" },
		{ "[1,]", "line 1, column 4" },
		{ "{\n\"a\" 1}", "line 2, column 5" },
		{ R"("\q")", "line 1, column 3" },
		{ "1 2", "expected end of input" },
		{ "\"tab\tinside\"", "line 1, column 5" },
		{ std::string(65, '[') + std::string(65, ']'), "nesting deeper than 64 levels" },
	};
	for (const Case &c : cases) {
		sim::JsonValue v;
		std::string error;
		EXPECT_FALSE(sim::parseJson(c.text, &v, &error)) << c.text;
		EXPECT_NE(error.find(c.message), std::string::npos) << c.text << ": " << error;
	}
	// The deepest nesting still accepted, one level less than the case refused above.
	sim::JsonValue v;
	std::string error;
	EXPECT_TRUE(sim::parseJson(std::string(64, '[') + std::string(64, ']'), &v, &error))
		<< error;
}

// The trace writes a float control as the shortest text that reads back as the same float, and
// a whole one as a plain integer (Lux 400, not 4e+02).
TEST(SimJson, FloatsAreWrittenAsTheShortestPlainNumber)
{
	const std::pair<float, const char *> cases[] = {
		{ 400.0f, "400" }, { 1.0f, "1" },   { -2.0f, "-2" },	 { 0.0f, "0" },
		{ 0.1f, "0.1" },   { 1.5f, "1.5" }, { 16.25f, "16.25" }, { 3e-5f, "3e-05" },
	};
	for (const auto &[value, text] : cases)
		EXPECT_EQ(sim::jsonFloat(value), text) << value;
	// JSON has no literal for infinity.
	EXPECT_EQ(sim::jsonFloat(std::numeric_limits<float>::infinity()), "null");
}

} // namespace
