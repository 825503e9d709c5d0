// Writing a file in place with a backup: hard links, staged faults, full
// file systems; the file is the whole new text or the old one.

#include "../common/LoopMount.h"
#include "../common/SaveFaults.h"
#include "../common/TextFileTesting.h"
#include "textfile/Encoding.h"
#include "textfile/FileReplace.h"
#include "textfile/Stream.h"
#include "textfile/Strings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <functional>
#include <limits>
#include <new>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "../common/Sanitizers.h"

// Saves text over existing files through TestLines::SaveToFile and checks the bytes, the inodes
// and what is left in the folder afterwards. A second hard link is what makes a save go in place
// in these tests, since a replacement under a new inode would part the two names. Faults come from
// hooks put in place of system calls, which look at a descriptor or name, record or fail the call,
// and otherwise pass it on. They are installed just before a save and cleared before its results
// are judged. The full disk tests run in a child process on a small mounted image; the child
// returns one string of parts joined by " | ", which the parent compares whole.
class tst_InPlaceWrite : public QObject {
    Q_OBJECT

  private:
    // Shared by all the tests; its cacheFolder() is where a backup is expected when it cannot be
    // made beside the file.
    SaveEnvironment environment;

  private slots:
    void initTestCase() { environment.Init(); }
    // Qt Test calls this after each data row, also after one that failed or was skipped.
    void cleanup() { environment.Cleanup(); }

    void hardLinksWrittenInPlace()
    {
        QTemporaryDir dir;
        // The old content must be the longer one: 42 bytes against 6 for the byte order mark and
        // "new". Writing over it without cutting the file would leave an old tail, which the byte
        // comparisons below would show.
        const QString a =
            fixture(dir, "a much longer old content than the new one", QStringLiteral("a.txt"));
        const QString b = dir.filePath(QStringLiteral("b.txt"));
        // Replacing a.txt by renaming a new file over it would leave b.txt with the old inode and
        // the old bytes, so both names are checked for both.
        QCOMPARE(::link(QFile::encodeName(a).constData(), QFile::encodeName(b).constData()), 0);
        const ino_t before = inodeOf(a);
        TestLines lines;
        lines.text = QStringLiteral("new");
        lines.SaveToFile(a, TEncoding::UTF8());
        QCOMPARE(inodeOf(a), before);
        QCOMPARE(inodeOf(b), before);
        QCOMPARE(readBytes(a), QByteArrayLiteral("\xEF\xBB\xBFnew"));
        QCOMPARE(readBytes(b), QByteArrayLiteral("\xEF\xBB\xBFnew"));
        // The two names given are the expected ones; anything else in the folder, such as a
        // backup, fails the comparison.
        QCOMPARE(leftovers(dir.path(), {QStringLiteral("a.txt"), QStringLiteral("b.txt")}),
                 QStringList());
    }

    void stagedFaults_data() { StagedFaultRows(true); }

    void stagedFaults() { StagedFault(); }

    // After a completed save in place the backup is removed and then its
    // folder synced, so that a power cut cannot bring the backup back.
    void backupFolderSyncedAfterRemoval_data()
    {
        QTest::addColumn<bool>("inCache"); // the backup cannot be made beside
        QTest::newRow("backup beside the file") << false;
        QTest::newRow("backup in the cache folder") << true;
    }

