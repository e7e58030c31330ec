// Unit tests of request decoding: the query string and form body turned into name/value pairs,
// every refusal line, and the helpers behind them (cgi_variable, strcmpci, x2c, unescape_url).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "cgi_api.h"
#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__)
// A request may announce a body far larger than memory; the decoder must see malloc fail and
// refuse it, as it does without the sanitizer, instead of the sanitizer ending the process.
extern "C" const char *__asan_default_options() {
    return "allocator_may_return_null=1";
}
#endif

namespace {

using unit::stdout_of;
using pairs = std::vector<std::pair<std::string, std::string>>;

constexpr const char *kCgiVariables[] = {"REQUEST_METHOD", "QUERY_STRING", "CONTENT_TYPE",
                                         "CONTENT_LENGTH"};
constexpr const char *kFormType = "application/x-www-form-urlencoded";
// The count of a refused request must stay as the caller left it.
constexpr int kUntouchedCount = -7;

void set_variable(const char *name, const char *value) {
    if (value == nullptr)
        unsetenv(name);
    else
        setenv(name, value, 1);
}

struct decoded {
    bool refused = false;
    int count = kUntouchedCount;
    pairs vars;
    std::string out;
};

// Runs the decoder on the current environment and standard input.
class CgiRequest : public testing::Test {
  protected:
    void SetUp() override {
        for (const char *name : kCgiVariables) {
            const char *value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
    }
    void TearDown() override {
        for (auto &[name, value] : saved_)
            set_variable(name, value ? value->c_str() : nullptr);
        std::freopen("/dev/null", "rb", stdin);
    }

    // The form body on standard input, exactly these bytes.
    void body(const std::string &bytes) {
        std::string path = folder_.file("body");
        unit::write_file(path, bytes);
        ASSERT_NE(std::freopen(path.c_str(), "rb", stdin), nullptr);
    }

    decoded run() {
        decoded result;
        cgi_var *vars = nullptr;
        result.out = stdout_of([&] { vars = getCGIvars(&result.count); });
        result.refused = vars == nullptr;
        for (cgi_var *var = vars; var != nullptr && var->name != nullptr; ++var) {
            EXPECT_NE(var->value, nullptr) << "value of " << var->name;
            result.vars.emplace_back(var->name, var->value ? var->value : "<NULL>");
            std::free(var->name);
            std::free(var->value);
        }
        std::free(vars);
        return result;
    }

    decoded get(const char *query) {
        set_variable("REQUEST_METHOD", "GET");
        set_variable("QUERY_STRING", query);
        return run();
    }

  private:
    std::vector<std::pair<const char *, std::optional<std::string>>> saved_;
    unit::temp_folder folder_;
};

// --- GET ---

struct query_case {
    const char *label;
    const char *query; // NULL: QUERY_STRING not set
    pairs expected;
};

void PrintTo(const query_case &c, std::ostream *os) {
    *os << c.label;
}

class QueryDecoding : public CgiRequest, public testing::WithParamInterface<query_case> {};

TEST_P(QueryDecoding, YieldsThePairsInInputOrder) {
    decoded result = get(GetParam().query);
    EXPECT_FALSE(result.refused);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.vars, GetParam().expected);
    EXPECT_EQ(result.count, static_cast<int>(GetParam().expected.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Get, QueryDecoding,
    testing::Values(query_case{"empty", "", {}}, query_case{"only_separators", "&&&", {}},
                    query_case{"empty_fields_dropped", "a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
                    query_case{"leading_separator", "&a=1", {{"a", "1"}}},
                    query_case{"field_without_equals_has_empty_value", "flag", {{"flag", ""}}},
                    query_case{"empty_name", "=5", {{"", "5"}}},
                    query_case{"value_keeps_further_equals", "a=b=c", {{"a", "b=c"}}},
                    query_case{"plus_is_space_before_decoding", "a+b=c+d%2B", {{"a b", "c d+"}}},
                    query_case{"escaped_separators_do_not_split", "x=%26y%3Dz", {{"x", "&y=z"}}},
                    query_case{"hex_digits_in_either_case", "v=%41%4a%4A", {{"v", "AJJ"}}},
                    query_case{"escape_in_name", "%62rightness=1", {{"brightness", "1"}}},
                    query_case{"non_hex_digits_enter_the_arithmetic", "v=%zz", {{"v", "S"}}},
                    query_case{"percent_as_digit", "v=%%41", {{"v", "T1"}}},
                    query_case{"decoded_nul_ends_the_name", "a%00b=1", {{"a", "1"}}},
                    query_case{"G0_decodes_to_nul", "v=%G0x", {{"v", ""}}},
                    query_case{"lone_percent_at_end", "v=%", {{"v", "%"}}},
                    query_case{"one_digit_escape_at_end", "v=%4", {{"v", "%4"}}},
                    query_case{"short_escape_at_end_of_name", "a%=1", {{"a%", "1"}}},
                    query_case{
                        "short_escape_before_separator", "v=%4&w=1", {{"v", "%4"}, {"w", "1"}}},
                    query_case{"unset_query_string", nullptr, {{"(NULL)", ""}}}),
    [](const auto &info) { return std::string(info.param.label); });

TEST_F(CgiRequest, HeadDecodesTheQueryStringLikeGet) {
    set_variable("REQUEST_METHOD", "HEAD");
    set_variable("QUERY_STRING", "mirror=on&x");
    decoded result = run();
    EXPECT_EQ(result.vars, (pairs{{"mirror", "on"}, {"x", ""}}));
    EXPECT_EQ(result.count, 2);
}

TEST_F(CgiRequest, ManyFieldsKeepTheirOrder) {
    std::string query;
    pairs expected;
    for (int i = 0; i < 300; ++i) {
        query += (i ? "&f" : "f") + std::to_string(i) + "=" + std::to_string(i * 7);
        expected.emplace_back("f" + std::to_string(i), std::to_string(i * 7));
    }
    decoded result = get(query.c_str());
    EXPECT_EQ(result.count, 300);
    EXPECT_EQ(result.vars, expected);
}

TEST_F(CgiRequest, QueryStringInTheEnvironmentIsLeftAsItWas) {
    decoded result = get("a+b=%41");
    EXPECT_EQ(result.vars, (pairs{{"a b", "A"}}));
    EXPECT_STREQ(std::getenv("QUERY_STRING"), "a+b=%41");
}

// --- POST ---

struct body_case {
    const char *label;
    const char *content_type;
    const char *length;
    std::string body;
    pairs expected;
    int next_byte; // what standard input holds right behind the decoded bytes
};

void PrintTo(const body_case &c, std::ostream *os) {
    *os << c.label;
}

class BodyDecoding : public CgiRequest, public testing::WithParamInterface<body_case> {};

TEST_P(BodyDecoding, DecodesExactlyTheAnnouncedBytes) {
    const body_case &c = GetParam();
    set_variable("REQUEST_METHOD", "POST");
    set_variable("CONTENT_TYPE", c.content_type);
    set_variable("CONTENT_LENGTH", c.length);
    set_variable("QUERY_STRING", "from_url=1");
    body(c.body);
    decoded result = run();
    EXPECT_FALSE(result.refused);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.vars, c.expected);
    EXPECT_EQ(result.count, static_cast<int>(c.expected.size()));
    EXPECT_EQ(std::fgetc(stdin), c.next_byte);
}

// Where the length is the body's (form_type, nul_byte_ends_the_input, plus_and_escapes), the body
// and the NUL behind it fill the buffer they are read into to its last byte: the sanitizer run
// fails on a buffer made even one byte short.
INSTANTIATE_TEST_SUITE_P(
    Post, BodyDecoding,
    testing::Values(
        body_case{"form_type", kFormType, "7", "a=1&b=2", {{"a", "1"}, {"b", "2"}}, EOF},
        body_case{"form_type_in_capitals",
                  "APPLICATION/X-WWW-FORM-URLENCODED",
                  "3",
                  "a=1",
                  {{"a", "1"}},
                  EOF},
        body_case{
            "bytes_behind_the_length_stay_unread", kFormType, "3", "a=1&b=2", {{"a", "1"}}, '&'},
        body_case{"length_with_blanks_and_sign", kFormType, " +3", "a=1xyz", {{"a", "1"}}, 'x'},
        body_case{"length_with_text_behind_digits", kFormType, "3abc", "a=1b", {{"a", "1"}}, 'b'},
        body_case{"nul_byte_ends_the_input",
                  kFormType,
                  "7",
                  std::string("a=1\0b=2", 7),
                  {{"a", "1"}},
                  EOF},
        body_case{"plus_and_escapes", kFormType, "8", "a+b=%41+", {{"a b", "A "}}, EOF}),
    [](const auto &info) { return std::string(info.param.label); });

// --- refusals ---

struct refusal_case {
    const char *label;
    const char *method;
    const char *content_type;
    const char *length;
    const char *body;
    const char *line;
    bool body_untouched;
};

void PrintTo(const refusal_case &c, std::ostream *os) {
    *os << c.label;
}

class Refusal : public CgiRequest, public testing::WithParamInterface<refusal_case> {};

TEST_P(Refusal, PrintsOneLineAndReturnsNull) {
    const refusal_case &c = GetParam();
    set_variable("REQUEST_METHOD", c.method);
    set_variable("CONTENT_TYPE", c.content_type);
    set_variable("CONTENT_LENGTH", c.length);
    set_variable("QUERY_STRING", "a=1");
    body(c.body);
    decoded result = run();
    EXPECT_TRUE(result.refused);
    EXPECT_EQ(result.out, c.line);
    EXPECT_EQ(result.count, kUntouchedCount);
    if (c.body_untouched) {
        EXPECT_EQ(std::fgetc(stdin), c.body[0]) << "the body was read";
    }
}

constexpr const char kBadMethod[] = "getcgivars(): unsupported REQUEST_METHOD\n";
constexpr const char kBadType[] = "getcgivars(): Unsupported Content-Type.\n";
constexpr const char kNoLength[] =
    "getcgivars(): No Content-Length was sent with the POST request.\n";

INSTANTIATE_TEST_SUITE_P(
    Decoder, Refusal,
    testing::Values(
        refusal_case{"method_unset", nullptr, kFormType, "3", "a=1", kBadMethod, true},
        refusal_case{"method_in_lower_case", "get", kFormType, "3", "a=1", kBadMethod, true},
        refusal_case{"method_put", "PUT", kFormType, "3", "a=1", kBadMethod, true},
        refusal_case{"method_empty", "", kFormType, "3", "a=1", kBadMethod, true},
        refusal_case{"type_with_charset", "POST",
                     "application/x-www-form-urlencoded; charset=UTF-8", "3", "a=1", kBadType,
                     true},
        refusal_case{"type_multipart", "POST", "multipart/form-data", "3", "a=1", kBadType, true},
        refusal_case{"type_unset", "POST", nullptr, "3", "a=1", kBadType, true},
        refusal_case{"type_tested_before_length", "POST", "text/plain", "0", "a=1", kBadType, true},
        refusal_case{"length_unset", "POST", kFormType, nullptr, "a=1", kNoLength, true},
        refusal_case{"length_zero", "POST", kFormType, "0", "a=1", kNoLength, true},
        refusal_case{"length_without_digits", "POST", kFormType, "abc", "a=1", kNoLength, true},
        refusal_case{"length_negative", "POST", kFormType, "-5", "a=1",
                     "getcgivars(): Negative Content-Length was sent with the POST request.\n",
                     true},
        refusal_case{"length_past_every_integer", "POST", kFormType, "99999999999999999999", "a=1",
                     "getcgivars(): Content-Length over the limit of 4096 bytes.\n", true},
        refusal_case{"length_over_the_bound", "POST", kFormType, "4097", "a=1",
                     "getcgivars(): Content-Length over the limit of 4096 bytes.\n", true},
        refusal_case{"body_shorter_than_length", "POST", kFormType, "20", "a=1",
                     "Couldn't read CGI input from STDIN.\n", false}),
    [](const auto &info) { return std::string(info.param.label); });

// --- helpers ---

TEST_F(CgiRequest, GogetenvTellsUnsetFromEmpty) {
    set_variable("QUERY_STRING", nullptr);
    EXPECT_STREQ(cgi_variable("QUERY_STRING"), "(NULL)");
    set_variable("QUERY_STRING", "");
    EXPECT_STREQ(cgi_variable("QUERY_STRING"), "");
    set_variable("QUERY_STRING", "a=1");
    EXPECT_STREQ(cgi_variable("QUERY_STRING"), "a=1");
}

TEST(Strcmpci, ComparesLowerCasedBytesOverTheFullLength) {
    struct row {
        const char *a, *b;
        int expected;
    };
    const row rows[] = {
        {"application/X-WWW", "APPLICATION/x-www", 0},
        {"", "", 0},
        {"a", "b", -1},
        {"B", "a", 1},
        {"abc", "ab", 'c'},
        {"ab", "ABC", -'c'},
        // Only the capitals A to Z are folded: "[" and "{" stay apart, as do the Latin-1 letters.
        {"[", "{", '[' - '{'},
        {"\xC4", "\xE4", 0xC4 - 0xE4},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.a) + " vs " + r.b);
        EXPECT_EQ(strcmpci(r.a, r.b), r.expected);
    }
}

TEST(X2c, TurnsTwoCharactersIntoOneByte) {
    struct row {
        const char *digits;
        unsigned char expected;
    };
    const row rows[] = {
        {"41", 'A'}, {"4a", 'J'}, {"4A", 'J'}, {"00", 0},   {"ff", 0xFF},
        {"7e", '~'}, {"zz", 'S'}, {"G0", 0},   {"%4", 'T'}, {"@@", 0x10},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.digits);
        EXPECT_EQ(static_cast<unsigned char>(x2c(r.digits)), r.expected);
    }
}

