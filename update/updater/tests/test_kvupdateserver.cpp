// The local update server tool (tools/updateserver) as tests and the demo use it: the reply
// built from the manifest, packages with Range (through the updater's own downloader),
// signatures published from ".sig" files, and names outside the root refused.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTimer>

#include <tuple>

#include "comm.h"
#include "kv_xml_parser.h"
#include "qhttpdownloads.h"
#include "updatecheck_support.h"

namespace {

// The status stays 0 when no HTTP status line has been read, for example after a refused
// connection or a timeout, so a failed request shows up as a status mismatch in the caller's
// check.
struct Fetched
{
    int status = 0;
    QByteArray body;
    QByteArray contentLength;
};

// Turns an asynchronous GET into a blocking call by spinning a local event loop until the reply
// finishes or 10 seconds pass. It does not say which of the two happened: after a timeout the
// fields hold whatever had arrived by then. The server must run in another process, as it does
// here, or be driven by this same loop.
Fetched fetch(const QString& url)
{
    QNetworkAccessManager nam;
    QNetworkReply* reply = nam.get(QNetworkRequest(QUrl(url)));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    Fetched f;
    f.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    f.body = reply->readAll();
    // A header that was not sent gives an empty array, which is how the "nolength" test recognises
    // a reply without a length.
    f.contentLength = reply->rawHeader("Content-Length");
    delete reply;
    return f;
}

// A missing attribute comes back as an empty string, so callers can't tell it from one that is
// present but empty. The element is dereferenced at once and must not be null.
QString attr(CXML_Element* e, const char* name)
{
    CKV_WideString value;
    if (!e->GetAttrValue(name, value))
        return QString();
    return Comm::ws2qs(value);
}

class UpdateServerToolTest : public ::testing::Test
{
protected:
    // The manifest is in place before the server starts, with an empty module list. Tests replace
    // it while the server is running and expect the next query to show the new content. A failed
    // assertion here keeps the test body from running at all.
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        ASSERT_TRUE(checktest::writeManifest(m_root.path(), QJsonObject{{"modules", QJsonArray{}}}));
        ASSERT_TRUE(m_server.start(m_root.path())) << m_server.error().toStdString();
    }
    // The endpoint already ends in a script path, so the name appended here appears a second time
    // in the requested path, as the expected log line in LogsEveryRequest shows.
    QString query() const { return m_server.endpoint() + "/get_addons.php?addon=Update%20List&product=P"; }

    // Members are destroyed in reverse order, so declaring the directory first keeps it on disk
    // until the server object is gone.
    QTemporaryDir m_root;
    checktest::UpdateServerProcess m_server;
};

