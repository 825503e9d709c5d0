#include "textfile/InPlaceWrite.h"

#include "textfile/FileAttributes.h"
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
#include <sys/statfs.h>
#include <unistd.h>

namespace {

// File systems whose every overwrite goes to new blocks (statfs's f_type).
constexpr unsigned long CopyOnWriteTypes[] = {
    0x9123683EUL, // btrfs
    0xCA451A4EUL, // bcachefs
    0x2FC12FC1UL, // zfs
};

// A copy of the old content, removed unless it is to be kept.
struct Backup {
    Fd ownDir;      // the cache folder, when it is there
    int dirFd = -1; // the folder holding it
    QByteArray name;
    Fd fd;
    QString path;           // for the message that names it
    bool reflinked = false; // shares the target's blocks

    bool exists() const { return fd.valid(); }
    // Removes it and syncs its folder, so that a power cut after a
    // completed save does not bring it back.
    void remove()
    {
        if (fd.valid()) {
            ReplaceCalls().unlinkat(dirFd, name.constData(), 0);
            fd.reset();
            SyncFolder(dirFd);
        }
    }
};

// Copies `length` bytes of `target` to `backup` and syncs it: a reflink
// where the file system has them (`reflinked` set), else a copy. False on
// any failure.
bool fillBackup(int target, int backup, qint64 length, bool& reflinked)
{
    reflinked = ::ioctl(backup, FICLONE, target) == 0;
    if (!reflinked && !CopyBytes(target, backup, static_cast<off_t>(length), ReplaceCalls().pwrite))
        return false;
    struct stat st {};
    if (::fstat(backup, &st) != 0 || st.st_size != length)
        return false;
    return ReplaceCalls().fsync(backup) == 0;
}

// Makes the backup in the folder `dirFd` under `prefix` + random; false
// (and nothing left) when it cannot be made whole, with `createErr` the
// errno when the file could not even be created.
bool makeBackupIn(int dirFd, const QByteArray& prefix, int target, qint64 length, Backup& b,
                  SaveSignalGuard& guard, int& createErr)
{
    QByteArray name;
    const int fd = CreateUniqueFile(dirFd, prefix, 0600, name);
    if (fd < 0) {
        createErr = errno;
        return false;
    }
    createErr = 0;
    Fd owned(fd);
    // From here on a signal takes the backup away with it.
    guard.InPlaceStarted(target, static_cast<off_t>(length), dirFd, name.constData(), fd);
    if (!fillBackup(target, fd, length, b.reflinked)) {
        ReplaceCalls().unlinkat(dirFd, name.constData(), 0);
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
    if (errno != EEXIST)
        return false;
    struct stat st {};
    if (::stat(path.constData(), &st) != 0)
        return false;
    errno = ENOTDIR;
    return S_ISDIR(st.st_mode);
}

// The program's folder in the user's cache folder ($XDG_CACHE_HOME, else
// ~/.cache), created 0700 when missing; an O_PATH descriptor, or invalid
// with errno set.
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
        if (!home.startsWith('/')) {
            errno = ENOENT;
            return Fd();
        }
        if (::stat(home.constData(), &st) != 0)
            return Fd();
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return Fd();
        }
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
// else in the cache folder. False when neither could be made, with
// `createErr` the errno of the last attempt when no attempt got as far as
// writing (0 when writing or syncing one failed).
bool makeBackup(int target, qint64 length, const FilePlace* place, const QByteArray& baseName,
                Backup& b, SaveSignalGuard& guard, int& createErr)
{
    createErr = 0;
    bool wrote = false;
    if (place != nullptr) {
        const QByteArray prefix = '.' + FitName(place->name, 24) + ".quillet-backup-";
        if (makeBackupIn(place->dir.get(), prefix, target, length, b, guard, createErr)) {
            b.path =
                FolderPath(place->dir.get(), place->dirPath) + u'/' + QFile::decodeName(b.name);
            return true;
        }
        wrote = createErr == 0;
    }
    QByteArray cache;
    Fd dir = openCacheFolder(cache);
    if (!dir.valid()) {
        createErr = wrote ? 0 : errno;
        return false;
    }
    if (!makeBackupIn(dir.get(), FitName(baseName, 24) + ".quillet-backup-", target, length, b,
                      guard, createErr)) {
        if (wrote)
            createErr = 0;
        return false;
    }
    b.ownDir = std::move(dir);
    b.path = QFile::decodeName(cache + '/' + b.name);
    return true;
}

// Rounds `bytes` up to whole blocks of `block` bytes.
qint64 blocks(qint64 bytes, qint64 block)
{
    return (bytes + block - 1) / block * block;
}

// Whether overwriting the file open on `fd` needs new room on its file
// system: it is a copy-on-write one, or the backup shares its blocks.
bool overwriteNeedsRoom(int fd, const Backup& backup)
{
    if (backup.reflinked)
        return true;
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0)
        return false;
    for (const unsigned long type : CopyOnWriteTypes)
        if (static_cast<unsigned long>(fs.f_type) == type)
            return true;
    return false;
}

