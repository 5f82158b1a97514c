#pragma once
// The small modal dialog shown while the updater asks the update server for news: it starts
// the module manager's query, waits for its completion at most 60 seconds, and leaves the
// outcome in m_result.
#include <QDialog>
#include <QString>

class CReaderModuleManager;
class QTimer;
class Ui_DlgUpdateChecking;

class DlgUpdateChecking : public QDialog
{
    Q_OBJECT
public:
    // Outcomes in m_result.
    enum
    {
        ResultNone = -1,     // nothing happened: closed by the user, or timed out
        ResultCancelled = 0, // Cancel pressed
        ResultFinished = 1,  // the server's reply arrived whole and was evaluated
        ResultNoReply = 2,   // the query ended without a usable reply (the manager tells why)
        ResultTimedOut = 3   // no completion within the time-out
    };

    static constexpr int kTimeoutMs = 60000;
    // kTimeoutMs times the test time scale.
    static int timeoutMs();
    // Tests shorten the time-out with a scale below 1; the program always runs at 1.
    static void setTimeScaleForTests(double scale);

    explicit DlgUpdateChecking(QString listType, QWidget* parent = nullptr);
    ~DlgUpdateChecking() override;

    void setModuleManager(CReaderModuleManager* manager);
    // (Re)starts the time-out timer; hides QObject::startTimer.
    void startTimer(int interval);
    void startUpdateCheck();

    Ui_DlgUpdateChecking* ui = nullptr;
    QTimer* m_timer = nullptr;
    CReaderModuleManager* m_moduleManager = nullptr;
    int m_result = ResultNone;

private slots:
    void checkFinsh();
    void on_cancelButton_clicked();
    void timeOut();

private:
    void dropTimer();
};
