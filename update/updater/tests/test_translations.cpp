// The updater in the user's language: the translation chosen from the user's languages, every
// entry of the six catalogues finished and compiled into the program, and the windows and
// messages of real runs showing translated texts only; a language without a translation
// keeps English.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QProcessEnvironment>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <memory>

#include "dlgdownload.h"
#include "dlgdownload_fixture.h"
#include "dlgmessage.h"
#include "dlgupdatechecking.h"
#include "testenv.h"
#include "translationtestsupport.h"
#include "ui_dlgdownload.h"
#include "ui_dlgmessage.h"
#include "ui_dlgupdatechecking.h"
#include "updatecheck_support.h"
#include "updaterapp.h"
#include "updatertranslator.h"

namespace {

using trtest::TsEntry;

// One row of the table behind the three parameterized suites. The strings are UTF-8, so the tests
// decode the translated ones with fromUtf8 or through QString's own conversion, while the two
// ASCII codes go through fromLatin1.
struct Language
{
    // Also the value UpdaterTranslator::language() must return and the last part of the test's
    // name, so it may hold only letters, digits and underscores.
    const char* name;     // the translation's file suffix
    const char* locale;   // a locale that speaks it
    // Compared character by character: the Japanese text ends in three dots, the others in a
    // single ellipsis character.
    const char* checking; // "Checking for Updates..." in it
    // These two come from Qt's catalogue, not from the updater's .ts files, so comparing them
    // shows that Qt's translation is installed as well.
    const char* qtOk;     // Qt's own standard buttons in it
    const char* qtCancel;
};

// A row added here enters the catalogue, window and download suites at once. It then needs its own
// updater_<name>.ts holding the same entries as zh_CN.
const Language kLanguages[] = {
    {"zh_CN", "zh_CN", "正在检查更新…", "确定", "取消"},
    {"zh_TW", "zh_TW", "正在檢查更新…", "確定", "取消"},
    {"ja", "ja_JP", "更新を確認しています...", "OK", "キャンセル"},
    {"de", "de_DE", "Suche nach Updates…", "OK", "Abbrechen"},
    {"fr", "fr_FR", "Recherche de mises à jour…", "OK", "Annuler"},
    {"es", "es_ES", "Buscando actualizaciones…", "Aceptar", "Cancelar"},
};

// Makes googletest end a test's name with the language, as in
// Languages/TranslatedWindows.ShowNoEnglishText/zh_CN, instead of a running index.
std::string languageName(const ::testing::TestParamInfo<Language>& info)
{
    return info.param.name;
}

// UPDATER_TS_DIR has to be a string literal, because the compiler joins it to "/updater_". For
// "de" the result is that directory followed by /updater_de.ts.
QString tsPath(const QString& language)
{
    return QStringLiteral(UPDATER_TS_DIR "/updater_") + language + QStringLiteral(".ts");
}

// Builds one line of the report that a child run prints and the parent expects: say("CHECK", {"a",
// "b"}) gives "CHECK a|b". Both sides use this function, so the format can change without breaking
// the comparison, but a text must not contain a line break, since the parent splits the output at
// those.
QString say(const char* what, const QStringList& texts)
{
    return QString::fromLatin1(what) + QLatin1Char(' ') + texts.join(QLatin1Char('|'));
}

// Keeps the order of QDialogButtonBox::buttons(), and the comparisons depend on it: they expect OK
// or Install first and Cancel after it.
QStringList buttonTexts(const QDialogButtonBox* box)
{
    QStringList texts;
    for (const QAbstractButton* b : box->buttons())
        texts << b->text();
    return texts;
}

// The English texts a translated window must not show: every source text, and Qt's Cancel.
QStringList englishTexts()
{
    // Qt supplies Cancel, so the updater's catalogues don't list it. OK is left out on purpose,
    // because Japanese, German and French show the same word.
    QStringList texts{QStringLiteral("Cancel")};
    // The German file can stand for the other languages, since
    // HoldsTheSameTextsAsEveryOtherLanguage requires equal source texts in each catalogue.
    for (const TsEntry& e : trtest::readTsFile(tsPath(QStringLiteral("de"))))
        texts << e.source;
    return texts;
}

// ---------------------------------------------------------------- the language chosen

struct Choice
{
    const char* name;
    // In order of preference, written as language tags with hyphens, whereas the expected result
    // uses the underscore form of the file suffix.
    QStringList uiLanguages;
    // An empty string means that no translation is chosen and the texts stay English.
    const char* expected;
};

// Pins down the search rule: entries are tried in order, a language without a translation is
// skipped, and English ends the search because the source texts already serve it. So {"it",
// "it-IT", "fr", "fr-FR"} passes over both Italian entries and gives "fr", while {"en", "en-US",
// "de"} gives "" although German is available. For Chinese, the regions TW, HK and MO or the
// script Hant lead to zh_TW, and the remaining cases to zh_CN.
TEST(UpdaterTranslator, FirstSpokenLanguageOfThePreferencesWins)
{
    const Choice cases[] = {
        {"Simplified Chinese", {"zh-CN", "zh", "zh-Hans-CN"}, "zh_CN"},
        {"Chinese of Singapore", {"zh-SG"}, "zh_CN"},
        {"Chinese without a region", {"zh"}, "zh_CN"},
        {"Chinese of Taiwan", {"zh-TW", "zh-Hant-TW"}, "zh_TW"},
        {"Chinese of Hong Kong", {"zh-HK", "zh-Hant-HK"}, "zh_TW"},
        {"Chinese of Macao", {"zh-MO"}, "zh_TW"},
        {"Traditional script", {"zh-Hant"}, "zh_TW"},
        {"Japanese", {"ja", "ja-JP"}, "ja"},
        {"German of Austria", {"de-AT", "de"}, "de"},
        {"French of Canada", {"fr-CA"}, "fr"},
        {"Spanish of Mexico", {"es-MX"}, "es"},
        {"Italian only", {"it-IT", "it"}, ""},
        {"Italian, then French", {"it", "it-IT", "fr", "fr-FR"}, "fr"},
        {"English before German", {"en", "en-US", "de"}, ""},
        {"unknown code, then German", {"xx", "de"}, "de"},
        {"the C locale", {"C"}, ""},
        {"no preference", {}, ""},
    };
    for (const Choice& c : cases)
        EXPECT_EQ(UpdaterTranslator::languageFor(c.uiLanguages), QString::fromLatin1(c.expected)) << c.name;
}

struct Untranslated
{
    const char* name;
    const char* locale;
};

// Italian and Portuguese have no catalogue, and English needs none. In both situations the windows
// must look exactly as if no translator existed.
TEST(UpdaterTranslator, LanguagesWithoutTranslationStayEnglish)
{
    const Untranslated cases[] = {{"Italian", "it_IT"},
                                  {"Portuguese", "pt_BR"},
                                  {"English", "en_US"},
                                  {"British", "en_GB"},
                                  {"C", "C"}};
    for (const Untranslated& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the dialogs, so it is in place when they take their texts and is
        // destroyed after them. Its scope is one pass of the loop, which gives each locale a
        // translator of its own.
        const UpdaterTranslator translator{QLocale(QString::fromLatin1(c.locale))};
        EXPECT_TRUE(translator.language().isEmpty());
        // Qt's translation has to stay out as well. Otherwise an Italian run could put an Italian
        // Cancel button into a window whose other texts are English.
        EXPECT_FALSE(translator.hasQtTranslation());

        DlgUpdateChecking checking(QStringLiteral("Update List"));
        EXPECT_EQ(checking.windowTitle(), "Kelvra Updater");
        EXPECT_EQ(checking.ui->label->text(), "Checking for Updates...");
        EXPECT_EQ(checking.ui->cancelButton->text(), "Cancel");
        DlgDownload download(nullptr);
        EXPECT_EQ(download.windowTitle(), "Kelvra Updater");
        EXPECT_EQ(download.ui->descriptionLabel->text(), "Description:");
        EXPECT_EQ(download.ui->cancelButton->text(), "Cannel");
        DlgMessage message;
        EXPECT_EQ(message.ui->label->text(), "Tips");
        EXPECT_EQ(buttonTexts(message.ui->buttonBox), QStringList({"OK", "Cancel"}));
        // Checks a message that is looked up at run time, not set while a window is built; tr()
        // returns the source text when it finds no translation.
        EXPECT_EQ(DlgMessage::tr("Kelvra Reader is already up to date."),
                  "Kelvra Reader is already up to date.");
    }
}

// ---------------------------------------------------------------- the catalogues

class TranslatedCatalogue : public ::testing::TestWithParam<Language>
{
};

// Compares two things for each entry: the .ts file as text, and what the running program returns
// for the same context and source. An entry that is right in the file but absent or outdated in
// the compiled catalogue fails only at the last check.
TEST_P(TranslatedCatalogue, EveryEntryIsFinishedTranslatedAndCompiledIn)
{
    const Language& l = GetParam();
    const QVector<TsEntry> entries = trtest::readTsFile(tsPath(QString::fromLatin1(l.name)));
    // Without this stop, an unreadable or empty catalogue would pass, because the loop below would
    // check nothing.
    ASSERT_FALSE(entries.isEmpty());
    const UpdaterTranslator translator{QLocale(QString::fromLatin1(l.locale))};
    ASSERT_EQ(translator.language(), QString::fromLatin1(l.name));
    EXPECT_TRUE(translator.hasQtTranslation()) << "Qt's own translations (qttranslations5-l10n) are missing";
    for (const TsEntry& e : entries) {
        SCOPED_TRACE((e.context + QStringLiteral(": ") + e.source).toStdString());
        // A finished entry carries no type in a .ts file; Qt's tools write values such as
        // "unfinished" there.
        EXPECT_TRUE(e.type.isEmpty()) << e.type.toStdString();
        EXPECT_FALSE(e.translation.trimmed().isEmpty());
        // A translation identical to the English counts as a failure, even for short texts. A new
        // source text that should read the same in one of the languages would need an exception
        // here.
        EXPECT_NE(e.translation, e.source);
        // The translation must keep the source's place markers: a lost %1 would drop a value such
        // as the version number from the message.
        EXPECT_EQ(trtest::placeMarkers(e.translation), trtest::placeMarkers(e.source));
        // translate() returns the source text when the lookup fails. As the translation must
        // differ from the source, a missing compiled entry can't pass unnoticed.
        EXPECT_EQ(QCoreApplication::translate(e.context.toUtf8().constData(), e.source.toUtf8().constData()),
                  e.translation);
    }
}

TEST_P(TranslatedCatalogue, HoldsTheSameTextsAsEveryOtherLanguage)
{
    // A key is context and source joined by a line break, so the same English text in two windows
    // counts as two entries. The lists are compared as they stand, which means the order of the
    // entries has to match too, and a duplicate in one file shows up as a difference.
    auto keys = [](const QString& language) {
        QStringList out;
        for (const TsEntry& e : trtest::readTsFile(tsPath(language)))
            out << e.context + QLatin1Char('\n') + e.source;
        return out;
    };
    // zh_CN is the yardstick; its own run compares the file with itself.
    EXPECT_EQ(keys(QString::fromLatin1(GetParam().name)), keys(QStringLiteral("zh_CN")));
}

INSTANTIATE_TEST_SUITE_P(Languages, TranslatedCatalogue, ::testing::ValuesIn(kLanguages), languageName);

// ---------------------------------------------------------------- the windows

class TranslatedWindows : public ::testing::TestWithParam<Language>
{
};

// Builds each window with the translation installed and compares every text found with the list of
// English sources. Only whole texts are compared, so a translation may contain an English word,
// such as a product name.
TEST_P(TranslatedWindows, ShowNoEnglishText)
{
    const Language& l = GetParam();
    const UpdaterTranslator translator{QLocale(QString::fromLatin1(l.locale))};
    ASSERT_EQ(translator.language(), QString::fromLatin1(l.name));

    DlgUpdateChecking checking(QStringLiteral("Update List"));
    DlgDownload download(nullptr);
    // Keeps the dialog's default pair of buttons, while the notice below is switched to its single
    // OK; both button sets need Qt's translation.
    DlgMessage question;
    DlgMessage notice;
    notice.setStandardButtonsOk();
    const QStringList english = englishTexts();
    // Guards the search below: with an empty or truncated list of English texts, no window could
    // fail it.
    ASSERT_GT(english.size(), 20);
    for (const QWidget* window :
         std::initializer_list<const QWidget*>{&checking, &download, &question, &notice}) {
        SCOPED_TRACE(window->metaObject()->className());
        for (const QString& text : trtest::visibleTexts(window)) {
            EXPECT_FALSE(text.isEmpty());
            EXPECT_FALSE(english.contains(text)) << text.toStdString();
        }
    }
    // The expected text is written out in the table instead of being read from the .ts file, so a
    // wrong but consistent catalogue entry is still noticed.
    EXPECT_EQ(checking.ui->label->text(), QString::fromUtf8(l.checking));
    EXPECT_EQ(checking.windowTitle(), download.windowTitle());
    EXPECT_EQ(checking.windowTitle(), question.windowTitle());
    EXPECT_EQ(buttonTexts(question.ui->buttonBox), QStringList({l.qtOk, l.qtCancel}));
    EXPECT_EQ(buttonTexts(notice.ui->buttonBox), QStringList({l.qtOk}));
}

INSTANTIATE_TEST_SUITE_P(Languages, TranslatedWindows, ::testing::ValuesIn(kLanguages), languageName);

// ---------------------------------------------------------------- the download window's run

// What a user saw in a modal dialog.
struct SeenDialog
{
    QString className;
    QString title;
    // Stays empty when the dialog is neither a QMessageBox nor a DlgMessage.
    QString text;
    QStringList buttons;
};

// Reads the first modal dialog of the class (any dialog by default) when it shows, then
// presses its reject button (or its only button).
class DialogReader
{
public:
    // The callback keeps the address of this object, so a reader has to stay where it was built
    // until the dialog has been handled.
    explicit DialogReader(const char* className = "QDialog")
        : m_action(className, [this](QWidget* w) { read(w); })
    {
    }
    // Tells that the dialog was read, not that it has closed: read() only schedules the button
    // press. A caller that needs the run to be over must wait for that separately.
    bool done() const { return m_action.done(); }
    // Declared before m_action, so it exists before the action can run and outlives it.
    SeenDialog seen;

private:
    // Copies the texts while the dialog is still open, because the pointers to its widgets are of
    // no use once it has closed.
    void read(QWidget* dialog)
    {
        seen.className = QString::fromLatin1(dialog->metaObject()->className());
        seen.title = dialog->windowTitle();
        auto* box = dialog->findChild<QDialogButtonBox*>();
        // The two kinds of message dialog keep their text in different places, Qt's in text() and
        // the updater's in a label of its form.
        if (auto* messageBox = qobject_cast<QMessageBox*>(dialog))
            seen.text = messageBox->text();
        else if (auto* message = qobject_cast<DlgMessage*>(dialog))
            seen.text = message->ui->label->text();
        seen.buttons = box ? buttonTexts(box) : QStringList();
        // The last button is Cancel in a question and OK in a notice, so reading a dialog never
        // accepts an install or a download. Without buttons the pointer stays null and the dialog
        // is rejected directly.
        QAbstractButton* press = box && !box->buttons().isEmpty() ? box->buttons().constLast() : nullptr;
        // The press waits for the dialog's event loop, so the dialog isn't closed from inside the
        // callback that is reading it. With the dialog as context object, Qt drops the call if the
        // dialog is destroyed first.
        QTimer::singleShot(0, dialog, [dialog, press]() {
            if (press)
                press->click();
            else
                static_cast<QDialog*>(dialog)->reject();
        });
    }

