#include "duplicatememberguard.h"
#include "servicecommunication.h"
#include "serviceswitch.h"
#include "svclinktest.h"

#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextCodec>
#include <QTimer>
#include <QUdpSocket>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

using namespace svclinktest;

namespace {

struct PermSeen
{
    int AclChangeType;
    QString Docid, Userid, DataId, PermURL, Requester;
    int Permission;
};

// The same idea for a shared-review record, but in a different order: DataId comes first and
// JsonMsg second, so {"r1", "", "", ""} sets only DataId. Reordering the strings would still
// compile and silently mix up the expected values.
struct ReviewSeen
{
    QString DataId, JsonMsg, Docid, Userid;
};

// The callbacks receive nothing but the record, so what they see has to go into file-wide
// variables. A test outside the fixture must clear what it uses by itself.
std::vector<PermSeen> g_perm;
std::vector<ReviewSeen> g_review;
std::vector<int> g_order; // 1 or 4 per delivered record, in delivery order
// Optional hook run as the last step of permCallback() and reviewCallback(), so a test can act
// while a notice is still being delivered. Hooks capture raw pointers and locals by reference,
// hence they must be reset before those go away.
std::function<void()> g_duringCallback;

// Takes ownership of the record: the members are copied out, the record is deleted, and only then
// does the hook run. Because of that order a hook can read the current notice from g_perm.back().
void permCallback(_KLS_RMS_PREMISSION_MSG* m)
{
    g_perm.push_back(
        {m->AclChangeType, m->Docid, m->Userid, m->DataId, m->PermURL, m->Requester, m->Permission});
    g_order.push_back(1);
    // Freed before the hook, which may disconnect or run a nested event loop; nothing after this
    // line touches m.
    delete m;
    if (g_duringCallback)
        g_duringCallback();
}

// Counterpart of permCallback() with the same order of copy, delete and hook. It notes 4 in
// g_order, so a mixed sequence of both record kinds can be checked.
void reviewCallback(_KLS_DOC_SHAREREVIEW_NOTICE_* n)
{
    g_review.push_back({n->DataId, n->JsonMsg, n->Docid, n->Userid});
    g_order.push_back(4);
    delete n;
    if (g_duringCallback)
        g_duringCallback();
}

// Counts calls of the second permission callback, which stores nothing in g_perm; an empty g_perm
// therefore shows that the first callback was not called.
int g_secondCalls = 0;
void secondPermCallback(_KLS_RMS_PREMISSION_MSG* m)
{
    ++g_secondCalls;
    delete m;
}

// A notice from the forger, then one from the real sender: only the real one is delivered.
void expectOnlyTheRealNoticeArrives(UdpEndpoint& forger, UdpEndpoint& real)
{
    ASSERT_TRUE(forger.sendTo(R"({"Type":1100,"DataId":"forged"})", 55555));
    ASSERT_TRUE(real.sendTo(R"({"Type":1100,"DataId":"real"})", 55555));
    ASSERT_TRUE(waitUntil([] { return !g_perm.empty(); }));
    settle(50);
    ASSERT_EQ(g_perm.size(), 1u);
    EXPECT_EQ(g_perm[0].DataId, QStringLiteral("real"));
}

// Owns one service endpoint and one connected object per test. The object is released in
// TearDown(), while the endpoint still exists.
class ServiceCommunicationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_perm.clear();
        g_review.clear();
        g_order.clear();
        g_duringCallback = nullptr;
        g_secondCalls = 0;
        svc.reset(new CServiceCommunication);
        // Without the port no request could be observed. A fatal failure in SetUp() makes
        // GoogleTest skip the test body, so the tests can rely on a bound service and a connected
        // object.
        ASSERT_TRUE(service.isBound());
        ASSERT_TRUE(svc->ConnectService(0));
    }
    void TearDown() override
    {
        // The hook may hold a raw pointer to svc, so it is dropped before the object is destroyed.
        g_duringCallback = nullptr;
        svc.reset();
    }

    // What the service received for one request, put back together.
    QString nextMessage()
    {
        // Tests send first and call this afterwards, so the clear discards only datagrams taken in
        // earlier; the new ones are picked up by drain() in the wait below. The wait ends once the
        // pieces yield a non-empty message, and a null string is returned if that does not happen
        // in time.
        service.received().clear();
        if (!waitUntil([&] {
                service.drain();
                return reassemble(service.received()).size() > 0;
            }))
            return QString();
        return reassemble(service.received());
    }

    // Proves an absence, so it has to wait: the pause gives a wrongly sent datagram time to arrive
    // before drain() looks. It does not clear received() itself, which means a datagram left over
    // from an earlier step makes it return false.
    bool nothingSent()
    {
        settle(100);
        service.drain();
        return service.received().isEmpty();
    }

    // 44421 is the port that belongs to mode 0, the mode SetUp() connects with.
    UdpEndpoint service{44421};
    std::unique_ptr<CServiceCommunication> svc;
};

