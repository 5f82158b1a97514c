// The exported interface, used the way the reader uses it: the built library loaded with dlopen.
#include "svclink.h"
#include "svclinktest.h"

#include <QProcess>
#include <QStandardPaths>

#include <dlfcn.h>
#include <functional>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

using namespace svclinktest;

// The named results keep the values hosts were built against.
static_assert(std::is_same<decltype(KLS_OK), const KLS_HRESULT>::value && KLS_OK == 0, "KLS_OK");
static_assert(std::is_same<decltype(KLS_FAILED), const KLS_HRESULT>::value && KLS_FAILED == -2, "KLS_FAILED");

namespace {

// Handle of the loaded library, set for the length of the suite. The lookups below go through it,
// so it must be valid before KLS() is used.
void* g_lib = nullptr;

template <typename F> F sym(const char* name)
{
    return reinterpret_cast<F>(dlsym(g_lib, name));
}

// Takes the pointer type from the declaration in svclink.h and the symbol name from the same
// token, so calls are type-checked without linking to the library. KLS(KLS_ReleaseBuffer) becomes
// sym<decltype(&KLS_ReleaseBuffer)>("KLS_ReleaseBuffer").
#define KLS(name) sym<decltype(&name)>(#name)

// The library takes plain function pointers, which cannot carry captures, so the callbacks record
// into globals that SetUp resets before each test.
std::vector<QString> g_permDocids;
std::vector<QString> g_reviewDataIds;
int g_secondCalls = 0;
// Optional extra step for permCallback, letting a test act from inside the callback.
std::function<void(_KLS_RMS_PREMISSION_MSG*)> g_onPerm;

// The callback owns the record it is given. The document id is copied and the hook runs before the
// release, so a hook may use the record but must neither free it nor keep the pointer.
void permCallback(_KLS_RMS_PREMISSION_MSG* m)
{
    g_permDocids.push_back(m->Docid);
    if (g_onPerm)
        g_onPerm(m);
    KLS(KLS_ReleaseBuffer)(m, 1);
}

// Counts separately from permCallback, so a test can tell which of the two was called.
void secondPermCallback(_KLS_RMS_PREMISSION_MSG* m)
{
    ++g_secondCalls;
    KLS(KLS_ReleaseBuffer)(m, 1);
}

void reviewCallback(_KLS_DOC_SHAREREVIEW_NOTICE_* n)
{
    g_reviewDataIds.push_back(n->DataId);
    // Review notices are released as kind 4, permission records as kind 1; the kind must match the
    // record's type.
    KLS(KLS_ReleaseBuffer)(n, 4);
}

class ExportsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Loaded once, as a host does; the application already exists (test main).
        g_lib = dlopen(SVCLINK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(g_lib, nullptr) << dlerror();
    }
    static void TearDownTestSuite()
    {
        if (g_lib) {
            // The callbacks point into this test program and are withdrawn before the library is
            // unloaded. g_lib is cleared last because KLS() still needs it here.
            KLS(KLS_SetUpdatePermCallbacks)(nullptr);
            KLS(KLS_SetDocShareReviewCallbacks)(nullptr);
            dlclose(g_lib);
        }
        g_lib = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(g_lib, nullptr);
        g_permDocids.clear();
        g_reviewDataIds.clear();
        g_secondCalls = 0;
        g_onPerm = nullptr;
        KLS(KLS_SetUpdatePermCallbacks)(nullptr);
        KLS(KLS_SetDocShareReviewCallbacks)(nullptr);
        // Mode 0 selects port 44421, which is why most tests bind that one. Connecting here also
        // restores the link and the port after a test that disconnected or used mode 1.
        ASSERT_EQ(KLS(KLS_ConnectLocalService)(0), 0);
    }
    void TearDown() override { g_onPerm = nullptr; }

    // Waits 100 ms before looking, so a late datagram is noticed. Datagrams already collected in
    // the endpoint count as arrivals too, so the list must be empty beforehand.
    bool nothingArrives(UdpEndpoint& e)
    {
        settle(100);
        e.drain();
        return e.received().isEmpty();
    }
    // Collects until a whole framed message can be put together, or returns an empty string after
    // waitUntil's default 3000 ms. Clearing drops what was collected earlier, but not datagrams
    // still queued in the socket.
    QString nextMessage(UdpEndpoint& e)
    {
        e.received().clear();
        waitUntil([&] {
            e.drain();
            return !reassemble(e.received()).isEmpty();
        });
        return reassemble(e.received());
    }
};

