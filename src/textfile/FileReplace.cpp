#include "textfile/FileReplace.h"

#include "core/Exception.h"
#include "core/SysUtils.h"
#include "textfile/FileAttributes.h"
#include "textfile/FileReplaceSteps.h"
#include "textfile/InPlaceWrite.h"
#include "textfile/SaveSignals.h"
#include "textfile/Stream.h"

#include <QFile>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// One request never writes more than this; Linux moves at most about 2 GiB
// per call anyway.
constexpr qint64 MaxChunk = qint64(1) << 30;

// The system's own calls.
FileReplaceCalls realCalls()
{
    return {::pwrite, ::fsync, ::fdatasync, ::renameat, ::fsetxattr, ::unlinkat};
}

FileReplaceCalls calls = realCalls();
std::mutex saving;

// The folder part of a path ("." when it has none).
QByteArray directoryOf(const QByteArray& path)
{
    const qsizetype slash = path.lastIndexOf('/');
    if (slash < 0)
        return QByteArrayLiteral(".");
    if (slash == 0)
        return QByteArrayLiteral("/");
    return path.left(slash);
}

// The last part of a path (empty when it ends with a slash).
QByteArray baseNameOf(const QByteArray& path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash < 0 ? path : path.mid(slash + 1);
}

// The text of the link `name` in `dirFd`, or empty when it cannot be read.
QByteArray readLinkAt(int dirFd, const QByteArray& name)
{
    QByteArray text(qsizetype(PATH_MAX), Qt::Uninitialized);
    const ssize_t n =
        ::readlinkat(dirFd, name.constData(), text.data(), static_cast<size_t>(text.size()));
    if (n <= 0 || n >= text.size())
        return QByteArray();
    text.truncate(n);
    return text;
}

