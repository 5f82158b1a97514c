// The digest a download keeps of the file it writes: it is the SHA-512 of the whole file when
// finished over that file, it hashes what it does not cover, and it counts for no other file.
#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <unistd.h>

#include "streamdigest.h"
#include "testfiles.h"

namespace {

using testfiles::randomBytes;

QByteArray sha512(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha512);
}

class StreamDigest : public ::testing::Test
{
public:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    ~StreamDigest() override
    {
        for (const int fd : m_fds)
            ::close(fd);
    }

    // A file holding data, open for reading and appending.
    int fileWith(const QString& name, const QByteArray& data)
    {
        const int fd = ::open(QFile::encodeName(m_dir.filePath(name)).constData(),
                              O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        m_fds.push_back(fd);
        EXPECT_EQ(::write(fd, data.constData(), size_t(data.size())), ssize_t(data.size()));
        return fd;
    }
    static void append(int fd, const QByteArray& data)
    {
        ASSERT_EQ(::write(fd, data.constData(), size_t(data.size())), ssize_t(data.size()));
    }
    static QByteArray finished(const CStreamDigest& digest, int fd)
    {
        QByteArray out;
        EXPECT_TRUE(digest.finish(fd, &out));
        return out;
    }

    QTemporaryDir m_dir;
    std::vector<int> m_fds;
};

// What a continued download does: the bytes already there are hashed at the start, the
// appended ones as they are written, in pieces of every size.
TEST_F(StreamDigest, FollowedFileGivesTheWholeFilesDigest)
{
    const QByteArray old = randomBytes(3 << 20, 1);
    const QByteArray rest = randomBytes(1234567, 2);
    const int fd = fileWith("p", old);
    CStreamDigest digest;
    ASSERT_TRUE(digest.follow(fd));
    EXPECT_EQ(digest.covered(), old.size());
    for (int at = 0, piece = 1; at < rest.size(); at += piece, piece = piece * 3 + 7) {
        const QByteArray part = rest.mid(at, piece);
        append(fd, part);
        ASSERT_TRUE(digest.update(part.constData(), part.size()));
    }
    EXPECT_TRUE(digest.covers(fd));
    EXPECT_EQ(finished(digest, fd), sha512(old + rest));
    EXPECT_EQ(finished(CStreamDigest(digest), fd), sha512(old + rest)) << "a copy finishes alike";
}

// The digest counts only for the very file it followed, and only as far as it covers it.
TEST_F(StreamDigest, FinishingHashesWhatIsNotCoveredAndNoOtherFile)
{
    const QByteArray head = randomBytes(100000, 3);
    const QByteArray tail = randomBytes(70000, 4);
    const struct
    {
        const char* label;
        std::function<int(StreamDigest*, int followed)> target;
        QByteArray expected;
    } cases[] = {
        {"bytes appended without the digest are hashed",
         [&](StreamDigest*, int fd) {
             append(fd, tail);
             return fd;
         },
         head + tail},
        {"another file with the same bytes count is hashed whole",
         [&](StreamDigest* t, int) { return t->fileWith("other", tail + head.mid(tail.size())); },
         tail + head.mid(tail.size())},
        {"the same file cut shorter is hashed whole",
         [&](StreamDigest*, int fd) {
             EXPECT_EQ(::ftruncate(fd, 5000), 0);
             return fd;
         },
         head.left(5000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const int fd = fileWith("p", QByteArray());
        CStreamDigest digest;
        ASSERT_TRUE(digest.follow(fd));
        append(fd, head);
        ASSERT_TRUE(digest.update(head.constData(), head.size()));
        const int target = c.target(this, fd);
        EXPECT_EQ(finished(digest, target), sha512(c.expected));
    }
}

TEST_F(StreamDigest, FollowingAgainAfterATruncationCoversTheRemainingBytes)
{
    const QByteArray data = randomBytes(200000, 5);
    const int fd = fileWith("p", data);
    CStreamDigest digest;
    ASSERT_TRUE(digest.follow(fd));
    ASSERT_EQ(::ftruncate(fd, 1000), 0);
    EXPECT_FALSE(digest.covers(fd));
    ASSERT_TRUE(digest.follow(fd));
    EXPECT_EQ(digest.covered(), 1000);
    EXPECT_EQ(finished(digest, fd), sha512(data.left(1000)));
}

TEST_F(StreamDigest, AFreshDigestHashesTheWholeFileAndStopsWhenCancelled)
{
    const QByteArray data = randomBytes(5 << 20, 6);
    const int fd = fileWith("p", data);
    EXPECT_EQ(finished(CStreamDigest(), fd), sha512(data));

    std::atomic<bool> cancel{false};
    qint64 reached = 0;
    QByteArray out;
    EXPECT_FALSE(CStreamDigest().finish(fd, &out, &cancel, [&](qint64 done, qint64 total) {
        EXPECT_EQ(total, data.size());
        reached = done;
        cancel.store(true);
    }));
    EXPECT_GT(reached, 0);
    EXPECT_LT(reached, data.size()) << "stopped at the next piece";
    EXPECT_TRUE(out.isEmpty());
}

} // namespace
