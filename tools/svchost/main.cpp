// svchost: plays the reader as svclink's host. It creates the Qt application, loads the library
// with dlopen, runs commands from a script (a file, or standard input), prints the notices its
// callbacks receive and hands each record back with KLS_ReleaseBuffer.
#include "svclink.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#include <cstdio>
#include <dlfcn.h>
#include <functional>
#include <memory>
#include <unistd.h>

namespace {

// One pointer for each library entry point the commands use, typed from the declarations in
// svclink.h, so an incompatible change there fails to compile at the call instead of misbehaving
// at run time. resolveAll fills the pointers before the first command runs, and they hold good
// until main calls dlclose.
struct Exports
{
    decltype(&KLS_ConnectLocalService) connect = nullptr;
    decltype(&KLS_DisConnectLocalService) disconnect = nullptr;
    decltype(&KLS_GetLocalServiceStauts) status = nullptr;
    decltype(&KLS_SubscribeUserid) login = nullptr;
    decltype(&KLS_UnSubscribeUserid) logout = nullptr;
    decltype(&KLS_SendStorageData) storage = nullptr;
    decltype(&KLS_AddUpdateNotificationDoc) addUpdate = nullptr;
    decltype(&KLS_DelUpdateNotificationDoc) delUpdate = nullptr;
    decltype(&KLS_AddConnectedReviewDoc) addReview = nullptr;
    decltype(&KLS_DelConnectedReviewDoc) delReview = nullptr;
    decltype(&KLS_SetConnectedReviewPollTime) pollTime = nullptr;
    decltype(&KLS_SendDocShareReviewReply) reviewReply = nullptr;
    decltype(&KLS_SendACLReply) aclReply = nullptr;
    decltype(&KLS_SetUpdatePermCallbacks) setPerm = nullptr;
    decltype(&KLS_SetDocShareReviewCallbacks) setReview = nullptr;
    decltype(&KLS_ReleaseBuffer) release = nullptr;
    // Exports that the "stub" command finds by name and calls without arguments.
    QList<QPair<QString, KLS_HRESULT (*)()>> stubs;
};

Exports g_kls;
// Counts both kinds of notice from program start and is not reset, so "notices 3" asks for three
// in total, not for three more.
int g_notices = 0;
bool g_replyToAcl = false;

// Flushes after each line, so a program reading the output through a pipe sees a notice or result
// as soon as it is printed.
void say(const QString& text)
{
    const QByteArray bytes = text.toUtf8() + '\n';
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    fflush(stdout);
}

// Backslashes are doubled first; done later, that step would also double the ones added for quotes
// and line breaks. The text a"b comes out as "a\"b", and a value with line breaks stays on one
// output line.
QString quoted(const QString& text)
{
    QString q = text;
    q.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
        .replace(QLatin1Char('"'), QLatin1String("\\\""))
        .replace(QLatin1Char('\n'), QLatin1String("\\n"))
        .replace(QLatin1Char('\r'), QLatin1String("\\r"));
    return QLatin1Char('"') + q + QLatin1Char('"');
}

// The order is print, optional reply, release. The release must come last, because msg may not be
// read once it has been handed back.
void onPermission(_KLS_RMS_PREMISSION_MSG* msg)
{
    ++g_notices;
    say(QStringLiteral("permission notice: AclChangeType=%1 Docid=%2 Userid=%3 DataId=%4 PermURL=%5 "
                       "Requester=%6 Permission=%7")
            .arg(msg->AclChangeType)
            .arg(quoted(msg->Docid), quoted(msg->Userid), quoted(msg->DataId), quoted(msg->PermURL),
                 quoted(msg->Requester))
            .arg(msg->Permission));
    // The record stays ours until released, so it can go straight back in the reply.
    if (g_replyToAcl)
        say(QStringLiteral("acl reply -> %1").arg(g_kls.aclReply(msg)));
    say(QStringLiteral("released kind 1 -> %1").arg(g_kls.release(msg, KLS_BUFFER_PERMISSION_MSG)));
}

// The four strings go through a single arg() call, which replaces its markers in one pass, so a
// "%3" inside JsonMsg is printed as it is and not taken for a placeholder. The release comes last
// here too.
void onShareReview(_KLS_DOC_SHAREREVIEW_NOTICE_* notice)
{
    ++g_notices;
    say(QStringLiteral("shared-review notice: DataId=%1 JsonMsg=%2 Docid=%3 Userid=%4")
            .arg(quoted(notice->DataId), quoted(notice->JsonMsg), quoted(notice->Docid),
                 quoted(notice->Userid)));
    say(QStringLiteral("released kind 4 -> %1").arg(g_kls.release(notice, KLS_BUFFER_SHAREREVIEW_NOTICE)));
}

// T is deduced from the field passed in, so the address from dlsym gets exactly that field's
// function type. A missing name leaves null in the target and is reported on stderr.
template <typename T> bool resolve(void* handle, const char* name, T& target)
{
    target = reinterpret_cast<T>(dlsym(handle, name));
    if (!target)
        fprintf(stderr, "svchost: the library has no %s\n", name);
    return target != nullptr;
}

// The lookups are joined with &=, which does not short-circuit, so one run names every missing
// export, not just the first. A single miss makes the result false and main then exits before any
// command, which is why the commands call through g_kls without checking for null.
bool resolveAll(void* handle)
{
    bool ok = resolve(handle, "KLS_ConnectLocalService", g_kls.connect);
    ok &= resolve(handle, "KLS_DisConnectLocalService", g_kls.disconnect);
    ok &= resolve(handle, "KLS_GetLocalServiceStauts", g_kls.status);
    ok &= resolve(handle, "KLS_SubscribeUserid", g_kls.login);
    ok &= resolve(handle, "KLS_UnSubscribeUserid", g_kls.logout);
    ok &= resolve(handle, "KLS_SendStorageData", g_kls.storage);
    ok &= resolve(handle, "KLS_AddUpdateNotificationDoc", g_kls.addUpdate);
    ok &= resolve(handle, "KLS_DelUpdateNotificationDoc", g_kls.delUpdate);
    ok &= resolve(handle, "KLS_AddConnectedReviewDoc", g_kls.addReview);
    ok &= resolve(handle, "KLS_DelConnectedReviewDoc", g_kls.delReview);
    ok &= resolve(handle, "KLS_SetConnectedReviewPollTime", g_kls.pollTime);
    ok &= resolve(handle, "KLS_SendDocShareReviewReply", g_kls.reviewReply);
    ok &= resolve(handle, "KLS_SendACLReply", g_kls.aclReply);
    ok &= resolve(handle, "KLS_SetUpdatePermCallbacks", g_kls.setPerm);
    ok &= resolve(handle, "KLS_SetDocShareReviewCallbacks", g_kls.setReview);
    ok &= resolve(handle, "KLS_ReleaseBuffer", g_kls.release);
    for (const char* name : {"KLS_UploadCDocInfo", "KLS_SubscribeDRMUpdate", "KLS_SubscribeDocSearchNotice",
                             "KLS_AddsubscriptionDocument", "KLS_DelsubscriptionDocument",
                             "KLS_StartLocalService", "KLS_SendDocSearchReply"}) {
        // One common type without parameters lets these exports share a list. A failed lookup is
        // appended as null, but it also clears ok, so the list is not used in that case.
        KLS_HRESULT (*stub)() = nullptr;
        ok &= resolve(handle, name, stub);
        g_kls.stubs.append({QString::fromLatin1(name), stub});
    }
    return ok;
}

// Words separated by blanks; "double quotes" keep blanks, with \" and \\ inside them.
QStringList splitWords(const QString& line)
{
    QStringList words;
    QString word;
    // inWord is kept apart from the text so that "" counts as a word: login 1 "a b" "" gives four
    // words, the last one empty.
    bool inWord = false, inQuotes = false;
    for (int i = 0; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (inQuotes) {
            // A backslash is special only inside quotes, where it takes the next character
            // literally. As the last character of the line it has nothing to escape and is kept as
            // an ordinary character.
            if (c == QLatin1Char('\\') && i + 1 < line.size())
                word += line.at(++i);
            else if (c == QLatin1Char('"'))
                inQuotes = false;
            else
                word += c;
        } else if (c.isSpace()) {
            if (inWord)
                words.append(word);
            word.clear();
            inWord = false;
        } else if (c == QLatin1Char('"')) {
            // Quotes may open in the middle of a word and closing them does not end it, so a"b c"d
            // becomes the single word ab cd.
            inQuotes = inWord = true;
        } else {
            word += c;
            inWord = true;
        }
    }
    // The end of the line also ends a word whose closing quote is missing; its text is kept.
    if (inWord)
        words.append(word);
    return words;
}

// Keeps events flowing while a command waits, so the library's callbacks and new input are handled
// meanwhile. The condition is polled by a 5 ms timer, which makes the wait slightly longer than
// asked: with 12 ms, the ticks near 5 and 10 go by and the one near 15 ends it.
void runEventLoopFor(
    int ms, const std::function<bool()>& done = [] { return false; })
{
    QElapsedTimer timer;
    timer.start();
    QEventLoop loop;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (done() || timer.elapsed() >= ms)
            loop.quit();
    });
    tick.start(5);
    // A condition that already holds returns at once, without waiting for the first tick.
    if (!done())
        loop.exec();
}

