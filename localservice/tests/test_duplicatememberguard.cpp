#include "duplicatememberguard.h"

#include <gtest/gtest.h>

namespace {

TEST(DuplicateMemberGuardTest, FindsMembersNamedTwice)
{
    struct Case
    {
        const char* name;
        const char* text;
        bool twice;
        bool replaces; // the repeat comes after an object or array value
    } cases[] = {
        {"object_replaced", R"({"a":{"x":1},"a":2})", true, true},
        {"array_replaced", R"({"a":[1],"a":2})", true, true},
        {"replaced_later", R"({"a":{},"b":1,"c":2,"a":3})", true, true},
        {"scalar_first_then_replaced", R"({"a":1,"a":[],"a":2})", true, true},
        {"deep_inside_an_array", R"([1,{"x":[{"c":[1],"c":2}]}])", true, true},
        {"escaped_name", R"({"k":{"z":1},"\u006b":2})", true, true},
        {"names_with_escaped_quotes", R"({"a\"":[],"a\"":1})", true, true},
        {"scalar_replaced", R"({"a":1,"a":{"x":1}})", true, false},
        {"scalars_only", R"({"a":1,"a":"s","a":null})", true, false},
        {"nested_scalars", R"([{"b":{"c":1,"c":2}}])", true, false},
        {"sibling_objects", R"([{"a":{}},{"a":{}}])", false, false},
        {"same_name_on_another_level", R"({"a":{"a":{}},"b":{"a":[]}})", false, false},
        {"names_that_only_look_alike", R"({"a":{},"a ":1,"A":2,"\u0061b":3})", false, false},
        {"inside_a_string", R"({"s":"{\"a\":{},\"a\":1}"})", false, false},
        {"value_equal_to_a_name", R"({"a":{},"b":"a"})", false, false},
        {"empty", "", false, false},
        {"closing_marks_only", "}]}", false, false},
        {"string_without_end", R"({"a":{},"a)", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CDuplicateMemberGuard::NamesAMemberTwice(c.text), c.twice);
        EXPECT_EQ(CDuplicateMemberGuard::ReplacesContainer(c.text), c.replaces);
    }
}

TEST(DuplicateMemberGuardTest, ParsesMembersNamedTwiceTheLastValueWinning)
{
    struct Case
    {
        const char* name;
        const char* text;
        const char* compact; // null: refused
    } cases[] = {
        {"text_in_values_untouched", R"({"a":{"x":"\u00e9\"q\\"},"a":{"y":"\\\"}"}})",
         R"({"a":{"y":"\\\"}"}})"},
        {"names_kept", R"({"b":[{"c":[],"c":{"d":"e"}}],"a\u0000":1,"b":[{"c":2}]})",
         R"({"a\u0000":1,"b":[{"c":2}]})"},
        {"array_at_the_top", R"([{"a":[],"a":[1]},{"a":[2]}])", R"([{"a":[1]},{"a":[2]}])"},
        // Qt alone keeps the first values here: 17 members, one of them an array.
        {"many_members",
         R"({"n":1,"m":1,"l":1,"k":1,"j":1,"i":[],"h":1,"g":1,"f":1,"e":1,"d":1,"c":1,"b":1,"a":1,"a":2,"b":2,"b":3})",
         R"({"a":2,"b":3,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"i":[],"j":1,"k":1,"l":1,"m":1,"n":1})"},
        {"missing_value", R"({"a":{},"a":})", nullptr},
        {"bad_escape", R"({"a":{},"a":"\u12"})", nullptr},
        {"text_after_the_document", R"({"a":{},"a":1} 2)", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(CDuplicateMemberGuard::NamesAMemberTwice(c.text));
        QJsonParseError error;
        const QJsonDocument doc = CDuplicateMemberGuard::Parse(c.text, &error);
        if (!c.compact) {
            EXPECT_NE(error.error, QJsonParseError::NoError);
            EXPECT_TRUE(doc.isNull());
            continue;
        }
        ASSERT_EQ(error.error, QJsonParseError::NoError) << qPrintable(error.errorString());
        EXPECT_EQ(doc.toJson(QJsonDocument::Compact).toStdString(), std::string(c.compact));
    }
}

TEST(DuplicateMemberGuardTest, OtherTextIsParsedByQtAlone)
{
    for (const char* text : {R"({"b":1,"a":[2,{"c":null}]})", R"([1,])", "{\"a\":\"\xff\"}"}) {
        SCOPED_TRACE(text);
        QJsonParseError mine, qt;
        const QJsonDocument doc = CDuplicateMemberGuard::Parse(text, &mine);
        EXPECT_EQ(doc, QJsonDocument::fromJson(text, &qt));
        EXPECT_EQ(mine.error, qt.error);
        EXPECT_EQ(mine.offset, qt.offset);
    }
}

} // namespace