    checktest::ModalAction m_action;
};

const char* const kInstallQuestion = dlgtest::kInstallQuestion;
// Has to equal the catalogue's source text character for character, since message() uses it as the
// lookup key; a reworded message must be changed here too.
const char* const kUnpackFailed = "Could not unpack the downloaded update. Kelvra Reader was not updated.";
const char* const kTooLarge =
    "The server sent more than the announced size of the update. Kelvra Reader was not updated.";

class TranslatedDownload : public dlgtest::DownloadRunFixture, public ::testing::WithParamInterface<Language>
{
protected:
    // Installed before the fixture builds the download window, as main installs it first.
    void SetUp() override
    {
        m_translator = std::make_unique<UpdaterTranslator>(QLocale(QString::fromLatin1(GetParam().locale)));
        // If this fails, SetUp returns before the base fixture is set up. googletest then skips
        // the test body but still calls TearDown.
        ASSERT_EQ(m_translator->language(), QString::fromLatin1(GetParam().name));
        DownloadRunFixture::SetUp();
    }
    void TearDown() override
    {
        // The reverse of SetUp: the base fixture is taken down while the translation is still
        // installed.
        DownloadRunFixture::TearDown();
        m_translator.reset();
    }

    // Looks up the expected text through the installed translator. A lookup that finds nothing
    // returns the English, which the check inside reports, so a test can't pass by comparing
    // English with English.
    static QString message(const char* english)
    {
        const QString text = QCoreApplication::translate("DlgMessage", english);
        EXPECT_NE(text, QString::fromUtf8(english));
        return text;
    }

