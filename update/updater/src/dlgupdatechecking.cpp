#include "dlgupdatechecking.h"

#include <QDebug>
#include <QTimer>

#include "creadermodulemanager.h"
#include "ui_dlgupdatechecking.h"

namespace {
double g_timeScale = 1.0;
}

int DlgUpdateChecking::timeoutMs()
{
    return qMax(1, int(kTimeoutMs * g_timeScale));
}

void DlgUpdateChecking::setTimeScaleForTests(double scale)
{
    g_timeScale = scale > 0 ? scale : 1.0;
}

DlgUpdateChecking::DlgUpdateChecking(QString listType, QWidget* parent)
    : QDialog(parent), ui(new Ui_DlgUpdateChecking)
{
    Q_UNUSED(listType);
    ui->setupUi(this);
}

DlgUpdateChecking::~DlgUpdateChecking()
{
    delete ui;
    dropTimer();
}

void DlgUpdateChecking::setModuleManager(CReaderModuleManager* manager)
{
    m_moduleManager = manager;
}

void DlgUpdateChecking::startTimer(int interval)
{
    if (!m_timer) {
        m_timer = new QTimer(this);
        connect(m_timer, SIGNAL(timeout()), this, SLOT(timeOut()));
    }
    m_timer->start(interval);
}

void DlgUpdateChecking::startUpdateCheck()
{
    if (!m_moduleManager)
        return;
    startTimer(timeoutMs());
    connect(m_moduleManager, SIGNAL(sQueryModuleInfoFinish()), this, SLOT(checkFinsh()));
    if (m_moduleManager->QueryModuleInfo(ui->progressBar, false) != 0) {
        // Nothing was started (the working folder is refused), so nothing will complete:
        // the check ends at once instead of waiting out its time-out.
        m_result = ResultNoReply;
        dropTimer();
        QMetaObject::invokeMethod(this, "reject", Qt::QueuedConnection);
    }
}

void DlgUpdateChecking::dropTimer()
{
    if (!m_timer)
        return;
    m_timer->stop();
    // The time-out slot runs inside the timer's own signal; it goes once control is back.
    m_timer->deleteLater();
    m_timer = nullptr;
}

void DlgUpdateChecking::checkFinsh()
{
    // A reply without a length leaves the bar at 0 although it arrived whole, and a silent
    // server fills the bar without any reply: the manager knows which it was. Either way the
    // check is over, so the dialog closes instead of waiting for the user.
    m_result = m_moduleManager && m_moduleManager->replyObtained() ? ResultFinished : ResultNoReply;
    reject();
    dropTimer();
}

void DlgUpdateChecking::on_cancelButton_clicked()
{
    m_result = ResultCancelled;
    dropTimer();
    reject();
}

void DlgUpdateChecking::timeOut()
{
    qDebug() << "Update Time out";
    if (m_result != ResultNone)
        return;
    m_result = ResultTimedOut;
    dropTimer();
    reject();
}