class Runner : public QObject
{
public:
    // Running is put off to the event loop with a zero timer, because main queues a whole script
    // file before app.exec() starts. Several timers may be pending for one batch; the first run()
    // takes all the lines and the others find the queue empty. While busy no timer is needed,
    // since the loop in run() picks the line up.
    void add(const QString& line)
    {
        _lines.append(line);
        if (!_busy)
            QTimer::singleShot(0, this, [this] { run(); });
    }
    // Still needs a run() when no line is left, as that is where the exit is decided. If a command
    // is in progress, the run() already active sees the flag when its loop ends.
    void finishInput()
    {
        _inputDone = true;
        if (!_busy)
            QTimer::singleShot(0, this, [this] { run(); });
    }
    int failures() const { return _failures; }

private:
    void run()
    {
        if (_busy)
            return;
        _busy = true;
        while (!_lines.isEmpty() && !_quit) {
            const QString line = _lines.takeFirst().trimmed();
            if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
                continue;
            say(QStringLiteral("> ") + line);
            execute(line);
        }
        _busy = false;
        // An empty queue alone does not end the program, since standard input may still deliver
        // lines. QCoreApplication::exit works only on a running event loop, another reason why
        // run() is called from a timer.
        if (_quit || (_inputDone && _lines.isEmpty()))
            QCoreApplication::exit(_failures ? 1 : 0);
    }