TEST(UnescapeUrl, ShortEscapeStopsAtTheTerminator) {
    // The bytes behind the terminator belong to someone else and must stay as they are.
    char text[] = {'v', '%', '4', '\0', 'Z', 'Z', '\0'};
    unescape_url(text);
    EXPECT_STREQ(text, "v%4");
    EXPECT_EQ(text[4], 'Z');
    EXPECT_EQ(text[5], 'Z');

    char lone[] = {'%', '\0', 'Z', '\0'};
    unescape_url(lone);
    EXPECT_STREQ(lone, "%");
    EXPECT_EQ(lone[2], 'Z');
}

TEST(UnescapeUrl, DecodesInPlaceAndTerminates) {
    char text[] = "%41b%2Bc%20";
    unescape_url(text);
    EXPECT_EQ(std::string(text, 5), std::string("Ab+c ", 5));
    EXPECT_EQ(text[5], '\0');
}

} // namespace

namespace {

// The one rule by which both programs read CONTENT_LENGTH; each holds the length to its own bound.
TEST(ContentLength, OneRuleForBothPrograms) {
    struct row {
        const char *text; // NULL: unset
        length_said said;
        std::size_t bytes;
    };
    const row rows[] = {
        {nullptr, length_said::none, 0},
        {"", length_said::none, 0},
        {"0", length_said::none, 0},
        {"-0", length_said::none, 0},
        {"abc", length_said::none, 0},
        {"+", length_said::none, 0},
        {"-7", length_said::negative, 0},
        {" -1", length_said::negative, 0},
        {"-99999999999999999999", length_said::negative, 0},
        {"7", length_said::bytes, 7},
        {"00012", length_said::bytes, 12},
        {" +4", length_said::bytes, 4},
        {"\t4", length_said::bytes, 4},
        {"4xyz", length_said::bytes, 4},
        {"4 5", length_said::bytes, 4},
        // Saturated, never wrapped: over every program's bound.
        {"99999999999999999999", length_said::bytes, 2147483647},
        {"4294967297", length_said::bytes, 2147483647},
    };
    const char *saved = std::getenv("CONTENT_LENGTH");
    std::string kept = saved != nullptr ? saved : "";
    for (const row &r : rows) {
        SCOPED_TRACE(r.text != nullptr ? r.text : "(unset)");
        set_variable("CONTENT_LENGTH", r.text);
        content_length length = read_content_length();
        EXPECT_EQ(length.said, r.said);
        EXPECT_EQ(length.bytes, r.bytes);
    }
    set_variable("CONTENT_LENGTH", saved != nullptr ? kept.c_str() : nullptr);
}

} // namespace
