#include "textfile/InPlaceWrite.h"

#include "textfile/FileReplace.h"
#include "textfile/SaveSignals.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A copy of the old content, removed unless it is to be kept.
struct Backup {
    Fd ownDir;      // the cache folder, when it is there
    int dirFd = -1; // the folder holding it
    QByteArray name;
    Fd fd;
    QString path; // for the message that names it

    bool exists() const { return fd.valid(); }
    void remove()
    {
        if (fd.valid()) {
            ::unlinkat(dirFd, name.constData(), 0);
            fd.reset();
        }
    }
};

// Copies `length` bytes of `target` to `backup` and syncs it: a reflink
// where the file system has them, else a copy. False on any failure.
bool fillBackup(int target, int backup, qint64 length)
{
    if (::ioctl(backup, FICLONE, target) != 0 &&
        !CopyBytes(target, backup, static_cast<off_t>(length), ReplaceCalls().pwrite))
        return false;
    struct stat st {};
    if (::fstat(backup, &st) != 0 || st.st_size != length)
        return false;
    return ReplaceCalls().fsync(backup) == 0;
}

// Makes the backup in the folder `dirFd` under `prefix` + random; false
// (and nothing left) when it cannot be made whole.
bool makeBackupIn(int dirFd, const QByteArray& prefix, int target, qint64 length, Backup& b,
                  SaveSignalGuard& guard)
{
    QByteArray name;
    const int fd = CreateUniqueFile(dirFd, prefix, 0600, name);
    if (fd < 0)
        return false;
    Fd owned(fd);
    // From here on a signal takes the backup away with it.
    guard.InPlaceStarted(target, static_cast<off_t>(length), dirFd, name.constData(), fd);
    if (!fillBackup(target, fd, length)) {
        ::unlinkat(dirFd, name.constData(), 0);
        guard.InPlaceEnded();
        return false;
    }
    SyncFolder(dirFd);
    b.dirFd = dirFd;
    b.name = name;
    b.fd = std::move(owned);
    return true;
}

// Creates the folder unless it is there; true when it is there.
bool ensureFolder(const QByteArray& path)
{
    if (::mkdir(path.constData(), 0700) == 0)
        return true;
    struct stat st {};
    return errno == EEXIST && ::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The program's folder in the user's cache folder ($XDG_CACHE_HOME, else
// ~/.cache), created 0700 when missing; an O_PATH descriptor, or invalid.
Fd openCacheFolder(QByteArray& path)
{
    QByteArray base = qgetenv("XDG_CACHE_HOME");
    if (!base.startsWith('/')) {
        QByteArray home = qgetenv("HOME");
        if (!home.startsWith('/')) {
            if (const passwd* pw = ::getpwuid(::getuid()))
                home = pw->pw_dir;
        }
        struct stat st {};
        if (!home.startsWith('/') || ::stat(home.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
            return Fd();
        base = home + "/.cache";
    }
    if (!ensureFolder(base))
        return Fd();
    path = base + "/quillet";
    if (!ensureFolder(path))
        return Fd();
    return Fd(::open(path.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A backup of the old content: beside the file where its folder takes one,
// else in the cache folder. False when neither could be made.
bool makeBackup(int target, qint64 length, const FilePlace* place, const QByteArray& baseName,
                Backup& b, SaveSignalGuard& guard)
{
    if (place != nullptr) {
        const QByteArray prefix = '.' + FitName(place->name, 24) + ".quillet-backup-";
        if (makeBackupIn(place->dir.get(), prefix, target, length, b, guard)) {
            b.path =
                FolderPath(place->dir.get(), place->dirPath) + u'/' + QFile::decodeName(b.name);
            return true;
        }
    }
    QByteArray cache;
    Fd dir = openCacheFolder(cache);
    if (!dir.valid())
        return false;
    if (!makeBackupIn(dir.get(), FitName(baseName, 24) + ".quillet-backup-", target, length, b,
                      guard))
        return false;
    b.ownDir = std::move(dir);
    b.path = QFile::decodeName(cache + '/' + b.name);
    return true;
}

// Syncs the file's data; returns 0 or the errno of the failure.
int syncError(int fd)
{
    if (ReplaceCalls().fdatasync(fd) == 0 || errno == EINVAL)
        return 0;
    return errno;
}

} // namespace

void WriteInPlace(int fd, qint64 oldLength, const FilePlace* place, const QByteArray& baseName,
                  const SaveContent& content, SaveSignalGuard& guard)
{
    const qint64 total = content.size();
    Backup backup;
    if (oldLength > 0 && !makeBackup(fd, oldLength, place, baseName, backup, guard))
        RaiseWriteError(); // nothing was touched
    if (oldLength == 0)
        guard.InPlaceStarted(fd, 0, -1, nullptr, -1);

    // Ends a failed write: the old content is back, or the backup is named.
    const auto fail = [&](bool restored) {
        guard.InPlaceEnded();
        if (!restored && backup.exists()) {
            backup.fd.reset();
            RaiseWriteErrorKept(backup.path);
        }
        backup.remove();
        RaiseWriteError();
    };

    // What lies past the old end first: where space or the size limit runs
    // out, cutting it off again is all it takes. Where the file system can
    // reserve the space, that is asked for first: a full copy-on-write file
    // system may not even have the room to cut a file short.
    if (total > oldLength) {
        guard.TailStarted();
        if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(oldLength),
                        static_cast<off_t>(total - oldLength)) != 0 &&
            (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
            ::ftruncate(fd, static_cast<off_t>(oldLength)); // what it did reserve
            fail(true);
        }
        qint64 landed = 0;
        int err = WriteContent(fd, content, oldLength, total, &landed);
        if (err == 0)
            err = syncError(fd);
        if (err != 0)
            fail(landed == 0 ||
                 (::ftruncate(fd, static_cast<off_t>(oldLength)) == 0 && syncError(fd) == 0));
    }

    const qint64 overlap = std::min(total, oldLength);
    guard.MayOverwrite(static_cast<off_t>(overlap));
    qint64 touched = 0;
    int err = WriteContent(fd, content, 0, overlap, &touched);
    if (err == 0 && total < oldLength) {
        touched = oldLength;
        guard.MayOverwrite(static_cast<off_t>(oldLength));
        if (::ftruncate(fd, static_cast<off_t>(total)) != 0)
            err = errno;
    }
    if (err == 0)
        err = syncError(fd);
    if (err != 0)
        fail((touched == 0 && total <= oldLength) || // nothing changed
             RestoreFromBackup(fd, backup.fd.get(), static_cast<off_t>(oldLength),
                               static_cast<off_t>(touched), ReplaceCalls().pwrite,
                               ReplaceCalls().fdatasync));
    guard.WriteDone();
    backup.remove();
    guard.InPlaceEnded();
}