// Pins the text of the requests byte for byte. Members come out sorted by name, and there are two
// layouts: login, logout and the update-document requests are indented and end in a line break,
// the others are compact. The poll time goes out as a signed 32-bit number, so 4294967296 (2 to
// the 32nd) becomes 0, 4294967295 becomes -1 and 2147483647 stays as it is.
TEST_F(ServiceCommunicationTest, RequestsHaveTheirExactJsonText)
{
    // Local 8-bit is Latin-1 here, so the byte 0xE9 must arrive as U+00E9 (UTF-8 C3 A9).
    QTextCodec* previous = QTextCodec::codecForLocale();
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("ISO-8859-1"));
    struct Case
    {
        const char* name;
        // The methods report success differently, so each lambda turns its result into a bool: the
        // login call returns one already, SendStorageData() gives 0 on success and
        // SendDocShareReviewReply() gives 1.
        std::function<bool(CServiceCommunication&)> send;
        const char* json; // UTF-8
        // Null means that the case checks no method-specific log line; the common SendToService
        // line is expected in every case.
        const char* log;
    } cases[] = {
        {"login", [](CServiceCommunication& s) { return s.LoginUserid("alice", true, "/opt/kelvra/reader"); },
         "{\n    \"AppPath\": \"/opt/kelvra/reader\",\n    \"IsOstrel\": true,\n    \"Type\": 1,\n"
         "    \"Userid\": \"alice\"\n}\n",
         nullptr},
        {"login_not_ostrel", [](CServiceCommunication& s) { return s.LoginUserid("bob", false, ""); },
         "{\n    \"AppPath\": \"\",\n    \"IsOstrel\": false,\n    \"Type\": 1,\n    \"Userid\": "
         "\"bob\"\n}\n",
         nullptr},
        {"logout", [](CServiceCommunication& s) { return s.LogoutUserid("alice", false); },
         "{\n    \"IsOstrel\": false,\n    \"Type\": 2,\n    \"Userid\": \"alice\"\n}\n",
         "EXCUTE CServiceCommunication::LogoutUserid"},
        {"storage_object",
         [](CServiceCommunication& s) {
             // The storage text is parsed and written anew, not passed through: the spaces and the
             // line break vanish and "a" moves before "b". The result travels as a string inside
             // Data, which is why its quotes arrive escaped.
             return s.SendStorageData("{ \"b\" : [1, 2],\n \"a\": \"x\" }") == 0;
         },
         "{\"Data\":\"{\\\"a\\\":\\\"x\\\",\\\"b\\\":[1,2]}\",\"Type\":1002}",
         "EXCUTE CServiceCommunication SendStorageData"},
        {"storage_array",
         [](CServiceCommunication& s) { return s.SendStorageData("[ true, null, \"q\" ]") == 0; },
         "{\"Data\":\"[true,null,\\\"q\\\"]\",\"Type\":1002}", nullptr},
        {"storage_empty_object", [](CServiceCommunication& s) { return s.SendStorageData("{}") == 0; },
         "{\"Data\":\"{}\",\"Type\":1002}", nullptr},
        {"acl_reply", [](CServiceCommunication& s) { return s.SendACLReply(3, "doc-1", "data-9"); },
         "{\"AclChangeType\":3,\"DataId\":\"data-9\",\"Docid\":\"doc-1\",\"Type\":1003}",
         "LocalService: SendACLReply to PDFService changetype: 3 DocId: \"doc-1\""},
        {"add_update_doc",
         [](CServiceCommunication& s) { return s.AddUpdateNotificationDoc("ren\xe9", "d1", "v2"); },
         "{\n    \"Docid\": \"d1\",\n    \"Type\": 1005,\n    \"Userid\": \"ren\xc3\xa9\",\n    \"Verid\": "
         "\"v2\"\n}\n",
         "EXCUTE CServiceCommunication AddUpdateNotificationDoc"},
        {"del_update_doc", [](CServiceCommunication& s) { return s.DelUpdateNotificationDoc("u", "d", "v"); },
         "{\n    \"Docid\": \"d\",\n    \"Type\": 1006,\n    \"Userid\": \"u\",\n    \"Verid\": \"v\"\n}\n",
         "EXCUTE CServiceCommunication DelUpdateNotificationDoc"},
        {"review_reply", [](CServiceCommunication& s) { return s.SendDocShareReviewReply("r-7") == 1; },
         "{\"DataId\":\"r-7\",\"Type\":1008}",
         "LocalService: EXCUTE CServiceCommunication SendDocShareReviewReply"},
        {"add_review_doc", [](CServiceCommunication& s) { return s.AddShareReviewDoc("u", "d", 2) == 1; },
         "{\"Docid\":\"d\",\"ReviewType\":2,\"Type\":1009,\"Userid\":\"u\"}",
         "LocalService: EXCUTE CServiceCommunication AddShareReviewDoc"},
        {"del_review_doc", [](CServiceCommunication& s) { return s.DelShareReviewDoc("u", "d", -1) == 1; },
         "{\"Docid\":\"d\",\"ReviewType\":-1,\"Type\":1010,\"Userid\":\"u\"}",
         "LocalService: EXCUTE CServiceCommunication DelShareReviewDoc"},
        {"poll_time", [](CServiceCommunication& s) { return s.SetConnectedReviewPollTime(30000) == 1; },
         "{\"PollTime\":30000,\"Type\":1011}",
         "LocalService: EXCUTE CServiceCommunication SetConnectedReviewPollTime"},
        {"poll_time_2_pow_32",
         [](CServiceCommunication& s) { return s.SetConnectedReviewPollTime(4294967296ul) == 1; },
         "{\"PollTime\":0,\"Type\":1011}", nullptr},
        {"poll_time_all_ones",
         [](CServiceCommunication& s) { return s.SetConnectedReviewPollTime(4294967295ul) == 1; },
         "{\"PollTime\":-1,\"Type\":1011}", nullptr},
        {"poll_time_int_max",
         [](CServiceCommunication& s) { return s.SetConnectedReviewPollTime(2147483647ul) == 1; },
         "{\"PollTime\":2147483647,\"Type\":1011}", nullptr},
        {"escapes", [](CServiceCommunication& s) { return s.SendACLReply(0, "a\"b\\c\nd\re\tf", "\x01"); },
         "{\"AclChangeType\":0,\"DataId\":\"\\u0001\",\"Docid\":\"a\\\"b\\\\c\\nd\\re\\tf\",\"Type\":1003}",
         nullptr},
        {"outside_bmp",
         [](CServiceCommunication& s) {
             // U+1F600 takes two UTF-16 units in a QString but has to leave as the four UTF-8
             // bytes F0 9F 98 80, neither split nor written as escapes.
             return s.SendDocShareReviewReply(QString::fromUcs4(U"x\U0001F600y")) == 1;
         },
         "{\"DataId\":\"x\xf0\x9f\x98\x80y\",\"Type\":1008}", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Log and received datagrams are cleared per case, otherwise a line or message from the
        // case before could satisfy the checks.
        clearLog();
        service.received().clear();
        EXPECT_TRUE(c.send(*svc));
        const QString got = nextMessage();
        // Comparing UTF-8 bytes rather than QStrings lets the table state the wire text directly
        // and gives readable output on a mismatch.
        EXPECT_EQ(got.toUtf8().toStdString(), std::string(c.json));
        EXPECT_TRUE(logContains(QStringLiteral("LocalService: SendToService: ")));
        if (c.log) {
            EXPECT_TRUE(logContains(QString::fromUtf8(c.log))) << qPrintable(logLines().join('\n'));
        }
    }
    // The locale codec is process-wide, so later tests would decode their char data as Latin-1 if
    // it stayed. The loop above uses only non-fatal checks, so a mismatch does not skip this line.
    QTextCodec::setCodecForLocale(previous);
}

