#include <QApplication>

#include "applicationfont.h"
#include "updaterapp.h"

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setFont(ApplicationFont::fontForIssueText(ApplicationFont::readIssueText("/etc/issue")));

    UpdaterApp updater;
    updater.runUpdate();
    if (updater.m_finished)
        return 0;
    return QApplication::exec();
}