TEST_F(UpdateServerToolTest, ReplyListsTheManifestModulesWithPackageFacts)
{
    // Multiplying by 7 and keeping the low byte runs through all 256 byte values, zero included:
    // index 37 gives 259, stored as 3. A transfer that treats the package as text or stops at a
    // NUL can't pass the comparison at the end.
    QByteArray package(3000, '\0');
    for (int i = 0; i < package.size(); ++i)
        package[i] = char(i * 7);
    ASSERT_TRUE(checktest::writeBytes(m_root.path() + "/pkg one.bin", package));
    // The file ends in a newline, but the signature attribute is expected without it, so the
    // server has to trim what it reads.
    ASSERT_TRUE(checktest::writeBytes(m_root.path() + "/pkg one.bin.sig", "U0lH\n"));
    // The first module carries characters that XML must escape and a package name with a space.
    // The second has neither a package nor a version, and switches its result off, to show which
    // values are defaults and which come from the manifest.
    ASSERT_TRUE(checktest::writeManifest(
        m_root.path(),
        QJsonObject{{"majorUpdate", false},
                    {"modules", QJsonArray{QJsonObject{{"name", "Update List"},
                                                       {"version", "7.2"},
                                                       {"description", "a \"quoted\" <tag> & more"},
                                                       {"package", "pkg one.bin"},
                                                       {"update_mode", 2},
                                                       {"forcedUpgrade", true}},
                                           QJsonObject{{"name", "Other"}, {"result", "false"}}}}}));
    const Fetched f = fetch(query());
    ASSERT_EQ(f.status, 200);
    // The parsed tree belongs to the test, which deletes it once the attributes have been checked.
    CXML_Element* root = CXML_Element::Parse(f.body.constData(), f.body.size());
    ASSERT_NE(root, nullptr) << f.body.constData();
    EXPECT_EQ(attr(root, "majorUpdate"), "false");
    ASSERT_EQ(root->CountChildren(), 2u);
    CXML_Element* first = root->GetElement(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(attr(first, "name"), "Update List");
    EXPECT_EQ(attr(first, "version"), "7.2");
    EXPECT_EQ(attr(first, "description"), "a \"quoted\" <tag> & more");
    EXPECT_EQ(attr(first, "size"), "3000B");
    EXPECT_EQ(attr(first, "url"), m_server.url("/packages/pkg%20one.bin"));
    EXPECT_EQ(attr(first, "signature"), "U0lH");
    EXPECT_EQ(attr(first, "result"), "true") << "offered unless the manifest says otherwise";
    EXPECT_EQ(attr(first, "update_mode"), "2");
    EXPECT_EQ(attr(first, "forcedUpgrade"), "true");
    EXPECT_EQ(attr(root->GetElement(1), "result"), "false");
    EXPECT_TRUE(attr(root->GetElement(1), "url").isEmpty()) << "no package, no url";
    // The address is copied into its own string before the tree is deleted, because the download
    // below still needs it.
    const QString url = attr(first, "url");
    delete root;

    // Downloading from the advertised address, not from one built by the test, shows that its
    // "%20" leads back to the file with a space in its name.
    const Fetched whole = fetch(url);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, package);
}

TEST_F(UpdateServerToolTest, PackageResumesFromAnOffsetWithTheUpdatersDownloader)
{
    // Without the shifted term the pattern would repeat every 256 bytes, and data resumed at an
    // offset wrong by a multiple of 256 would still match. With it, index 0 gives 0 while index
    // 256 gives 1.
    QByteArray package(100000, '\0');
    for (int i = 0; i < package.size(); ++i)
        package[i] = char((i * 31) ^ (i >> 8));
    ASSERT_TRUE(checktest::writeBytes(m_root.path() + "/reader.pkg", package));
    QTemporaryDir target;
    const QString file = target.path() + "/reader.pkg";

    qint64 offset = 0;
    // The resume offset is handed over by address, so the variable has to outlive the downloader.
    // It is set to the length of the partial file before the download starts.
    QHttpDownLoadS downloader(nullptr, nullptr, nullptr, &offset);
    ASSERT_TRUE(downloader.setUrlAndFilePath(QUrl(m_server.url("/packages/reader.pkg")), file));
    // A partial file left by an interrupted download.
    ASSERT_TRUE(checktest::writeBytes(file, package.left(40000)));
    offset = 40000;
    int finished = 0;
    QObject::connect(&downloader, &QHttpDownLoadS::oneDownLoadFinish, [&](const QString&) { ++finished; });
    ASSERT_TRUE(downloader.startDownLoads(true));
    ASSERT_TRUE(checktest::waitUntil([&] { return finished > 0; }, 10000));

    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The first 40000 bytes come from the partial file and the other 60000 from the server, so a
    // wrong offset or a truncated target breaks the equality.
    EXPECT_EQ(f.readAll(), package);
    // A complete second download would leave the same file behind. Only the server's log proves
    // that the transfer really began at byte 40000.
    EXPECT_TRUE(m_server.output().contains("GET /packages/reader.pkg Range: bytes=40000-"));
}