// Only an object or array counts as storage data. 42 and "s" are valid JSON values and are still
// refused, as are text cut short, a second document after the first and a trailing comma.
TEST_F(ServiceCommunicationTest, StorageDataThatIsNotAnObjectOrArrayIsNotSent)
{
    struct Case
    {
        const char* name;
        const char* data;
    } cases[] = {
        {"empty", ""},
        {"plain_text", "hello"},
        {"number", "42"},
        {"string", "\"s\""},
        {"truncated", "{\"a\":"},
        {"two_documents", "{} {}"},
        {"trailing_comma", "[1,]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearLog();
        // -2 is the result for refused text, in contrast to 0 for data that was handed over.
        EXPECT_EQ(svc->SendStorageData(c.data), -2);
        EXPECT_TRUE(logContains(QStringLiteral("EXCUTE CServiceCommunication SendStorageData")));
        // The entry line is logged but the send line is not, so the refusal happens before a
        // request is passed to SendToService().
        EXPECT_FALSE(logContains(QStringLiteral("SendToService")));
        EXPECT_TRUE(nothingSent());
    }
}

// The char data is read through the locale codec, and the request is always UTF-8. The same bytes
// C3 A9 are one character under UTF-8 and two under Latin-1, where they leave as C3 83 C2 A9.
// Under KOI8-R the byte C1 is U+0430 and leaves as D0 B0.
TEST_F(ServiceCommunicationTest, StorageDataKeepsItsCharactersUnderAnyLocaleCodec)
{
    QTextCodec* previous = QTextCodec::codecForLocale();
    struct Case
    {
        const char* name;
        const char* codec;
        const char* data;
        const char* json; // UTF-8
    } cases[] = {
        {"latin1_e_acute", "ISO-8859-1", "{\"k\":\"\xe9\"}",
         "{\"Data\":\"{\\\"k\\\":\\\"\xc3\xa9\\\"}\",\"Type\":1002}"},
        // In Latin-1 the bytes C3 A9 are the two characters U+00C3 U+00A9.
        {"latin1_two_chars", "ISO-8859-1", "{\"k\":\"\xc3\xa9\"}",
         "{\"Data\":\"{\\\"k\\\":\\\"\xc3\x83\xc2\xa9\\\"}\",\"Type\":1002}"},
        {"latin1_key", "ISO-8859-1", "[{\"\xe9\":1}]", "{\"Data\":\"[{\\\"\xc3\xa9\\\":1}]\",\"Type\":1002}"},
        {"utf8_e_acute", "UTF-8", "{\"k\":\"\xc3\xa9\"}",
         "{\"Data\":\"{\\\"k\\\":\\\"\xc3\xa9\\\"}\",\"Type\":1002}"},
        {"koi8r", "KOI8-R", "{\"k\":\"\xc1\"}", "{\"Data\":\"{\\\"k\\\":\\\"\xd0\xb0\\\"}\",\"Type\":1002}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTextCodec* codec = QTextCodec::codecForName(c.codec);
        ASSERT_NE(codec, nullptr);
        QTextCodec::setCodecForLocale(codec);
        EXPECT_EQ(svc->SendStorageData(c.data), 0);
        // Tests the decoded characters, not the input bytes: for the first case the single byte E9
        // has to come back as C3 A9.
        EXPECT_EQ(nextMessage().toUtf8().toStdString(), std::string(c.json));
    }
    // Puts the process-wide codec back for the tests that follow.
    QTextCodec::setCodecForLocale(previous);
}

TEST_F(ServiceCommunicationTest, StorageDataNamingAMemberTwiceIsSentAsQtReadsIt)
{
    // Each case has the same document written without the repeated member; the last value wins.
    struct Case
    {
        const char* name;
        const char* data;
        const char* sameDocument;
    } cases[] = {
        {"objects", R"({"a":{"x":1},"a":{"y":2}})", R"({"a":{"y":2}})"},
        {"object_then_number", R"({"a":{"x":1},"a":2})", R"({"a":2})"},
        {"arrays_and_others", R"({"a":[1,{"b":[]}],"b":1,"a":[3]})", R"({"a":[3],"b":1})"},
        {"three_times", R"({"a":"s","a":{"x":1},"a":null})", R"({"a":null})"},
        {"inside_array", R"([{"c":{"d":1},"c":{"d":2},"e":"\u00e9"},{"c":[]}])",
         R"([{"c":{"d":2},"e":"\u00e9"},{"c":[]}])"},
        {"inside_the_replacing_value", R"({"a":{},"a":{"b":[1],"b":{"c":1,"c":[2]}}})",
         R"({"a":{"b":{"c":[2]}}})"},
        {"escaped_name", R"({"k":{"z":1},"\u006b":{"z":null}})", R"({"k":{"z":null}})"},
        {"names_ending_in_nul", R"({"a\u0000":{"x":1},"a\u0000":1,"a":2})", R"({"a":2,"a\u0000":1})"},
        {"names_like_values", R"({"a":{"a":"a","b":"a"},"b":"a","a":"b"})", R"({"a":"b","b":"a"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(CDuplicateMemberGuard::ReplacesContainer(c.data));
        const QJsonDocument same = QJsonDocument::fromJson(c.sameDocument);
        ASSERT_FALSE(same.isNull());
        QJsonObject request;
        request.insert(QStringLiteral("Data"), QString::fromUtf8(same.toJson(QJsonDocument::Compact)));
        request.insert(QStringLiteral("Type"), 1002);
        const QString expected = QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact));
        EXPECT_EQ(svc->SendStorageData(c.data), 0);
        EXPECT_EQ(nextMessage(), expected);
    }
    // Broken text stays refused, wherever the fault is.
    service.received().clear();
    for (const char* broken : {R"({"a":{"x":1},"a":})", R"({"a":{"x":},"a":1})", R"({"a":{"x":1},"a":1)",
                               R"({"a":{"x":1},"a":1}})", R"({"a":{"x":1},"a":tru})"}) {
        SCOPED_TRACE(broken);
        EXPECT_EQ(svc->SendStorageData(broken), -2);
    }
    EXPECT_TRUE(nothingSent());
}

TEST_F(ServiceCommunicationTest, StorageDataNamingAMemberTwiceLeaksNothing)
{
    // Run under the sanitizer build, whose leak check at exit sees any replaced value left behind.
    svc->DisconnectService();
    // Disconnecting first keeps 2000 requests from piling up at the service socket. The parsing
    // and composing still run in full and the result is still 0, so the replaced {"x":1} is
    // handled in each round.
    for (int i = 0; i < 2000; ++i)
        ASSERT_EQ(svc->SendStorageData(R"({"a":{"x":1},"a":{"y":[2]}})"), 0);
}

// In an object of 17 members or more that holds an object or array, Qt's parser keeps the first of
// duplicate members rather than the last (and may leak a container among them).
const char kManyMembersNamedTwice[] =
    R"({"Type":1100,"PermURL":{"a":1},"Mark":"m1","Requester":"r1","Page":"p1","Userid":"u1","Mark":"m2",)"
    R"("Docid":"d1","Page":"p2","Mark":"m3","Requester":"r2","Note":"n1","Rect":"r1","Zone":"z1","Rank":"r1",)"
    R"("Docid":"d2","Size":"s1","Requester":"r3","Extra":"e1"})";

TEST_F(ServiceCommunicationTest, ManyMembersNamedTwiceAreReadTheLastValueWinning)
{
    svc->SetUpdateDRMPermCallback(permCallback);
    ASSERT_TRUE(service.sendTo(kManyMembersNamedTwice, 55555));
    ASSERT_TRUE(waitUntil([] { return !g_perm.empty(); }));
    EXPECT_EQ(g_perm[0].Docid, QStringLiteral("d2"));
    EXPECT_EQ(g_perm[0].Requester, QStringLiteral("r3"));
    EXPECT_EQ(g_perm[0].Userid, QStringLiteral("u1"));
    EXPECT_EQ(g_perm[0].PermURL, QString());

    EXPECT_EQ(svc->SendStorageData(kManyMembersNamedTwice), 0);
    const QJsonObject data = QJsonDocument::fromJson(QJsonDocument::fromJson(nextMessage().toUtf8())
                                                         .object()
                                                         .value(QStringLiteral("Data"))
                                                         .toString()
                                                         .toUtf8())
                                 .object();
    EXPECT_EQ(data.size(), 13);
    const struct
    {
        const char* name;
        const char* value;
    } lastValues[] = {{"Mark", "m3"}, {"Page", "p2"}, {"Docid", "d2"}, {"Requester", "r3"}};
    for (const auto& m : lastValues)
        EXPECT_EQ(data.value(QLatin1String(m.name)).toString(), QLatin1String(m.value)) << m.name;
}

// Checks the log of one request as a sequence: the entry line, an empty line, the text being sent
// and another empty line.
TEST_F(ServiceCommunicationTest, EveryRequestLogsItsThreeLines)
{
    clearLog();
    ASSERT_EQ(svc->SendDocShareReviewReply(QStringLiteral("r\"1")), 1);
    const QStringList lines = logLines();
    // Fatal, because the lines are accessed by index below.
    ASSERT_GE(lines.size(), 4);
    EXPECT_EQ(lines[0], QStringLiteral("LocalService: EXCUTE CServiceCommunication SendDocShareReviewReply"));
    EXPECT_EQ(lines[1], QString());
    // The value r"1 is escaped twice. JSON turns it into r\"1, and quoting for the log escapes
    // both the backslash and the quote again, giving r\\\"1.
    EXPECT_EQ(lines[2],
              QStringLiteral(
                  "LocalService: SendToService: \"{\\\"DataId\\\":\\\"r\\\\\\\"1\\\",\\\"Type\\\":1008}\""));
    EXPECT_EQ(lines[3], QString());
    // The same text as a qDebug() stream of the message gives.
    QString viaStream;
    // Here the stream adds a blank after each item, including the last, which is why one is
    // appended to the log line before comparing.
    QDebug(&viaStream) << "LocalService: SendToService:"
                       << QStringLiteral("{\"DataId\":\"r\\\"1\",\"Type\":1008}");
    EXPECT_EQ(lines[2] + QLatin1Char(' '), viaStream);
}

// An empty message is refused with false and leaves no datagram. Otherwise the text is not
// inspected: a bare x is not a JSON container and is still delivered unchanged.
TEST_F(ServiceCommunicationTest, EmptyMessageIsNotHandedOver)
{
    EXPECT_FALSE(svc->SendToService(QString()));
    EXPECT_TRUE(nothingSent());
    EXPECT_TRUE(svc->SendToService(QStringLiteral("x")));
    EXPECT_EQ(nextMessage(), QStringLiteral("x"));
}

// Mode 1 selects port 44420 and mode 0 selects 44421. Switching on a connected object must
// redirect the next request completely, so each half also checks that the other port stays silent.
TEST_F(ServiceCommunicationTest, ModeChoosesThePort)
{
    UdpEndpoint low(44420);
    ASSERT_TRUE(svc->ConnectService(1));
    EXPECT_EQ(CServiceSwitch::GetInstance()->GetPort(), QStringLiteral("44420"));
    EXPECT_EQ(svc->Client().Port(), QStringLiteral("44420"));
    svc->LogoutUserid("a", true);
    ASSERT_TRUE(low.waitForCount(1));
    EXPECT_TRUE(nothingSent());

    ASSERT_TRUE(svc->ConnectService(0));
    EXPECT_EQ(svc->Client().Port(), QStringLiteral("44421"));
    // Removes the datagrams of the first half, which would otherwise count as traffic on the wrong
    // port.
    low.received().clear();
    svc->LogoutUserid("a", true);
    // Waiting for arrival at the right port first means that the pause below only has to cover a
    // stray copy.
    EXPECT_FALSE(nextMessage().isEmpty());
    settle(50);
    low.drain();
    EXPECT_TRUE(low.received().isEmpty());
}

// After a disconnect, requests are still composed, logged and reported as successful although
// nothing leaves, so a caller cannot tell from the return value. A second disconnect also returns
// true, and connecting again restores both directions.
TEST_F(ServiceCommunicationTest, DisconnectKeepsComposingButSendsNothing)
{
    EXPECT_TRUE(svc->DisconnectService());
    EXPECT_EQ(svc->GetLocalServiceStauts(), 0);
    clearLog();
    EXPECT_TRUE(svc->LoginUserid("alice", true, "/p"));
    EXPECT_TRUE(logContains(QStringLiteral("LocalService: SendToService:")));
    EXPECT_TRUE(nothingSent());
    EXPECT_TRUE(svc->DisconnectService());

    // Connecting again brings a new socket: requests leave and notices arrive once more.
    ASSERT_TRUE(svc->ConnectService(0));
    svc->SetUpdateDRMPermCallback(permCallback);
    EXPECT_TRUE(svc->LoginUserid("alice", true, "/p"));
    EXPECT_FALSE(nextMessage().isEmpty());
    ASSERT_TRUE(service.sendTo("{\"Type\":1100,\"Docid\":\"again\"}", 55555));
    ASSERT_TRUE(waitUntil([] { return g_perm.size() == 1; }));
    EXPECT_EQ(g_perm[0].Docid, QStringLiteral("again"));
}

// One datagram and its expected outcome. Only the record matching kind is compared; the other one
// is left as {}.
struct NoticeCase
{
    const char* name;
    QByteArray datagram;
    int kind; // 0: dropped, 1: permission record, 4: shared-review record
    PermSeen perm;
    ReviewSeen review;
};

TEST_F(ServiceCommunicationTest, NoticeReadingRules)
{
    const NoticeCase cases[] = {
        {"perm_all_members",
         R"({"Type":1100,"Userid":"u1","AclChangeType":3,"Docid":"d1","DataId":"x1","PermURL":"https://p/1",
             "Permission":7,"Requester":"boss","Extra":{"ignored":true}})",
         1,
         {3, "d1", "u1", "x1", "https://p/1", "boss", 7},
         {}},
        {"perm_type_as_double", R"({"Type":1100.0,"Docid":"d"})", 1, {0, "d", "", "", "", "", 0}, {}},
        {"perm_type_with_exponent", R"({"Type":1.1e3,"Docid":"d"})", 1, {0, "d", "", "", "", "", 0}, {}},
        {"perm_missing_and_wrong_types",
         R"({"Type":1100,"Permission":"7","Docid":5,"Userid":null,"DataId":["x"],"Requester":{"a":1},
             "AclChangeType":true})",
         1,
         {0, "", "", "", "", "", 0},
         {}},
        {"perm_fraction_and_overflow",
         R"({"Type":1100,"AclChangeType":2.5,"Permission":2147483648})",
         1,
         {0, "", "", "", "", "", 0},
         {}},
        {"perm_int_limits",
         R"({"Type":1100,"AclChangeType":-2147483648,"Permission":2147483647})",
         1,
         {INT_MIN, "", "", "", "", "", INT_MAX},
         {}},
        {"perm_unicode_text",
         "{\"Type\":1100,\"Userid\":\"\xc3\xa9\\u00e8\xf0\x9f\x98\x80\"}",
         1,
         {0, "", QString::fromUcs4(U"\u00e9\u00e8\U0001F600"), "", "", "", 0},
         {}},
        {"review_all_members",
         R"({"Type":1103,"DataId":"r1","Docid":"d2","Userid":"u2","JsonMsg":"{\"k\":1}"})",
         4,
         {},
         {"r1", "{\"k\":1}", "d2", "u2"}},
        {"review_jsonmsg_object",
         R"({"Type":1103,"DataId":"r1","JsonMsg":{"k":1}})",
         4,
         {},
         {"r1", "", "", ""}},
        {"review_jsonmsg_number", R"({"Type":1103,"JsonMsg":12})", 4, {}, {"", "", "", ""}},
        {"type_as_string", R"({"Type":"1100","Docid":"d"})", 0, {}, {}},
        {"type_fraction", R"({"Type":1100.5})", 0, {}, {}},
        {"type_1101", R"({"Type":1101})", 0, {}, {}},
        {"type_1102", R"({"Type":1102})", 0, {}, {}},
        {"type_zero", R"({"Type":0})", 0, {}, {}},
        {"type_missing", R"({"Docid":"d"})", 0, {}, {}},
        {"type_null", R"({"Type":null})", 0, {}, {}},
        {"type_bool", R"({"Type":true})", 0, {}, {}},
        {"array", R"([{"Type":1100}])", 0, {}, {}},
        {"not_json", "Type=1100", 0, {}, {}},
        {"truncated_object", R"({"Type":1100,)", 0, {}, {}},
        {"framed_piece", "###{\"Type\":1100}@@@@@@@@" + QByteArray(104, '+'), 0, {}, {}},
        {"invalid_utf8", "{\"Type\":1100,\"Docid\":\"\xff\xfe\"}", 0, {}, {}},
        {"empty_object", "{}", 0, {}, {}},
        // A member named twice: the last value wins, unless the replaced value is an object or array
        // (Qt's parser would leak it), which drops the notice.
        {"duplicate_member",
         R"({"Type":1100,"Docid":"first","Docid":"second"})",
         1,
         {0, "second", "", "", "", "", 0},
         {}},
        {"duplicate_escaped_member",
         R"({"Type":1100,"Docid":"a","Doc\u0069d":"b"})",
         1,
         {0, "b", "", "", "", "", 0},
         {}},
        {"duplicate_number_member",
         R"({"Type":1100,"Permission":1,"Permission":2})",
         1,
         {0, "", "", "", "", "", 2},
         {}},
        {"duplicate_type_member", R"({"Type":1100,"Type":1103,"DataId":"t"})", 4, {}, {"t", "", "", ""}},
        {"duplicate_scalar_then_object",
         R"({"Type":1100,"Docid":"a","Docid":{"x":1}})",
         1,
         {0, "", "", "", "", "", 0},
         {}},
        {"duplicate_container_member", R"({"Type":1100,"Docid":{"x":1},"Docid":"d"})", 0, {}, {}},
        {"duplicate_array_member", R"({"Type":1100,"Docid":[1],"Docid":"d"})", 0, {}, {}},
        {"duplicate_nested_member", R"({"Type":1100,"Extra":[{"a":[1],"a":2}]})", 0, {}, {}},
        {"duplicate_middle_container", R"({"Type":1100,"Docid":"a","Docid":{"x":1},"Docid":"c"})", 0, {}, {}},
        {"same_member_in_sibling_objects",
         R"({"Type":1100,"L":[{"a":1},{"a":2}],"E":{"Docid":1},"Docid":"d"})",
         1,
         {0, "d", "", "", "", "", 0},
         {}},
        {"member_name_as_value",
         R"({"Type":1100,"Docid":"Type","Userid":"a\nb","a\nb":1,"anb":2})",
         1,
         {0, "Type", "a\nb", "", "", "", 0},
         {}},
        {"whitespace_around", " \n{\"Type\":1100,\"Docid\":\"w\"}\n ", 1, {0, "w", "", "", "", "", 0}, {}},
    };
    svc->SetUpdateDRMPermCallback(permCallback);
    svc->SetDocShareReviewCallbacks(reviewCallback);
    for (const NoticeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the results of the case before; the size checks below expect at most one record.
        g_perm.clear();
        g_review.clear();
        ASSERT_TRUE(service.sendTo(c.datagram, 55555));
        // A marker notice after each case: once it is through, the case's datagram has been handled.
        ASSERT_TRUE(service.sendTo(R"({"Type":1103,"DataId":"marker"})", 55555));
        // The marker is a review notice whose DataId no case uses. Waiting for it also works for
        // dropped notices, which give no signal of their own.
        ASSERT_TRUE(waitUntil([] { return !g_review.empty() && g_review.back().DataId == "marker"; }));
        // Leaves only what the case itself produced: for a review case g_review held two records
        // and now holds one.
        g_review.pop_back();
        if (c.kind == 0) {
            EXPECT_TRUE(g_perm.empty());
            EXPECT_TRUE(g_review.empty());
        } else if (c.kind == 1) {
            ASSERT_EQ(g_perm.size(), 1u);
            EXPECT_TRUE(g_review.empty());
            const PermSeen& p = g_perm[0];
            EXPECT_EQ(p.AclChangeType, c.perm.AclChangeType);
            EXPECT_EQ(p.Docid, c.perm.Docid);
            EXPECT_EQ(p.Userid, c.perm.Userid);
            EXPECT_EQ(p.DataId, c.perm.DataId);
            EXPECT_EQ(p.PermURL, c.perm.PermURL);
            EXPECT_EQ(p.Requester, c.perm.Requester);
            EXPECT_EQ(p.Permission, c.perm.Permission);
        } else {
            ASSERT_EQ(g_review.size(), 1u);
            EXPECT_TRUE(g_perm.empty());
            const ReviewSeen& r = g_review[0];
            EXPECT_EQ(r.DataId, c.review.DataId);
            EXPECT_EQ(r.JsonMsg, c.review.JsonMsg);
            EXPECT_EQ(r.Docid, c.review.Docid);
            EXPECT_EQ(r.Userid, c.review.Userid);
        }
    }
}

