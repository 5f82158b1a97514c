#pragma once
// A private X server for tests that drive the real updater program as a user would: its
// windows are found on that screen and its keys pressed with xdotool.
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QVector>

namespace xtest {

// True when Xvfb and xdotool are installed.
bool available();

struct Window
{
    QString id;
    int width = 0;
    int height = 0;
};

class XSession
{
public:
    XSession() = default;
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    // Starts Xvfb on a display number it picks itself, and waits until it answers.
    bool start();
    void stop();
    QString display() const { return m_display; }
    // env with DISPLAY set to this server and Qt on its xcb platform (no GL).
    QProcessEnvironment environmentFor(QProcessEnvironment env) const;

    QString xdotool(const QStringList& args) const;
    // The visible windows titled exactly title.
    QVector<Window> windows(const QString& title) const;
    // Waits (sleeping, not running an event loop unless spin is set) for a visible window of
    // that size and title while program runs; an empty record when none came in time.
    Window waitForWindow(const QProcess& program, const QString& title, int width, int height, int timeoutMs,
                         bool spin = false) const;
    void press(const Window& window, const char* key) const;

private:
    bool startOnce(int number);

    QProcess m_process;
    QString m_display;
};

} // namespace xtest