    // The first dialog the run shows, which must be of the class.
    SeenDialog runUntilDialog(MODULEINFO* module, const char* className)
    {
        // Waits for a dialog of whatever class, not just the expected one. A wrong dialog then
        // appears as a class mismatch below instead of as a ten-second timeout.
        DialogReader reader;
        window->setSelectUpdates({module});
        window->startShowDownload();
        EXPECT_TRUE(waitFor([&] { return reader.done(); }, 10000)) << className;
        // The dialog's button is pressed after it was read, so the run is over only when the
        // download window has hidden itself. Later checks of its labels rely on that.
        EXPECT_TRUE(waitFor([&] { return !window->isVisible(); }, 5000));
        EXPECT_EQ(reader.seen.className, QString::fromLatin1(className));
        return reader.seen;
    }

    std::unique_ptr<UpdaterTranslator> m_translator;
};

TEST_P(TranslatedDownload, InstallQuestionAndProgressAreTranslated)
{
    const Language& l = GetParam();
    const QByteArray package = dlgtest::buildPackage(
        {{QStringLiteral("Setup.xml"), QByteArray("<s/>")}, {QStringLiteral("a.txt"), QByteArray("a")}});
    // The window's words while the package is checked and unpacked, as they are shown.
    QStringList stages;
    // Samples the label whenever the progress bar changes, since the stage texts are gone once the
    // run ends. The visibility test leaves out changes made while the window is hidden, and each
    // text is kept once, in the order first seen.
    QObject::connect(window->ui->progressBar, &QProgressBar::valueChanged, [&] {
        if (window->isVisible() && !stages.contains(window->ui->timeRemainLabel->text()))
            stages << window->ui->timeRemainLabel->text();
    });
    // The reader presses the last button, Cancel, so this run goes through download, check and
    // unpacking but stops at the question.
    const SeenDialog seen = runUntilDialog(addModule("/pkg/a.pkg", package), "DlgMessage");

    const QString verifying = QCoreApplication::translate("DlgDownload", "Verifying the update...");
    const QString unpacking = QCoreApplication::translate("DlgDownload", "Unpacking the update...");
    // If the lookup returned English, the stage checks below would also accept an untranslated
    // window.
    EXPECT_NE(verifying, QStringLiteral("Verifying the update..."));
    EXPECT_NE(unpacking, QStringLiteral("Unpacking the update..."));
    EXPECT_TRUE(stages.contains(verifying)) << stages.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(stages.contains(unpacking)) << stages.join(QLatin1Char('|')).toStdString();
    // Has to stand before the progress report that follows, because that report overwrites this
    // label.
    EXPECT_EQ(window->ui->timeRemainLabel->text(), unpacking) << "the last stage before the question";
    // A progress report of the download, in the window's own words.
    window->m_downloader->downloadProgress(package.size(), package.size());

    EXPECT_EQ(seen.title, window->windowTitle());
    EXPECT_EQ(seen.text, message(kInstallQuestion));
    // The two words come from different catalogues: "Install" from the updater's, Cancel from
    // Qt's.
    EXPECT_EQ(seen.buttons, QStringList({message("Install"), QString::fromUtf8(l.qtCancel)}));
    // The question names the button by its translated text.
    EXPECT_TRUE(seen.text.contains(message("Install")));
    EXPECT_FALSE(QFile::exists(installerRecord)) << "declined";

    // The last progress line, in the window's own words.
    QStringList parts = QCoreApplication::translate("DlgDownload", "Time Remaining: %1 seconds ( %2/%3 MB)")
                            .split(QRegularExpression(QStringLiteral("%[1-3]")));
    // The text is split at its markers, in English into "Time Remaining: ", " seconds ( ", "/" and
    // " MB)". The pieces are escaped because the parentheses would otherwise act as a regular
    // expression group.
    for (QString& part : parts)
        part = QRegularExpression::escape(part);
    // Puts a run of digits, dots and minus signs where each marker stood and anchors both ends, so
    // the whole label must match. The markers' numbers are not looked at, which lets a translation
    // put the values in another order.
    EXPECT_TRUE(
        QRegularExpression(QLatin1Char('^') + parts.join(QStringLiteral("[0-9.-]+")) + QLatin1Char('$'))
            .match(window->ui->timeRemainLabel->text())
            .hasMatch())
        << window->ui->timeRemainLabel->text().toStdString();
    EXPECT_FALSE(window->ui->timeRemainLabel->text().startsWith(QStringLiteral("Time Remaining")));
}

TEST_P(TranslatedDownload, FailureMessageIsTranslated)
{
    // 4096 equal bytes download without trouble but are no package, so the run gets as far as
    // unpacking and fails there.
    const SeenDialog seen = runUntilDialog(addModule("/pkg/bad.pkg", QByteArray(4096, 'x')), "DlgMessage");
    EXPECT_EQ(seen.text, message(kUnpackFailed));
    EXPECT_EQ(seen.buttons, QStringList({QString::fromUtf8(GetParam().qtOk)}));
}

TEST_P(TranslatedDownload, ConnectionWarningIsTranslated)
{
    const QByteArray package =
        dlgtest::buildPackage({{QStringLiteral("Setup.xml"), QByteArray("<s/>")},
                               {QStringLiteral("b.bin"), testfiles::randomBytes(20000, 3)}});
    // Makes sure the package is well over the 1024 bytes announced below. Random content keeps it
    // large even if packing compresses it.
    ASSERT_GT(package.size(), 2048);
    // The module is described from the first 1024 bytes only, then the route is replaced to serve
    // the whole package. The server thus sends more than was announced, which is the case the
    // warning is for.
    MODULEINFO* module = addModule("/pkg/long.pkg", package.left(1024));
    server.removeRoute("/pkg/long.pkg");
    server.serveBytes("/pkg/long.pkg", package);
    const SeenDialog seen = runUntilDialog(module, "QMessageBox");
    EXPECT_EQ(seen.title, "Kelvra Reader") << "the product's name";
    EXPECT_EQ(seen.text, message(kTooLarge));
    EXPECT_EQ(seen.buttons, QStringList({QString::fromUtf8(GetParam().qtOk)}));
}

INSTANTIATE_TEST_SUITE_P(Languages, TranslatedDownload, ::testing::ValuesIn(kLanguages), languageName);

// ---------------------------------------------------------------- whole runs, language from the environment

void child(const QString& line)
{
    // The prefix lets the parent pick these lines out of googletest's own output on the same
    // stream. Flushing at once keeps a line even if the child ends abnormally later.
    std::printf("CHILD %s\n", qUtf8Printable(line));
    std::fflush(stdout);
}

// The child's side: the update check and its outcome as main runs them, with the translation
// main installs from the environment's languages. Run only when the parent starts it.
TEST(DISABLED_TranslatedRunChild, Run)
{
    // Comes before the translator and the updater are created, so that they already find the
    // directories the parent handed over under the KV_CHILD names.
    qputenv("XDG_CONFIG_HOME", qgetenv("KV_CHILD_CONFIG_HOME"));
    qputenv("TMPDIR", qgetenv("KV_CHILD_TMPDIR"));
    // Built without a locale, unlike elsewhere in these tests: the language has to come from the
    // environment set by runChild().
    const UpdaterTranslator translator;
    child(QStringLiteral("LANGUAGE ") + translator.language());
    // Only reads the dialog and leaves it open; the check closes it when the reply arrives or the
    // connection fails.
    checktest::ModalAction check("DlgUpdateChecking", [](QWidget* w) {
        auto* dialog = static_cast<DlgUpdateChecking*>(w);
        child(say("CHECK",
                  {dialog->windowTitle(), dialog->ui->label->text(), dialog->ui->cancelButton->text()}));
    });
    // Limited to DlgMessage, because a reader for all dialogs would take the check dialog first
    // and cancel the check.
    DialogReader message("DlgMessage");

    UpdaterApp updater;
    updater.m_cmd->parserParam(qEnvironmentVariable("KV_CHILD_PARAM"));
    updater.runUpdateVisible();
    // No line is printed when no message appeared. The parent always expects one, so its
    // comparison fails in that case.
    if (message.done())
        child(say("MESSAGE", QStringList{message.seen.title, message.seen.text} + message.seen.buttons));
}

struct EnvironmentRun
{
    const char* name;
    QStringList environment; // NAME=value, set after LANGUAGE, LC_ALL, LC_MESSAGES and LANG are cleared
    // Used by expected() only; the child learns its language from the environment alone.
    const char* locale;      // the locale whose translation the run must show ("" for English)
    enum Outcome
    {
        Question,
        UpToDate,
        NoServer
    } outcome;
};

class TranslatedRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        ASSERT_TRUE(m_site.isValid());
    }

    void prepare(EnvironmentRun::Outcome outcome)
    {
        QJsonArray modules;
        if (outcome == EnvironmentRun::Question)
            modules.append(QJsonObject{{"name", "Kelvra Reader"},
                                       {"version", "7.2.0.1"},
                                       {"description", "What is new"},
                                       {"package", "reader.pkg"}});
        ASSERT_TRUE(checktest::writeBytes(m_site.path() + "/reader.pkg", QByteArray(2048, 'p')));
        ASSERT_TRUE(checktest::writeManifest(m_site.path(), QJsonObject{{"modules", modules}}));
        // Points the updater at a loopback port that was just found free, so the connection is
        // refused at once.
        if (outcome == EnvironmentRun::NoServer) {
            testenv::useUpdateServer(
                QString("http://127.0.0.1:%1/addons/get_addons.php").arg(checktest::freeLoopbackPort()));
            return;
        }
        // The reply comes late enough for the check dialog to be read.
        if (m_server.port() == 0) {
            // Started by the first run that needs it and reused afterwards, while the manifest in
            // its directory is rewritten for every run.
            ASSERT_TRUE(m_server.start(m_site.path(), {"--query-delay", "400"}))
                << m_server.error().toStdString();
        }
        // Needed on each call, since an earlier NoServer run may have left the updater pointing at
        // the dead port.
        testenv::useUpdateServer(m_server.endpoint());
    }

    // Starts this same test program again with only the child test enabled and returns its report
    // lines without the prefix. A fresh process is used so that the language is chosen from a
    // clean environment, as at a real start.
    QStringList runChild(const QStringList& environment)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Values inherited from the machine running the tests could outrank the one under test; a
        // leftover LC_ALL, for instance, would beat LANG.
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
            env.remove(QString::fromLatin1(name));
        // Splits at the first '=' only: "LANGUAGE=ja:de" gives the name LANGUAGE and the value
        // "ja:de".
        for (const QString& assignment : environment)
            env.insert(assignment.section('=', 0, 0), assignment.section('=', 1));
        env.insert("KV_CHILD_CONFIG_HOME", qEnvironmentVariable("XDG_CONFIG_HOME"));
        env.insert("KV_CHILD_TMPDIR", m_tmp.path());
        env.insert("KV_CHILD_PARAM", R"(type:"Update List",updater:"Manual",version:"7.1.5.0425")");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(QCoreApplication::applicationFilePath(),
                      {"--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_TranslatedRunChild.Run"});
        // Allows 10 seconds to start and 60 to finish. A child that hangs is killed and waited
        // for, so it doesn't outlive the test, and the empty list returned makes the comparison
        // fail too.
        if (!process.waitForStarted(10000) || !process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished(5000);
            ADD_FAILURE() << "the child did not finish";
            return {};
        }
        // googletest exits with a nonzero code when a check in the child fails, so such failures
        // surface here.
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        QStringList said;
        for (const QString& line : QString::fromUtf8(process.readAllStandardOutput()).split('\n'))
            if (line.startsWith("CHILD "))
                said << line.mid(6);
        return said;
    }

    // What the run must show, made with the same translation installed here.
    static QStringList expected(const EnvironmentRun& run)
    {
        const QString locale = QString::fromLatin1(run.locale);
        // Declared before the dialogs so that it outlives them. It stays null for an English run,
        // where nothing may be installed.
        std::unique_ptr<UpdaterTranslator> translator;
        if (!locale.isEmpty())
            translator = std::make_unique<UpdaterTranslator>(QLocale(locale));
        DlgUpdateChecking checking(QStringLiteral("Update List"));
        DlgMessage message;
        QString text;
        switch (run.outcome) {
        case EnvironmentRun::Question:
            // The version is inserted after the lookup, because the catalogue's key contains the
            // bare %1. The dialog keeps its default two buttons here; the other outcomes switch to
            // OK alone.
            text = DlgMessage::tr(
                       "A new version (%1) of Kelvra Reader is available. Do you want to download it?")
                       .arg("7.2.0.1");
            break;
        case EnvironmentRun::UpToDate:
            text = DlgMessage::tr("Kelvra Reader is already up to date.");
            message.setStandardButtonsOk();
            break;
        case EnvironmentRun::NoServer:
            text = DlgMessage::tr("Could not connect to the server. Please check your network connection.");
            message.setStandardButtonsOk();
            break;
        }
        // The order is fixed as LANGUAGE, CHECK, MESSAGE, and the caller removes the CHECK line by
        // its index 1. For English the first line is "LANGUAGE " with nothing after the space,
        // just as the child prints it.
        QStringList lines{QStringLiteral("LANGUAGE ") + (translator ? translator->language() : QString())};
        lines << say("CHECK",
                     {checking.windowTitle(), checking.ui->label->text(), checking.ui->cancelButton->text()});
        lines << say("MESSAGE",
                     QStringList{message.windowTitle(), text} + buttonTexts(message.ui->buttonBox));
        return lines;
    }

    checktest::ScopedTempDir m_tmp;
    // Declared before m_server, so the server object is destroyed before the directory it serves.
    QTemporaryDir m_site;
    checktest::UpdateServerProcess m_server;
};

