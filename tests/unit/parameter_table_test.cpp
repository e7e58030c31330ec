// Unit tests of the parameter table: registration, the merge of decoded pairs into it (registered
// names fill their rows, other names become appended rows behind them, and the table's last row
// always stays empty), and the lookups by name and by input name.
#include <gtest/gtest.h>

#include <deque>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "cgi_api.h"
#include "cgi_api_support.h"

namespace {

using unit::is_empty_row;
using unit::parameter_table;
using unit::same_row;

// Checks the cgi_bean table in memory: get_input_bean or add_input_cgi_bean fills rows, which are
// then read directly or through the two lookups. var_list supplies the decoded pairs and owns
// their texts. EXPECT_EQ on two char pointers compares addresses, which shows that the rows keep
// the caller's pointers and copy nothing, so a var_list has to outlive the use of the table it
// filled. A second, untouched table is the reference for rows that must not change.
constexpr int kFirstAppended = kRegisteredSettings;
constexpr int kLastRow = kParameterTableRows - 1;
// Rows between the registered ones and the last, which stays empty.
constexpr int kAppendable = kLastRow - kFirstAppended;

// A decoded list as getCGIvars hands it over: pairs, then a NULL name.
class var_list {
  public:
    var_list(std::initializer_list<std::pair<std::string, std::string>> items) {
        for (const auto &[name, value] : items)
            add(name, value);
    }
    void add(const std::string &name, const std::string &value) {
        texts_.push_back(name);
        // The pointer has to come from the stored copy, since the arguments may be gone once add
        // returns. A short text can live inside the string object itself, so moving that object
        // would leave n dangling.
        char *n = texts_.back().data();
        texts_.push_back(value);
        char *v = texts_.back().data();
        vars_.push_back({n, v});
    }
    // Builds the terminated copy afresh, so pairs can still be added after a call. The pointer
    // holds until the next call or the end of this object.
    const cgi_var *get() {
        terminated_ = vars_;
        terminated_.push_back({nullptr, nullptr});
        return terminated_.data();
    }
    const char *value(std::size_t index) const { return vars_[index].value; }
    const char *name(std::size_t index) const { return vars_[index].name; }

  private:
    std::deque<std::string> texts_; // a deque keeps the texts where they are as it grows
    std::vector<cgi_var> vars_;
    std::vector<cgi_var> terminated_;
};

TEST(Merge, RegisteredNameFillsItsRowAndTheLastOccurrenceWins) {
    parameter_table table;
    parameter_table fresh;
    var_list vars{{"brightness", "10"}, {"brightness", "20"}};
    EXPECT_EQ(get_input_bean(vars.get(), table.rows), 2);

    const parameter_row &row = table.rows[0];
    EXPECT_EQ(row.input_value, vars.value(1));
    EXPECT_EQ(row.value, vars.value(1));
    EXPECT_EQ(row.report_value, vars.value(1));
    EXPECT_EQ(row.unchanged, 0);
    EXPECT_EQ(row.name, key[0].web_name);
    EXPECT_EQ(row.input_name, key[0].web_name);
    EXPECT_EQ(row.unchecked, 1);
    for (int i = 1; i < static_cast<int>(kParameterTableRows); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(same_row(table.rows[i], fresh.rows[i]));
    }
}

TEST(Merge, UnregisteredNamesAreAppendedInArrivalOrderAndTheFirstWinsTheLookup) {
    parameter_table table;
    var_list vars{{"reset", "0"}, {"mirror", "on"}, {"preview", "1"}, {"reset", "1"}};
    EXPECT_EQ(get_input_bean(vars.get(), table.rows), 4);

    const char *expected_names[] = {"reset", "preview", "reset"};
    const std::size_t expected_vars[] = {0, 2, 3};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected_names[i]);
        const parameter_row &row = table.rows[kFirstAppended + i];
        const char *value = vars.value(expected_vars[i]);
        EXPECT_EQ(row.input_name, vars.name(expected_vars[i]));
        EXPECT_EQ(row.input_value, value);
        EXPECT_EQ(row.value, value);
        EXPECT_EQ(row.report_value, value);
        // Behind the end markers of the registered rows, so only walks by input name see it.
        EXPECT_EQ(row.name, nullptr);
        EXPECT_EQ(row.label, nullptr);
        EXPECT_EQ(row.conf_key, nullptr);
        EXPECT_EQ(row.unchanged, 0);
        EXPECT_EQ(row.unchecked, 0);
        EXPECT_EQ(row.check_type, 0);
    }
    EXPECT_TRUE(is_empty_row(table.rows[kFirstAppended + 3]));
    EXPECT_EQ(received_value(table.rows, "reset"), vars.value(0));
    EXPECT_EQ(received_value(table.rows, "preview"), vars.value(2));
    EXPECT_EQ(registered_row(table.rows, "reset"), -1);
    EXPECT_EQ(table.row("mirror").input_value, vars.value(1));
}

