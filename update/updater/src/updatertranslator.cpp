#include "updatertranslator.h"

#include <QCoreApplication>
#include <QDebug>
#include <QLibraryInfo>

namespace {

const char* const kEnglish = "en";

// The suffix of the translation for one language name; kEnglish for English, empty for a
// language the updater does not speak (and for a name QLocale does not know, which it reads as
// the C locale).
QString suffixFor(const QString& name)
{
    const QLocale locale(name);
    switch (locale.language()) {
    case QLocale::English:
        return QString::fromLatin1(kEnglish);
    case QLocale::Chinese:
        // Taiwan, Hong Kong and Macao read Traditional Chinese; everywhere else Simplified.
        return locale.script() == QLocale::TraditionalChineseScript ? QStringLiteral("zh_TW")
                                                                    : QStringLiteral("zh_CN");
    case QLocale::Japanese:
        return QStringLiteral("ja");
    case QLocale::German:
        return QStringLiteral("de");
    case QLocale::French:
        return QStringLiteral("fr");
    case QLocale::Spanish:
        return QStringLiteral("es");
    default:
        return QString();
    }
}

} // namespace

// At global scope: the resource's initialiser is declared where it is used.
static void registerTranslationResources()
{
    // Also links the translations in from the static library that holds them.
    Q_INIT_RESOURCE(updater_translations);
}

UpdaterTranslator::UpdaterTranslator(const QLocale& locale)
{
    registerTranslationResources();
    m_language = languageFor(locale.uiLanguages());
    if (m_language.isEmpty())
        return;
    if (!m_updater.load(resourcePath(m_language))) {
        qDebug() << "no translation compiled in for" << m_language;
        m_language.clear();
        return;
    }
    m_updaterInstalled = QCoreApplication::installTranslator(&m_updater);
    // Qt's own only beside ours, so that a dialog never mixes two languages.
    const QString qtDir = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
    if (m_updaterInstalled && m_qt.load(QStringLiteral("qtbase_") + m_language, qtDir))
        m_qtInstalled = QCoreApplication::installTranslator(&m_qt);
}

UpdaterTranslator::~UpdaterTranslator()
{
    if (m_qtInstalled)
        QCoreApplication::removeTranslator(&m_qt);
    if (m_updaterInstalled)
        QCoreApplication::removeTranslator(&m_updater);
}

QString UpdaterTranslator::languageFor(const QStringList& uiLanguages)
{
    for (const QString& name : uiLanguages) {
        const QString suffix = suffixFor(name);
        if (suffix == QLatin1String(kEnglish))
            return QString();
        if (!suffix.isEmpty())
            return suffix;
    }
    return QString();
}

QString UpdaterTranslator::resourcePath(const QString& language)
{
    return QStringLiteral(":/translations/updater_") + language + QStringLiteral(".qm");
}