TEST_F(ExportsTest, EveryExportIsThereUnderItsPlainName)
{
    // A lookup by plain name fails for a C++-mangled symbol, so this also checks the C linkage of
    // each entry.
    const char* names[] = {
        "KLS_ConnectLocalService",
        "KLS_DisConnectLocalService",
        "KLS_GetLocalServiceStauts",
        "KLS_SubscribeUserid",
        "KLS_UnSubscribeUserid",
        "KLS_SendStorageData",
        "KLS_AddUpdateNotificationDoc",
        "KLS_DelUpdateNotificationDoc",
        "KLS_AddConnectedReviewDoc",
        "KLS_DelConnectedReviewDoc",
        "KLS_SetConnectedReviewPollTime",
        "KLS_SendDocShareReviewReply",
        "KLS_SendACLReply",
        "KLS_SetUpdatePermCallbacks",
        "KLS_SetDocShareReviewCallbacks",
        "KLS_ReleaseBuffer",
        "KLS_UploadCDocInfo",
        "KLS_SubscribeDRMUpdate",
        "KLS_SubscribeDocSearchNotice",
        "KLS_AddsubscriptionDocument",
        "KLS_DelsubscriptionDocument",
        "KLS_StartLocalService",
        "KLS_SendDocSearchReply",
        "CommProcess",
    };
    for (const char* name : names)
        EXPECT_NE(dlsym(g_lib, name), nullptr) << name;
}

TEST_F(ExportsTest, NothingElseIsExported)
{
    const QString nm = QStandardPaths::findExecutable(QStringLiteral("nm"));
    if (nm.isEmpty())
        GTEST_SKIP() << "nm is not installed";
    QProcess p;
    p.start(nm, {QStringLiteral("-D"), QStringLiteral("--defined-only"), QStringLiteral(SVCLINK_LIBRARY)});
    ASSERT_TRUE(p.waitForFinished(10000));
    const QStringList lines = QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    int kls = 0;
    for (const QString& line : lines) {
        // The name is the last space-separated field of an nm line: "0000000000001234 T
        // KLS_ReleaseBuffer" gives "KLS_ReleaseBuffer".
        const QString name = line.section(' ', -1);
        if (name.startsWith(QLatin1String("KLS_")))
            ++kls;
        else
            EXPECT_EQ(name, QStringLiteral("CommProcess")) << qPrintable(line);
    }
    // Matches the KLS_ names in the list of the previous test, CommProcess left out. A new export
    // has to be added to both.
    EXPECT_EQ(kls, 23);
}

// Mode 1 selects 44420, while 0, 2 and -1 all fall to 44421, so an unknown mode is not an error.
TEST_F(ExportsTest, ConnectModeChoosesThePort)
{
    struct Case
    {
        const char* name;
        int mode;
        bool low;
    } cases[] = {
        {"mode_1", 1, true}, {"mode_0", 0, false}, {"mode_2", 2, false}, {"mode_minus_1", -1, false}};
    // Both ports are bound for the whole test, so each case can show that the other port stays
    // silent.
    UdpEndpoint low(44420), high(44421);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that lines logged by SetUp's connect or by an earlier case cannot satisfy the
        // checks.
        clearLog();
        low.received().clear();
        high.received().clear();
        EXPECT_EQ(KLS(KLS_ConnectLocalService)(c.mode), 0);
        EXPECT_TRUE(logContains(QStringLiteral("KLS_ConnectLocalService Mode: %1").arg(c.mode)));
        EXPECT_TRUE(logContains(QStringLiteral("KLS_ConnectLocalService SUCCESS")));
        // A short request serves as the probe: the port it arrives on shows what the connect
        // chose.
        EXPECT_EQ(KLS(KLS_UnSubscribeUserid)(true, "u"), 0);
        UdpEndpoint& hit = c.low ? low : high;
        UdpEndpoint& miss = c.low ? high : low;
        EXPECT_EQ(nextMessage(hit),
                  QStringLiteral("{\n    \"IsOstrel\": true,\n    \"Type\": 2,\n    \"Userid\": \"u\"\n}\n"));
        EXPECT_TRUE(nothingArrives(miss));
    }
}