TEST(Merge, NamesBeyondTheCapacityAreDroppedAndTheLastRowStaysEmpty) {
    parameter_table table;
    var_list vars{};
    constexpr int kOffered = kAppendable + 6;
    for (int i = 0; i < kOffered; ++i)
        vars.add("u" + std::to_string(i), std::to_string(i));
    vars.add("brightness", "7");
    get_input_bean(vars.get(), table.rows);

    // The appended rows fill every row up to the last one, which stays empty.
    for (int i = 0; i < kAppendable; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(table.rows[kFirstAppended + i].input_name, vars.name(i));
    }
    EXPECT_TRUE(is_empty_row(table.rows[kLastRow]));
    EXPECT_TRUE(is_empty_row(table.guard));
    const std::string last_kept = "u" + std::to_string(kAppendable - 1);
    const std::string first_dropped = "u" + std::to_string(kAppendable);
    EXPECT_STREQ(received_value(table.rows, last_kept.c_str()),
                 std::to_string(kAppendable - 1).c_str());
    EXPECT_STREQ(received_value(table.rows, first_dropped.c_str()), "0")
        << "dropped names stay unknown";
    // A dropped name does not end the merge: later registered names still reach their rows.
    EXPECT_EQ(table.row("brightness").input_value, vars.value(kOffered));
}

TEST(Merge, ListWithoutAFirstPairMergesNothing) {
    parameter_table fresh;
    struct row {
        const char *label;
        cgi_var first;
    };
    char name[] = "brightness";
    const row rows[] = {{"null_name", {nullptr, nullptr}}, {"null_value", {name, nullptr}}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        parameter_table table;
        // A null in either half of the first pair is enough to end the list: the second case
        // carries a registered name and still leaves the brightness row as it was.
        const cgi_var list[] = {r.first, {nullptr, nullptr}};
        EXPECT_EQ(get_input_bean(list, table.rows), 0);
        for (std::size_t i = 0; i < kParameterTableRows; ++i)
            EXPECT_TRUE(same_row(table.rows[i], fresh.rows[i])) << "row " << i;
    }
}

TEST(AddInputCgiBean, FillsTheFirstEmptyRowButNeverTheLast) {
    parameter_row rows[4]{};
    parameter_row guard{};
    char value[] = "v";
    const char *names[] = {"a", "b", "c", "d"};
    for (const char *name : names)
        add_input_cgi_bean(rows, name, value, 3);
    EXPECT_STREQ(rows[0].input_name, "a");
    EXPECT_STREQ(rows[1].input_name, "b");
    EXPECT_EQ(rows[1].value, value);
    EXPECT_EQ(rows[1].report_value, value);
    EXPECT_TRUE(is_empty_row(rows[2]));
    EXPECT_TRUE(is_empty_row(rows[3]));
    EXPECT_TRUE(is_empty_row(guard));
}

// --- registration ---

TEST(InitCgiBean, CountOfZeroOrLessFillsNothing) {
    for (int count : {0, -1}) {
        SCOPED_TRACE(count);
        parameter_row rows[2]{};
        EXPECT_EQ(init_cgi_bean(rows, count, key), &rows[0]);
        EXPECT_TRUE(is_empty_row(rows[0]));
    }
}

// --- lookups ---

TEST(Lookup, ByNameFindsRegisteredRowsOnlyAndExactly) {
    parameter_table table;
    char reset[] = "reset", zero[] = "0";
    add_input_cgi_bean(table.rows, reset, zero);
    EXPECT_EQ(registered_row(table.rows, "brightness"), 0);
    EXPECT_EQ(registered_row(table.rows, "man_iris"), kRegisteredSettings - 1);
    EXPECT_EQ(registered_row(table.rows, "ext_wdr"), 21);
    EXPECT_EQ(registered_row(table.rows, "Brightness"), -1);
    EXPECT_EQ(registered_row(table.rows, "bright"), -1);
    EXPECT_EQ(registered_row(table.rows, "reset"), -1);
    parameter_row empty[1]{};
    EXPECT_EQ(registered_row(empty, "brightness"), -1);
}

TEST(Lookup, ByInputNameTellsNotReceivedFromUnknown) {
    parameter_table table;
    char reset[] = "reset", nothing[] = "";
    // Not received: a registered name gives NULL, a name that is no row gives "0".
    EXPECT_EQ(received_value(table.rows, "ext_wdr"), nullptr);
    EXPECT_STREQ(received_value(table.rows, "reset"), "0");
    add_input_cgi_bean(table.rows, reset, nothing);
    EXPECT_EQ(received_value(table.rows, "reset"), nothing);
    table.supply("ext_wdr", "high");
    EXPECT_STREQ(received_value(table.rows, "ext_wdr"), "high");
    parameter_row empty[1]{};
    EXPECT_STREQ(received_value(empty, "brightness"), "0");
}

} // namespace
