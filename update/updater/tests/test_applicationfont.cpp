/*
 * Checks how the text of an issue file decides the application font, and how that text is read
 * from disk. One table drives the first part: each row runs as its own test, which asks for the
 * family name and then for the complete font. The second part reads from paths in temporary
 * directories, with and without a file there.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QFontDatabase>
#include <QTemporaryDir>

#include "applicationfont.h"

namespace {

struct FontCase
{
    const char* name;
    const char* issue;
    const char* family; // empty: the fixed-pitch system font
};

// Double backslashes keep the escapes as plain text. One row has Kernel before Ubuntu and still
// expects Ubuntu, so position in the text must not decide.
const FontCase kFontCases[] = {
    {"ubuntu", "Ubuntu 22.04.3 LTS \\n \\l", "Ubuntu"},
    {"opensuse_ignores_case", "Welcome to openSUSE Leap 15.5 - Kernel \\r (\\l).", "Cantarell"},
    {"red_hat", "Red Hat Enterprise Linux 9", "Sans"},
    {"red_hat_lower_case", "red hat linux", "Sans"},
    {"kernel_only", "Kernel \\r on an \\m", "Cantarell"},
    {"ubuntu_before_kernel", "Kernel \\r -- Ubuntu", "Ubuntu"},
    {"debian", "Debian GNU/Linux 12 \\n \\l", ""},
    {"empty", "", ""},
};

class FontTest : public ::testing::TestWithParam<FontCase>
{
};

TEST_P(FontTest, ChoosesFamily)
{
    const FontCase& c = GetParam();
    EXPECT_EQ(ApplicationFont::familyForIssueText(QString::fromUtf8(c.issue)).toStdString(), c.family);
    const QFont font = ApplicationFont::fontForIssueText(QString::fromUtf8(c.issue));
    EXPECT_EQ(font.pixelSize(), 12);
    // QFont::family() gives the requested name, so the named fonts need not be installed for this
    // comparison.
    if (*c.family)
        EXPECT_EQ(font.family().toStdString(), c.family);
    else
        EXPECT_EQ(font.family(), QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
}

INSTANTIATE_TEST_SUITE_P(Issues, FontTest, ::testing::ValuesIn(kFontCases),
                         [](const ::testing::TestParamInfo<FontCase>& info) {
                             // GoogleTest takes only letters, digits and underscores here, and
                             // each name must be unique.
                             return std::string(info.param.name);
                         });

TEST(IssueFile, ReadsUpToFirstZeroByte)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile file(dir.filePath("issue"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // 6 + 1 + 6 = 13 bytes; without the explicit size QByteArray would stop at the zero byte and
    // Ubuntu would never reach the file.
    file.write(QByteArray("Debian\0Ubuntu", 13));
    file.close();
    EXPECT_EQ(ApplicationFont::readIssueText(file.fileName()), "Debian");
}

TEST(IssueFile, MissingFileGivesEmptyText)
{
    QTemporaryDir dir;
    EXPECT_TRUE(ApplicationFont::readIssueText(dir.filePath("none")).isEmpty());
}

TEST(IssueFile, DecodesUtf8)
{
    QTemporaryDir dir;
    QFile file(dir.filePath("issue"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("Distribución Kernel");
    file.close();
    EXPECT_EQ(ApplicationFont::readIssueText(file.fileName()), QString::fromUtf8("Distribución Kernel"));
}

} // namespace