    // Both hooks append to one list, so the list gives the order of removals and folder syncs,
    // which is what the test is about. Each hook still makes the real call.
    void backupFolderSyncedAfterRemoval()
    {
        QFETCH(bool, inCache);
        QTemporaryDir dir;
        QStringList names;
        // Staging fills in names, which later tells leftovers() which files belong in the folder.
        const QString path = stageTarget(dir, oldContent(), true, names);
        const QString folder = inCache ? environment.cacheFolder() : dir.path();
        // The hooks see descriptors, not paths, so the folder is recognised by its inode number.
        const ino_t folderInode = inodeOf(folder);
        QStringList calls;
        fault::install();
        fault::unlinkat = [&](int dirFd, const char* name, int flags) {
            struct stat st {};
            // A backup removed from another folder is not recorded. In the cache row this keeps
            // clearing up beside the file out of the list.
            if (QByteArray(name).contains(".quillet-backup-") && ::fstat(dirFd, &st) == 0 &&
                st.st_ino == folderInode)
                calls << QStringLiteral("remove backup");
            return ::unlinkat(dirFd, name, flags);
        };
        fault::fsync = [&](int fd) {
            struct stat st {};
            // A backup that cannot be synced is no use, so failing its sync pushes the save on to
            // the cache folder. This row still expects the save to end with "ok".
            if (inCache && kindOf(fd) == u"backup")
                return fault::fail(EIO);
            // Syncs of ordinary files are passed on unrecorded; only the folder that holds the
            // backup counts.
            if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_ino == folderInode)
                calls << QStringLiteral("sync folder");
            return ::fsync(fd);
        };
        TestLines lines;
        lines.text = QStringLiteral("new");
        const QString got = outcome([&] { lines.SaveToFile(path, TEncoding::ASCII()); });
        // The hooks hold references to locals of this function, and a failing QCOMPARE returns
        // from it at once, so they must be gone before the first check.
        fault::clear();
        QCOMPARE(got, QStringLiteral("ok"));
        QCOMPARE(readBytes(path), QByteArrayLiteral("new"));
        QCOMPARE(leftovers(dir.path(), names), QStringList());
        // The backup made there, synced; then removed and the folder synced.
        QVERIFY2(calls.size() >= 3, qPrintable(calls.join(u',')));
        // The shortest list accepted is sync, remove, sync. The size check above must come first,
        // as first() needs an entry and two entries could not hold both the early sync and the
        // final pair. Further calls in between are allowed.
        QCOMPARE(calls.first(), QStringLiteral("sync folder"));
        QCOMPARE(calls.mid(calls.size() - 2),
                 (QStringList{QStringLiteral("remove backup"), QStringLiteral("sync folder")}));
    }

    void fullImage_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("inPlace");
        QTest::addColumn<int>("freeBlocks"); // given back after filling; -1: not filled
        // "fails", "succeeds", "either"; "old or new": refused or saved, the file
        // never mixed, no backup kept.
        QTest::addColumn<QString>("expected");
        // New bytes past the old end that land before the disk is full, as a
        // range (the driver may hold a block back for its own use).
        QTest::addColumn<qint64>("landedFrom");
        // Both ends are included, so equal ends ask for an exact count.
        QTest::addColumn<qint64>("landedTo");
        // The backup cannot be made beside the file (its sync fails), so it
        // goes to the cache folder on another file system and a restore
        // must copy.
        QTest::addColumn<bool>("backupInCache");
        // ext2, 4 KiB blocks: the old content is 11 bytes in one block, the
        // new one needs nine more; the backup beside takes one block.
        const qint64 first = 4096 - 11;
        // A count of landed bytes is never negative, so -1 can mark the rows that do not check it;
        // 0 would be a real count.
        const qint64 none = -1;
        // With no block free the file can only grow inside the block it already has: 4096 - 11 =
        // 4085 new bytes.
        QTest::newRow("ext2, in place, full: backup in the cache, first new byte")
            << "ext2" << true << 0 << "fails" << first << first << false;
        // The one free block goes to the backup, so again just 4085 bytes land.
        QTest::newRow("ext2, in place, backup beside, first new byte")
            << "ext2" << true << 1 << "fails" << first << first << false;
        // The backup takes one of the five blocks and leaves four, so at most 4085 + 4 * 4096 =
        // 20469 bytes land; the lower end allows for two blocks held back.
        QTest::newRow("ext2, in place, middle")
            << "ext2" << true << 5 << "fails" << first + 2 * 4096 << first + 4 * 4096 << false;
        // After the backup eight blocks are left where nine are needed, so the write fails on the
        // very last one, after at most 36853 of the 40949 new bytes.
        QTest::newRow("ext2, in place, last block")
            << "ext2" << true << 9 << "fails" << first + 7 * 4096 << first + 8 * 4096 << false;
        // Nine blocks for the text and one for the backup make ten, which leaves two to spare.
        QTest::newRow("ext2, in place, room")
            << "ext2" << true << 12 << "succeeds" << none << none << false;
        QTest::newRow("ext2, replacing, full")
            << "ext2" << false << 0 << "fails" << none << none << false;
        // A replacement needs all ten blocks anew while the old file keeps its own, so nine are
        // one too few. Ten blocks fit in an ext2 inode's twelve direct pointers, so no block goes
        // to an indirect table.
        QTest::newRow("ext2, replacing, last block")
            << "ext2" << false << 9 << "fails" << none << none << false;
        QTest::newRow("ext2, replacing, room")
            << "ext2" << false << 12 << "succeeds" << none << none << false;
        // btrfs (copy-on-write: overwriting needs new space too): the old
        // content is 16 pages, the new one 64.
        QTest::newRow("btrfs, in place, full")
            << "btrfs" << true << 0 << "fails" << none << none << false;
        QTest::newRow("btrfs, in place, a quarter of the new content free")
            << "btrfs" << true << 16 << "old or new" << none << none << false;
        QTest::newRow("btrfs, in place, one page short")
            << "btrfs" << true << 63 << "old or new" << none << none << false;
        // With -1 nothing is filled, and the space of the fresh image is there to use.
        QTest::newRow("btrfs, in place, room")
            << "btrfs" << true << -1 << "succeeds" << none << none << false;
        // The same length again: no reservation can help, every page
        // overwritten needs a new one.
        QTest::newRow("btrfs, in place, same length, full")
            << "btrfs-same" << true << 0 << "fails" << none << none << false;
        QTest::newRow("btrfs, in place, same length, half of it free")
            << "btrfs-same" << true << 8 << "old or new" << none << none << false;
        QTest::newRow("btrfs, in place, same length, room")
            << "btrfs-same" << true << -1 << "succeeds" << none << none << false;
        for (int free : {0, 4, 8, 16, 24, 32, 48, 64, 96})
            QTest::addRow("btrfs, in place, same length, backup in the cache, %d pages free", free)
                << "btrfs-same" << true << free << "old or new" << none << none << true;
        QTest::newRow("btrfs, in place, backup in the cache, a quarter of the new content free")
            << "btrfs" << true << 16 << "old or new" << none << none << true;
        QTest::newRow("btrfs, in place, same length, backup in the cache, room")
            << "btrfs-same" << true << -1 << "succeeds" << none << none << true;
        QTest::newRow("btrfs, replacing, full")
            << "btrfs" << false << 0 << "fails" << none << none << false;
    }

    void fullImage()
    {
        QFETCH(QString, type);
        QFETCH(bool, inPlace);
        QFETCH(int, freeBlocks);
        const bool sameLength = type.endsWith(QLatin1String("-same"));
        // Drops the five characters of "-same", so that the image tools and the comparisons below
        // see plain "btrfs".
        if (sameLength)
            type.chop(5);
        QFETCH(QString, expected);
        QFETCH(qint64, landedFrom);
        QFETCH(qint64, landedTo);
        QFETCH(bool, backupInCache);
        QTemporaryDir dir;
        const QString image = dir.filePath(QStringLiteral("fs.img"));
        const bool ext2 = type == u"ext2";
        // The ext2 image is 2 MiB, or 512 blocks of 4 KiB, the block size the rows reckon with.
        // "-m 0" sets nothing aside for the superuser, so free blocks are usable blocks. With
        // "--mixed", btrfs keeps data and metadata in the same block groups.
        const QString why =
            ext2 ? LoopMount::MakeImage(image, type, 2 << 20,
                                        {QStringLiteral("-F"), QStringLiteral("-q"),
                                         QStringLiteral("-b"), QStringLiteral("4096"),
                                         QStringLiteral("-m"), QStringLiteral("0"),
                                         QStringLiteral("-N"), QStringLiteral("256")})
                 : LoopMount::MakeImage(
                       image, type, 16 << 20,
                       {QStringLiteral("-f"), QStringLiteral("-q"), QStringLiteral("--mixed")});
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        const QString mountPoint = dir.filePath(QStringLiteral("mnt"));
        QVERIFY(QDir().mkdir(mountPoint));
        const qint64 block = 4096;
        QByteArray old = ext2 ? QByteArrayLiteral("old content") : QByteArray();
        // Makes 8192 pieces of 8 bytes, 65536 bytes or 16 pages. The numbers run from 1000 to 9191
        // without repeating, so a page put back in the wrong place does not pass for the old
        // content.
        for (int i = 0; !ext2 && i < 16 * 4096 / 8; ++i)
            old += "old " + QByteArray::number(1000 + i % 9000).right(4);
        // Capital N does not occur in either old content, so a mixed file equals neither text.
        // Every character is one ASCII byte, so the length here is also the file size.
        const QString text(ext2 ? 10 * 4096 : (sameLength ? 16 : 64) * 4096, QLatin1Char('N'));

        // Checks inside the child cannot fail the parent's test, so each finding is added to the
        // returned string instead.
        const QString got = runInChild(
            [&]() -> QString {
                const QString mounted = LoopMount::MountImage(image, type, mountPoint);
                if (!mounted.isEmpty())
                    return QStringLiteral("SKIP ") + mounted;
                const QString path = mountPoint + QStringLiteral("/f.txt");
                // Gives the encoded path that the system calls take. An empty name gives the mount
                // point itself, with a slash at the end.
                const auto at = [&](const QString& name) {
                    return QFile::encodeName(mountPoint + u'/' + name);
                };
                if (!writeBytes(path, old))
                    return QStringLiteral("cannot stage the old file");
                // The link is all that sets the in place rows apart from the replacing ones.
                if (inPlace && ::link(at(QStringLiteral("f.txt")).constData(),
                                      at(QStringLiteral("g.txt")).constData()) != 0)
                    return QStringLiteral("link failed");
                faultTarget = inodeOf(path);
                const QByteArray page(static_cast<qsizetype>(block), 'f');
                if (freeBlocks >= 0) {
                    // Reserve blocks, fill the rest (a big file, then one-block
                    // files for the last crumbs), then give back the reserve.
                    for (int i = 0; i < 64; ++i)
                        if (!writeBytes(QFile::decodeName(at(QStringLiteral("r%1").arg(i))), page))
                            return QStringLiteral("cannot reserve blocks");
                    const int fd = ::open(at(QStringLiteral("filler")).constData(),
                                          O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                    const QByteArray chunk(64 * 1024, 'f');
                    // A short write still counts as progress; the next one then fails and ends the
                    // loop.
                    while (::write(fd, chunk.constData(), static_cast<size_t>(chunk.size())) > 0) {
                    }
                    ::close(fd);
                    for (int i = 0; i < 100000; ++i) {
                        const int c = ::open(at(QStringLiteral("c%1").arg(i)).constData(),
                                             O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                        // Stops at the first file that cannot be created or does not get its whole
                        // block; the loop's limit is only a backstop.
                        const bool more = c >= 0 && ::write(c, page.constData(),
                                                            static_cast<size_t>(page.size())) ==
                                                        ssize_t(page.size());
                        if (c >= 0)
                            ::close(c);
                        if (!more)
                            break;
                    }
                    for (int i = 0; i < freeBlocks; ++i)
                        ::unlink(at(QStringLiteral("r%1").arg(i)).constData());
                    // Freed and pending blocks may not be accounted for until they are written
                    // out, so the sync comes before the count is read.
                    const int root = ::open(at(QString()).constData(), O_RDONLY | O_CLOEXEC);
                    ::syncfs(root);
                    struct statvfs vfs {};
                    ::fstatvfs(root, &vfs);
                    ::close(root);
                    // The landed ranges hold only for the exact number of free blocks. Metadata
                    // draws on the same space in btrfs, so no exact count is asked for there.
                    if (ext2 && vfs.f_bfree != static_cast<fsblkcnt_t>(freeBlocks))
                        return QStringLiteral("staging: %1 blocks free, not %2")
                            .arg(vfs.f_bfree)
                            .arg(freeBlocks);
                }
                // Count the new bytes past the old end that land before the
                // first failure.
                qint64 tail = 0;
                // Set at the first write past the old end that lands nothing; from then on later
                // writes no longer add to tail.
                bool failed = false;
                fault::install();
                if (backupInCache)
                    fault::fsync = [](int fd) {
                        // As only the backup's sync fails, the target and the folders are still
                        // synced for real.
                        return kindOf(fd) == u"backup" ? fault::fail(EIO) : ::fsync(fd);
                    };
                fault::pwrite = [&](int fd, const void* buffer, size_t count, off_t offset) {
                    const ssize_t n = ::pwrite(fd, buffer, count, offset);
                    // A write is counted by where it starts, so one that begins inside the old
                    // content adds nothing, even if it runs past the end. With one ext2 block
                    // free, a write from offset 11 lands 4085 bytes and the next one fails, which
                    // leaves tail at 4085.
                    if (kindOf(fd) == u"target" && offset >= old.size() && !failed) {
                        if (n > 0)
                            tail += n;
                        else
                            failed = true;
                    }
                    return n;
                };
                TestLines lines;
                lines.text = text;
                QString r = outcome([&] { lines.SaveToFile(path, TEncoding::ASCII()); });
                // Reading back and clearing up below must go through the plain system calls.
                fault::clear();
                // Taken from the outcome before the findings are appended to it.
                const QString backup = keptBackup(r);
                const QByteArray now = readBytes(path);
                if (now == old)
                    r += QStringLiteral(" | old content");
                else if (now == text.toLatin1())
                    r += QStringLiteral(" | new content");
                else
                    r += QStringLiteral(" | damaged (%1 bytes)").arg(now.size());
                if (!backup.isEmpty()) {
                    r += readBytes(backup) == old ? QStringLiteral(" | backup whole")
                                                  : QStringLiteral(" | backup damaged");
                    // Removed only after it has been compared, so that a backup named in the error
                    // does not stay behind.
                    QFile::remove(backup);
                }
                QStringList hidden;
                // No names are excused here, so the list also holds f.txt and the filler files;
                // the leading dot picks out the hidden ones. A backup that the error message names
                // is not a leftover.
                for (const QString& name : leftovers(mountPoint, {}))
                    if (name.startsWith(u'.') && (backup.isEmpty() || !backup.endsWith(name)))
                        hidden << name;
                if (!hidden.isEmpty())
                    r += QStringLiteral(" | left behind: ") + hidden.join(u' ');
                // The second name must show the same bytes even after a failed save, or the file
                // was replaced and not written in place.
                if (inPlace && readBytes(QFile::decodeName(at(QStringLiteral("g.txt")))) != now)
                    r += QStringLiteral(" | the other name differs");
                // Adds text only when the count is out of range; the string then matches no
                // expected one, and the test output shows the number.
                if (landedFrom >= 0 && (tail < landedFrom || tail > landedTo))
                    r += QStringLiteral(" | landed %1").arg(tail);
                return r;
            },
            false, 120);
        SKIP_IF_CHILD_SKIPPED(got);
        // The whole string is compared, so any added part, such as a file left behind or a
        // differing second name, fails the row.
        const QString failure = WriteErrorText + QStringLiteral(" | old content");
        const QString success = QStringLiteral("ok | new content");
        const QString noInode =
            createError(mountPoint + QStringLiteral("/f.txt"), SysErrorMessage(ENOSPC)) +
            QStringLiteral(" | old content");
        // A full copy-on-write file system may not even make the temporary
        // file, and refuses to write in place without the room to put the
        // old content back.
        const bool refused = got == noInode && (!inPlace || type == u"btrfs");
        // On ext2 an in place save must fail while writing, not while creating a file, so refused
        // does not excuse it; a replacing save may fail either way.
        if (expected == u"fails") {
            if (!refused)
                QCOMPARE(got, failure);
        } else if (expected == u"succeeds") {
            QCOMPARE(got, success);
        } else if (expected == u"old or new") {
            // Free space between the two extremes does not settle the outcome, so each clean
            // ending is accepted, but damaged content or a kept backup is not.
            QVERIFY2(got == failure || got == success || refused, qPrintable(got));
        } else {
            const bool kept = got.startsWith(QLatin1String("EWriteError: Stream write error. The "
                                                           "previous content is kept in")) &&
                              got.endsWith(QLatin1String(" | backup whole"));
            QVERIFY2(got == failure || got == success || kept, qPrintable(got));
        }
    }
};

QTEST_GUILESS_MAIN(tst_InPlaceWrite)
#include "tst_inplacewrite.moc"