// Finds the folder and the name of the file that `path` led the kernel to
// (its stat is `st`): the chain of links that the name starts is walked
// relative to each folder, and where it ends must be that very file. False
// when that cannot be told (a link that changed meanwhile, a name the kernel
// resolves by magic, as under /proc).
bool locate(const QByteArray& path, const struct stat& st, FilePlace& place)
{
    QByteArray dirPath = directoryOf(path);
    QByteArray name = baseNameOf(path);
    Fd dir(::open(dirPath.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        return false;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat ls {};
        if (name.isEmpty() || ::fstatat(dir.get(), name.constData(), &ls, AT_SYMLINK_NOFOLLOW) != 0)
            return false;
        if (!S_ISLNK(ls.st_mode)) {
            if (ls.st_dev != st.st_dev || ls.st_ino != st.st_ino)
                return false;
            place.dir = std::move(dir);
            place.name = name;
            place.dirPath = dirPath;
            return true;
        }
        const QByteArray link = readLinkAt(dir.get(), name);
        if (link.isEmpty())
            return false;
        const bool absolute = link.startsWith('/');
        const QByteArray linkDir = directoryOf(link);
        Fd next(::openat(absolute ? AT_FDCWD : dir.get(), linkDir.constData(),
                         O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!next.valid())
            return false;
        if (absolute)
            dirPath = linkDir;
        else if (link.contains('/'))
            dirPath += '/' + linkDir;
        dir = std::move(next);
        name = baseNameOf(link);
    }
    return false;
}

// A temporary file beside the target, removed unless it was renamed.
struct TempFile {
    int dirFd = -1;
    QByteArray name;
    Fd fd;
    SaveSignalGuard* guard = nullptr;

    ~TempFile() { discard(); }
    void discard()
    {
        fd.reset();
        if (!name.isEmpty()) {
            calls.unlinkat(dirFd, name.constData(), 0);
            name.clear();
            guard->TempGone();
        }
    }
    void renamed()
    {
        name.clear();
        guard->TempGone();
    }
};

// Creates the temporary file for `place` with `mode`; false with errno set.
bool createTemp(const FilePlace& place, mode_t mode, SaveSignalGuard& guard, TempFile& temp)
{
    const QByteArray prefix = '.' + FitName(place.name, 16) + ".quillet-";
    QByteArray name;
    const int fd = CreateUniqueFile(place.dir.get(), prefix, mode, name);
    if (fd < 0)
        return false;
    temp.dirFd = place.dir.get();
    temp.fd.reset(fd);
    temp.guard = &guard;
    guard.TempCreated(temp.dirFd, name.constData());
    temp.name = name;
    return true;
}

enum class Outcome { Replaced, WriteInPlace };

// Gives the temporary file the old file's attributes and mode (when `old`
// is given) while it is still empty and closed to everyone but us, writes
// the content into it, puts back what the write stripped, syncs it and
// renames it over the name. Returns WriteInPlace where the rename would lose
// something; throws EWriteError or EFCreateError.
Outcome fillAndRename(const QString& fileName, const FilePlace& place, TempFile& temp,
                      const TSaveContent& content, int old, const struct stat* oldStat)
{
    TPrivileges privileges;
    if (oldStat != nullptr && (!ReadPrivileges(old, privileges) ||
                               !CopyAttributes(old, temp.fd.get(), oldStat->st_mode & 07777)))
        return Outcome::WriteInPlace;
    // The old file's cached pages are given back before the new content
    // needs as many: they would go at the rename anyway, and pages just freed
    // are quicker to fill than pages the system has not touched for a while
    // (in a virtual machine, pages that go back to the host). The old content
    // stays on the disk; dirty pages are not dropped, only their writeback
    // started.
    if (old >= 0)
        ::posix_fadvise(old, 0, 0, POSIX_FADV_DONTNEED);
    // The content's blocks are allocated in one request instead of piece by
    // piece as the writeback goes; the file's size still grows only as the
    // bytes land. Only a hint: where it fails (no room, a file system
    // without it), the writes go on without it and report a lack of room
    // themselves. The size may take a pass over the content, which throws
    // what the content throws before a byte is written.
    if (const qint64 size = content.size(); size > 0)
        ::fallocate(temp.fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
    if (const int err = content.write(temp.fd.get(), 0, -1, nullptr); err != 0)
        RaiseWriteError();
    int lostErr = 0;
    if (oldStat != nullptr && !RestorePrivileges(temp.fd.get(), privileges, lostErr).isEmpty())
        return Outcome::WriteInPlace;
    if (calls.fsync(temp.fd.get()) != 0 && errno != EINVAL)
        RaiseWriteError();
    if (temp.fd.close() != 0)
        RaiseWriteError();
    if (calls.renameat(temp.dirFd, temp.name.constData(), place.dir.get(),
                       place.name.constData()) != 0) {
        const int err = errno;
        // A bind-mounted file, or a name on another file system than its
        // folder: the file itself can still be written.
        if (oldStat != nullptr && (err == EBUSY || err == EXDEV))
            return Outcome::WriteInPlace;
        RaiseCreateError(fileName, err);
    }
    temp.renamed();
    SyncFolder(place.dir.get());
    return Outcome::Replaced;
}

// Takes the descriptor `open` returned for `fileName` (-1: errno tells why),
// makes sure it is a regular file (filling `st`) and makes it blocking.
// Throws EFCreateError.
Fd checkOpened(const QString& fileName, int fd, struct stat& st)
{
    if (fd < 0)
        RaiseCreateError(fileName, errno);
    Fd owned(fd);
    if (::fstat(fd, &st) != 0)
        RaiseCreateError(fileName, errno);
    if (!S_ISREG(st.st_mode))
        RaiseNotRegular(fileName, st.st_mode);
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0)
        ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return owned;
}

// Opens the existing regular file for writing (and reading, where allowed),
// through the kernel's link rules. A running program cannot be opened for
// writing: it is opened for reading only, with `busy` set, so that it can
// still be replaced. Throws EFCreateError.
Fd openExisting(const QString& fileName, const QByteArray& path, bool& readable, bool& busy,
                struct stat& st)
{
    const int flags = O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    readable = true;
    busy = false;
    int fd;
    do
        fd = ::open(path.constData(), O_RDWR | flags);
    while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EACCES) {
        readable = false;
        do
            fd = ::open(path.constData(), O_WRONLY | flags);
        while (fd < 0 && errno == EINTR);
    }
    if (fd < 0 && errno == ETXTBSY) {
        do
            fd = ::open(path.constData(), O_RDONLY | flags);
        while (fd < 0 && errno == EINTR);
        if (fd < 0)
            RaiseCreateError(fileName, ETXTBSY);
        readable = true;
        busy = true;
    }
    return checkOpened(fileName, fd, st);
}

// Replaces the existing file open on `target` (stat `st`), reached by
// `path`. `created`: we made it empty a moment ago, and take it away again
// on failure. `busy`: a running program, open for reading only, which is
// replaced or refused but never written in place.
void replaceExisting(const QString& fileName, const QByteArray& path, Fd& target,
                     const struct stat& st, bool readable, bool busy, bool created,
                     const TSaveContent& content, SaveSignalGuard& guard)
{
    FilePlace place;
    const bool located = locate(path, st, place);
    struct PlaceholderGuard {
        const FilePlace* place;
        const struct stat* st;
        bool armed;
        ~PlaceholderGuard()
        {
            struct stat now {};
            if (armed && place != nullptr && place->dir.valid() &&
                ::fstatat(place->dir.get(), place->name.constData(), &now, AT_SYMLINK_NOFOLLOW) ==
                    0 &&
                now.st_ino == st->st_ino && now.st_dev == st->st_dev && now.st_size == 0)
                ::unlinkat(place->dir.get(), place->name.constData(), 0);
        }
    } placeholder{located ? &place : nullptr, &st, created};

    // In an append-only or immutable folder the backup goes to the cache
    // folder, where it can be removed again.
    const bool keepsFiles = located && FolderKeepsItsFiles(place.dir.get());
    const auto inPlace = [&] {
        if (busy)
            RaiseCreateError(fileName, ETXTBSY); // replacing would break its other names
        if (!readable && st.st_size > 0)
            RaiseCreateError(fileName, EACCES); // no backup could be read
        WriteInPlace(fileName, target.get(), st.st_size, located && !keepsFiles ? &place : nullptr,
                     located ? place.name : baseNameOf(path), content, guard);
        placeholder.armed = false;
    };
    if (!located || st.st_nlink > 1 || keepsFiles)
        return inPlace();

    TempFile temp;
    if (!createTemp(place, 0600, guard, temp)) {
        const int err = errno;
        if (err == EACCES || err == EPERM)
            return inPlace(); // a folder we cannot add to
        RaiseCreateError(fileName, err);
    }
    struct stat ts {};
    if (::fstat(temp.fd.get(), &ts) != 0)
        RaiseCreateError(fileName, errno);
    if ((ts.st_uid != st.st_uid || ts.st_gid != st.st_gid) &&
        ::fchown(temp.fd.get(), st.st_uid, st.st_gid) != 0) {
        temp.discard();
        return inPlace(); // someone else's file, or a group we are not in
    }
    if (fillAndRename(fileName, place, temp, content, target.get(), &st) == Outcome::WriteInPlace) {
        temp.discard();
        return inPlace();
    }
    placeholder.armed = false;
}

// Saves to a name that does not exist. A plain name gets a new file; a link
// that points nowhere is followed by the kernel, which creates the file it
// names. False when the name exists after all (it appeared meanwhile).
bool createNew(const QString& fileName, const QByteArray& path, const TSaveContent& content,
               SaveSignalGuard& guard)
{
    FilePlace place;
    place.dirPath = directoryOf(path);
    place.name = baseNameOf(path);
    if (place.name.isEmpty() || place.name == "." || place.name == "..")
        RaiseCreateError(fileName, EISDIR);
    place.dir.reset(::open(place.dirPath.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!place.dir.valid())
        RaiseCreateError(fileName, errno);

    struct stat ls {};
    if (::fstatat(place.dir.get(), place.name.constData(), &ls, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISLNK(ls.st_mode))
            return false;
        int fd;
        do
            fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
                        0666);
        while (fd < 0 && errno == EINTR);
        struct stat st {};
        Fd target = checkOpened(fileName, fd, st);
        replaceExisting(fileName, path, target, st, true, false, st.st_size == 0, content, guard);
        return true;
    }
    if (errno != ENOENT)
        RaiseCreateError(fileName, errno);

    // Mode 0666, the rest left to the kernel: the umask, or the folder's
    // default ACL.
    TempFile temp;
    if (!createTemp(place, 0666, guard, temp))
        RaiseCreateError(fileName, errno);
    fillAndRename(fileName, place, temp, content, -1, nullptr);
    return true;
}

} // namespace

