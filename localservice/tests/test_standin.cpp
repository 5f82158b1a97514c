// The library as the reader sees it, against the service stand-in: real child processes, real
// datagrams on loopback. The host harness is run here too, since it plays the reader in the README.
#include "svclink.h"
#include "svclinktest.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextCodec>

#include <dlfcn.h>
#include <signal.h>
#include <vector>

#include <gtest/gtest.h>

using namespace svclinktest;

namespace {

struct StandInMessage
{
    QString from;
    QByteArray text;
};

// The stand-in prints "message N from ADDR:PORT, B bytes:", the B bytes of the message and a line feed.
std::vector<StandInMessage> parseMessages(const QByteArray& out)
{
    std::vector<StandInMessage> messages;
    const QRegularExpression header(QStringLiteral("^message (\\d+) from (\\S+), (\\d+) bytes:$"));
    int pos = 0;
    while (pos < out.size()) {
        int eol = out.indexOf('\n', pos);
        // A last line without its line feed may still be incomplete, so parsing stops there.
        if (eol < 0)
            break;
        const QString line = QString::fromUtf8(out.mid(pos, eol - pos));
        pos = eol + 1;
        const QRegularExpressionMatch m = header.match(line);
        // Other output, such as the listening line, is passed over.
        if (!m.hasMatch())
            continue;
        const int bytes = m.captured(3).toInt();
        messages.push_back({m.captured(2), out.mid(pos, bytes)});
        // Jumping by the byte count keeps the lines of indented JSON from being searched for
        // headers. The extra 1 skips the line feed printed after the text, so a two-byte {} moves
        // the position by 3.
        pos += bytes + 1;
    }
    return messages;
}

class StandIn
{
public:
    explicit StandIn(const QStringList& args)
    {
        _process.setProgram(QStringLiteral(SVCSTANDIN_BINARY));
        _process.setArguments(args);
        _process.start();
    }
    ~StandIn()
    {
        // A test that fails early, or gives no --exit-after, leaves the process running. The kill
        // also ends one still stopped by SIGSTOP, and the wait lets it release its port before the
        // next test needs it.
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(3000);
        }
    }
    // A datagram sent before the port is bound would be lost. The output is gathered in _out and
    // searched as a whole, because the phrase may arrive split over several reads.
    bool waitListening()
    {
        return waitUntil([&] {
            _out += _process.readAllStandardOutput();
            return _out.contains("svcstandin listening on 127.0.0.1:");
        });
    }
    // True only for a normal exit with code 0 within ms milliseconds. The read after the wait
    // collects what was printed just before the exit, so parsing the output afterwards sees every
    // message.
    bool waitFinished(int ms = 5000)
    {
        const bool done = _process.waitForFinished(ms);
        _out += _process.readAllStandardOutput();
        return done && _process.exitStatus() == QProcess::NormalExit && _process.exitCode() == 0;
    }
    // Returns everything printed since the start, so it can be called repeatedly.
    QByteArray output()
    {
        _out += _process.readAllStandardOutput();
        return _out;
    }
    // Hands over only what has not been read yet, because nothing is accumulated here. A caller
    // that checks the text twice must keep the result.
    QByteArray errors() { return _process.readAllStandardError(); }
    qint64 pid() const { return _process.processId(); }
    void write(const QByteArray& text) { _process.write(text); }

private:
    QProcess _process;
    // Standard output read so far. QProcess gives out each byte once, so every read has to be
    // appended here.
    QByteArray _out;
};

// The callbacks are plain function pointers with no context argument, so they can reach the test
// only through globals.
std::vector<_KLS_RMS_PREMISSION_MSG> g_perm;
std::vector<_KLS_DOC_SHAREREVIEW_NOTICE_> g_review;
// Looked up with dlsym at run time. It must be set before the callbacks are registered, since both
// of them call it.
decltype(&KLS_ReleaseBuffer) g_release = nullptr;

void onPerm(_KLS_RMS_PREMISSION_MSG* m)
{
    // The copy comes first because the notice must not be read after its release. The 1 names the
    // kind of buffer, here a permission notice.
    g_perm.push_back(*m);
    g_release(m, 1);
}

void onReview(_KLS_DOC_SHAREREVIEW_NOTICE_* n)
{
    g_review.push_back(*n);
    // A review notice is released as kind 4, unlike the 1 for permission notices.
    g_release(n, 4);
}

