#include "requesttext.h"

#include <climits>
#include <functional>

#include <gtest/gtest.h>

namespace {

TEST(RequestTextTest, WritesTheCompactAndTheIndentedForm)
{
    const auto members = [](CRequestText& r) {
        r.add("Type", 1009).add("Docid", "d").addBool("B", false).add("a", "x");
    };
    const auto none = [](CRequestText&) {};
    struct Case
    {
        const char* name;
        QJsonDocument::JsonFormat format;
        std::function<void(CRequestText&)> fill;
        const char* text; // UTF-8
    } cases[] = {
        // Members come in ascending byte order of their names, whatever order they were added in.
        {"compact", QJsonDocument::Compact, members, R"({"B":false,"Docid":"d","Type":1009,"a":"x"})"},
        {"indented", QJsonDocument::Indented, members,
         "{\n    \"B\": false,\n    \"Docid\": \"d\",\n    \"Type\": 1009,\n    \"a\": \"x\"\n}\n"},
        {"compact_empty", QJsonDocument::Compact, none, "{}"},
        {"indented_empty", QJsonDocument::Indented, none, "{\n}\n"},
        {"int_limits", QJsonDocument::Compact,
         [](CRequestText& r) { r.add("max", INT_MAX).add("min", INT_MIN).add("zero", 0); },
         R"({"max":2147483647,"min":-2147483648,"zero":0})"},
        {"escapes_and_text_beyond_ascii", QJsonDocument::Compact,
         [](CRequestText& r) { r.add("k", QString::fromUcs4(U"q\"\\\n\t\x01/\u00e9\U0001F600")); },
         "{\"k\":\"q\\\"\\\\\\n\\t\\u0001/\xc3\xa9\xf0\x9f\x98\x80\"}"},
        {"name_given_twice", QJsonDocument::Compact, [](CRequestText& r) { r.add("k", 1).add("k", 2); },
         R"({"k":2})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRequestText request(c.format);
        c.fill(request);
        EXPECT_EQ(request.text().toUtf8().toStdString(), std::string(c.text));
    }
}

} // namespace
