#pragma once

// Staged faults for the saving tests: the replacement's system calls swapped
// for hooks that a test sets, the kind of file a descriptor of the save is
// open on, and the cache folder that backups which do not fit beside their
// file go to.

#include "TextFileTesting.h"
#include "textfile/Encoding.h"
#include "textfile/FileReplace.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cerrno>
#include <climits>
#include <functional>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

// The inode of the file a test saves to, for kindOf().
inline ino_t faultTarget = 0;

// What a descriptor of the save is open on: "target", "backup" (beside the
// target), "cache backup", "temp" or "other".
inline QString kindOf(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_ino == faultTarget)
        return QStringLiteral("target");
    char buf[PATH_MAX];
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
    const ssize_t n = ::readlink(self.constData(), buf, sizeof buf);
    const QByteArray path = n > 0 ? QByteArray(buf, int(n)) : QByteArray();
    if (path.contains(".quillet-backup-"))
        return path.contains("/quillet/") ? QStringLiteral("cache backup")
                                          : QStringLiteral("backup");
    if (path.contains(".quillet-"))
        return QStringLiteral("temp");
    return QStringLiteral("other");
}

// The replacement's system calls, each going to its std::function when set.
namespace fault {
inline std::function<ssize_t(int, const void*, size_t, off_t)> pwrite;
inline std::function<int(int)> fsync;
inline std::function<int(int)> fdatasync;
inline std::function<int(int, const char*, int, const char*)> renameat;
inline std::function<int(int, const char*, const void*, size_t, int)> fsetxattr;
inline std::function<int(int, const char*, int)> unlinkat;

inline ssize_t hookPwrite(int fd, const void* buffer, size_t count, off_t offset)
{
    return pwrite ? pwrite(fd, buffer, count, offset) : ::pwrite(fd, buffer, count, offset);
}
inline int hookFsync(int fd)
{
    return fsync ? fsync(fd) : ::fsync(fd);
}
inline int hookFdatasync(int fd)
{
    return fdatasync ? fdatasync(fd) : ::fdatasync(fd);
}
inline int hookRenameat(int oldDir, const char* oldName, int newDir, const char* newName)
{
    return renameat ? renameat(oldDir, oldName, newDir, newName)
                    : ::renameat(oldDir, oldName, newDir, newName);
}
inline int hookFsetxattr(int fd, const char* name, const void* value, size_t size, int flags)
{
    return fsetxattr ? fsetxattr(fd, name, value, size, flags)
                     : ::fsetxattr(fd, name, value, size, flags);
}

inline int hookUnlinkat(int dirFd, const char* name, int flags)
{
    return unlinkat ? unlinkat(dirFd, name, flags) : ::unlinkat(dirFd, name, flags);
}

inline void install()
{
    ReplaceCalls() = FileReplaceCalls{hookPwrite,   hookFsync,     hookFdatasync,
                                      hookRenameat, hookFsetxattr, hookUnlinkat};
}

inline void clear()
{
    pwrite = nullptr;
    fsync = nullptr;
    fdatasync = nullptr;
    renameat = nullptr;
    fsetxattr = nullptr;
    unlinkat = nullptr;
    ResetReplaceCalls();
}

inline int fail(int err)
{
    errno = err;
    return -1;
}
} // namespace fault

// 3000 bytes that no new content of a test equals in any part.
inline QByteArray oldContent()
{
    QByteArray old;
    for (int i = 0; i < 750; ++i)
        old += "old" + QByteArray::number(i % 10);
    return old;
}

// The backup an error message names, or empty.
inline QString keptBackup(const QString& outcome)
{
    static const QRegularExpression kept(
        QStringLiteral("^EWriteError: Stream write error\\. The previous content is kept in "
                       "\"(.+)\"\\.$"));
    const QRegularExpressionMatch m = kept.match(outcome);
    return m.hasMatch() ? m.captured(1) : QString();
}

// Writes `old` to f.txt in `dir` (and a hard link g.txt to it when
// `hardLinked`, so that the save must write in place); returns its path, sets
// `names` to the folder's entries and faultTarget to its inode.
inline QString stageTarget(const QTemporaryDir& dir, const QByteArray& old, bool hardLinked,
                           QStringList& names)
{
    const QString path = fixture(dir, old);
    names = QStringList{QStringLiteral("f.txt")};
    if (hardLinked) {
        if (::link(QFile::encodeName(path).constData(),
                   QFile::encodeName(dir.filePath(QStringLiteral("g.txt"))).constData()) != 0)
            qFatal("link failed");
        names << QStringLiteral("g.txt");
    }
    faultTarget = inodeOf(path);
    return path;
}

