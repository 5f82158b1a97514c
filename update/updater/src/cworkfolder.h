#pragma once
// The updater's work folder "<temp>/KelvraPagelet/" and every file access inside it. The
// folder sits in the shared temporary directory, so after its check it is held open as a
// descriptor and every later step goes through that descriptor (openat, mkdirat, unlinkat):
// a folder renamed or swapped by someone else in between is never used.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/types.h>

class CWorkFolder
{
public:
    // Owns one file descriptor and closes it when it goes.
    class Fd
    {
    public:
        explicit Fd(int fd = -1) : m_fd(fd) {}
        ~Fd() { reset(); }
        Fd(Fd&& other) noexcept : m_fd(other.release()) {}
        Fd& operator=(Fd&& other) noexcept
        {
            reset(other.release());
            return *this;
        }
        Fd(const Fd&) = delete;
        Fd& operator=(const Fd&) = delete;
        int get() const { return m_fd; }
        bool valid() const { return m_fd >= 0; }
        int release();
        void reset(int fd = -1);

    private:
        int m_fd;
    };

    enum class Status
    {
        Ok,
        UnsafeTemp, // others may rename entries of the temporary directory
        Unusable,   // cannot be created, or is not a real directory of ours
    };

    // Opens (creating it owner-only when missing) the work folder under QDir::tempPath(), or
    // under tempDir. Refuses a temporary directory that other users can write without the
    // sticky bit, and a folder that is a link, no directory or someone else's.
    Status open();
    Status open(const QString& tempDir);
    bool isOpen() const { return m_fd.valid(); }
    int fd() const { return m_fd.get(); }
    Status status() const { return m_status; }
    // The folder's path as the user knows it, with a trailing "/", for messages and logs.
    QString path() const { return m_path; }
    static QString pathUnder(const QString& tempDir);
    static QString defaultPath();

    // A path that reaches name inside the open folder through its descriptor, for APIs that
    // take paths (downloads, Setup.xml): it keeps working, and keeps naming our folder, when
    // the folder's own path is swapped. Empty when the folder is not open.
    QString descriptorPath(const QString& name = QString()) const;
    static QString descriptorPath(int dirFd, const QString& name);

    // Opens name inside the folder, never through a symbolic link; -1 on failure.
    int openFile(const QString& name, int flags, mode_t mode = 0600) const;
    // Size of name when it is a regular file (not a link) of ours, else -1.
    qint64 regularFileSize(const QString& name) const;
    bool removeFile(const QString& name) const;
    // Removes name with everything below it, and makes it again as an empty owner-only
    // folder opened into *out.
    bool recreateFolder(const QString& name, Fd* out) const;

    // One update run per work folder: an exclusive advisory lock (flock) on "updater.lock"
    // in the open folder, held through the close-on-exec descriptor put into *lock until it
    // is closed; the kernel drops it when the process ends, however it ends.
    enum class RunLock
    {
        Taken,
        Held,  // another process holds it; *holder is its process id when it wrote one, else 0
        Failed // the lock file cannot be opened or locked
    };
    RunLock lockRun(Fd* lock, qint64* holder) const;
    static constexpr const char* kRunLockName = "updater.lock";

    // Descriptor helpers, relative to a directory descriptor.
    static bool removeTreeAt(int dirFd, const QByteArray& name);
    // Creates name owner-only when missing; accepts it only as a real directory owned by us
    // (narrowed to the owner) and opens it into *out.
    static bool openPrivateDirAt(int parentFd, const QByteArray& name, Fd* out);
    enum class Walk
    {
        Ok,
        Missing,
        Symlink
    };
    // Opens the directory holding the last of the components, going down from rootFd one
    // component at a time and never through a symbolic link.
    static Walk openParent(int rootFd, const QStringList& components, Fd* parent);
    // True when only its owner (ourselves or root) can rename entries in the directory.
    static bool isSafeTemporaryDirectory(int dirFd);

    // Path form of the owner-only check for a folder that only has to exist: creates missing
    // parents, then the folder itself (owner-only), and checks it as openPrivateDirAt does.
    static bool preparePrivateDirectory(const QString& path);

    // The package's own program in dirFd: the first, by name ignoring case, regular file of
    // ours whose name ends with ".run". Empty when there is none.
    static QString findProgram(int dirFd);
    // Makes name executable for everyone, through the descriptor.
    static bool makeExecutableAt(int dirFd, const QString& name);
    // A path to name in dirFd for starting it as a program: it goes through a copy of the
    // descriptor that the program inherits (a script's interpreter opens the path again after
    // the start). Keep *keep open until the program has started.
    static QString programPath(int dirFd, const QString& name, Fd* keep);

private:
    Fd m_fd;
    QString m_path;
    Status m_status = Status::Unusable;
};
