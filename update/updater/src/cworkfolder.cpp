#include "cworkfolder.h"

#include "updatedefine.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

QByteArray encoded(const QString& name)
{
    return QFile::encodeName(name);
}

// Compares with the effective user, because that is the owner the system gives to files this
// process creates.
bool ownedByUs(const struct stat& st)
{
    return st.st_uid == ::geteuid();
}

} // namespace

int CWorkFolder::Fd::release()
{
    const int fd = m_fd;
    // Ownership passes to the caller, so the destructor must find -1 here or it would close a
    // descriptor now in use elsewhere.
    m_fd = -1;
    return fd;
}

void CWorkFolder::Fd::reset(int fd)
{
    // Moving an object onto itself is harmless: with descriptor 7, release() has already left -1
    // here, so nothing is closed and 7 is stored back.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

QString CWorkFolder::pathUnder(const QString& tempDir)
{
    return tempDir + QLatin1Char('/') + QLatin1String(UpdateDefine::kWorkFolderName) + QLatin1Char('/');
}

QString CWorkFolder::defaultPath()
{
    return pathUnder(QDir::tempPath());
}

CWorkFolder::Status CWorkFolder::open()
{
    return open(QDir::tempPath());
}

CWorkFolder::Status CWorkFolder::open(const QString& tempDir)
{
    // Dropping the old descriptor first means a failed reopen leaves isOpen() false, while the
    // path is still set for messages.
    m_fd.reset();
    m_path = pathUnder(tempDir);
    // The temporary directory itself may well be a link (to a per-user or larger disk).
    Fd temp(::open(encoded(tempDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!temp.valid()) {
        qDebug() << "cannot open the temporary directory" << tempDir;
        return m_status = Status::Unusable;
    }
    if (!isSafeTemporaryDirectory(temp.get())) {
        qWarning() << "the temporary directory lets other users rename what it holds:" << tempDir;
        return m_status = Status::UnsafeTemp;
    }
    if (!openPrivateDirAt(temp.get(), UpdateDefine::kWorkFolderName, &m_fd))
        return m_status = Status::Unusable;
    return m_status = Status::Ok;
}

bool CWorkFolder::isSafeTemporaryDirectory(int dirFd)
{
    struct stat st;
    if (::fstat(dirFd, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    // Whoever owns the directory can rename anything in it, sticky bit or not.
    if (st.st_uid != 0 && !ownedByUs(st))
        return false;
    // Group write counts as well as world write. Owned by root, mode 1777 passes thanks to the
    // sticky bit, 0777 is refused, and 0755 passes without it.
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return !othersWrite || (st.st_mode & S_ISVTX) != 0;
}

bool CWorkFolder::openPrivateDirAt(int parentFd, const QByteArray& name, Fd* out)
{
    // An existing entry is no error here; whether it is acceptable is decided on the opened
    // descriptor below, not on the name. On any failure *out keeps what it held.
    if (::mkdirat(parentFd, name.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    Fd dir(::openat(parentFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    // A link, no directory, or a directory someone else made: its owner could swap the files
    // we write and read there.
    if (!dir.valid() || ::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || !ownedByUs(st))
        return false;
    // Our own folder may have been made earlier with a wider umask.
    if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0)
        return false;
    *out = std::move(dir);
    return true;
}

bool CWorkFolder::preparePrivateDirectory(const QString& path)
{
    // Cleaning removes a trailing slash: "/tmp/a/b/" then splits into "/tmp/a" and "b", whereas
    // uncleaned it would give an empty last name.
    const QString clean = QDir::cleanPath(path);
    const QFileInfo info(clean);
    if (!QDir().mkpath(info.path()))
        return false;
    Fd parent(::open(encoded(info.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Fd dir;
    return parent.valid() && openPrivateDirAt(parent.get(), encoded(info.fileName()), &dir);
}

QString CWorkFolder::descriptorPath(int dirFd, const QString& name)
{
    if (dirFd < 0)
        return QString();
    // The number has meaning only while dirFd stays open, so the caller must keep the descriptor
    // at least as long as it uses the path.
    return QStringLiteral("/proc/self/fd/%1/").arg(dirFd) + name;
}

QString CWorkFolder::descriptorPath(const QString& name) const
{
    return descriptorPath(m_fd.get(), name);
}

int CWorkFolder::openFile(const QString& name, int flags, mode_t mode) const
{
    if (!isOpen())
        return -1;
    return ::openat(m_fd.get(), encoded(name).constData(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

CWorkFolder::RunLock CWorkFolder::lockRun(Fd* lock, qint64* holder) const
{
    *holder = 0;
    Fd fd(openFile(QLatin1String(kRunLockName), O_RDWR | O_CREAT));
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !ownedByUs(st)) {
        qDebug() << "cannot open the run lock in" << m_path;
        return RunLock::Failed;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            return RunLock::Failed;
        char text[32] = {};
        const ssize_t n = ::pread(fd.get(), text, sizeof text - 1, 0);
        *holder = n > 0 ? QByteArray(text, int(n)).trimmed().toLongLong() : 0;
        return RunLock::Held;
    }
    // Who holds it, for the log of a run that finds it taken.
    const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.constData(), size_t(pid.size()), 0) < 0)
        qDebug() << "cannot note the process in the run lock" << m_path;
    *lock = std::move(fd);
    return RunLock::Taken;
}

qint64 CWorkFolder::regularFileSize(const QString& name) const
{
    struct stat st;
    // An empty file gives 0 and a refused or absent one -1, so callers can tell them apart or
    // reject both with <= 0.
    if (!isOpen() || ::fstatat(m_fd.get(), encoded(name).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || !ownedByUs(st))
        return -1;
    return qint64(st.st_size);
}

bool CWorkFolder::removeFile(const QString& name) const
{
    return isOpen() && ::unlinkat(m_fd.get(), encoded(name).constData(), 0) == 0;
}

bool CWorkFolder::recreateFolder(const QString& name, Fd* out) const
{
    if (!isOpen())
        return false;
    const QByteArray native = encoded(name);
    removeTreeAt(m_fd.get(), native);
    return openPrivateDirAt(m_fd.get(), native, out);
}

bool CWorkFolder::removeTreeAt(int dirFd, const QByteArray& name)
{
    struct stat st;
    // A name that is already gone counts as removed, so a first run with nothing to clear
    // succeeds.
    if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    // Links and files go as themselves; only real directories are entered.
    if (!S_ISDIR(st.st_mode))
        return ::unlinkat(dirFd, name.constData(), 0) == 0;
    const int sub = ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0)
        return false;
    // On success the listing owns sub and closedir() closes it; only the failure branch may close
    // it directly. Until then sub also serves as the base for removing the children.
    DIR* listing = ::fdopendir(sub);
    if (!listing) {
        ::close(sub);
        return false;
    }
    bool ok = true;
    while (const dirent* entry = ::readdir(listing)) {
        const QByteArray child(entry->d_name);
        if (child == "." || child == "..")
            continue;
        if (!removeTreeAt(sub, child)) {
            qDebug() << "remove file" << QFile::decodeName(child) << " faild!";
            // One stubborn entry does not stop its siblings from being removed, but the result
            // stays false.
            ok = false;
        }
    }
    ::closedir(listing);
    if (::unlinkat(dirFd, name.constData(), AT_REMOVEDIR) != 0) {
        qDebug() << "remove dir" << QFile::decodeName(name) << " faild!";
        return false;
    }
    return ok;
}

CWorkFolder::Walk CWorkFolder::openParent(int rootFd, const QStringList& components, Fd* parent)
{
    // Works on a copy, so stepping down closes only descriptors made here and the caller keeps
    // rootFd. With one component or none, *parent is simply that copy.
    Fd fd(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    if (!fd.valid())
        return Walk::Missing;
    // The last component is left unopened: for "a", "b", "c.txt" the loop enters a and b, and
    // *parent ends up at b.
    for (int i = 0; i + 1 < components.size(); ++i) {
        const QByteArray name = encoded(components.at(i));
        const int next =
            ::openat(fd.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            struct stat st;
            // The failed open alone does not tell a link from a missing or unreadable directory,
            // so the entry itself is examined.
            const bool link =
                ::fstatat(fd.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
            return link ? Walk::Symlink : Walk::Missing;
        }
        fd.reset(next);
    }
    *parent = std::move(fd);
    return Walk::Ok;
}

QString CWorkFolder::findProgram(int dirFd)
{
    // closedir() closes the descriptor it was given, so the listing gets a copy and dirFd remains
    // usable for the caller.
    const int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR* listing = copy < 0 ? nullptr : ::fdopendir(copy);
    if (!listing) {
        if (copy >= 0)
            ::close(copy);
        return QString();
    }
    QStringList candidates;
    while (const dirent* entry = ::readdir(listing)) {
        const QString name = QFile::decodeName(entry->d_name);
        struct stat st;
        // A directory, a link or someone else's file named "*.run" is not the package's program.
        if (name.endsWith(QLatin1String(".run")) &&
            ::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            ownedByUs(st))
            candidates << name;
    }
    ::closedir(listing);
    // Directory order is arbitrary, so sorting makes the choice repeatable: "a.run" comes before
    // "B.run", and names differing only in case fall back to an exact comparison.
    std::sort(candidates.begin(), candidates.end(), [](const QString& a, const QString& b) {
        const int folded = a.compare(b, Qt::CaseInsensitive);
        return folded != 0 ? folded < 0 : a < b;
    });
    return candidates.isEmpty() ? QString() : candidates.first();
}

bool CWorkFolder::makeExecutableAt(int dirFd, const QString& name)
{
    const int fd = ::openat(dirFd, encoded(name).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // Existing permission bits are kept and execute is added, so 0644 becomes 0755 and 0600
    // becomes 0711.
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    ::fchmod(fd, (st.st_mode & 07777) | S_IXUSR | S_IXGRP | S_IXOTH) == 0;
    ::close(fd);
    return ok;
}

QString CWorkFolder::programPath(int dirFd, const QString& name, Fd* keep)
{
    // Unlike the other copies, this one lacks the close-on-exec flag, since the returned path
    // contains its number and must still resolve in the started program.
    keep->reset(::fcntl(dirFd, F_DUPFD, 0));
    return keep->valid() ? descriptorPath(keep->get(), name) : QString();
}
