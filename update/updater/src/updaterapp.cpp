#include "updaterapp.h"

#include <QApplication>
#include <QDebug>
#include <QDesktopWidget>
#include <QSettings>
#include <QWidget>

#include "csetup_commandline.h"
#include "dlgdownload.h"

UpdaterApp::UpdaterApp(QObject* parent) : QObject(parent)
{
    m_cmd = new CSetup_CommandLine();
    // Hidden until the chosen updates are handed over; owned here, without a parent widget.
    m_downloadWindow = new DlgDownload(this);
}

UpdaterApp::~UpdaterApp()
{
    delete m_cmd;
    m_cmd = nullptr;
    delete m_downloadWindow;
    m_downloadWindow = nullptr;
}

void UpdaterApp::runUpdate()
{
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, "Kelvra Software", "Kelvra Reader");
    const QVariant param = settings.value("Pagelet_UpdateParam");
    if (param.isNull()) {
        m_finished = true;
        return;
    }
    const QString text = param.toString();
    qDebug("Updater Param: \"%s\"", qUtf8Printable(text));
    if (text.isEmpty()) {
        m_finished = true;
        return;
    }
    m_cmd->parserParam(text);
    runUpdateVisible();
}

void UpdaterApp::runUpdateVisible()
{
    if (m_cmd->getValue("type") != QLatin1String("Update List")) {
        m_finished = true;
        return;
    }
    qDebug("Update check requested for \"Update List\"");
    m_finished = true;
}

void UpdaterApp::centreOnDesktop(QWidget* dialog)
{
    const QRect desktop = QApplication::desktop()->geometry();
    dialog->move((desktop.width() - dialog->width()) / 2, (desktop.height() - dialog->height()) / 2);
}
