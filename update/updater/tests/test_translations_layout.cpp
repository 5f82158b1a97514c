// Translated texts in the windows' own sizes, rendered offscreen under every application font
// the updater may choose: every message wraps within the message dialog's label, and the
// labels and buttons of the check dialog and the download window get the room they need,
// while the windows keep their sizes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLayout>
#include <QPushButton>

#include <memory>

#include "applicationfont.h"
#include "dlgdownload.h"
#include "dlgmessage.h"
#include "dlgupdatechecking.h"
#include "translationtestsupport.h"
#include "ui_dlgdownload.h"
#include "ui_dlgmessage.h"
#include "ui_dlgupdatechecking.h"
#include "updatertranslator.h"

namespace {

struct Language
{
    const char* name;   // the translation's file suffix; "en" for the English source texts
    const char* locale; // a locale that speaks it
};

const Language kLanguages[] = {{"en", "en_US"}, {"zh_CN", "zh_CN"}, {"zh_TW", "zh_TW"}, {"ja", "ja_JP"},
                               {"de", "de_DE"}, {"fr", "fr_FR"},    {"es", "es_ES"}};

// The issue texts that choose each of the application's fonts.
const char* const kIssueTexts[] = {"Ubuntu 22.04 LTS", "openSUSE Leap 15.5", "Red Hat Enterprise Linux",
                                   "Debian GNU/Linux 12"};

// Long but real values for the place markers: an installer in the unpack folder, the work folder.
QString withValues(QString text)
{
    return text.replace(QStringLiteral("%1"), QStringLiteral("/tmp/KelvraPagelet/uncompress/setup.run"))
        .replace(QStringLiteral("%2"), QStringLiteral("/tmp/KelvraPagelet/"))
        .replace(QStringLiteral("%3"), QStringLiteral("4095.99"));
}

// Why the label's text does not fit its room; empty when it does. Wrapped like QLabel wraps
// plain text.
std::string misfit(const QLabel* label)
{
    const QRect room = label->contentsRect();
    const int flags = label->wordWrap() ? Qt::TextWordWrap : Qt::TextSingleLine;
    const QRect needed =
        label->fontMetrics().boundingRect(QRect(0, 0, room.width(), 100000), flags, label->text());
    if (needed.width() <= room.width() && needed.height() <= room.height())
        return std::string();
    return QStringLiteral("needs %1 x %2, has %3 x %4: %5")
        .arg(needed.width())
        .arg(needed.height())
        .arg(room.width())
        .arg(room.height())
        .arg(label->text())
        .toStdString();
}

std::string squeezedButton(const QWidget* window)
{
    for (const QPushButton* button : window->findChildren<QPushButton*>())
        if (button->isVisible() && button->width() < button->sizeHint().width())
            return button->text().toStdString();
    return std::string();
}

void render(QWidget* window)
{
    window->show();
    window->layout()->activate();
    QApplication::processEvents();
}

class TranslatedLayout : public ::testing::TestWithParam<Language>
{
protected:
    void SetUp() override
    {
        m_font = QApplication::font();
        if (QString::fromLatin1(GetParam().name) != QLatin1String("en")) {
            m_translator =
                std::make_unique<UpdaterTranslator>(QLocale(QString::fromLatin1(GetParam().locale)));
            ASSERT_EQ(m_translator->language(), QString::fromLatin1(GetParam().name));
        }
    }
    void TearDown() override
    {
        QApplication::setFont(m_font);
        m_translator.reset();
    }

    // Every text the message dialog's label shows: the catalogue's texts of its context but
    // its title and the "Install" button.
    static QStringList messageTexts()
    {
        QStringList texts;
        for (const trtest::TsEntry& e : trtest::readTsFile(QStringLiteral(UPDATER_TS_DIR "/updater_de.ts")))
            if (e.context == QLatin1String("DlgMessage") && e.source != QLatin1String("Kelvra Updater") &&
                e.source != QLatin1String("Install"))
                texts << withValues(DlgMessage::tr(e.source.toUtf8().constData()));
        return texts;
    }

    QFont m_font;
    std::unique_ptr<UpdaterTranslator> m_translator;
};

TEST_P(TranslatedLayout, EveryMessageWrapsWithinTheMessageDialog)
{
    const QStringList texts = messageTexts();
    ASSERT_GT(texts.size(), 10);
    for (const char* issue : kIssueTexts) {
        SCOPED_TRACE(issue);
        QApplication::setFont(ApplicationFont::fontForIssueText(QString::fromLatin1(issue)));
        for (const QString& text : texts) {
            for (bool question : {true, false}) {
                DlgMessage dialog;
                dialog.setInformation(text);
                if (question)
                    dialog.setOkButtonText(DlgMessage::tr("Install"));
                else
                    dialog.setStandardButtonsOk();
                render(&dialog);
                EXPECT_EQ(dialog.size(), QSize(404, 139));
                EXPECT_EQ(misfit(dialog.ui->label), std::string());
                EXPECT_EQ(squeezedButton(&dialog), std::string());
            }
        }
    }
}

TEST_P(TranslatedLayout, CheckDialogAndDownloadWindowKeepTheirSizesAndFit)
{
    for (const char* issue : kIssueTexts) {
        SCOPED_TRACE(issue);
        QApplication::setFont(ApplicationFont::fontForIssueText(QString::fromLatin1(issue)));
        DlgUpdateChecking checking(QStringLiteral("Update List"));
        render(&checking);
        // Built 400 x 91 but not fixed: the layout makes it as tall as a taller font needs.
        EXPECT_EQ(checking.width(), 400);
        EXPECT_LE(checking.height(), 91 + 2 * checking.fontMetrics().height());
        EXPECT_EQ(misfit(checking.ui->label), std::string());
        EXPECT_EQ(squeezedButton(&checking), std::string());

        DlgDownload download(nullptr);
        // The longest progress line: a day to go for gigabytes.
        download.ui->timeRemainLabel->setText(
            QCoreApplication::translate("DlgDownload", "Time Remaining: %1 seconds ( %2/%3 MB)")
                .arg(QStringLiteral("86399"), QStringLiteral("4095.99"), QStringLiteral("4095.99")));
        render(&download);
        EXPECT_EQ(download.size(), QSize(604, 222));
        EXPECT_EQ(misfit(download.ui->timeRemainLabel), std::string());
        EXPECT_EQ(misfit(download.ui->descriptionLabel), std::string());
        EXPECT_EQ(squeezedButton(&download), std::string());
        EXPECT_GT(download.ui->descriptionEdit->height(), 40) << "room left for the description";
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, TranslatedLayout, ::testing::ValuesIn(kLanguages),
                         [](const ::testing::TestParamInfo<Language>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