TEST(StandInTest, HostLoadsTheLibraryLogsInAndReceivesNotices)
{
    StandIn standIn(
        {QStringLiteral("--port"), QStringLiteral("44421"), QStringLiteral("--notice"),
         QStringLiteral(R"({"Type":1100,"Userid":"al😀ice","AclChangeType":2,"Docid":"doc-1",)"
                        R"("DataId":"data-1","PermURL":"https://perm/1","Permission":6,"Requester":"bob"})"),
         QStringLiteral("--notice"),
         QStringLiteral(R"({"Type":1103,"DataId":"r-1","Docid":"doc-2","Userid":"al😀ice",)"
                        R"("JsonMsg":"{\"comment\":\"hi\"}"})"),
         QStringLiteral("--after"), QStringLiteral("1"), QStringLiteral("--exit-after"),
         QStringLiteral("2")});
    ASSERT_TRUE(standIn.waitListening()) << standIn.errors().constData();

    QTextCodec* previous = QTextCodec::codecForLocale();
    // The user id is passed below as UTF-8 bytes in a char string. The locale codec is global to
    // the process, so the previous one is put back at the end.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    // RTLD_NOW resolves the library's undefined functions at load time, so a missing one fails
    // here and not in a later call. RTLD_LOCAL keeps its symbols out of the global scope, which
    // leaves dlsym as the way to reach them.
    void* lib = dlopen(SVCLINK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    // decltype takes only the function's type from the header and does not evaluate the name, so
    // this line creates no link-time reference to the library.
    auto connect =
        reinterpret_cast<decltype(&KLS_ConnectLocalService)>(dlsym(lib, "KLS_ConnectLocalService"));
    auto disconnect =
        reinterpret_cast<decltype(&KLS_DisConnectLocalService)>(dlsym(lib, "KLS_DisConnectLocalService"));
    auto login = reinterpret_cast<decltype(&KLS_SubscribeUserid)>(dlsym(lib, "KLS_SubscribeUserid"));
    auto logout = reinterpret_cast<decltype(&KLS_UnSubscribeUserid)>(dlsym(lib, "KLS_UnSubscribeUserid"));
    auto setPerm =
        reinterpret_cast<decltype(&KLS_SetUpdatePermCallbacks)>(dlsym(lib, "KLS_SetUpdatePermCallbacks"));
    auto setReview = reinterpret_cast<decltype(&KLS_SetDocShareReviewCallbacks)>(
        dlsym(lib, "KLS_SetDocShareReviewCallbacks"));
    g_release = reinterpret_cast<decltype(&KLS_ReleaseBuffer)>(dlsym(lib, "KLS_ReleaseBuffer"));
    ASSERT_TRUE(connect && disconnect && login && logout && setPerm && setReview && g_release);

    // Registered before the login, because the login is what sets the notices off.
    EXPECT_EQ(setPerm(onPerm), 0);
    EXPECT_EQ(setReview(onReview), 0);
    EXPECT_EQ(connect(0), 0);
    // The user id holds a character outside the BMP, so the stand-in must see a surrogate pair kept whole.
    EXPECT_EQ(login(true, "al\xf0\x9f\x98\x80ice", "/opt/kelvra/reader"), 0);
    // The callbacks fill these vectors while the test waits. Each must hold exactly one notice, so
    // a doubled delivery seen here would not satisfy the wait.
    ASSERT_TRUE(waitUntil([] { return g_perm.size() == 1 && g_review.size() == 1; }))
        << standIn.output().constData() << standIn.errors().constData();
    EXPECT_EQ(logout(false, "al\xf0\x9f\x98\x80ice"), 0);
    ASSERT_TRUE(standIn.waitFinished()) << standIn.errors().constData();

    const _KLS_RMS_PREMISSION_MSG& p = g_perm[0];
    EXPECT_EQ(p.AclChangeType, 2);
    EXPECT_EQ(p.Docid, QStringLiteral("doc-1"));
    EXPECT_EQ(p.Userid, QString::fromUtf8("al\xf0\x9f\x98\x80ice"));
    EXPECT_EQ(p.DataId, QStringLiteral("data-1"));
    EXPECT_EQ(p.PermURL, QStringLiteral("https://perm/1"));
    EXPECT_EQ(p.Requester, QStringLiteral("bob"));
    EXPECT_EQ(p.Permission, 6);
    const _KLS_DOC_SHAREREVIEW_NOTICE_& r = g_review[0];
    EXPECT_EQ(r.DataId, QStringLiteral("r-1"));
    EXPECT_EQ(r.Docid, QStringLiteral("doc-2"));
    // JsonMsg is JSON carried inside a JSON string: parsing the notice removes one level of
    // escaping and leaves the inner object as text.
    EXPECT_EQ(r.JsonMsg, QStringLiteral("{\"comment\":\"hi\"}"));

    const auto messages = parseMessages(standIn.output());
    ASSERT_EQ(messages.size(), 2u) << standIn.output().constData();
    EXPECT_EQ(messages[0].from, QStringLiteral("127.0.0.1:55555"));
    // Compared byte for byte: the keys are in alphabetical order, as QJsonObject keeps them, the
    // indent is four spaces and a line feed ends the text. IsOstrel repeats the first argument of
    // the call, true for the login and false for the logout.
    EXPECT_EQ(messages[0].text.toStdString(),
              "{\n    \"AppPath\": \"/opt/kelvra/reader\",\n    \"IsOstrel\": true,\n    \"Type\": 1,\n"
              "    \"Userid\": \"al\xf0\x9f\x98\x80ice\"\n}\n");
    EXPECT_EQ(
        messages[1].text.toStdString(),
        "{\n    \"IsOstrel\": false,\n    \"Type\": 2,\n    \"Userid\": \"al\xf0\x9f\x98\x80ice\"\n}\n");

    // The callbacks are removed and the connection is closed while the library's code is still
    // mapped; after dlclose none of these function pointers may be called.
    setPerm(nullptr);
    setReview(nullptr);
    disconnect();
    dlclose(lib);
    QTextCodec::setCodecForLocale(previous);
    g_perm.clear();
    g_review.clear();
}

TEST(StandInTest, HarnessRunsAScriptAgainstTheStandIn)
{
    StandIn standIn(
        {QStringLiteral("--port"), QStringLiteral("44420"), QStringLiteral("--notice"),
         QStringLiteral(R"({"Type":1100,"AclChangeType":1,"Docid":"d","DataId":"x","Permission":3})"),
         QStringLiteral("--exit-after"), QStringLiteral("3")});
    ASSERT_TRUE(standIn.waitListening()) << standIn.errors().constData();
    QTemporaryDir dir;
    const QString script = dir.filePath(QStringLiteral("reader.script"));
    {
        // The inner scope closes the file, which flushes it to disk before the harness opens it.
        QFile f(script);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The quotes keep "carol c" together as one argument. "notices 1 5000" waits for the
        // notice, and its reply goes out before addreview runs, so the order of the messages
        // checked below is fixed.
        f.write("# one login, a permission notice answered by the harness, one review registration\n"
                "connect 1\n"
                "callbacks on\n"
                "replyacl on\n"
                "login 0 \"carol c\" /opt/app\n"
                "notices 1 5000\n"
                "addreview carol d 2\n"
                "stub KLS_UploadCDocInfo\n"
                "stub KLS_SubscribeDRMUpdate\n"
                "disconnect\n");
    }
    QProcess host;
    host.start(QStringLiteral(SVCHOST_BINARY), {script});
    ASSERT_TRUE(host.waitForFinished(15000));
    const QString out = QString::fromUtf8(host.readAllStandardOutput());
    EXPECT_EQ(host.exitCode(), 0) << qPrintable(out) << host.readAllStandardError().constData();
    // The harness echoes each command after > and prints its result after =.
    EXPECT_TRUE(out.contains(QStringLiteral("> connect 1\n= 0\n")));
    EXPECT_TRUE(out.contains(QStringLiteral(
        "permission notice: AclChangeType=1 Docid=\"d\" Userid=\"\" DataId=\"x\" PermURL=\"\" Requester=\"\" "
        "Permission=3\nacl reply -> 0\nreleased kind 1 -> 0\n")))
        << qPrintable(out);
    // The two stubs return different values, 0 and -2, so neither result can stand for the other.
    EXPECT_TRUE(out.contains(QStringLiteral("> stub KLS_UploadCDocInfo\n= 0\n")));
    EXPECT_TRUE(out.contains(QStringLiteral("> stub KLS_SubscribeDRMUpdate\n= -2\n")));

    ASSERT_TRUE(standIn.waitFinished()) << standIn.errors().constData();
    const auto messages = parseMessages(standIn.output());
    ASSERT_EQ(messages.size(), 3u) << standIn.output().constData();
    EXPECT_EQ(messages[0].text, QByteArray("{\n    \"AppPath\": \"/opt/app\",\n    \"IsOstrel\": false,\n"
                                           "    \"Type\": 1,\n    \"Userid\": \"carol c\"\n}\n"));
    // The reply takes AclChangeType, DataId and Docid from the notice. It is compact JSON, unlike
    // the indented login text.
    EXPECT_EQ(messages[1].text,
              QByteArray("{\"AclChangeType\":1,\"DataId\":\"x\",\"Docid\":\"d\",\"Type\":1003}"));
    EXPECT_EQ(messages[2].text,
              QByteArray("{\"Docid\":\"d\",\"ReviewType\":2,\"Type\":1009,\"Userid\":\"carol\"}"));
}

TEST(StandInTest, HarnessReportsScriptErrors)
{
    QTemporaryDir dir;
    const QString script = dir.filePath(QStringLiteral("bad.script"));
    {
        QFile f(script);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("connect\nfly away\nnotices 1 100\nstatus\n");
    }
    QProcess host;
    host.start(QStringLiteral(SVCHOST_BINARY), {script});
    ASSERT_TRUE(host.waitForFinished(15000));
    const QString out = QString::fromUtf8(host.readAllStandardOutput());
    EXPECT_EQ(host.exitCode(), 1);
    EXPECT_TRUE(out.contains(QStringLiteral("! connect takes 1 argument(s)"))) << qPrintable(out);
    EXPECT_TRUE(out.contains(QStringLiteral("! unknown command fly"))) << qPrintable(out);
    EXPECT_TRUE(out.contains(QStringLiteral("! 0 notice(s) arrived, 1 expected"))) << qPrintable(out);
    EXPECT_TRUE(out.contains(QStringLiteral("> status\n= 0\n"))) << qPrintable(out);
}

TEST(StandInTest, StandInReassemblesPerSenderAndSkipsGarbage)
{
    // Only whole messages count towards the 2, so the stray datagrams do not bring the exit
    // forward.
    StandIn standIn({QStringLiteral("--port"), QStringLiteral("44421"), QStringLiteral("--exit-after"),
                     QStringLiteral("2"), QStringLiteral("--after"), QStringLiteral("0")});
    ASSERT_TRUE(standIn.waitListening()) << standIn.errors().constData();
    auto datagram = [](const QString& piece) {
        QByteArray b = piece.toUtf8();
        return b + QByteArray(128 - b.size(), '+');
    };
    UdpEndpoint a(0), b(0);
    // Sender a: a stray short datagram and a piece without a frame head, then its message in two pieces.
    ASSERT_TRUE(a.sendTo("short", 44421));
    ASSERT_TRUE(a.sendTo(datagram(QStringLiteral("no head here")), 44421));
    // 9 units of opening text, 12 x and three closing characters make 24. The cut falls after the
    // first @ of the marker, and the other 17 come in the last datagram.
    ASSERT_TRUE(a.sendTo(datagram(QStringLiteral("###{\"a\":\"") + QString(12, 'x') + "\"}@"), 44421));
    // Sender b's whole message arrives between a's two pieces.
    ASSERT_TRUE(b.sendTo(datagram(QStringLiteral("###{}@@@@@@@@@@@@@@@@@@\r")), 44421));
    ASSERT_TRUE(b.sendTo(datagram(QStringLiteral("\n")), 44421));
    ASSERT_TRUE(a.sendTo(datagram(QStringLiteral("@@@@@@@@@@@@@@@@@\r\n")), 44421));
    ASSERT_TRUE(standIn.waitFinished()) << standIn.errors().constData();
    const auto messages = parseMessages(standIn.output());
    ASSERT_EQ(messages.size(), 2u) << standIn.output().constData();
    // The message of b is first because it was completed first, although a had started earlier.
    // Mixing the two senders' pieces would spoil both texts.
    EXPECT_EQ(messages[0].text, QByteArray("{}"));
    EXPECT_EQ(messages[0].from, QStringLiteral("127.0.0.1:%1").arg(b.port()));
    EXPECT_EQ(messages[1].text, QByteArray("{\"a\":\"") + QByteArray(12, 'x') + "\"}");
    // Read once and kept, because a second errors() call would not return the same text.
    const QByteArray errors = standIn.errors();
    EXPECT_TRUE(errors.contains("ignoring a datagram of 5 bytes")) << errors.constData();
    EXPECT_TRUE(errors.contains("without a frame head")) << errors.constData();
}

TEST(StandInTest, StandInStopsAtExitAfterEvenWithMoreQueued)
{
    // With --exit-after 1, only the first of the three queued messages may be reported.
    StandIn standIn({QStringLiteral("--port"), QStringLiteral("44421"), QStringLiteral("--exit-after"),
                     QStringLiteral("1"), QStringLiteral("--after"), QStringLiteral("0")});
    ASSERT_TRUE(standIn.waitListening()) << standIn.errors().constData();
    // Held stopped while three whole messages queue up, so one read finds them all pending.
    ASSERT_EQ(kill(pid_t(standIn.pid()), SIGSTOP), 0);
    UdpEndpoint client(0);
    // Two datagrams in one array: 24 units of text and 104 plus signs make the first 128 bytes, a
    // line feed and 127 plus signs the second.
    const QByteArray message =
        QByteArray("###{}@@@@@@@@@@@@@@@@@@\r") + QByteArray(104, '+') + "\n" + QByteArray(127, '+');
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.sendTo(message.left(128), 44421));
        ASSERT_TRUE(client.sendTo(message.mid(128), 44421));
    }
    ASSERT_EQ(kill(pid_t(standIn.pid()), SIGCONT), 0);
    ASSERT_TRUE(standIn.waitFinished()) << standIn.errors().constData();
    const auto messages = parseMessages(standIn.output());
    ASSERT_EQ(messages.size(), 1u) << standIn.output().constData();
    EXPECT_EQ(messages[0].text, QByteArray("{}"));
}