    void result(KLS_HRESULT r) { say(QStringLiteral("= %1").arg(r)); }
    // Only failures counted here turn the exit status into 1. A KLS_HRESULT is just printed by
    // result(), whatever its value, so a script's caller must compare the output to judge it.
    void fail(const QString& why)
    {
        ++_failures;
        say(QStringLiteral("! ") + why);
    }

    static bool toBool(const QString& word)
    {
        return word == QLatin1String("1") || word == QLatin1String("true");
    }
    static QByteArray local(const QString& text) { return text.toLocal8Bit(); }

    // The words of one script line, the command name first, and the text after the name
    // (storage and echo take it whole, blanks and quotes as written).
    struct Line
    {
        QStringList words;
        QString rest;
    };
    using Handler = void (Runner::*)(const Line&);
    static constexpr int kAnyArgs = -1;
    struct Command
    {
        const char* name;
        int args; // the number of words after the name, or kAnyArgs when the handler checks
        Handler run;
    };

    void execute(const QString& line)
    {
        const QStringList words = splitWords(line);
        const QString name = words.value(0);
        const Command* command = findCommand(name);
        if (!command)
            return fail(QStringLiteral("unknown command ") + name);
        if (command->args != kAnyArgs && words.size() - 1 != command->args)
            return fail(QStringLiteral("%1 takes %2 argument(s)").arg(name).arg(command->args));
        (this->*command->run)({words, line.mid(name.size()).trimmed()});
    }

    // Null for a name no command has.
    static const Command* findCommand(const QString& name)
    {
        static const Command kCommands[] = {
            {"connect", 1, &Runner::connectService},
            {"disconnect", 0, &Runner::disconnectService},
            {"status", 0, &Runner::status},
            {"login", 3, &Runner::login},
            {"logout", 2, &Runner::logout},
            {"storage", kAnyArgs, &Runner::storage},
            {"addupdate", 3, &Runner::addUpdate},
            {"delupdate", 3, &Runner::delUpdate},
            {"addreview", 3, &Runner::addReview},
            {"delreview", 3, &Runner::delReview},
            {"polltime", 1, &Runner::pollTime},
            {"reviewreply", 1, &Runner::reviewReply},
            {"aclreply", 3, &Runner::aclReply},
            {"callbacks", 1, &Runner::callbacks},
            {"replyacl", 1, &Runner::replyAcl},
            {"stub", 1, &Runner::stub},
            {"wait", 1, &Runner::wait},
            {"notices", kAnyArgs, &Runner::notices},
            {"echo", kAnyArgs, &Runner::echo},
            {"quit", kAnyArgs, &Runner::quit},
        };
        for (const Command& command : kCommands)
            if (name == QLatin1String(command.name))
                return &command;
        return nullptr;
    }

