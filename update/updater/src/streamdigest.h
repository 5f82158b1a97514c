#pragma once
// SHA-512 of a file that is being written, kept up to date as its bytes are appended, so that
// the digest of a whole download is known the moment its last byte is on disk. The digest
// remembers which file (device and inode) and how many of its bytes it covers; finishing it
// over a descriptor hashes whatever that file holds beyond them, or the whole file when it is
// another one. A digest copies (the copy goes on independently), so a worker can finish it.
#include <QByteArray>
#include <QtGlobal>

#include <atomic>
#include <functional>

#include <sys/types.h>

struct evp_md_ctx_st;

class CStreamDigest
{
public:
    CStreamDigest();
    ~CStreamDigest();
    CStreamDigest(const CStreamDigest& other);
    CStreamDigest& operator=(const CStreamDigest& other);

    // Bytes hashed from the file's start.
    qint64 covered() const { return m_covered; }
    // True when the digest follows the file behind fd and covers exactly its bytes.
    bool covers(int fd) const;

    // Makes the digest cover exactly the bytes the file behind fd holds now: nothing to do
    // when it already does, else the file is hashed from its start (in pieces, through fd).
    // False on a read error, and the digest then covers nothing.
    bool follow(int fd);
    // Bytes just appended to the followed file.
    bool update(const char* data, qint64 length);

    // Hashed bytes and the file's size, while a file is finished.
    using Progress = std::function<void(qint64 done, qint64 total)>;
    // The SHA-512 of the whole file behind fd: what is covered, when fd is the followed file
    // and at least that long, and the bytes beyond; else the whole file read from its start.
    // False on a read error or when *cancel was set between two pieces.
    bool finish(int fd, QByteArray* sha512, const std::atomic<bool>* cancel = nullptr,
                const Progress& progress = Progress()) const;

private:
    void reset();
    static bool hashRange(evp_md_ctx_st* ctx, int fd, qint64 from, qint64 to, const std::atomic<bool>* cancel,
                          const Progress& progress);

    evp_md_ctx_st* m_ctx = nullptr;
    qint64 m_covered = 0;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    bool m_bound = false;
};