// A package answer carries validators that change with the file, and If-Range is honoured.
TEST_F(UpdateServerToolTest, PackagesCarryValidatorsAndHonourIfRange)
{
    const QString package = m_root.path() + "/reader.pkg";
    ASSERT_TRUE(checktest::writeBytes(package, QByteArray(10000, 'a')));
    const QString url = m_server.url("/packages/reader.pkg");
    // Sends one request with its own network manager, leaving out a header whose argument is
    // empty. The tuple holds status, ETag, Last-Modified and body size in that order, which the
    // numeric std::get indexes below depend on.
    const auto get = [&](const QByteArray& range, const QByteArray& ifRange) {
        QNetworkAccessManager nam;
        QNetworkRequest request{QUrl(url)};
        if (!range.isEmpty())
            request.setRawHeader("Range", range);
        if (!ifRange.isEmpty())
            request.setRawHeader("If-Range", ifRange);
        QNetworkReply* reply = nam.get(request);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        loop.exec();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray etag = reply->rawHeader("ETag");
        const QByteArray modified = reply->rawHeader("Last-Modified");
        const int size = reply->readAll().size();
        delete reply;
        return std::make_tuple(status, etag, modified, size);
    };
    // This plain request supplies both validators that the conditional requests below send back.
    const auto [status, etag, modified, size] = get(QByteArray(), QByteArray());
    EXPECT_EQ(status, 200);
    EXPECT_EQ(size, 10000);
    ASSERT_FALSE(etag.isEmpty());
    EXPECT_TRUE(modified.endsWith(" GMT")) << modified.toStdString();

    // The tag still matches, so the range applies: 10000 bytes less the 4000 skipped leaves 6000.
    EXPECT_EQ(std::get<0>(get("bytes=4000-", etag)), 206);
    EXPECT_EQ(std::get<3>(get("bytes=4000-", etag)), 6000);
    EXPECT_EQ(std::get<0>(get("bytes=4000-", modified)), 206);
    // With a tag that does not match, the range is ignored and the whole file is sent with 200
    // instead of 206.
    EXPECT_EQ(std::get<0>(get("bytes=4000-", "\"some older copy\"")), 200);

    // The file changes: so does its validator, and a range asked for the old copy gets all.
    QFile::remove(package);
    // The new content has the same length as the old, so a validator made from the size alone
    // would not change and the next check would fail.
    ASSERT_TRUE(checktest::writeBytes(package, QByteArray(10000, 'b')));
    EXPECT_NE(std::get<1>(get(QByteArray(), QByteArray())), etag);
    const auto stale = get("bytes=4000-", etag);
    // A 206 here would let a client join 4000 old bytes to 6000 new ones. The full 10000 bytes
    // make it start again.
    EXPECT_EQ(std::get<0>(stale), 200);
    EXPECT_EQ(std::get<3>(stale), 10000);
}

TEST_F(UpdateServerToolTest, NamesOutsideTheRootAndSignatureFilesAreNotServed)
{
    ASSERT_TRUE(checktest::writeBytes(m_root.path() + "/reader.pkg", "package"));
    // The signature file really exists, so the 404 expected for it below comes from its name and
    // not from a missing file.
    ASSERT_TRUE(checktest::writeBytes(m_root.path() + "/reader.pkg.sig", "U0lH"));
    struct Case
    {
        const char* name;
        QString path;
        int status;
    };
    // Slashes inside a name are written as "%2f", so they travel as part of the name instead of
    // splitting the path, and the server meets them only when it decodes. The manifest is an
    // ordinary file directly in the root and is therefore served like a package.
    const Case cases[] = {
        {"a package", "/packages/reader.pkg", 200},
        {"missing package", "/packages/nothing.pkg", 404},
        {"encoded parent directory", "/packages/..%2fmanifest.json", 404},
        {"encoded absolute path", "/packages/%2fetc%2fpasswd", 404},
        {"hidden name", "/packages/.reader.pkg", 404},
        {"signature file", "/packages/reader.pkg.sig", 404},
        {"the manifest itself", "/packages/manifest.json", 200},
        {"unknown path", "/other", 404},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fetch(m_server.url(c.path)).status, c.status) << c.name;
}