// Backups that do not fit beside their file go to a cache folder of the
// test's own ($XDG_CACHE_HOME), open to nobody as well. Init() from
// initTestCase, Cleanup() from cleanup: it puts the real calls back and
// fails the test when a backup was left in the cache folder.
class SaveEnvironment {
  public:
    QString cacheFolder() const { return FCacheHome.filePath(QStringLiteral("quillet")); }

    void Init()
    {
        ::umask(022);
        QVERIFY(FCacheHome.isValid());
        QVERIFY(QDir().mkdir(cacheFolder()));
        for (const QString& d : {FCacheHome.path(), cacheFolder()})
            QCOMPARE(::chmod(QFile::encodeName(d).constData(), 01777), 0);
        qputenv("XDG_CACHE_HOME", QFile::encodeName(FCacheHome.path()));
    }

    void Cleanup()
    {
        fault::clear();
        // No backup is ever left in the cache folder unless a test keeps it.
        const QStringList stray = leftovers(cacheFolder(), {});
        for (const QString& name : stray)
            QFile::remove(cacheFolder() + u'/' + name);
        QCOMPARE(stray, QStringList());
    }

  private:
    QTemporaryDir FCacheHome;
};

// The rows of stagedFaults on one path: writing in place (hard links) or
// replacing.
inline void StagedFaultRows(bool inPlace)
{
    QTest::addColumn<bool>("hardLinked");
    QTest::addColumn<bool>("shorter"); // the new content is shorter than the old
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("expected"); // "ok", "write error", "EIO", "kept"
    QTest::addColumn<bool>("sameInode");

    if (!inPlace) {
        QTest::newRow("replacing: the temporary file cannot be written")
            << false << false << "temp write"
            << "write error" << true;
        QTest::newRow("replacing: the temporary file cannot be synced")
            << false << false << "temp fsync"
            << "write error" << true;
        QTest::newRow("replacing: the rename fails") << false << false << "rename EIO"
                                                     << "EIO" << true;
        QTest::newRow("replacing: EBUSY from the rename, written in place")
            << false << false << "rename EBUSY"
            << "ok" << true;
        QTest::newRow("replacing: EXDEV from the rename, written in place")
            << false << false << "rename EXDEV"
            << "ok" << true;
        QTest::newRow("replacing, succeeds") << false << false << "none"
                                             << "ok" << false;
    } else {
        QTest::newRow("in place: no backup beside, one in the cache")
            << true << false << "backup fsync beside"
            << "ok" << true;
        QTest::newRow("in place: no backup anywhere, nothing touched")
            << true << false << "backup fsync"
            << "write error" << true;
        QTest::newRow("in place: writing past the old end fails") << true << false << "tail write"
                                                                  << "write error" << true;
        QTest::newRow("in place: syncing past the old end fails") << true << false << "tail sync"
                                                                  << "write error" << true;
        QTest::newRow("in place: overwriting fails half-way, old content put back")
            << true << false << "overwrite"
            << "write error" << true;
        QTest::newRow("in place: the last sync fails, old content put back")
            << true << false << "final sync"
            << "write error" << true;
        QTest::newRow("in place, shorter: the last sync fails, old length put back")
            << true << true << "final sync"
            << "write error" << true;
        QTest::newRow("in place: overwriting and putting back fail, the backup is named")
            << true << false << "overwrite for good"
            << "kept" << true;
        QTest::newRow("in place: every sync after the first fails, the backup is named")
            << true << false << "syncs for good"
            << "kept" << true;
        QTest::newRow("in place, succeeds") << true << false << "none"
                                            << "ok" << true;
        QTest::newRow("in place, shorter, succeeds") << true << true << "none"
                                                     << "ok" << true;
    }
}