FileReplaceCalls& ReplaceCalls()
{
    return calls;
}

void ResetReplaceCalls()
{
    calls = realCalls();
}

void Fd::reset(int fd)
{
    if (FFd >= 0)
        ::close(FFd);
    FFd = fd;
}

int Fd::close()
{
    const int fd = release();
    return fd >= 0 ? ::close(fd) : 0;
}

int WriteAt(int fd, const char* data, qint64 count, qint64 offset, qint64* landed)
{
    qint64 done = 0;
    while (done < count) {
        const qint64 ask = std::min(count - done, MaxChunk);
        const ssize_t n = calls.pwrite(fd, data + done, static_cast<size_t>(ask),
                                       static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return ENOSPC;
        done += n;
        if (landed != nullptr)
            *landed += n;
    }
    return 0;
}

int CreateUniqueFile(int dirFd, const QByteArray& prefix, mode_t mode, QByteArray& name)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int tries = 0; tries < 100; ++tries) {
        QByteArray candidate = prefix;
        for (int i = 0; i < 6; ++i)
            candidate += letters[QRandomGenerator::global()->bounded(int(sizeof letters) - 1)];
        int fd;
        do
            fd = ::openat(dirFd, candidate.constData(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            name = candidate;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

QByteArray FitName(const QByteArray& name, qsizetype extra)
{
    const qsizetype room = NAME_MAX - extra;
    if (name.size() <= room)
        return name;
    qsizetype n = room;
    while (n > 0 && (static_cast<unsigned char>(name.at(n)) & 0xC0) == 0x80)
        --n; // not inside a UTF-8 sequence
    return name.left(n);
}

void SyncFolder(int dirFd)
{
    Fd dir(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid())
        calls.fsync(dir.get());
}

bool FolderKeepsItsFiles(int dirFd)
{
    Fd dir(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    int flags = 0;
    return dir.valid() && ::ioctl(dir.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
           (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

QString FolderPath(int dirFd, const QByteArray& fallback)
{
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(dirFd);
    QByteArray text(qsizetype(PATH_MAX), Qt::Uninitialized);
    const ssize_t n = ::readlink(self.constData(), text.data(), static_cast<size_t>(text.size()));
    if (n > 0 && n < text.size() && text.startsWith('/')) {
        text.truncate(n);
        return QFile::decodeName(text);
    }
    return ExpandFileName(QFile::decodeName(fallback));
}

void RaiseCreateError(const QString& fileName, int err)
{
    throw EFCreateError(
        QString::fromLatin1(SFCreateErrorEx).arg(ExpandFileName(fileName), SysErrorMessage(err)));
}

void RaiseNotRegular(const QString& fileName, mode_t mode)
{
    throw EFCreateError(
        QString::fromLatin1(SFCreateErrorEx).arg(ExpandFileName(fileName), NotRegularReason(mode)));
}

void RaiseWriteError()
{
    throw EWriteError(QString::fromLatin1(SWriteError));
}

void RaisePrivilegesLost(const QString& fileName, const QString& what, int err)
{
    throw EWriteError(QStringLiteral("The file \"%1\" was saved without %2. %3")
                          .arg(ExpandFileName(fileName), what, SysErrorMessage(err)));
}

void RaiseWriteErrorKept(const QString& backupPath)
{
    throw EWriteError(QString::fromLatin1(SWriteError) +
                      QStringLiteral(". The previous content is kept in \"%1\".").arg(backupPath));
}

void ReplaceFileContents(const QString& fileName, const TSaveContent& content)
{
    const std::lock_guard<std::mutex> lock(saving);
    IgnoreFileSizeSignal();
    const QByteArray path = QFile::encodeName(fileName);
    if (path.isEmpty())
        RaiseCreateError(fileName, ENOENT);
    SaveSignalGuard guard;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Looked at before it is opened: a FIFO or a device is never opened.
        struct stat st {};
        if (::stat(path.constData(), &st) == 0) {
            if (!S_ISREG(st.st_mode))
                RaiseNotRegular(fileName, st.st_mode);
            bool readable = false;
            bool busy = false;
            Fd target = openExisting(fileName, path, readable, busy, st);
            replaceExisting(fileName, path, target, st, readable, busy, false, content, guard);
            return;
        }
        if (errno != ENOENT)
            RaiseCreateError(fileName, errno);
        if (createNew(fileName, path, content, guard))
            return;
    }
    RaiseCreateError(fileName, EEXIST);
}