// One running server goes through three states, each set up by changing files between queries, so
// the order of the steps matters.
TEST_F(UpdateServerToolTest, ReplyModesAndRawReplies)
{
    ASSERT_TRUE(checktest::writeManifest(
        m_root.path(), QJsonObject{{"replyMode", "nolength"},
                                   {"modules", QJsonArray{QJsonObject{{"name", "M"}, {"version", "1"}}}}}));
    Fetched f = fetch(query());
    EXPECT_EQ(f.status, 200);
    EXPECT_TRUE(f.contentLength.isEmpty()) << "no length announced";
    EXPECT_TRUE(f.body.contains("name=\"M\""));

    // The manifest from the first step is still there, so this also shows that reply.xml takes
    // precedence and is sent byte for byte.
    ASSERT_TRUE(checktest::writeBytes(m_root.path() + "/reply.xml", "<r>raw</r>"));
    f = fetch(query());
    EXPECT_EQ(f.body, QByteArray("<r>raw</r>"));
    // As long as this file exists it hides the manifest, and the broken JSON below would not be
    // reached.
    QFile::remove(m_root.path() + "/reply.xml");

    ASSERT_TRUE(checktest::writeBytes(m_root.path() + "/manifest.json", "{ not json"));
    f = fetch(query());
    EXPECT_EQ(f.status, 500);
}

// Starts its own server because the fixture launches one without pacing options. Only the content
// is checked, not the timing, but each paced transfer must still fit into the 10 seconds that
// fetch allows.
TEST(UpdateServerToolPacing, PacedServerStillDeliversWholeReplyAndPackage)
{
    QTemporaryDir root;
    QByteArray package(50000, '\0');
    for (int i = 0; i < package.size(); ++i)
        package[i] = char(i * 7);
    ASSERT_TRUE(checktest::writeBytes(root.path() + "/reader.pkg", package));
    ASSERT_TRUE(checktest::writeManifest(
        root.path(), QJsonObject{{"modules", QJsonArray{QJsonObject{{"name", "Update List"},
                                                                    {"version", "7.2"},
                                                                    {"package", "reader.pkg"}}}}}));
    checktest::UpdateServerProcess server;
    ASSERT_TRUE(server.start(root.path(), {"--query-delay", "20", "--rate", "256"}))
        << server.error().toStdString();

    const Fetched reply = fetch(server.endpoint() + "/get_addons.php?addon=Update%20List");
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body.contains("version=\"7.2\"")) << reply.body.constData();
    const Fetched body = fetch(server.url("/packages/reader.pkg"));
    EXPECT_EQ(body.status, 200);
    EXPECT_EQ(body.body, package);
}

// Requests are logged with their percent-encoding intact, and one that ends in 404 is logged too.
// The newline right after each path shows that nothing, such as a Range note, follows it.
TEST_F(UpdateServerToolTest, LogsEveryRequest)
{
    fetch(query());
    fetch(m_server.url("/packages/none"));
    const QString log = m_server.output();
    EXPECT_TRUE(log.startsWith("kvupdateserver: serving ")) << log.toStdString();
    EXPECT_TRUE(log.contains(m_server.endpoint()));
    EXPECT_TRUE(log.contains("GET /addons/get_addons.php/get_addons.php?addon=Update%20List&product=P\n"));
    EXPECT_TRUE(log.contains("GET /packages/none\n"));
}

TEST(UpdateServerToolCli, RefusesBadArguments)
{
    struct Case
    {
        const char* name;
        QStringList args;
    };
    // Where a case gives a root that exists, only its other option can cause the refusal. Port
    // 99999, for instance, is above the highest port number, 65535.
    QTemporaryDir root;
    const Case cases[] = {
        {"no root", {}},
        {"missing root", {"--root", root.path() + "/missing"}},
        {"bad port", {"--root", root.path(), "--port", "99999"}},
        {"negative query delay", {"--root", root.path(), "--query-delay", "-5"}},
        {"rate not a number", {"--root", root.path(), "--rate", "fast"}},
    };
    for (const Case& c : cases) {
        QProcess p;
        p.start(checktest::UpdateServerProcess::binaryPath(), c.args);
        // The wait also fails if the program accepts the arguments and keeps on serving, so a
        // missing check shows up here before the exit code is read.
        ASSERT_TRUE(p.waitForFinished(10000)) << c.name;
        EXPECT_EQ(p.exitCode(), 2) << c.name;
        EXPECT_FALSE(p.readAllStandardError().isEmpty()) << c.name;
    }
}

} // namespace
