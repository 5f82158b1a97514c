/*
 * Plays the surroundings of a window under test: packs files into update packages, writes shell
 * scripts that record their arguments, and clicks through modal dialogs from a timer. A test has
 * such a script started and reads its record back with waitForLines(). A ModalAnswerer must exist
 * before exec() blocks the test, since its timer then fires inside the dialog's own event loop.
 */
#include "dlgdownload_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "packageencoder.h"

namespace dlgtest {

QByteArray buildPackage(const QVector<PackedFile>& files)
{
    QVector<KVPackage::PackageFile> packed;
    for (const PackedFile& f : files)
        packed.append({f.name.toUtf8(), f.data});
    return KVPackage::buildPackage(packed);
}

bool writeRecorderScript(const QString& path, const QString& recordPath, int exitCode, bool executable)
{
    QString quoted = recordPath;
    // A single quote would end the quoted path in the script, so it is closed, escaped and
    // reopened: a'b is written as 'a'\''b'.
    quoted.replace(QLatin1String("'"), QLatin1String("'\\''"));
    // Both values go into one arg() call, which substitutes in a single pass, so a "%2" within the
    // path is left alone.
    const QString script =
        QStringLiteral("#!/bin/sh\n"
                       "{ echo \"argc=$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; }"
                       " > '%1.part'\n"
                       "mv '%1.part' '%1'\n"
                       "exit %2\n")
            .arg(quoted, QString::number(exitCode));
    if (!writeFile(path, script.toUtf8()))
        return false;
    QFile::Permissions perms = QFile::ReadOwner | QFile::WriteOwner;
    if (executable)
        perms |= QFile::ExeOwner;
    return QFile::setPermissions(path, perms);
}

QStringList waitForLines(const QString& path, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // Existence is enough to wait for: the recorder script renames its finished file into place,
    // so a half-written record is not seen under this name.
    while (!QFile::exists(path) && timer.elapsed() < timeoutMs)
        QTest::qWait(20);
    QString text = QString::fromUtf8(readFile(path));
    // Only one newline goes, so an empty last argument keeps its line: "argc=1\n\n" gives "argc=1"
    // and "".
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return QFile::exists(path) ? text.split(QLatin1Char('\n')) : QStringList();
}

ModalAnswerer::ModalAnswerer(QList<Answer> answers) : m_answers(std::move(answers)), m_timer(new QTimer(this))
{
    connect(m_timer, &QTimer::timeout, this, &ModalAnswerer::poll);
    m_timer->start(20);
}

ModalAnswerer::~ModalAnswerer() = default;

void ModalAnswerer::poll()
{
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    // The property marks a dialog as answered; without it the next poll, 20 ms later, could spend
    // a second answer on the same dialog.
    if (!dialog || !dialog->isVisible() || dialog->property("dlgtest_answered").toBool())
        return;
    dialog->setProperty("dlgtest_answered", true);

    Seen s;
    s.className = QString::fromLatin1(dialog->metaObject()->className());
    s.title = dialog->windowTitle();
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
        s.text = box->text();
    } else {
        const auto labels = dialog->findChildren<QLabel*>();
        for (QLabel* label : labels)
            s.text += label->text();
    }
    seen.append(s);

    const Answer answer = m_answers.isEmpty() ? Cancel : m_answers.takeFirst();
    auto* buttons = dialog->findChild<QDialogButtonBox*>();
    // Stays null when no button has the wanted role, and the dialog is then rejected, even for Ok:
    // a Yes button, for example, has YesRole and not AcceptRole.
    QAbstractButton* target = nullptr;
    if (buttons) {
        const auto all = buttons->buttons();
        for (QAbstractButton* b : all) {
            const auto role = buttons->buttonRole(b);
            if (answer == Ok && role == QDialogButtonBox::AcceptRole)
                target = b;
            if (answer == Cancel && role == QDialogButtonBox::RejectRole)
                target = b;
            if (target)
                break;
        }
    }
    // Pressed later so that the dialog's exec() is running when the click arrives.
    QTimer::singleShot(0, dialog, [dialog, target]() {
        // The dialog is the timer's context object, so this does not run if the dialog is
        // destroyed first.
        if (target)
            target->click();
        else
            dialog->reject();
    });
}

} // namespace dlgtest