// A save with one system call failing as the row says: the file is the
// new text, the old one, or its backup is named.
inline void StagedFault()
{
    QFETCH(bool, hardLinked);
    QFETCH(bool, shorter);
    QFETCH(QString, fault);
    QFETCH(QString, expected);
    QFETCH(bool, sameInode);
    QTemporaryDir dir;
    const QByteArray old = oldContent();
    const QString text(shorter ? 1000 : 5000, QLatin1Char('N'));
    const QByteArray fresh = text.toLatin1();
    QStringList names;
    const QString path = stageTarget(dir, old, hardLinked, names);
    const ino_t before = faultTarget;
    const off_t oldLength = static_cast<off_t>(old.size());

    QSet<QString> seen;
    const int finalSync = shorter ? 1 : 2; // the first follows what lies past the old end
    int overwrites = 0;
    int targetSyncs = 0;
    bool failed = false;
    fault::install();
    fault::pwrite = [&](int fd, const void* buffer, size_t count, off_t offset) -> ssize_t {
        const QString kind = kindOf(fd);
        seen.insert(kind);
        if (fault == u"temp write" && kind == u"temp")
            return fault::fail(ENOSPC);
        if (kind == u"target" && fault == u"tail write" && offset >= oldLength)
            return fault::fail(ENOSPC);
        if (kind == u"target" && fault.startsWith(QLatin1String("overwrite")) &&
            offset < oldLength) {
            if (failed && fault == u"overwrite")
                return ::pwrite(fd, buffer, count, offset); // putting back
            if (++overwrites == 1)
                return ::pwrite(fd, buffer, count / 2, offset);
            failed = true;
            return fault::fail(EIO);
        }
        return ::pwrite(fd, buffer, count, offset);
    };
    fault::fsync = [&](int fd) {
        const QString kind = kindOf(fd);
        seen.insert(kind);
        if (fault == u"temp fsync" && kind == u"temp")
            return fault::fail(EIO);
        if (fault == u"backup fsync" && kind.contains(QLatin1String("backup")))
            return fault::fail(EIO);
        if (fault == u"backup fsync beside" && kind == u"backup")
            return fault::fail(EIO);
        return ::fsync(fd);
    };
    fault::fdatasync = [&](int fd) {
        if (kindOf(fd) == u"target") {
            ++targetSyncs;
            if (fault == u"tail sync" && targetSyncs == 1)
                return fault::fail(EIO);
            if (fault == u"final sync" && targetSyncs == finalSync)
                return fault::fail(EIO);
            if (fault == u"syncs for good" && targetSyncs >= finalSync)
                return fault::fail(EIO);
            if (fault == u"overwrite for good" && failed)
                return fault::fail(EIO);
        }
        return ::fdatasync(fd);
    };
    fault::renameat = [&](int oldDir, const char* oldName, int newDir, const char* newName) {
        if (fault == u"rename EIO")
            return fault::fail(EIO);
        if (fault == u"rename EBUSY")
            return fault::fail(EBUSY);
        if (fault == u"rename EXDEV")
            return fault::fail(EXDEV);
        return ::renameat(oldDir, oldName, newDir, newName);
    };

    TestLines lines;
    lines.text = text;
    const QString got = outcome([&] { lines.SaveToFile(path, TEncoding::ASCII()); });
    fault::clear();

    if (expected == u"ok") {
        QCOMPARE(got, QStringLiteral("ok"));
        QCOMPARE(readBytes(path), fresh);
    } else if (expected == u"kept") {
        const QString backup = keptBackup(got);
        QVERIFY2(!backup.isEmpty(), qPrintable(got));
        QCOMPARE(QFileInfo(backup).absolutePath(), QFileInfo(path).absolutePath());
        QVERIFY(QFileInfo(backup).fileName().startsWith(QLatin1String(".f.txt.quillet-backup-")));
        QCOMPARE(readBytes(backup), old);
        QCOMPARE(modeOf(backup), 0600);
        QVERIFY(QFile::remove(backup));
    } else {
        QCOMPARE(got,
                 expected == u"EIO" ? createError(path, SysErrorMessage(EIO)) : WriteErrorText);
        QCOMPARE(readBytes(path), old);
    }
    QCOMPARE(inodeOf(path) == before, sameInode);
    QCOMPARE(leftovers(dir.path(), names), QStringList());
    if (fault == u"backup fsync beside")
        QVERIFY(seen.contains(QStringLiteral("cache backup")));
    if (hardLinked && expected != u"kept")
        QCOMPARE(readBytes(dir.filePath(QStringLiteral("g.txt"))), readBytes(path));
}