// Feeds each corpus file straight to the parser, without a socket. The callbacks run before
// ParseMsgRecvFromPDFService() returns, so g_order can be read at once, with no wait.
TEST_F(ServiceCommunicationTest, CorpusFilesGiveTheResultTheirNameSays)
{
    svc->SetUpdateDRMPermCallback(permCallback);
    svc->SetDocShareReviewCallbacks(reviewCallback);
    const QDir corpus(QStringLiteral(SVCLINK_FUZZ_CORPUS));
    const QStringList files = corpus.entryList(QDir::Files, QDir::Name);
    // An empty or wrong directory would otherwise pass without checking a single file.
    ASSERT_FALSE(files.isEmpty());
    for (const QString& name : files) {
        SCOPED_TRACE(qPrintable(name));
        QFile f(corpus.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        g_order.clear();
        svc->ParseMsgRecvFromPDFService(f.readAll());
        // The prefix of the file name is the expectation: perm- for exactly one permission record,
        // review- for exactly one review record, drop- for none. A new file needs one of the
        // three, since any other name is reported as a failure.
        if (name.startsWith(QLatin1String("perm-")))
            EXPECT_EQ(g_order, std::vector<int>{1});
        else if (name.startsWith(QLatin1String("review-")))
            EXPECT_EQ(g_order, std::vector<int>{4});
        else if (name.startsWith(QLatin1String("drop-")))
            EXPECT_TRUE(g_order.empty());
        else
            ADD_FAILURE() << "corpus file without a result prefix";
    }
}

// A notice whose kind has no callback is discarded without holding up the next one. The unhandled
// notice is sent first, so once the second has arrived the first is known to have been processed.
TEST_F(ServiceCommunicationTest, NoticeWithoutItsCallbackIsDropped)
{
    svc->SetUpdateDRMPermCallback(permCallback);
    ASSERT_TRUE(service.sendTo(R"({"Type":1103,"DataId":"r"})", 55555));
    ASSERT_TRUE(service.sendTo(R"({"Type":1100,"DataId":"p"})", 55555));
    ASSERT_TRUE(waitUntil([] { return g_perm.size() == 1; }));
    EXPECT_TRUE(g_review.empty());
    EXPECT_EQ(g_perm[0].DataId, QStringLiteral("p"));

    // A null registration removes the callback again.
    svc->SetUpdateDRMPermCallback(nullptr);
    svc->SetDocShareReviewCallbacks(reviewCallback);
    ASSERT_TRUE(service.sendTo(R"({"Type":1100,"DataId":"p2"})", 55555));
    ASSERT_TRUE(service.sendTo(R"({"Type":1103,"DataId":"r2"})", 55555));
    ASSERT_TRUE(waitUntil([] { return g_review.size() == 1; }));
    // Still the one record from before: p2 came ahead of r2 and went nowhere.
    EXPECT_EQ(g_perm.size(), 1u);
}

// There is a single place for the permission callback, not a list: the second registration
// succeeds and the first function is no longer called.
TEST_F(ServiceCommunicationTest, SecondRegistrationReplacesTheFirst)
{
    EXPECT_TRUE(svc->SetUpdateDRMPermCallback(permCallback));
    EXPECT_TRUE(svc->SetUpdateDRMPermCallback(secondPermCallback));
    ASSERT_TRUE(service.sendTo(R"({"Type":1100})", 55555));
    ASSERT_TRUE(waitUntil([] { return g_secondCalls == 1; }));
    settle(50);
    EXPECT_TRUE(g_perm.empty());
}

// All three datagrams are sent before the test waits. Delivery has to follow the order of arrival
// across both kinds, 1, 4, 1, rather than be grouped by callback.
TEST_F(ServiceCommunicationTest, NoticesQueuedBeforeTheEventLoopArriveInOrder)
{
    svc->SetUpdateDRMPermCallback(permCallback);
    svc->SetDocShareReviewCallbacks(reviewCallback);
    ASSERT_TRUE(service.sendTo(R"({"Type":1100,"DataId":"first"})", 55555));
    ASSERT_TRUE(service.sendTo(R"({"Type":1103,"DataId":"second"})", 55555));
    ASSERT_TRUE(service.sendTo(R"({"Type":1100,"DataId":"third"})", 55555));
    ASSERT_TRUE(waitUntil([] { return g_order.size() == 3; }));
    EXPECT_EQ(g_order, (std::vector<int>{1, 4, 1}));
    EXPECT_EQ(g_perm[0].DataId, QStringLiteral("first"));
    EXPECT_EQ(g_review[0].DataId, QStringLiteral("second"));
    EXPECT_EQ(g_perm[1].DataId, QStringLiteral("third"));
}

// A datagram without content is legal in UDP. It must be taken off the queue and logged without
// reaching a callback, and the notice behind it must still get through.
TEST_F(ServiceCommunicationTest, EmptyDatagramIsLoggedAndSkipped)
{
    svc->SetUpdateDRMPermCallback(permCallback);
    clearLog();
    ASSERT_TRUE(service.sendTo(QByteArray(), 55555));
    ASSERT_TRUE(service.sendTo(R"({"Type":1100,"DataId":"after"})", 55555));
    ASSERT_TRUE(waitUntil([] { return !g_perm.empty(); }));
    EXPECT_EQ(g_perm.size(), 1u);
    EXPECT_TRUE(logContains(QStringLiteral("localservice recv msg from pdfservice: \"\" error")));
}

TEST_F(ServiceCommunicationTest, NoticesFromAnyOtherSenderAreDropped)
{
    // Another local user may bind the other service port, or the service port on any other
    // loopback address.
    const struct
    {
        quint16 port;
        const char* address;
    } forgers[] = {{44420, "127.0.0.1"}, {44421, "127.0.0.2"}};
    svc->SetUpdateDRMPermCallback(permCallback);
    for (const auto& f : forgers) {
        SCOPED_TRACE(testing::Message() << f.address << ':' << f.port);
        g_perm.clear();
        UdpEndpoint forger(f.port, QHostAddress(QString::fromLatin1(f.address)));
        ASSERT_TRUE(forger.isBound());
        clearLog();
        ASSERT_NO_FATAL_FAILURE(expectOnlyTheRealNoticeArrives(forger, service));
        EXPECT_EQ(logCount(QStringLiteral("dropped msg from unexpected sender")), 1);
    }
}

TEST(ServiceCommunicationNoPortTest, BeforeConnectOnlyTheServicePortsMaySpeak)
{
    CServiceCommunication svc;
    svc.SetUpdateDRMPermCallback(permCallback);
    g_perm.clear();
    UdpEndpoint low(44420), other(0);
    ASSERT_TRUE(low.isBound());
    ASSERT_NO_FATAL_FAILURE(expectOnlyTheRealNoticeArrives(other, low));
    g_perm.clear();
}

// Sends a reply from inside the delivery of a notice, using the values of that very notice.
TEST_F(ServiceCommunicationTest, CallbackMaySendRequests)
{
    CServiceCommunication* s = svc.get();
    svc->SetUpdateDRMPermCallback(permCallback);
    g_duringCallback = [s] {
        s->SendACLReply(g_perm.back().AclChangeType, g_perm.back().Docid, g_perm.back().DataId);
    };
    ASSERT_TRUE(service.sendTo(R"({"Type":1100,"AclChangeType":2,"Docid":"d","DataId":"x"})", 55555));
    // The reply is composed only when the notice is delivered during this call's wait, so the
    // clear at its start cannot remove it.
    EXPECT_EQ(nextMessage(),
              QStringLiteral("{\"AclChangeType\":2,\"DataId\":\"x\",\"Docid\":\"d\",\"Type\":1003}"));
}

TEST_F(ServiceCommunicationTest, DisconnectFromInsideACallbackIsSafe)
{
    CServiceCommunication* s = svc.get();
    svc->SetUpdateDRMPermCallback(permCallback);
    g_duringCallback = [s] { s->DisconnectService(); };
    // Both are pending when the first one's callback closes the socket: the second is never read.
    ASSERT_TRUE(service.sendTo(R"({"Type":1100,"DataId":"one"})", 55555));
    ASSERT_TRUE(service.sendTo(R"({"Type":1100,"DataId":"two"})", 55555));
    ASSERT_TRUE(waitUntil([] { return !g_perm.empty(); }));
    // Gives the second datagram a chance to arrive wrongly; without the pause a count of 1 would
    // prove little.
    settle(100);
    ASSERT_EQ(g_perm.size(), 1u);
    EXPECT_EQ(g_perm[0].DataId, QStringLiteral("one"));
    EXPECT_FALSE(svc->Client().HasSocket());

    // Reconnecting inside a later callback works as well.
    g_duringCallback = nullptr;
    ASSERT_TRUE(svc->ConnectService(0));
    // Replaces the socket while the notice from the old one is still being delivered.
    g_duringCallback = [s] {
        s->DisconnectService();
        s->ConnectService(0);
    };
    ASSERT_TRUE(service.sendTo(R"({"Type":1100,"DataId":"three"})", 55555));
    ASSERT_TRUE(waitUntil([] { return g_perm.size() == 2; }));
    // The next notice should be received without another reconnect, which shows that the socket
    // created inside the callback works on its own.
    g_duringCallback = nullptr;
    ASSERT_TRUE(service.sendTo(R"({"Type":1100,"DataId":"four"})", 55555));
    ASSERT_TRUE(waitUntil([] { return g_perm.size() == 3; }));
    EXPECT_EQ(g_perm[2].DataId, QStringLiteral("four"));
}

TEST_F(ServiceCommunicationTest, DisconnectFromANestedEventLoopInsideACallbackIsSafe)
{
    // A host that shows a modal dialog from its callback runs an event loop there; the disconnect
    // comes from inside it, while the socket's own readyRead is still on the stack below. The closed
    // socket must outlive that loop, and go once the receive slot is done.
    CServiceCommunication* s = svc.get();
    svc->SetUpdateDRMPermCallback(permCallback);
    // Stays -1 if the hook never gets past its event loop, so that cannot be confused with a count
    // of 0 sockets.
    int socketsAfterDialog = -1;
    g_duringCallback = [s, &socketsAfterDialog] {
        QEventLoop dialog;
        // Fires as soon as the nested loop runs. The loop then goes on until the 100 ms timer ends
        // it, which leaves time for a premature deletion of the socket to happen and be noticed.
        QTimer::singleShot(0, &dialog, [s] { s->DisconnectService(); });
        QTimer::singleShot(100, &dialog, &QEventLoop::quit);
        dialog.exec();
        // Counts the sockets that are still children of the client. 1 means the closed socket is
        // alive although HasSocket() no longer reports one.
        socketsAfterDialog = s->Client().findChildren<QUdpSocket*>().size();
    };
    ASSERT_TRUE(service.sendTo(R"({"Type":1100,"DataId":"one"})", 55555));
    ASSERT_TRUE(waitUntil([] { return !g_perm.empty(); }));
    g_duringCallback = nullptr;
    EXPECT_EQ(socketsAfterDialog, 1);
    EXPECT_FALSE(svc->Client().HasSocket());
    // The deletion is deferred and needs the event loop, hence a wait instead of a direct check.
    EXPECT_TRUE(waitUntil([&] { return svc->Client().findChildren<QUdpSocket*>().isEmpty(); }));

    ASSERT_TRUE(svc->ConnectService(0));
    ASSERT_TRUE(service.sendTo(R"({"Type":1100,"DataId":"two"})", 55555));
    ASSERT_TRUE(waitUntil([] { return g_perm.size() == 2; }));
    EXPECT_EQ(g_perm[1].DataId, QStringLiteral("two"));
}

// Destroying the object also resets the shared switch: the port set by mode 1 is gone and the next
// instance starts with an empty one.
TEST_F(ServiceCommunicationTest, DestructionDestroysTheServiceSwitch)
{
    // Gives the switch a port first, so that the empty port afterwards really shows a reset.
    svc->ConnectService(1);
    EXPECT_EQ(CServiceSwitch::GetInstance()->GetPort(), QStringLiteral("44420"));
    svc.reset();
    EXPECT_TRUE(CServiceSwitch::GetInstance()->GetPort().isEmpty());
    // The check above created a new instance by asking for it, and this removes it again.
    CServiceSwitch::SwitchDestroy();
}

} // namespace
