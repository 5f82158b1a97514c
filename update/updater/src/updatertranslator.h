#pragma once
// The updater in the user's language: its own translation, compiled into the program, and
// Qt's translation of the standard buttons, installed on the application while this object
// lives. Without a translation for the user's language everything stays English.
#include <QLocale>
#include <QString>
#include <QStringList>
#include <QTranslator>

class UpdaterTranslator
{
public:
    // Installs the translation for the first of locale's user-interface languages (for the
    // system locale: LANGUAGE, LC_ALL, LC_MESSAGES, LANG) that the updater speaks.
    explicit UpdaterTranslator(const QLocale& locale = QLocale::system());
    ~UpdaterTranslator();
    UpdaterTranslator(const UpdaterTranslator&) = delete;
    UpdaterTranslator& operator=(const UpdaterTranslator&) = delete;

    // The first language of the list (names as QLocale::uiLanguages gives them, in order of
    // preference) that the updater speaks, as a file suffix; empty when English comes first
    // or none fits.
    static QString languageFor(const QStringList& uiLanguages);
    // The compiled translation of a language in the program's resources.
    static QString resourcePath(const QString& language);

    // The language installed; empty for English.
    QString language() const { return m_language; }
    // True when Qt's own translation of that language was found and installed.
    bool hasQtTranslation() const { return m_qtInstalled; }

private:
    QString m_language;
    QTranslator m_updater;
    QTranslator m_qt;
    bool m_updaterInstalled = false;
    bool m_qtInstalled = false;
};
