/*
 * Checks how CSetup_CommandLine cuts a comma-separated string of key:"value" pieces and what
 * getValue returns afterwards. A table of inputs drives one parameterized test, which parses each
 * input with a fresh object and compares the return value and the looked-up keys. Separate tests
 * cover what a second parse does to stored keys and what the reader path returns. Null and empty
 * strings differ throughout: null means no such key, empty means a key stored without a value.
 */
#include <gtest/gtest.h>

#include <QString>

#include <utility>
#include <vector>

#include "csetup_commandline.h"

namespace {

struct GrammarCase
{
    const char* name;
    QString input;
    bool result;
    // Keys looked up and their expected values; a null QString means the key is absent.
    std::vector<std::pair<QString, QString>> expected;
};

const QString kAbsent;

std::vector<GrammarCase> grammarCases()
{
    // The cut at a comma ignores quotes: product:"Kelvra, Pagelet" gives product the value Kelvra,
    // and the rest, with its leading space and closing quote, becomes a key of its own with an
    // empty value.
    return {
        {"null string", QString(), false, {{"type", kAbsent}}},
        {"empty string", "", false, {{"type", kAbsent}}},
        {"only commas", ",,,", false, {{"", kAbsent}}},
        {"two keys",
         R"(type:"Update List",updater:"Manual")",
         true,
         {{"type", "Update List"}, {"updater", "Manual"}}},
        {"space after comma starts the next key",
         R"(type:"Update List", updater:"Manual")",
         true,
         {{"type", "Update List"}, {"updater", kAbsent}, {" updater", "Manual"}}},
        {"comma inside a value cuts it",
         R"(product:"Kelvra, Pagelet",version:"1.2")",
         true,
         {{"product", "Kelvra"}, {" Pagelet\"", ""}, {"version", "1.2"}}},
        {"first occurrence of a key wins",
         R"(type:"Update List",type:"Other")",
         true,
         {{"type", "Update List"}}},
        {"adjacent quotes give an empty value", R"(version:"")", true, {{"version", ""}}},
        {"keys are case-sensitive",
         R"(Type:"Update List")",
         true,
         {{"type", kAbsent}, {"Type", "Update List"}}},
        {"unterminated value runs to the end", R"(version:"12.1.0)", true, {{"version", "12.1.0"}}},
        {"piece without colon is its own key",
         R"(standalone,type:"x")",
         true,
         {{"standalone", ""}, {"type", "x"}}},
        {"piece without quotes stores an empty value", "bExpress:1", true, {{"bExpress", ""}}},
        {"empty pieces are skipped", R"(,,type:"a",,)", true, {{"type", "a"}}},
        {"colon inside the value stays in it", R"(pageletpath:"C:/x")", true, {{"pageletpath", "C:/x"}}},
        {"text after the closing quote is dropped", R"(version:"1.0"junk)", true, {{"version", "1.0"}}},
        {"spaces belong to values", R"(type:" Update List ")", true, {{"type", " Update List "}}},
    };
}

class GrammarTest : public ::testing::TestWithParam<GrammarCase>
{
};

TEST_P(GrammarTest, ParsesAsWritten)
{
    const GrammarCase& c = GetParam();
    CSetup_CommandLine cmd;
    EXPECT_EQ(cmd.parserParam(c.input), c.result);
    for (const auto& [key, value] : c.expected) {
        const QString got = cmd.getValue(key);
        // QString treats null and empty as equal and toStdString turns both into "", so the null
        // state needs its own comparison.
        EXPECT_EQ(got.isNull(), value.isNull()) << "key [" << key.toStdString() << "]";
        EXPECT_EQ(got.toStdString(), value.toStdString()) << "key [" << key.toStdString() << "]";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GrammarTest, ::testing::ValuesIn(grammarCases()),
                         [](const ::testing::TestParamInfo<GrammarCase>& info) {
                             std::string n = info.param.name;
                             // gtest allows only letters, digits and underscores in these names,
                             // and they must stay distinct after the replacement.
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

TEST(CommandLine, LaterParseKeepsEarlierKeys)
{
    CSetup_CommandLine cmd;
    ASSERT_TRUE(cmd.parserParam(R"(type:"Update List")"));
    // The second parse adds version but leaves type alone, so the first occurrence wins across
    // calls too.
    EXPECT_TRUE(cmd.parserParam(R"(type:"Other",version:"2")"));
    EXPECT_EQ(cmd.getValue("type"), "Update List");
    EXPECT_EQ(cmd.getValue("version"), "2");
}

TEST(CommandLine, ReaderPathIsAlwaysEmpty)
{
    CSetup_CommandLine cmd;
    // The path is supplied here, yet the getter returns an empty, non-null string.
    cmd.parserParam(R"(pageletpath:"/opt/kelvra")");
    EXPECT_TRUE(cmd.getReaderPathFromcmd().isEmpty());
    EXPECT_FALSE(cmd.getReaderPathFromcmd().isNull());
}

} // namespace