    // The commands; execute has checked the number of words of those with a fixed count.
    void connectService(const Line& line) { result(g_kls.connect(line.words[1].toInt())); }
    void disconnectService(const Line&) { result(g_kls.disconnect()); }
    void status(const Line&) { result(g_kls.status()); }
    void login(const Line& line)
    {
        result(g_kls.login(toBool(line.words[1]), local(line.words[2]).constData(),
                           local(line.words[3]).constData()));
    }
    void logout(const Line& line)
    {
        result(g_kls.logout(toBool(line.words[1]), local(line.words[2]).constData()));
    }
    void storage(const Line& line) { result(g_kls.storage(local(line.rest).constData())); }
    void addUpdate(const Line& line) { updateDoc(g_kls.addUpdate, line); }
    void delUpdate(const Line& line) { updateDoc(g_kls.delUpdate, line); }
    void updateDoc(decltype(&KLS_AddUpdateNotificationDoc) fn, const Line& line)
    {
        result(fn(local(line.words[1]).constData(), local(line.words[2]).constData(),
                  local(line.words[3]).constData()));
    }
    void addReview(const Line& line) { reviewDoc(g_kls.addReview, line); }
    void delReview(const Line& line) { reviewDoc(g_kls.delReview, line); }
    void reviewDoc(decltype(&KLS_AddConnectedReviewDoc) fn, const Line& line)
    {
        result(fn(line.words[1], line.words[2], line.words[3].toInt()));
    }
    void pollTime(const Line& line) { result(g_kls.pollTime(line.words[1].toULong())); }
    void reviewReply(const Line& line) { result(g_kls.reviewReply(line.words[1])); }
    void aclReply(const Line& line)
    {
        const QStringList& w = line.words;
        _KLS_RMS_PREMISSION_MSG msg{w[1].toInt(), w[2], QString(), w[3], QString(), QString(), 0};
        result(g_kls.aclReply(&msg));
    }
    void callbacks(const Line& line)
    {
        const QString which = line.words[1];
        const bool perm = which == QLatin1String("on") || which == QLatin1String("perm");
        const bool review = which == QLatin1String("on") || which == QLatin1String("review");
        g_kls.setPerm(perm ? onPermission : nullptr);
        result(g_kls.setReview(review ? onShareReview : nullptr));
    }
    void replyAcl(const Line& line)
    {
        g_replyToAcl = toBool(line.words[1]) || line.words[1] == QLatin1String("on");
        result(0);
    }
    void stub(const Line& line)
    {
        for (const auto& entry : qAsConst(g_kls.stubs))
            if (entry.first == line.words[1])
                return result(entry.second());
        fail(QStringLiteral("no stub named ") + line.words[1]);
    }
    void wait(const Line& line) { runEventLoopFor(line.words[1].toInt()); }
    void notices(const Line& line)
    {
        const int args = line.words.size() - 1;
        if (args < 1 || args > 2)
            return fail(QStringLiteral("notices takes a count and an optional time-out in ms"));
        const int count = line.words[1].toInt();
        runEventLoopFor(args == 2 ? line.words[2].toInt() : 5000, [count] { return g_notices >= count; });
        if (g_notices < count)
            fail(QStringLiteral("%1 notice(s) arrived, %2 expected").arg(g_notices).arg(count));
        else
            say(QStringLiteral("= %1 notice(s)").arg(g_notices));
    }
    void echo(const Line& line) { say(line.rest); }
    void quit(const Line&) { _quit = true; }

    QStringList _lines;
    bool _busy = false;
    bool _inputDone = false;
    bool _quit = false;
    int _failures = 0;
};

