// The download window before unpacking: a package whose index needs more room than the unpack
// folder's file system has free is refused before a byte of it is written, and the user is
// told so as the download tells a lack of space.
#include <QDir>
#include <QFile>

#include <sys/statvfs.h>

#include "dlgdownload_fixture.h"
#include "packageencoder.h"

using namespace dlgtest;

namespace {

quint64 freeBytesOf(const QString& dir)
{
    struct statvfs vfs
    {
    };
    return ::statvfs(QFile::encodeName(dir).constData(), &vfs) == 0 ? quint64(vfs.f_bavail) * vfs.f_frsize
                                                                    : 0;
}

// A small package whose index lists more than `room` bytes (in files of 4 GiB - 1); its stream
// ends with an end marker, so the index may list any total.
QByteArray packageNeedingMoreThan(quint64 room, quint64* needed)
{
    const quint64 perFile = 0xFFFFFFFFull;
    const quint64 files = std::min<quint64>(room / perFile + 2, 65535);
    QVector<QPair<QByteArray, uint32_t>> entries{{"Setup.xml", 4}};
    for (quint64 i = 0; i < files; ++i)
        entries.append({"f" + QByteArray::number(i), uint32_t(perFile)});
    *needed = 4 + files * perFile;
    KVPackage::EncodeOptions options;
    options.endMarker = true;
    options.declaredSize = 0xFFFFFFFFll;
    return KVPackage::composePackage(KVPackage::encodeStream("<s/>", options),
                                     KVPackage::composeIndex(entries));
}

class DlgDownloadUnpackSpace : public DownloadRunFixture
{
};

TEST_F(DlgDownloadUnpackSpace, LackOfFreeSpaceForTheFilesIsToldBeforeUnpacking)
{
    const quint64 room = freeBytesOf(QDir::tempPath());
    ASSERT_GT(room, 0u);
    quint64 needed = 0;
    const QByteArray package = packageNeedingMoreThan(room, &needed);
    ASSERT_GT(needed, room) << "the file system is too large for this test";
    MODULEINFO* module = addModule("/pkg/huge.pkg", package);
    ModalAnswerer answerer({ModalAnswerer::Ok});

    window->setSelectUpdates({module});
    window->startShowDownload();
    ASSERT_TRUE(waitFor([&] { return answerer.seen.size() == 1; }, 10000));
    EXPECT_EQ(answerer.seen[0].className, QStringLiteral("DlgMessage"));
    EXPECT_EQ(answerer.seen[0].text,
              QStringLiteral("There is not enough free disk space for the update (%1 MB needed in \"%2\"). "
                             "Kelvra Reader was not updated.")
                  .arg(QString::number(double(needed) / 1024 / 1024, 'f', 1),
                       QDir::toNativeSeparators(DlgDownload::unpackDirectory())));
    EXPECT_TRUE(waitFor([&] { return !window->isVisible(); }, 5000));
    EXPECT_FALSE(QFile::exists(installerRecord));
    EXPECT_EQ(app->m_exitStatus, UpdaterApp::kExitFailed);
    EXPECT_TRUE(
        QDir(DlgDownload::unpackDirectory()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty())
        << "nothing was unpacked";
}

} // namespace
