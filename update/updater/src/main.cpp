#include <QApplication>

#include <cstdio>

#include "applicationfont.h"
#include "updaterapp.h"
#include "updatertranslator.h"
#include "versionoption.h"

int main(int argc, char** argv)
{
    if (VersionOption::handle(argc, argv))
        return 0;
    // Without a display Qt would abort while building the application: a failed run instead.
    const QString displayProblem = UpdaterApp::displayProblem(argc, argv);
    if (!displayProblem.isEmpty()) {
        std::fprintf(stderr, "%s\n", qUtf8Printable(displayProblem));
        return UpdaterApp::kExitFailed;
    }
    QApplication app(argc, argv);
    const UpdaterTranslator translator;
    QApplication::setFont(ApplicationFont::fontForIssueText(ApplicationFont::readIssueText("/etc/issue")));

    UpdaterApp updater;
    updater.runUpdate();
    if (updater.m_finished)
        return updater.m_exitStatus;
    // A failed download or installation ends the loop by closing the window; the status
    // tells the reader that the run failed (UpdaterApp::kExitFailed).
    const int status = QApplication::exec();
    return status != 0 ? status : updater.m_exitStatus;
}
