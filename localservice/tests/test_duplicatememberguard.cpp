#include "duplicatememberguard.h"

#include <gtest/gtest.h>

namespace {

TEST(DuplicateMemberGuardTest, FindsAMemberNamedAgainAfterAnObjectOrArray)
{
    struct Case
    {
        const char* name;
        const char* text;
        bool replaces;
    } cases[] = {
        {"object_replaced", R"({"a":{"x":1},"a":2})", true},
        {"array_replaced", R"({"a":[1],"a":2})", true},
        {"replaced_later", R"({"a":{},"b":1,"c":2,"a":3})", true},
        {"deep_inside_an_array", R"([1,{"x":[{"c":[1],"c":2}]}])", true},
        {"escaped_name", R"({"k":{"z":1},"\u006b":2})", true},
        {"names_with_escaped_quotes", R"({"a\"":[],"a\"":1})", true},
        {"scalar_replaced", R"({"a":1,"a":{"x":1}})", false},
        {"scalars_only", R"({"a":1,"a":"s","a":null})", false},
        {"sibling_objects", R"([{"a":{}},{"a":{}}])", false},
        {"same_name_on_another_level", R"({"a":{"a":{}},"b":{"a":[]}})", false},
        {"names_that_only_look_alike", R"({"a":{},"a ":1,"A":2,"\u0061b":3})", false},
        {"inside_a_string", R"({"s":"{\"a\":{},\"a\":1}"})", false},
        {"value_equal_to_a_name", R"({"a":{},"b":"a"})", false},
        {"empty", "", false},
        {"closing_marks_only", "}]}", false},
        {"string_without_end", R"({"a":{},"a)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CDuplicateMemberGuard::ReplacesContainer(c.text), c.replaces);
    }
}

TEST(DuplicateMemberGuardTest, ParsesReplacedContainersAsQtReadsDuplicates)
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
        {"missing_value", R"({"a":{},"a":})", nullptr},
        {"bad_escape", R"({"a":{},"a":"\u12"})", nullptr},
        {"text_after_the_document", R"({"a":{},"a":1} 2)", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(CDuplicateMemberGuard::ReplacesContainer(c.text));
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
    for (const char* text :
         {R"({"b":1,"a":[2,{"c":null}]})", R"({"a":1,"a":2})", R"([1,])", "{\"a\":\"\xff\"}"}) {
        SCOPED_TRACE(text);
        QJsonParseError mine, qt;
        const QJsonDocument doc = CDuplicateMemberGuard::Parse(text, &mine);
        EXPECT_EQ(doc, QJsonDocument::fromJson(text, &qt));
        EXPECT_EQ(mine.error, qt.error);
        EXPECT_EQ(mine.offset, qt.offset);
    }
}

} // namespace