// Whether the file system of `fd` (`oldLength` bytes long) has room for
// the new content once more (every overwritten block goes somewhere new)
// and for the old content once more (what a restore that copies writes),
// with a margin of 1/64 and 16 blocks for the metadata those writes need.
// The room is asked for past the file's end, keeping its size, and given
// back at once: free-space figures do not tell (btrfs counts its own
// reserve). True when the file system cannot tell (no fallocate, or the
// size limit).
bool roomToOverwrite(int fd, qint64 newLength, qint64 oldLength)
{
    struct stat st {};
    const qint64 block = ::fstat(fd, &st) == 0 && st.st_blksize > 0 ? st.st_blksize : 4096;
    const qint64 need = blocks(newLength, block) + blocks(oldLength, block);
    const qint64 ask = need + blocks(need / 64, block) + 16 * block;
    const bool reserved = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(oldLength),
                                      static_cast<off_t>(ask)) == 0;
    const int err = errno;
    ::ftruncate(fd, static_cast<off_t>(oldLength)); // gives back what was reserved
    return reserved || (err != ENOSPC && err != EDQUOT);
}

// Syncs the file's data; returns 0 or the errno of the failure.
int syncError(int fd)
{
    if (ReplaceCalls().fdatasync(fd) == 0 || errno == EINVAL)
        return 0;
    return errno;
}

} // namespace

void WriteInPlace(const QString& fileName, int fd, qint64 oldLength, const FilePlace* place,
                  const QByteArray& baseName, const TSaveContent& content, SaveSignalGuard& guard)
{
    const qint64 total = content.size();
    TPrivileges privileges;
    if (!ReadPrivileges(fd, privileges))
        privileges = TPrivileges{};
    Backup backup;
    int createErr = 0;
    if (oldLength > 0 && !makeBackup(fd, oldLength, place, baseName, backup, guard, createErr)) {
        // Nothing was touched.
        if (createErr != 0)
            RaiseCreateError(fileName, createErr);
        RaiseWriteError();
    }
    if (oldLength == 0)
        guard.InPlaceStarted(fd, 0, -1, nullptr, -1);
    if (oldLength > 0 && overwriteNeedsRoom(fd, backup) && !roomToOverwrite(fd, total, oldLength)) {
        guard.InPlaceEnded();
        backup.remove();
        RaiseCreateError(fileName, ENOSPC);
    }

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
        int err = content.write(fd, oldLength, total, &landed);
        if (err == 0)
            err = syncError(fd);
        if (err != 0)
            fail(landed == 0 ||
                 (::ftruncate(fd, static_cast<off_t>(oldLength)) == 0 && syncError(fd) == 0));
    }

    const qint64 overlap = std::min(total, oldLength);
    guard.MayOverwrite(static_cast<off_t>(overlap));
    qint64 touched = 0;
    int err = content.write(fd, 0, overlap, &touched);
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
    // The new content is saved; what the write stripped goes back on where
    // we may, and is named otherwise.
    int lostErr = 0;
    const QString lost = RestorePrivileges(fd, privileges, lostErr);
    if (privileges.hasCapability || (privileges.mode & (S_ISUID | S_ISGID)) != 0)
        ::fsync(fd);
    backup.remove();
    guard.InPlaceEnded();
    if (!lost.isEmpty())
        RaisePrivilegesLost(fileName, lost, lostErr);
}
