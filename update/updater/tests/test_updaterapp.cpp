/*
 * Drives UpdaterApp inside the test process and checks its state directly. Each table row stores
 * one parameter, or leaves the key absent, then runs the update and expects it to finish with no
 * module manager created and the matching log output. Two further tests cover the state right
 * after construction and the rounding used when centring a widget.
 */
#include <gtest/gtest.h>

#include <QString>

#include "logcapture.h"
#include "testenv.h"
#include "updaterapp.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QWidget>

namespace {

struct QuietEnding
{
    const char* name;
    QString param;       // null: the key is absent
    const char* logLine; // expected parameter log line, or null when none must appear
};

const QuietEnding kQuietEndings[] = {
    {"key_absent", QString(), nullptr},
    {"empty_value", "", "Updater Param: \"\""},
    {"type_missing", R"(updater:"Manual",version:"1.0")",
     R"(Updater Param: "updater:"Manual",version:"1.0"")"},
    {"type_wrong_case", R"(type:"update list",updater:"Manual")",
     R"(Updater Param: "type:"update list",updater:"Manual"")"},
    {"type_other", R"(type:"Register")", R"(Updater Param: "type:"Register"")"},
    {"only_commas", ",,,", R"(Updater Param: ",,,")"},
};

class QuietEndingTest : public ::testing::TestWithParam<QuietEnding>
{
protected:
    void TearDown() override { testenv::clearReaderSettings(); }
};

TEST_P(QuietEndingTest, FinishesWithoutCheck)
{
    const QuietEnding& c = GetParam();
    testenv::clearReaderSettings();
    // Tests for null, not empty, so the "" row does store a value.
    if (!c.param.isNull())
        testenv::writeReaderParam(c.param);

    LogCapture log;
    UpdaterApp app;
    app.runUpdate();

    EXPECT_TRUE(app.m_finished);
    EXPECT_EQ(app.m_moduleManager, nullptr);
    // messages() is a list, so one whole entry must equal the expected line; a longer entry that
    // merely contains it does not match.
    if (c.logLine)
        EXPECT_TRUE(log.messages().contains(QString::fromUtf8(c.logLine)))
            << log.messages().join('\n').toStdString();
    else
        EXPECT_FALSE(log.contains("Updater Param:"));
}

INSTANTIATE_TEST_SUITE_P(Runs, QuietEndingTest, ::testing::ValuesIn(kQuietEndings),
                         [](const ::testing::TestParamInfo<QuietEnding>& info) {
                             return std::string(info.param.name);
                         });

TEST(UpdaterApp, ConstructionStartsUnfinished)
{
    UpdaterApp app;
    EXPECT_FALSE(app.m_finished);
    EXPECT_NE(app.m_cmd, nullptr);
    EXPECT_EQ(app.m_moduleManager, nullptr);
}

TEST(UpdaterApp, CentresOnDesktopTruncating)
{
    // Qt needs a QApplication to exist before any widget is created.
    QWidget w;
    // Odd sizes leave a remainder on an even desktop: at 1920 by 1080, 1515 / 2 gives 757 and 941
    // / 2 gives 470, so rounding up would fail.
    w.resize(405, 139);
    UpdaterApp::centreOnDesktop(&w);
    const QRect desk = QApplication::desktop()->geometry();
    EXPECT_EQ(w.pos(), QPoint((desk.width() - 405) / 2, (desk.height() - 139) / 2));
}

} // namespace
