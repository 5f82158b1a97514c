// The module manager against the local update server tool: the query URL, the server
// choice by UTC offset, the reply file and its directory, the attribute rules, the
// selection rules and "UpdaterInfo.xml".
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QPointer>
#include <QUrlQuery>

#include <sys/stat.h>

#include <functional>

#include "creadermodulemanager.h"
#include "csetup_commandline.h"
#include "kv_xml_parser.h"
#include "logcapture.h"
#include "qhttpdownloads.h"
#include "testenv.h"
#include "testhttpserver.h"
#include "updatecheck_support.h"
#include "updaterapp.h"

namespace {

// The query part

struct UrlCase
{
    const char* name;
    QString listType;
    QString param; // the reader's parameter string
    // The exact text expected from GetHttpURL, including the order of the parameters.
    QString query;
};

// The version is cut at its second dot: "7.1.5.0425" gives version=7.1 and build=5.0425. With
// fewer than two dots, both fields carry the whole text, so "7.1" gives 7.1 twice. A missing or
// empty version drops both fields, while a missing product still sends an empty "product=".
TEST(CReaderModuleManagerUrl, QueryPartTable)
{
    // The two texts are treated differently. The product goes in as written, spaces included. In
    // the list type, characters other than letters and digits are escaped with lower-case hex,
    // even "_", ".", "-" and "~", which QUrl::toPercentEncoding would leave alone.
    const UrlCase cases[] = {
        {"version with three dots", "Update List", R"(product:"Pagelet",version:"7.1.5.0425")",
         "/get_addons.php?addon=Update%20List&product=Pagelet&version=7.1&build=5.0425&platform=x64"
         "&EmbededLanguage=en_us"},
        {"version with two dots", "Update List", R"(product:"Pagelet",version:"7.1.5")",
         "/get_addons.php?addon=Update%20List&product=Pagelet&version=7.1&build=5&platform=x64&"
         "EmbededLanguage=en_us"},
        {"version with one dot", "Update List", R"(product:"Pagelet",version:"7.1")",
         "/get_addons.php?addon=Update%20List&product=Pagelet&version=7.1&build=7.1&platform=x64&"
         "EmbededLanguage=en_us"},
        {"version without dots", "Update List", R"(product:"Pagelet",version:"7")",
         "/get_addons.php?addon=Update%20List&product=Pagelet&version=7&build=7&platform=x64&EmbededLanguage="
         "en_us"},
        {"missing version", "Update List", R"(product:"Pagelet")",
         "/get_addons.php?addon=Update%20List&product=Pagelet&platform=x64&EmbededLanguage=en_us"},
        {"empty version", "Update List", R"(product:"Pagelet",version:"")",
         "/get_addons.php?addon=Update%20List&product=Pagelet&platform=x64&EmbededLanguage=en_us"},
        {"missing product", "Update List", R"(version:"7.1.5.0425")",
         "/get_addons.php?addon=Update%20List&product=&version=7.1&build=5.0425&platform=x64&EmbededLanguage="
         "en_us"},
        {"nothing at all", "Update List", R"(type:"Update List")",
         "/get_addons.php?addon=Update%20List&product=&platform=x64&EmbededLanguage=en_us"},
        {"product sent as written", "Update List", R"(product:"Kelvra Reader")",
         "/get_addons.php?addon=Update%20List&product=Kelvra Reader&platform=x64&EmbededLanguage=en_us"},
        {"list type fully encoded", "PDF/A_1.0-x~", R"(product:"P")",
         "/get_addons.php?addon=PDF%2fA%5f1%2e0%2dx%7e&product=P&platform=x64&EmbededLanguage=en_us"},
    };
    for (const UrlCase& c : cases) {
        // A new application object for each row keeps one row's parameters out of the next. It is
        // declared before the manager that points to it, so it is destroyed after it.
        UpdaterApp app;
        app.m_cmd->parserParam(c.param);
        CReaderModuleManager manager(c.listType, &app);
        EXPECT_EQ(manager.GetHttpURL(c.listType), c.query) << c.name;
    }
}

// A manager may have no owner. The query then matches the row without product and version: the
// product is empty, and version and build are left out. Many tests below rely on this to run
// without an UpdaterApp.
TEST(CReaderModuleManagerUrl, WithoutOwnerTheParametersReadEmpty)
{
    CReaderModuleManager manager("Update List", nullptr);
    EXPECT_EQ(manager.GetHttpURL("Update List"),
              "/get_addons.php?addon=Update%20List&product=&platform=x64&EmbededLanguage=en_us");
}

// The server choice

struct OffsetCase
{
    const char* name;
    int offsetSeconds;
    bool cn;
};

// The CN server is chosen for offsets from 8 hours up to, but not including, 9 hours, that is
// 28800 <= offset < 32400 seconds. UTC+08:45 is 31500 and falls inside, while 28799 and 32400 fall
// just outside.
TEST(CReaderModuleManagerServer, ServerChoiceByUtcOffsetTable)
{
    // The two addresses differ in their path, so the returned text shows which of the two settings
    // was read.
    testenv::writeUpdaterSetting("UpdateServerCN", "http://127.0.0.1:1/cn/addons/get_addons.php");
    testenv::writeUpdaterSetting("UpdateServerUS", "http://127.0.0.1:1/us/addons/get_addons.php");
    const OffsetCase cases[] = {
        {"UTC+08:00", 8 * 3600, true},
        {"UTC+08:45", 8 * 3600 + 45 * 60, true},
        {"one second before UTC+09:00", 9 * 3600 - 1, true},
        {"UTC+09:00", 9 * 3600, false},
        {"one second before UTC+08:00", 8 * 3600 - 1, false},
        {"UTC+05:30", 5 * 3600 + 30 * 60, false},
        {"UTC", 0, false},
        {"UTC-05:00", -5 * 3600, false},
        {"UTC-08:00", -8 * 3600, false},
        {"UTC+14:00", 14 * 3600, false},
    };
    for (const OffsetCase& c : cases) {
        EXPECT_EQ(CReaderModuleManager::isCNRegionOffset(c.offsetSeconds), c.cn) << c.name;
        EXPECT_EQ(CReaderModuleManager::serverForOffset(c.offsetSeconds),
                  c.cn ? "http://127.0.0.1:1/cn/addons/get_addons.php"
                       : "http://127.0.0.1:1/us/addons/get_addons.php")
            << c.name;
    }
}

TEST(CReaderModuleManagerServer, NoConfiguredServerReadsEmpty)
{
    // Settings outlive a single test, so addresses written earlier have to be cleared before the
    // empty answer means anything.
    testenv::clearUpdaterSettings();
    EXPECT_TRUE(CReaderModuleManager::serverForOffset(8 * 3600).isEmpty());
    EXPECT_TRUE(CReaderModuleManager::serverForOffset(0).isEmpty());
}

// Queries against the local update server

class ManagerServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        ASSERT_TRUE(m_site.isValid());
        ASSERT_TRUE(m_work.isValid());
        m_oldCwd = QDir::currentPath();
        // "UpdaterInfo.xml" is read from the working directory.
        ASSERT_TRUE(QDir::setCurrent(m_work.path()));
        // The server starts with a manifest that offers no modules. Tests that need an offer write
        // their own manifest or reply afterwards.
        ASSERT_TRUE(checktest::writeManifest(m_site.path(), QJsonObject{{"modules", QJsonArray{}}}));
        ASSERT_TRUE(m_server.start(m_site.path())) << m_server.error().toStdString();
        // Comes after the start because the endpoint is asked of the running server.
        testenv::useUpdateServer(m_server.endpoint());
    }
    // The working directory is process-wide, so it is put back here, before the fixture's members
    // are destroyed and m_work is deleted from under the process.
    void TearDown() override
    {
        QDir::setCurrent(m_oldCwd);
        testenv::clearUpdaterSettings();
    }

    // The file is written while the server is already running, so a test can change the answer
    // between two queries. A failed ASSERT here leaves this helper but not the test that called
    // it.
    void serveReply(const QByteArray& xml)
    {
        ASSERT_TRUE(checktest::writeBytes(m_site.path() + "/reply.xml", xml));
    }

    // One whole query, waiting for the reply as the wait flag does.
    void query(CReaderModuleManager& manager)
    {
        // Counts completions instead of setting a flag, so a signal sent twice is caught by the
        // last check.
        int finished = 0;
        // Connected before the query, because the completion may come while the call is still
        // waiting. The connection is kept so that it can be cut below: the lambda refers to a
        // local of this call, and the same manager may be queried again later.
        const QMetaObject::Connection counting =
            QObject::connect(&manager, &CReaderModuleManager::sQueryModuleInfoFinish, [&] { ++finished; });
        // A return of 0 says that a completion will follow, even one without a reply. When the
        // working directory is refused, the call returns 1 and no completion comes.
        EXPECT_EQ(manager.QueryModuleInfo(nullptr, true), 0);
        EXPECT_TRUE(checktest::waitUntil([&] { return finished > 0; }, 15000));
        QObject::disconnect(counting);
        EXPECT_EQ(finished, 1);
    }

    // Keeps the order of the selection, so comparing with a list checks the order as well as the
    // names.
    static QStringList names(const CReaderModuleManager& manager)
    {
        QStringList out;
        for (const MODULEINFO* m : manager.m_selected)
            out << m->strName;
        return out;
    }

    checktest::ScopedTempDir m_tmp;
    QTemporaryDir m_site;
    QTemporaryDir m_work;
    QString m_oldCwd;
    // Declared last and so destroyed first: the server process object goes away while the site
    // directory it serves still exists.
    checktest::UpdateServerProcess m_server;
};