const char kUsage[] =
    "usage: svchost [--library PATH] [SCRIPT|-]\n"
    "Commands, one per line ('#' starts a comment, \"quotes\" keep blanks in a word):\n"
    "  connect MODE | disconnect | status\n"
    "  login ISOSTREL USERID APPPATH | logout ISOSTREL USERID\n"
    "  storage JSON-TEXT\n"
    "  addupdate|delupdate USERID DOCID VERID\n"
    "  addreview|delreview USERID DOCID REVIEWTYPE\n"
    "  polltime N | reviewreply DATAID | aclreply CHANGETYPE DOCID DATAID\n"
    "  callbacks on|off|perm|review   (register the notice callbacks)\n"
    "  replyacl on|off                (answer each permission notice with KLS_SendACLReply)\n"
    "  stub NAME                      (call one of the exports without function)\n"
    "  wait MS | notices COUNT [TIMEOUT-MS] | echo TEXT | quit\n";

struct Options
{
    QString library = qEnvironmentVariableIsSet("SVCLINK_LIBRARY") ? qEnvironmentVariable("SVCLINK_LIBRARY")
                                                                   : QStringLiteral(SVCLINK_DEFAULT_LIBRARY);
    QString script = QStringLiteral("-");
};

// False when the program is to end at once with *exitCode (help asked for, or a wrong option).
bool parseArguments(QStringList args, Options* options, int* exitCode)
{
    while (!args.isEmpty()) {
        const QString arg = args.takeFirst();
        if (arg == QLatin1String("--library") && !args.isEmpty()) {
            options->library = args.takeFirst();
        } else if (arg == QLatin1String("-h") || arg == QLatin1String("--help")) {
            fputs(kUsage, stdout);
            *exitCode = 0;
            return false;
        } else if (arg.startsWith(QLatin1String("--"))) {
            fputs(kUsage, stderr);
            *exitCode = 2;
            return false;
        } else {
            options->script = arg;
        }
    }
    return true;
}

// The library with every export resolved, or null after saying why.
void* loadLibrary(const QString& library)
{
    void* handle = dlopen(QFile::encodeName(library).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        fprintf(stderr, "svchost: cannot load %s: %s\n", qPrintable(library), dlerror());
        return nullptr;
    }
    if (!resolveAll(handle)) {
        dlclose(handle);
        return nullptr;
    }
    return handle;
}

// Reads standard input as it comes, so notices are shown while waiting for commands. Raw
// reads, not stdio: a buffered stream could hold lines the notifier never reports.
QSocketNotifier* feedStandardInput(Runner* runner, QObject* parent)
{
    auto* input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, parent);
    auto pending = std::make_shared<QByteArray>();
    QObject::connect(input, &QSocketNotifier::activated, runner, [input, pending, runner] {
        char chunk[4096];
        const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            input->setEnabled(false);
            if (!pending->isEmpty())
                runner->add(QString::fromLocal8Bit(*pending));
            runner->finishInput();
            return;
        }
        pending->append(chunk, int(n));
        int eol;
        while ((eol = pending->indexOf('\n')) >= 0) {
            runner->add(QString::fromLocal8Bit(pending->left(eol)));
            pending->remove(0, eol + 1);
        }
    });
    return input;
}

bool feedScriptFile(const QString& script, Runner* runner)
{
    QFile file(script);
    if (!file.open(QIODevice::ReadOnly)) {
        fprintf(stderr, "svchost: cannot read %s: %s\n", qPrintable(script), qPrintable(file.errorString()));
        return false;
    }
    while (!file.atEnd())
        runner->add(QString::fromLocal8Bit(file.readLine()));
    runner->finishInput();
    return true;
}

// Runs the script ("-": standard input) to its end; false when it cannot be read.
bool runScript(QCoreApplication& app, const QString& script, int* status)
{
    Runner runner;
    QSocketNotifier* input = nullptr;
    if (script == QLatin1String("-"))
        input = feedStandardInput(&runner, &app);
    else if (!feedScriptFile(script, &runner))
        return false;
    *status = app.exec();
    delete input;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // The library builds its socket when it is loaded, so the application must exist first.
    QCoreApplication app(argc, argv);
    Options options;
    int exitCode = 0;
    if (!parseArguments(app.arguments().mid(1), &options, &exitCode))
        return exitCode;
    void* handle = loadLibrary(options.library);
    if (!handle)
        return 1;
    say(QStringLiteral("svchost loaded ") + options.library);

    int status = 0;
    if (!runScript(app, options.script, &status)) {
        dlclose(handle);
        return 1;
    }
    // Unload while the application still exists: the library's socket goes with it.
    g_kls.setPerm(nullptr);
    g_kls.setReview(nullptr);
    dlclose(handle);
    return status;
}