TEST_F(TranslatedRun, TheEnvironmentChoosesTheLanguageOfTheWholeRun)
{
    // Rows that test precedence give LANG a different language, so a wrong order is visible: with
    // LANGUAGE=ja:de and LANG=de_DE.UTF-8, a program looking at LANG first would come out German
    // instead of Japanese.
    const EnvironmentRun runs[] = {
        {"LANG Simplified Chinese", {"LANG=zh_CN.UTF-8"}, "zh_CN", EnvironmentRun::Question},
        {"LANG Traditional Chinese", {"LANG=zh_TW.UTF-8"}, "zh_TW", EnvironmentRun::UpToDate},
        {"LANGUAGE before LANG", {"LANGUAGE=ja:de", "LANG=de_DE.UTF-8"}, "ja_JP", EnvironmentRun::Question},
        {"LANGUAGE falls through to its second entry",
         {"LANGUAGE=it:es", "LANG=it_IT.UTF-8"},
         "es_ES",
         EnvironmentRun::NoServer},
        {"LC_ALL before LANG", {"LC_ALL=fr_FR.UTF-8", "LANG=de_DE.UTF-8"}, "fr_FR", EnvironmentRun::Question},
        {"LC_MESSAGES before LANG",
         {"LC_MESSAGES=es_ES.UTF-8", "LANG=de_DE.UTF-8"},
         "es_ES",
         EnvironmentRun::UpToDate},
        {"LANG German, server unreachable", {"LANG=de_DE.UTF-8"}, "de_DE", EnvironmentRun::NoServer},
        {"language without translation", {"LANG=it_IT.UTF-8"}, "", EnvironmentRun::Question},
        {"C locale", {"LANG=C"}, "", EnvironmentRun::UpToDate},
    };
    for (const EnvironmentRun& run : runs) {
        SCOPED_TRACE(run.name);
        // Has to precede the child, which asks for the manifest as soon as it runs.
        prepare(run.outcome);
        const QStringList seen = runChild(run.environment);
        // Built after the child has ended. The translator used for it is gone when expected()
        // returns, so one run's language doesn't leak into the next.
        QStringList want = expected(run);
        // A refused connection ends the check within milliseconds: its dialog may be gone before
        // the child looks (on a busy machine it is not), and when it is seen it must be translated.
        if (run.outcome == EnvironmentRun::NoServer && !seen.contains(want.at(1)))
            want.removeAt(1);
        EXPECT_EQ(seen, want);
    }
}

} // namespace