TEST(StandInTest, StandInSendsNoticesFromAFileAndFromStandardInput)
{
    UdpEndpoint library(55555);
    ASSERT_TRUE(library.isBound());
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("notices.txt"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The comment line and the blank line must not be sent, which leaves two notices.
        f.write(
            "# permission first\n{\"Type\":1100,\"Docid\":\"f1\"}\n\n{\"Type\":1103,\"DataId\":\"f2\"}\n");
    }
    // --after 0 lets the notices go out without waiting for a message, as nobody sends one here.
    // Without --exit-after the process keeps running until the destructor ends it.
    StandIn standIn({QStringLiteral("--port"), QStringLiteral("44420"), QStringLiteral("--after"),
                     QStringLiteral("0"), QStringLiteral("--notice-file"), file, QStringLiteral("--stdin")});
    ASSERT_TRUE(standIn.waitListening()) << standIn.errors().constData();
    ASSERT_TRUE(library.waitForCount(2));
    // Notices travel as plain JSON, with none of the framing or padding used in the other
    // direction.
    EXPECT_EQ(library.received()[0].data, QByteArray("{\"Type\":1100,\"Docid\":\"f1\"}"));
    EXPECT_EQ(library.received()[1].data, QByteArray("{\"Type\":1103,\"DataId\":\"f2\"}"));
    // The library drops datagrams from an unexpected sender, so the notices have to leave from the
    // service port itself.
    EXPECT_EQ(library.received()[0].senderPort, 44420);

    // Two lines in one write: both must go out, the bad one is refused.
    standIn.write("{\"Type\":1101}\n{\"Type\":1103,\"DataId\":\"typed\"}\n");
    ASSERT_TRUE(library.waitForCount(3));
    EXPECT_EQ(library.received()[2].data, QByteArray("{\"Type\":1103,\"DataId\":\"typed\"}"));
    // The pause gives the refused line's notice a chance to show up if it had been sent after all.
    settle(100);
    library.drain();
    EXPECT_EQ(library.received().size(), 3);
    EXPECT_TRUE(standIn.errors().contains("not sending {\"Type\":1101}"));
}

TEST(StandInTest, StandInRefusesBadArguments)
{
    // Each argument list must be refused at once: exit code 2 and a message on standard error that
    // starts with the program's name. In notice_other_type the JSON is valid, but type 1 is a
    // login and not a notice.
    struct Case
    {
        const char* name;
        QStringList args;
    } cases[] = {
        {"other_port", {QStringLiteral("--port"), QStringLiteral("55555")}},
        {"notice_not_object", {QStringLiteral("--notice"), QStringLiteral("[1]")}},
        {"notice_other_type", {QStringLiteral("--notice"), QStringLiteral("{\"Type\":1}")}},
        {"missing_file", {QStringLiteral("--notice-file"), QStringLiteral("/nonexistent/notices")}},
        {"negative_after", {QStringLiteral("--after"), QStringLiteral("-1")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess p;
        p.start(QStringLiteral(SVCSTANDIN_BINARY), c.args);
        ASSERT_TRUE(p.waitForFinished(5000));
        EXPECT_EQ(p.exitCode(), 2);
        EXPECT_TRUE(p.readAllStandardError().startsWith("svcstandin: "));
    }
}

} // namespace