// The configured address already ends in the script name, and the query part from GetHttpURL
// begins with "/get_addons.php" too. The two are simply joined, which gives the doubled name in
// the request.
TEST_F(ManagerServerTest, QueryAsksTheServerWithTheScriptNameTwice)
{
    UpdaterApp app;
    app.m_cmd->parserParam(R"(type:"Update List",product:"Pagelet",version:"7.1.5.0425")");
    CReaderModuleManager manager("Update List", &app);
    query(manager);
    EXPECT_TRUE(manager.replyObtained());
    // The request is looked up in the server's own output, so this checks what was really sent and
    // not what the manager meant to send.
    EXPECT_TRUE(m_server.output().contains(
        "GET "
        "/addons/get_addons.php/get_addons.php?addon=Update%20List&product=Pagelet&version=7.1&build=5.0425"
        "&platform=x64&EmbededLanguage=en_us"))
        << m_server.output().toStdString();
}

TEST_F(ManagerServerTest, ReplyLandsInAnOwnerOnlyWorkingDirectory)
{
    CReaderModuleManager manager("Update List", nullptr);
    query(manager);
    const QString dir = QDir::tempPath() + "/KelvraPagelet";
    EXPECT_EQ(manager.m_replyFile, dir + "/update_tmpfile.xml");
    EXPECT_TRUE(QFileInfo(manager.m_replyFile).isFile());
    struct stat st;
    // lstat does not follow a link, so a link to a directory would fail the S_ISDIR check below.
    ASSERT_EQ(::lstat(QFile::encodeName(dir).constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask removes the file type and leaves the permission bits. 0700 means that group and
    // others have no access at all.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ManagerServerTest, PlantedLinkInPlaceOfTheWorkingDirectoryIsRefused)
{
    QTemporaryDir elsewhere;
    // The link leads to a real, writable directory, so the refusal can only come from its being a
    // link. If it were followed, the reply file would land in "elsewhere".
    ASSERT_TRUE(QFile::link(elsewhere.path(), QDir::tempPath() + "/KelvraPagelet"));
    LogCapture log;
    CReaderModuleManager manager("Update List", nullptr);
    int finished = 0;
    QObject::connect(&manager, &CReaderModuleManager::sQueryModuleInfoFinish, [&] { ++finished; });
    EXPECT_EQ(manager.QueryModuleInfo(nullptr, false), 1);
    // The condition is never true, so this waits out its 300 ms and gives a late completion time
    // to arrive. Without it, the zero below would prove little.
    checktest::waitUntil([] { return false; }, 300);
    EXPECT_EQ(finished, 0) << "no completion follows";
    EXPECT_TRUE(log.contains("can not make path: \"" + QDir::tempPath() + "/KelvraPagelet\""));
    EXPECT_TRUE(QDir(elsewhere.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    // The directory is checked before anything is sent, so a refused query causes no request.
    EXPECT_FALSE(m_server.output().contains("GET "));
}

// A missing server is not an error of the call: it returns 0 and the completion comes later,
// without a reply. A caller that waits for the signal therefore does not hang.
TEST_F(ManagerServerTest, NoConfiguredServerCompletesWithoutReplyAndWithoutTraffic)
{
    testenv::clearUpdaterSettings();
    LogCapture log;
    CReaderModuleManager manager("Update List", nullptr);
    int finished = 0;
    QObject::connect(&manager, &CReaderModuleManager::sQueryModuleInfoFinish, [&] { ++finished; });
    EXPECT_EQ(manager.QueryModuleInfo(nullptr, false), 0);
    // A caller may connect to the signal or finish its own setup after the call returns, which a
    // signal sent from inside the call would break.
    EXPECT_EQ(finished, 0) << "completion arrives on the event loop, not inside the call";
    ASSERT_TRUE(checktest::waitUntil([&] { return finished > 0; }, 5000));
    EXPECT_FALSE(manager.replyObtained());
    // No downloader exists at this point, so code that uses this pointer after a completion has to
    // allow for null.
    EXPECT_EQ(manager.m_downloader, nullptr);
    EXPECT_TRUE(log.contains("No update server is configured"));
    EXPECT_FALSE(m_server.output().contains("GET "));
}

TEST_F(ManagerServerTest, UnusableServerUrlCompletesWithoutReply)
{
    // An address that is set but has an unsupported scheme ends like a missing one: the call
    // returns 0, and one completion or more follows without a reply.
    testenv::useUpdateServer("ftp://127.0.0.1/addons/get_addons.php");
    CReaderModuleManager manager("Update List", nullptr);
    int finished = 0;
    QObject::connect(&manager, &CReaderModuleManager::sQueryModuleInfoFinish, [&] { ++finished; });
    EXPECT_EQ(manager.QueryModuleInfo(nullptr, false), 0);
    ASSERT_TRUE(checktest::waitUntil([&] { return finished > 0; }, 5000));
    EXPECT_FALSE(manager.replyObtained());
}

TEST_F(ManagerServerTest, QueryThatCannotStartLeavesNoEarlierTransferRunning)
{
    // A second query that fails before sending must not let the first one's reply arrive
    // afterwards as if it were the answer.
    struct Case
    {
        const char* name;
        std::function<void()> spoil; // makes the second query fail before it sends
        int result;                  // of the second QueryModuleInfo
        int completions;             // seen after it
    };
    // The expected counts tell the two transfers apart. After a refused directory the count stays
    // 0, and after a missing server it is 1, the second query's own completion. A reply from the
    // first transfer would raise either number by one.
    const Case cases[] = {
        {"working directory replaced by a link",
         [] {
             // The first query has already made the real directory, so it must be removed before a
             // link can take its name.
             const QString dir = QDir::tempPath() + "/KelvraPagelet";
             ASSERT_TRUE(QDir(dir).removeRecursively());
             ASSERT_TRUE(QFile::link(QDir::tempPath(), dir));
         },
         1, 0},
        {"no server configured any more", [] { testenv::clearUpdaterSettings(); }, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second row clears the settings, so each row sets the server again.
        testenv::useUpdateServer(m_server.endpoint());
        // The first row leaves a link here. QFile::remove takes away the link itself, and it has
        // to run first: removeRecursively on the link would empty the directory behind it, which
        // is the temporary directory. On a real directory QFile::remove fails harmlessly and the
        // next line does the work.
        QFile::remove(QDir::tempPath() + "/KelvraPagelet");
        QDir(QDir::tempPath() + "/KelvraPagelet").removeRecursively();

        CReaderModuleManager manager("Update List", nullptr);
        int finished = 0;
        QObject::connect(&manager, &CReaderModuleManager::sQueryModuleInfoFinish, [&] { ++finished; });
        ASSERT_EQ(manager.QueryModuleInfo(nullptr, false), 0);
        // A QPointer becomes null when its object is destroyed. The later check therefore proves
        // that the first downloader is gone, and not merely that m_downloader points to another
        // one.
        const QPointer<QHttpDownLoadS> first = manager.m_downloader;
        ASSERT_FALSE(first.isNull());
        c.spoil();
        EXPECT_EQ(manager.QueryModuleInfo(nullptr, false), c.result);
        // Checked straight after the call, before this test runs the event loop again, so the old
        // downloader must not be left waiting for a later deletion.
        EXPECT_TRUE(first.isNull()) << "the earlier downloader is gone";
        // Leaves time for a reply of the first transfer to turn up, had it survived, before the
        // counts are compared.
        checktest::waitUntil([] { return false; }, 1500);
        EXPECT_EQ(finished, c.completions);
        EXPECT_FALSE(manager.replyObtained());
        EXPECT_TRUE(manager.m_selected.isEmpty());
    }
    QFile::remove(QDir::tempPath() + "/KelvraPagelet");
}

TEST_F(ManagerServerTest, ManifestModulesBecomeRecords)
{
    // The manifest names the package but gives no size, so the expected "1536B" comes from the
    // length of this file.
    ASSERT_TRUE(checktest::writeBytes(m_site.path() + "/reader-7.2.pkg", QByteArray(1536, 'p')));
    // The signature file ends in a newline, while the record below holds the text without it.
    ASSERT_TRUE(checktest::writeBytes(m_site.path() + "/reader-7.2.pkg.sig", "c2lnbmF0dXJl\n"));
    // The description has characters that are special in XML. It must come back unchanged after
    // the server has escaped it and the parser has decoded it.
    ASSERT_TRUE(checktest::writeManifest(
        m_site.path(), QJsonObject{{"modules", QJsonArray{QJsonObject{{"name", "Update List"},
                                                                      {"version", "7.2.0.1"},
                                                                      {"description", "Faster & <smaller>"},
                                                                      {"package", "reader-7.2.pkg"},
                                                                      {"level", "2"},
                                                                      {"update_mode", 1}}}}}));
    CReaderModuleManager manager("Update List", nullptr);
    query(manager);
    ASSERT_EQ(manager.m_selected.size(), 1);
    const MODULEINFO* m = manager.m_selected.at(0);
    EXPECT_EQ(m->strList, "Update List");
    EXPECT_EQ(m->strName, "Update List");
    EXPECT_EQ(m->strVersion, "7.2.0.1");
    EXPECT_EQ(m->strDescription, "Faster & <smaller>");
    EXPECT_EQ(m->strSize, "1536B");
    EXPECT_EQ(m->strUrl, m_server.url("/packages/reader-7.2.pkg"));
    EXPECT_EQ(m->strLevel, "2");
    EXPECT_EQ(m->nUpdateMode, 1);
    EXPECT_EQ(m->strSignature, "c2lnbmF0dXJl");
    EXPECT_TRUE(m->bResult);
    // The self flag depends on the module name alone: here the name and the requested list type
    // are both "Update List".
    EXPECT_TRUE(m->bSelf) << "its name equals the list type";
}

// Attribute rules: one module element per row, its record checked field by field.

struct AttrCase
{
    const char* name;
    QByteArray element; // the module element
    // Receives the record while it is still alive. The loop frees the record right after this
    // call, so a check must not keep a reference to it.
    std::function<void(const MODULEINFO&)> check;
};

// Calls AddModule and ParseModuleInfo directly, without a server or the selection rules. A module
// with result="false" therefore still yields a record that can be checked.
TEST(CReaderModuleManagerParse, AttributeTable)
{
    const AttrCase cases[] = {
        {"every text attribute",
         R"(<m name="N" title="T" version="V" size="10B" description="D" url="http://h/p" regkey="R" level="L")"
         R"( module_type="MT" parent="P" isInternalService="IS" result="true"/>)",
         [](const MODULEINFO& m) {
             // Each attribute has a different value, so two fields filled from each other's
             // attribute would show up.
             EXPECT_EQ(m.strName, "N");
             EXPECT_EQ(m.strTitle, "T");
             EXPECT_EQ(m.strVersion, "V");
             EXPECT_EQ(m.strSize, "10B");
             EXPECT_EQ(m.strDescription, "D");
             EXPECT_EQ(m.strUrl, "http://h/p");
             EXPECT_EQ(m.strRegKey, "R");
             EXPECT_EQ(m.strLevel, "L");
             EXPECT_EQ(m.strModuleType, "MT");
             EXPECT_EQ(m.strParent, "P");
             EXPECT_EQ(m.strInternalService, "IS");
             // The element has no attribute for these three fields, so they must keep the defaults
             // that AddModule gave them.
             EXPECT_TRUE(m.strTempFile.isEmpty());
             EXPECT_TRUE(m.strReserved1.isEmpty());
             EXPECT_EQ(m.nReserved2, 0);
         }},
        {"result true", R"(<m result="true"/>)", [](const MODULEINFO& m) { EXPECT_TRUE(m.bResult); }},
        {"result TRUE", R"(<m result="TRUE"/>)", [](const MODULEINFO& m) { EXPECT_TRUE(m.bResult); }},
        {"result True", R"(<m result="True"/>)", [](const MODULEINFO& m) { EXPECT_TRUE(m.bResult); }},
        {"result false", R"(<m result="false"/>)", [](const MODULEINFO& m) { EXPECT_FALSE(m.bResult); }},
        {"result yes", R"(<m result="yes"/>)", [](const MODULEINFO& m) { EXPECT_FALSE(m.bResult); }},
        {"result with a space", R"(<m result=" true"/>)",
         [](const MODULEINFO& m) { EXPECT_FALSE(m.bResult); }},
        {"result 1", R"(<m result="1"/>)", [](const MODULEINFO& m) { EXPECT_FALSE(m.bResult); }},
        {"flags", R"(<m plugin="TRUE" isnew="true" iscommon="tRuE"/>)",
         [](const MODULEINFO& m) {
             // Each of the three flags is spelled in a different case, which shows that they are
             // compared without regard to case.
             EXPECT_TRUE(m.bPlugin);
             EXPECT_TRUE(m.bIsNew);
             EXPECT_TRUE(m.bIsCommon);
         }},
        {"flags not true", R"(<m plugin="no" isnew="" iscommon="truely"/>)",
         [](const MODULEINFO& m) {
             // The value "truely" shows that the whole text must match and that a beginning of
             // "true" is not enough. An empty value counts as false.
             EXPECT_FALSE(m.bPlugin);
             EXPECT_FALSE(m.bIsNew);
             EXPECT_FALSE(m.bIsCommon);
         }},
        {"update mode", R"(<m update_mode="2"/>)", [](const MODULEINFO& m) { EXPECT_EQ(m.nUpdateMode, 2); }},
        {"update mode not a number", R"(<m update_mode="2x"/>)",
         [](const MODULEINFO& m) { EXPECT_EQ(m.nUpdateMode, 0); }},
        {"empty OstrelStandard still flags", R"(<m OstrelStandard=""/>)",
         [](const MODULEINFO& m) {
             // The presence of the attribute sets the flag, whatever its value. An empty value
             // therefore still gives "TRUE", while its own text stays empty.
             EXPECT_EQ(m.strOstrelFlag, "TRUE");
             EXPECT_TRUE(m.strOstrelStandard.isEmpty());
         }},
        {"OstrelStandard value", R"(<m OstrelStandard="ISO 1"/>)",
         [](const MODULEINFO& m) {
             EXPECT_EQ(m.strOstrelFlag, "TRUE");
             EXPECT_EQ(m.strOstrelStandard, "ISO 1");
         }},
        {"no OstrelStandard", R"(<m name="x"/>)",
         [](const MODULEINFO& m) { EXPECT_TRUE(m.strOstrelFlag.isEmpty()); }},
        {"forced upgrade any case", R"(<m forcedUpgrade="True"/>)",
         [](const MODULEINFO& m) { EXPECT_TRUE(m.bForcedUpgrade); }},
        {"forced upgrade other text", R"(<m forcedUpgrade="no"/>)",
         [](const MODULEINFO& m) { EXPECT_FALSE(m.bForcedUpgrade); }},
        {"repeated attribute keeps the last value", R"(<m name="first" name="second"/>)",
         [](const MODULEINFO& m) { EXPECT_EQ(m.strName, "second"); }},
        {"namespace prefix ignored", R"(<m x:name="prefixed" k:version="3"/>)",
         [](const MODULEINFO& m) {
             // The part before the colon is dropped, and the prefixes need no namespace
             // declaration: "x:name" fills the same field as "name".
             EXPECT_EQ(m.strName, "prefixed");
             EXPECT_EQ(m.strVersion, "3");
         }},
        {"names are case-sensitive", R"(<m Name="upper" VERSION="9" Result="true"/>)",
         [](const MODULEINFO& m) {
             // Attribute names must match in case, unlike the value "true". Here "Result" is an
             // unknown name, so bResult stays false.
             EXPECT_TRUE(m.strName.isEmpty());
             EXPECT_TRUE(m.strVersion.isEmpty());
             EXPECT_FALSE(m.bResult);
         }},
        {"signature", R"(<m signature="QUJD"/>)",
         [](const MODULEINFO& m) { EXPECT_EQ(m.strSignature, "QUJD"); }},
        {"entities and non-ASCII text",
         "<m description=\"a &amp; b &lt;c&gt; \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"/>",
         [](const MODULEINFO& m) {
             // The sample mixes entities with characters of two, three and four UTF-8 bytes. The
             // last one takes two UTF-16 units in the QString.
             EXPECT_EQ(m.strDescription, QString::fromUtf8("a & b <c> \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
         }},
    };
    CReaderModuleManager manager("Update List", nullptr);
    for (const AttrCase& c : cases) {
        CXML_Element* element = CXML_Element::Parse(c.element.constData(), c.element.size());
        ASSERT_NE(element, nullptr) << c.name;
        // A new record for each row, since an attribute that is absent leaves its field alone and
        // an old value would otherwise carry over.
        MODULEINFO* info = manager.AddModule("Update List");
        manager.ParseModuleInfo(element, info);
        SCOPED_TRACE(c.name);
        c.check(*info);
        // AddModule hands the record to its caller and does not select it, so the test frees it
        // here, as it frees the parsed element.
        delete info;
        delete element;
    }
}

// A null element is allowed and leaves the record as AddModule made it, with the list name set and
// the other fields checked here at their defaults.
TEST(CReaderModuleManagerParse, NullElementChangesNothingAndAddModuleHasDefaults)
{
    CReaderModuleManager manager("Update List", nullptr);
    MODULEINFO* info = manager.AddModule("Some List");
    manager.ParseModuleInfo(nullptr, info);
    EXPECT_EQ(info->strList, "Some List");
    EXPECT_TRUE(info->strName.isEmpty());
    EXPECT_FALSE(info->bResult);
    EXPECT_FALSE(info->bSelf);
    EXPECT_EQ(info->nUpdateMode, 0);
    EXPECT_FALSE(info->bForcedUpgrade);
    delete info;
}

// Selection rules: whole replies from the server, the selected names in order.

struct SelectionCase
{
    const char* name;
    // Appended to the type parameter, so a row gives only what its rule needs, such as bExpress or
    // version.
    QString param;
    QByteArray reply;
    QStringList selected;
};

// Sends each reply through the whole path of request, reply file, parsing and selection. Express
// mode 1 drops "OCR_Engine" and "PDF/A" but keeps "PDF/A Checker" and "ocr_lower"; a value that is
// no number counts as 0. An internal service is dropped when its mode is 2 and its
// isInternalService text begins with "TRUE", so "TRUEISH" goes and " TRUE" stays.
TEST_F(ManagerServerTest, SelectionTable)
{
    // The patch rule takes effect when a name containing "Updater" is offered, before or after the
    // patch. One patch entry is then dropped: of "Security Patch" and the later "Patch Pack", the
    // later one goes. A single name with both words meets both conditions and removes itself. Case
    // matters, so "auto updater" and "patch" stay together.
    const SelectionCase cases[] = {
        {"express off offers OCR and PDF/A",
         "",
         R"(<addons><a name="OCR_Engine" result="true"/><a name="PDF/A" result="true"/></addons>)",
         {"OCR_Engine", "PDF/A"}},
        {"express on drops OCR_ and exactly PDF/A",
         R"(bExpress:"1")",
         R"(<addons><a name="OCR_Engine" result="true"/><a name="PDF/A" result="true"/>)"
         R"(<a name="PDF/A Checker" result="true"/><a name="ocr_lower" result="true"/></addons>)",
         {"PDF/A Checker", "ocr_lower"}},
        {"express not a number counts as off",
         R"(bExpress:"yes")",
         R"(<addons><a name="OCR_Engine" result="true"/></addons>)",
         {"OCR_Engine"}},
        {"express 0 is off",
         R"(bExpress:"0")",
         R"(<addons><a name="Tool OCR_x" result="true"/></addons>)",
         {"Tool OCR_x"}},
        {"result true, false, true",
         "",
         R"(<addons><a name="one" result="true"/><a name="two" result="false"/><a name="three" result="true"/></addons>)",
         {"one", "three"}},
        {"result TRUE offered, yes not",
         "",
         R"(<addons><a name="caps" result="TRUE"/><a name="yes" result="yes"/><a name="none"/></addons>)",
         {"caps"}},
        {"text between modules skipped",
         "",
         "<addons>\n  some text\n  <a name=\"one\" result=\"true\"/>more text<a name=\"two\" "
         "result=\"true\"/></addons>",
         {"one", "two"}},
        {"children of a module are not modules",
         "",
         R"(<addons><a name="outer" result="true"><b name="inner" result="true"/></a></addons>)",
         {"outer"}},
        {"root name and majorUpdate not tested",
         "",
         R"(<anything majorUpdate="true"><x name="one" result="true"/></anything>)",
         {"one"}},
        {"patch dropped when the updater is offered",
         "",
         R"(<r><a name="Auto Updater" result="true"/><a name="Security Patch" result="true"/>)"
         R"(<a name="Patch Pack" result="true"/></r>)",
         {"Auto Updater", "Security Patch"}},
        {"patch alone stays", "", R"(<r><a name="Security Patch" result="true"/></r>)", {"Security Patch"}},
        {"patch before the updater",
         "",
         R"(<r><a name="Patch Pack" result="true"/><a name="Kelvra Updater" result="true"/></r>)",
         {"Kelvra Updater"}},
        {"one name with both words removes itself",
         "",
         R"(<r><a name="Updater Patch" result="true"/></r>)",
         {}},
        {"patch rule is case-sensitive",
         "",
         R"(<r><a name="auto updater" result="true"/><a name="patch" result="true"/></r>)",
         {"auto updater", "patch"}},
        {"internal service of mode 2 dropped",
         "",
         R"(<r><a name="cloud" result="true" update_mode="2" isInternalService="TRUE"/>)"
         R"(<a name="keep" result="true"/></r>)",
         {"keep"}},
        {"internal service rule needs TRUE at the start",
         "",
         R"(<r><a name="lower" result="true" update_mode="2" isInternalService="true"/>)"
         R"(<a name="space" result="true" update_mode="2" isInternalService=" TRUE"/>)"
         R"(<a name="mode1" result="true" update_mode="1" isInternalService="TRUE"/>)"
         R"(<a name="longer" result="true" update_mode="2" isInternalService="TRUEISH"/></r>)",
         {"lower", "space", "mode1"}},
        {"several internal services dropped",
         "",
         R"(<r><a name="c1" result="true" update_mode="2" isInternalService="TRUE"/><a name="k1" result="true"/>)"
         R"(<a name="c2" result="true" update_mode="2" isInternalService="TRUE"/><a name="k2" result="true"/></r>)",
         {"k1", "k2"}},
        {"only versions newer than the installed one, compared part by part as numbers",
         R"(version:"7.1.5.0425")",
         R"(<r><a name="older" version="7.0.0.1" result="true"/><a name="same" version="7.1.5.425" result="true"/>)"
         R"(<a name="patch level" version="7.1.5.0426" result="true"/><a name="ten" version="7.10" result="true"/>)"
         R"(<a name="shorter" version="7.1" result="true"/><a name="none" result="true"/></r>)",
         {"patch level", "ten"}},
        {"without an installed version nothing is compared",
         "",
         R"(<r><a name="older" version="1.0" result="true"/></r>)",
         {"older"}},
        {"not XML", "", "this is not xml", {}},
        {"empty reply", "", "", {}},
        {"root only", "", "<addons/>", {}},
    };
    for (const SelectionCase& c : cases) {
        serveReply(c.reply);
        UpdaterApp app;
        app.m_cmd->parserParam(QString(R"(type:"Update List",)") + c.param);
        CReaderModuleManager manager("Update List", &app);
        query(manager);
        // Compared as lists, so the survivors must keep the order of the reply. Replies that are
        // empty or not XML still complete the query and give an empty list.
        EXPECT_EQ(names(manager), c.selected) << c.name;
    }
}

TEST_F(ManagerServerTest, SelfFlagAndListOfEverySelectedRecord)
{
    // Neither name is special apart from the first being the list type. The second record shows
    // that strList holds the requested list and is not copied from the module's name.
    serveReply(R"(<r><a name="Update List" result="true"/><a name="Other" result="true"/></r>)");
    CReaderModuleManager manager("Update List", nullptr);
    query(manager);
    ASSERT_EQ(manager.m_selected.size(), 2);
    EXPECT_TRUE(manager.m_selected.at(0)->bSelf);
    EXPECT_FALSE(manager.m_selected.at(1)->bSelf);
    EXPECT_EQ(manager.m_selected.at(1)->strList, "Update List");
}

TEST_F(ManagerServerTest, NewQueryReplacesTheEarlierSelection)
{
    serveReply(R"(<r><a name="first" result="true"/></r>)");
    CReaderModuleManager manager("Update List", nullptr);
    query(manager);
    ASSERT_EQ(names(manager), QStringList{"first"});
    serveReply(R"(<r><a name="second" result="true"/><a name="third" result="true"/></r>)");
    // The same manager is queried again, so a selection that was added to and not replaced would
    // still begin with "first".
    query(manager);
    EXPECT_EQ(names(manager), (QStringList{"second", "third"}));
}

TEST_F(ManagerServerTest, ReplyFileThatCannotBeOpenedIsLogged)
{
    CReaderModuleManager manager("Update List", nullptr);
    // Set up before the call, so that the message is written while the capture is active.
    LogCapture log;
    // Called directly with a path that does not exist, which reaches the open failure without a
    // query. The selection must stay empty.
    manager.OnPaserModuleInfo(m_work.path() + "/no-such-reply.xml");
    EXPECT_TRUE(log.contains("Open Reply Xml File failed."));
    EXPECT_TRUE(manager.m_selected.isEmpty());
}

// "UpdaterInfo.xml" in the working directory

struct InfoCase
{
    const char* name;
    QByteArray file; // null: no file
    QString recorded;
    // The number of records made, counting entries without a version, so it can be larger than the
    // number of versions seen.
    int entries;
};

// The text must contain "updater_info" somewhere before it is parsed. An attribute of that name is
// enough, and the names of the elements play no part. The recorded version is that of the last
// entry that has one: "1.0" followed by an entry without a version stays "1.0".
TEST_F(ManagerServerTest, UpdaterInfoTable)
{
    // The row with the zero byte is built with an explicit length, so the zero stays inside the
    // data. A search that stops at the first zero sees just "<r>" and does not find the word.
    const InfoCase cases[] = {
        {"no file", QByteArray(), "", 0},
        {"empty file", "", "", 0},
        {"two versions, the last wins",
         R"(<updater_info><e name="a" version="1.0"/><e name="b" version="2.0"/></updater_info>)", "2.0", 2},
        {"entry without version keeps the earlier one",
         R"(<updater_info><e name="a" version="1.0"/><e name="b"/></updater_info>)", "1.0", 2},
        {"text lacking updater_info ignored", R"(<other><e version="3.0"/></other>)", "", 0},
        {"updater_info only after a zero byte",
         QByteArray("<r>\0updater_info", 17) + "<e version=\"4\"/></r>", "", 0},
        {"not XML", "updater_info but no markup", "", 0},
        {"element names not tested", R"(<root updater_info="1"><x version="5.1"/></root>)", "5.1", 1},
    };
    for (const InfoCase& c : cases) {
        // Removes the file of the row before. The name is relative, so it means the fixture's
        // working directory, where the manager looks for it as well.
        QFile::remove("UpdaterInfo.xml");
        // A null QByteArray stands for no file, while "" is empty but not null and does create a
        // file. Testing with isEmpty would merge the first two rows.
        if (!c.file.isNull()) {
            ASSERT_TRUE(checktest::writeBytes("UpdaterInfo.xml", c.file)) << c.name;
        }
        CReaderModuleManager manager("Update List", nullptr);
        QVector<_UpdaterInfo*> list;
        manager.ParseUpdaterInfo(list);
        EXPECT_EQ(manager.m_recordedVersion, c.recorded) << c.name;
        EXPECT_EQ(list.size(), c.entries) << c.name;
        // ParseUpdaterInfo fills the list with allocated records that the caller has to give back.
        // The release also empties the list, so no stale pointers stay in it.
        manager.ReleaseUpdaterInfoList(list);
        EXPECT_TRUE(list.isEmpty()) << c.name;
    }
}

TEST_F(ManagerServerTest, UpdaterInfoEntriesCarryNamesAndPaths)
{
    // The paths come from the children's "path" attributes in document order. Other attributes are
    // passed over, and the child without a path adds no entry, not even an empty one.
    ASSERT_TRUE(checktest::writeBytes(
        "UpdaterInfo.xml",
        R"(<updater_info><e name="Reader" version="7.0"><f path="a/b"/><f path="c" other="x"/><g nopath="1"/></e></updater_info>)"));
    CReaderModuleManager manager("Update List", nullptr);
    QVector<_UpdaterInfo*> list;
    manager.ParseUpdaterInfo(list);
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list.at(0)->strName, "Reader");
    EXPECT_EQ(list.at(0)->strVersion, "7.0");
    EXPECT_EQ(list.at(0)->lstPath, (QStringList{"a/b", "c"}));
    manager.ReleaseUpdaterInfoList(list);
}

// Nothing here calls ParseUpdaterInfo, so the version can only come from the query itself. The
// file therefore has to be in the working directory before the reply is evaluated.
TEST_F(ManagerServerTest, RecordedVersionIsReadDuringTheEvaluation)
{
    ASSERT_TRUE(checktest::writeBytes(
        "UpdaterInfo.xml", R"(<updater_info><e version="1.0"/><e version="2.0"/></updater_info>)"));
    serveReply(R"(<r><a name="one" result="true"/></r>)");
    CReaderModuleManager manager("Update List", nullptr);
    query(manager);
    EXPECT_EQ(manager.m_recordedVersion, "2.0");
}

} // namespace

namespace {

// The fuzzer's seed replies, with the selections their README promises.
TEST(CReaderModuleManagerCorpus, SeedRepliesGiveTheDocumentedSelection)
{
    // Built from the path of this source file, so the test reads the seeds from the source tree
    // and needs that tree where it was compiled. Going up three levels from update/updater/tests
    // leads to the directory that holds "fuzz".
    const QString corpus =
        QFileInfo(QStringLiteral(__FILE__)).absolutePath() + "/../../../fuzz/updatecheck/corpus/";
    struct Case
    {
        const char* file;
        QStringList selected;
    };
    // Several seeds are malformed or empty. They must be evaluated without a crash, and an
    // unusable reply gives an empty selection, while the one with unterminated entities still
    // yields its module.
    const Case cases[] = {
        {"offered_two.xml", {"Update List", "Other"}},
        {"result_values.xml", {"one"}},
        {"patch_rule.xml", {"Auto Updater", "Security Patch"}},
        {"internal_service.xml", {"lower", "mode1"}},
        {"text_and_prefixes.xml", {"one", "two"}},
        {"not_xml.txt", {}},
        {"empty", {}},
        {"unterminated_entities.xml", {"x"}},
    };
    for (const Case& c : cases) {
        QFile f(corpus + c.file);
        // The file name in the message matters, because a missing seed would otherwise look like a
        // failure of the selection.
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << c.file;
        CReaderModuleManager manager("Update List", nullptr);
        // Hands over the bytes directly, without a server or a reply file. The manager has no
        // owner, so there is no installed version and no express mode to filter the modules.
        manager.EvaluateReply(f.readAll());
        QStringList names;
        for (const MODULEINFO* m : manager.m_selected)
            names << m->strName;
        EXPECT_EQ(names, c.selected) << c.file;
        // Calling first() on an empty list is not allowed, and some seeds select nothing.
        if (!manager.m_selected.isEmpty()) {
            EXPECT_EQ(manager.m_selected.first()->bSelf, names.first() == "Update List") << c.file;
        }
    }
}

} // namespace