// The status is 0 before and after a disconnect and in either mode, so a host cannot use it to
// learn whether it is connected.
TEST_F(ExportsTest, StatusIsAlwaysZero)
{
    EXPECT_EQ(KLS(KLS_GetLocalServiceStauts)(), 0);
    EXPECT_EQ(KLS(KLS_DisConnectLocalService)(), 0);
    EXPECT_EQ(KLS(KLS_GetLocalServiceStauts)(), 0);
    EXPECT_EQ(KLS(KLS_ConnectLocalService)(1), 0);
    EXPECT_EQ(KLS(KLS_GetLocalServiceStauts)(), 0);
}

TEST_F(ExportsTest, RequestsReturnZeroAndSend)
{
    UdpEndpoint service(44421);
    QString userid = QStringLiteral("u"), docid = QStringLiteral("d");
    // The fields marked "ignored" must not show up in the reply: the expected JSON carries just
    // the change type, the document id and the data id.
    _KLS_RMS_PREMISSION_MSG msg{4,
                                QStringLiteral("doc"),
                                QStringLiteral("ignored"),
                                QStringLiteral("data"),
                                QStringLiteral("ignored"),
                                QStringLiteral("ignored"),
                                9};
    // The expected texts are exact, layout included: some requests go out indented with a final
    // newline, others compact. Storage data travels as a JSON string, so {} becomes "{}" within
    // the message. The poll time is narrowed to a signed 32-bit value: 4294967295 is 2^32 - 1 and
    // arrives as -1.
    struct Case
    {
        const char* name;
        std::function<KLS_HRESULT()> call;
        const char* json;
    } cases[] = {
        {"subscribe", [] { return KLS(KLS_SubscribeUserid)(false, "alice", "/app"); },
         "{\n    \"AppPath\": \"/app\",\n    \"IsOstrel\": false,\n    \"Type\": 1,\n    \"Userid\": "
         "\"alice\"\n}\n"},
        {"storage_empty_object", [] { return KLS(KLS_SendStorageData)("{}"); },
         "{\"Data\":\"{}\",\"Type\":1002}"},
        {"add_update", [] { return KLS(KLS_AddUpdateNotificationDoc)("u", "d", "v"); },
         "{\n    \"Docid\": \"d\",\n    \"Type\": 1005,\n    \"Userid\": \"u\",\n    \"Verid\": \"v\"\n}\n"},
        {"del_update", [] { return KLS(KLS_DelUpdateNotificationDoc)("u", "d", "v"); },
         "{\n    \"Docid\": \"d\",\n    \"Type\": 1006,\n    \"Userid\": \"u\",\n    \"Verid\": \"v\"\n}\n"},
        {"add_review", [&] { return KLS(KLS_AddConnectedReviewDoc)(userid, docid, 2); },
         "{\"Docid\":\"d\",\"ReviewType\":2,\"Type\":1009,\"Userid\":\"u\"}"},
        {"del_review", [&] { return KLS(KLS_DelConnectedReviewDoc)(userid, docid, 3); },
         "{\"Docid\":\"d\",\"ReviewType\":3,\"Type\":1010,\"Userid\":\"u\"}"},
        {"poll_time", [] { return KLS(KLS_SetConnectedReviewPollTime)(4294967295ul); },
         "{\"PollTime\":-1,\"Type\":1011}"},
        {"review_reply", [] { return KLS(KLS_SendDocShareReviewReply)(QStringLiteral("r")); },
         "{\"DataId\":\"r\",\"Type\":1008}"},
        {"acl_reply", [&] { return KLS(KLS_SendACLReply)(&msg); },
         "{\"AclChangeType\":4,\"DataId\":\"data\",\"Docid\":\"doc\",\"Type\":1003}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty list, so its text cannot be mixed with pieces of the one
        // before.
        service.received().clear();
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(nextMessage(service).toUtf8().toStdString(), std::string(c.json));
    }
    // The reply reads the record without changing or releasing it; here it lives on the stack, so
    // ownership must stay with the caller.
    EXPECT_EQ(msg.Requester, QStringLiteral("ignored"));
}

// A null argument or storage text that is not JSON gives -2 before anything is sent. The empty
// string belongs to the rejected inputs, whereas "{}" is accepted in the test above.
TEST_F(ExportsTest, NullArgumentsFailAndSendNothing)
{
    UdpEndpoint service(44421);
    struct Case
    {
        const char* name;
        std::function<KLS_HRESULT()> call;
    } cases[] = {
        {"subscribe_null_userid", [] { return KLS(KLS_SubscribeUserid)(true, nullptr, "/app"); }},
        {"subscribe_null_path", [] { return KLS(KLS_SubscribeUserid)(true, "u", nullptr); }},
        {"unsubscribe_null", [] { return KLS(KLS_UnSubscribeUserid)(true, nullptr); }},
        {"storage_null", [] { return KLS(KLS_SendStorageData)(nullptr); }},
        {"storage_not_json", [] { return KLS(KLS_SendStorageData)("not json"); }},
        {"storage_empty", [] { return KLS(KLS_SendStorageData)(""); }},
        {"add_update_null_docid", [] { return KLS(KLS_AddUpdateNotificationDoc)("u", nullptr, "v"); }},
        {"del_update_null_verid", [] { return KLS(KLS_DelUpdateNotificationDoc)("u", "d", nullptr); }},
        {"acl_reply_null", [] { return KLS(KLS_SendACLReply)(nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), -2);
        // The return value alone would not show that a rejected request stayed off the wire, so
        // the port is watched after each call.
        EXPECT_TRUE(nothingArrives(service));
    }
}

TEST_F(ExportsTest, StubsReturnTheirFixedValuesAndSendNothing)
{
    UdpEndpoint service(44421);
    struct Case
    {
        const char* name;
        KLS_HRESULT expected;
    } cases[] = {
        {"KLS_UploadCDocInfo", 0},
        {"KLS_SubscribeDRMUpdate", -2},
        {"KLS_SubscribeDocSearchNotice", -2},
        {"KLS_AddsubscriptionDocument", -2},
        {"KLS_DelsubscriptionDocument", -2},
        {"KLS_StartLocalService", -2},
        {"KLS_SendDocSearchReply", -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One argumentless pointer type lets the table drive all the stubs by name.
        auto stub = sym<KLS_HRESULT (*)()>(c.name);
        ASSERT_NE(stub, nullptr);
        EXPECT_EQ(stub(), c.expected);
    }
    // Checked once after the loop: nothing was drained in between, so a datagram from any of the
    // calls would still be found.
    EXPECT_TRUE(nothingArrives(service));
}

// A release with an unknown kind or a null buffer returns 0 just as a real one does, so the result
// does not tell whether memory was freed. The mismatched kinds are tried first, while both records
// must survive, and each record is then freed once with its own kind.
TEST_F(ExportsTest, ReleaseBufferKinds)
{
    auto release = KLS(KLS_ReleaseBuffer);
    auto* perm = new _KLS_RMS_PREMISSION_MSG{1, "d", "u", "x", "p", "r", 2};
    auto* review = new _KLS_DOC_SHAREREVIEW_NOTICE_{"x", "{}", "d", "u"};
    struct Case
    {
        const char* name;
        void* buffer;
        int kind;
    } cases[] = {
        {"null_kind_1", nullptr, 1},  {"null_kind_4", nullptr, 4},       {"record_kind_2", perm, 2},
        {"record_kind_0", review, 0}, {"record_kind_minus_1", perm, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(release(c.buffer, c.kind), 0);
    }
    // Still alive after the unknown kinds (the sanitizer build would report a use after free).
    EXPECT_EQ(perm->Requester, QStringLiteral("r"));
    EXPECT_EQ(review->JsonMsg, QStringLiteral("{}"));
    // The right kinds free them (the sanitizer build would report a leak otherwise).
    EXPECT_EQ(release(perm, 1), 0);
    EXPECT_EQ(release(review, 4), 0);
}

// Type 1100 goes to the permission callback and 1103 to the review callback. The notices are sent
// from the service's port to the library's port 55555.
TEST_F(ExportsTest, NoticesReachTheRegisteredCallbacks)
{
    UdpEndpoint service(44421);
    EXPECT_EQ(KLS(KLS_SetUpdatePermCallbacks)(permCallback), 0);
    EXPECT_EQ(KLS(KLS_SetDocShareReviewCallbacks)(reviewCallback), 0);
    ASSERT_TRUE(service.sendTo(R"({"Type":1100,"Docid":"d1"})", 55555));
    ASSERT_TRUE(service.sendTo(R"({"Type":1103,"DataId":"r1"})", 55555));
    // The notices are picked up while waitUntil turns the event loop; sending alone does not bring
    // them to the callbacks.
    ASSERT_TRUE(waitUntil([] { return g_permDocids.size() == 1 && g_reviewDataIds.size() == 1; }));
    EXPECT_EQ(g_permDocids[0], QStringLiteral("d1"));
    EXPECT_EQ(g_reviewDataIds[0], QStringLiteral("r1"));
}

TEST_F(ExportsTest, SecondPermissionCallbackReplacesTheFirst)
{
    UdpEndpoint service(44421);
    KLS(KLS_SetUpdatePermCallbacks)(permCallback);
    KLS(KLS_SetUpdatePermCallbacks)(secondPermCallback);
    ASSERT_TRUE(service.sendTo(R"({"Type":1100,"Docid":"d1"})", 55555));
    ASSERT_TRUE(waitUntil([] { return g_secondCalls == 1; }));
    // Leaves time for a wrong extra call of the first callback before its list is checked.
    settle(50);
    EXPECT_TRUE(g_permDocids.empty());
}

TEST_F(ExportsTest, CallbackRepliesWithItsOwnRecord)
{
    UdpEndpoint service(44421);
    KLS(KLS_SetUpdatePermCallbacks)(permCallback);
    // Runs before permCallback releases the record, so the record is still valid for the reply.
    // Change type 5 and data id "x" must come back unchanged in the 1003 message.
    g_onPerm = [](_KLS_RMS_PREMISSION_MSG* m) { EXPECT_EQ(KLS(KLS_SendACLReply)(m), 0); };
    ASSERT_TRUE(service.sendTo(R"({"Type":1100,"AclChangeType":5,"Docid":"d","DataId":"x"})", 55555));
    EXPECT_EQ(nextMessage(service),
              QStringLiteral("{\"AclChangeType\":5,\"DataId\":\"x\",\"Docid\":\"d\",\"Type\":1003}"));
}

TEST_F(ExportsTest, DisconnectStopsTrafficAndConnectBringsItBack)
{
    UdpEndpoint service(44421);
    KLS(KLS_SetUpdatePermCallbacks)(permCallback);
    clearLog();
    EXPECT_EQ(KLS(KLS_DisConnectLocalService)(), 0);
    EXPECT_TRUE(logContains(QStringLiteral("KLS_DisConnectLocalService")));
    // A request made while disconnected still returns 0, so success does not mean that anything
    // was sent.
    EXPECT_EQ(KLS(KLS_SubscribeUserid)(true, "alice", "/app"), 0);
    EXPECT_TRUE(nothingArrives(service));
    // UDP reports success for the local send even with no listener, so this assertion says nothing
    // about delivery.
    ASSERT_TRUE(service.sendTo(R"({"Type":1100,"Docid":"lost"})", 55555));
    settle(100);
    EXPECT_TRUE(g_permDocids.empty());

    EXPECT_EQ(KLS(KLS_ConnectLocalService)(0), 0);
    EXPECT_EQ(KLS(KLS_SubscribeUserid)(true, "alice", "/app"), 0);
    EXPECT_FALSE(nextMessage(service).isEmpty());
    ASSERT_TRUE(service.sendTo(R"({"Type":1100,"Docid":"back"})", 55555));
    ASSERT_TRUE(waitUntil([] { return g_permDocids.size() == 1; }));
    // "back" in first place also shows that the notice sent during the disconnect was not held and
    // delivered later.
    EXPECT_EQ(g_permDocids[0], QStringLiteral("back"));
}

// The first callback closes the socket while its receive slot is still on the stack, so the
// library has to finish that slot without touching a destroyed socket.
TEST_F(ExportsTest, DisconnectInsideACallback)
{
    UdpEndpoint service(44421);
    KLS(KLS_SetUpdatePermCallbacks)(permCallback);
    g_onPerm = [](_KLS_RMS_PREMISSION_MSG*) { KLS(KLS_DisConnectLocalService)(); };
    ASSERT_TRUE(service.sendTo(R"({"Type":1100,"Docid":"one"})", 55555));
    // Both notices are sent before the event loop runs, so the second is already waiting when the
    // first callback disconnects; it must be dropped, leaving a count of 1.
    ASSERT_TRUE(service.sendTo(R"({"Type":1100,"Docid":"two"})", 55555));
    ASSERT_TRUE(waitUntil([] { return !g_permDocids.empty(); }));
    settle(100);
    EXPECT_EQ(g_permDocids.size(), 1u);
    // The hook is removed before reconnecting so that a later notice would not disconnect again.
    g_onPerm = nullptr;
    EXPECT_EQ(KLS(KLS_ConnectLocalService)(0), 0);
}

} // namespace
