// Replacing a file's contents: a new file, a temporary file renamed over the
// old one, the choice of writing in place, links, refusals, limits.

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
#include <QScopeGuard>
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
#include <utility>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "../common/Sanitizers.h"

namespace {

// How many of the first `size` bytes' pages of the file open on `fd` are in
// the page cache; -1 when that cannot be told.
qsizetype residentPages(int fd, qsizetype size)
{
    // Mapping the file reads none of it, so the measurement brings no page into the cache itself.
    // `size` must be above zero: mmap refuses an empty length, and the answer is then -1.
    const auto page = static_cast<qsizetype>(::sysconf(_SC_PAGESIZE));
    void* map = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return -1;
    // mincore fills one byte for each page, a started page included. With pages of 4096 bytes, a
    // size of 10000 gives (10000 + 4095) / 4096 = 3 bytes.
    QByteArray flags((size + page - 1) / page, Qt::Uninitialized);
    const int r =
        ::mincore(map, static_cast<size_t>(size), reinterpret_cast<unsigned char*>(flags.data()));
    ::munmap(map, static_cast<size_t>(size));
    // The result is looked at after the unmapping, so that a failed mincore leaves no mapping
    // behind.
    if (r != 0)
        return -1;
    qsizetype resident = 0;
    // The lowest bit alone tells whether a page is resident; the other bits of each byte are
    // reserved and must be masked out. as_const keeps the loop from detaching the byte array.
    for (const char f : std::as_const(flags))
        resident += f & 1;
    return resident;
}

} // namespace

// Qt Test finds the tests through the private slots: a slot whose name ends in _data declares the
// columns and rows, and the slot without that ending runs once for each row. Saves that need other
// credentials, resource limits or mounts run in a child process, so that the change dies with it.
// The child hands back a text, and the parent does the comparing. Most tests also ask leftovers()
// whether the folder holds more than the names they staged.
class tst_FileReplace : public QObject {
    Q_OBJECT

  private:
    SaveEnvironment environment;

  private slots:
    void initTestCase() { environment.Init(); }
    // Qt Test calls this after each row, a failed or skipped one too, whereas initTestCase runs
    // once before the first test.
    void cleanup() { environment.Cleanup(); }

    void newFileMode_data()
    {
        // The rows are octal and differ in what they take from 0666: 022 leaves 0644, 077 leaves
        // 0600 and 002 leaves 0664.
        QTest::addColumn<int>("mask");
        QTest::newRow("umask 022") << 022;
        QTest::newRow("umask 077") << 077;
        QTest::newRow("umask 002") << 002;
    }

    void newFileMode()
    {
        QFETCH(int, mask);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("new.txt"));
        // The umask belongs to the whole process. It is put back before the first comparison,
        // because a failing QCOMPARE leaves the function at once and would pass the row's mask on
        // to later tests. The temporary folder is made before the change and is not affected by
        // it.
        const mode_t old = ::umask(static_cast<mode_t>(mask));
        TestLines lines;
        lines.text = QStringLiteral("x");
        const QString got = outcome([&] { lines.SaveToFile(path, TEncoding::ASCII()); });
        ::umask(old);
        QCOMPARE(got, QStringLiteral("ok"));
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        // 07777 keeps the set-ID and sticky bits in the comparison, so that a stray one fails the
        // test. For the mask 077 the expected value is 0666 & ~077 = 0600.
        QCOMPARE(int(st.st_mode & 07777), 0666 & ~mask);
    }

    void saveReplacesAtomically()
    {
        // The new content arrives under a new inode: the old file was never
        // opened for truncation.
        QTemporaryDir dir;
        const QString path = fixture(dir, "old");
        const QString keep = dir.filePath(QStringLiteral("keep"));
        // The link count goes up to two and back to one. It has to be one when the save starts,
        // since a file with a second name is written in place and would keep its inode.
        QCOMPARE(::link(QFile::encodeName(path).constData(), QFile::encodeName(keep).constData()),
                 0);
        QCOMPARE(::unlink(QFile::encodeName(keep).constData()), 0); // one name again
        const ino_t before = inodeOf(path);
        TestLines lines;
        lines.text = QStringLiteral("new");
        // This descriptor keeps the old inode alive after its name has gone. Its number cannot be
        // given to another file meanwhile, so the inode comparison below is sound, and the old
        // bytes stay readable.
        int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        lines.SaveToFile(path, TEncoding::ASCII());
        QVERIFY(inodeOf(path) != before);
        QCOMPARE(readBytes(path), QByteArrayLiteral("new"));
        // A reader holding the old file still sees it whole.
        char buf[8] = {};
        // The buffer is larger than the three bytes expected, so extra content would show in the
        // count. Had the save rewritten the old inode, "new" would be read here.
        QCOMPARE(::read(fd, buf, sizeof buf), ssize_t(3));
        QCOMPARE(QByteArray(buf, 3), QByteArrayLiteral("old"));
        ::close(fd);
    }

    // A replaced file's cached pages are given back before the first byte of
    // the new content is written; a reader holding the old file still reads
    // it whole, from the disk.
    void replacedFilesPagesGoFirst()
    {
        QTemporaryDir dir;
        const QByteArray old = oldContent().repeated(64);
        QStringList names;
        const QString path = stageTarget(dir, old, false, names);
        struct statfs fs {};
        QCOMPARE(::statfs(QFile::encodeName(dir.path()).constData(), &fs), 0);
        // On these file systems the page cache is the sole copy of the data. Its pages cannot be
        // dropped, so the count could not fall to zero.
        if (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC)
            QSKIP("the temporary folder's files live in memory only");
        const int held = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(held >= 0);
        // The comparisons below can leave the function early; the guard closes the descriptor on
        // each of those ways out.
        const auto closeHeld = qScopeGuard([held] { ::close(held); });
        QCOMPARE(::fsync(held), 0); // clean pages, which can be dropped
        // Reading the file through fills the cache again, and the check after it proves that pages
        // are there. Without that starting point, a count of zero later would say nothing about
        // the save.
        QCOMPARE(readBytes(path), old);
        QVERIFY(residentPages(held, old.size()) > 0);

        // -1 stands for "not measured". It stays if the save writes to no temporary file, and a
        // failed measurement gives the same value, so both cases fail the comparison with zero.
        qsizetype residentAtFirstWrite = -1;
        fault::install();
        // The hook observes and then passes the call on unchanged, so the save really writes. The
        // measurement comes before the real write, and once it has succeeded later writes leave it
        // alone.
        fault::pwrite = [&](int fd, const void* buffer, size_t count, off_t offset) -> ssize_t {
            if (residentAtFirstWrite < 0 && kindOf(fd) == u"temp")
                residentAtFirstWrite = residentPages(held, old.size());
            return ::pwrite(fd, buffer, count, offset);
        };
        TestLines lines;
        lines.text = QStringLiteral("new");
        lines.SaveToFile(path, TEncoding::ASCII());
        // The hook holds references to locals of this function, so it must not outlive them.
        fault::clear();
        QCOMPARE(residentAtFirstWrite, qsizetype(0));
        QCOMPARE(readBytes(path), QByteArrayLiteral("new"));
        QCOMPARE(leftovers(dir.path(), names), QStringList());
        QByteArray seen(old.size(), Qt::Uninitialized);
        // pread takes its own offset and leaves the descriptor's position out of play. The buffer
        // is exactly as long as the old file, so a shortened file shows up as a smaller count.
        QCOMPARE(::pread(held, seen.data(), static_cast<size_t>(seen.size()), 0),
                 ssize_t(old.size()));
        QCOMPARE(seen, old);
    }

    // The temporary file holds room for the whole content before its first
    // byte is written, and its size is only ever what has been written.
    void roomTakenFirst()
    {
        QTemporaryDir dir;
        QStringList names;
        const QString path = stageTarget(dir, oldContent(), false, names);
        TestLines lines;
        // In ASCII each character takes one byte, so the file comes to exactly 100000 bytes, the
        // figure that the reserved room is checked against.
        lines.text = QString(100000, QLatin1Char('n'));
        qint64 roomAtFirstWrite = -1;
        bool sizeAsWritten = true;
        qint64 written = 0;
        fault::install();
        fault::pwrite = [&](int fd, const void* buffer, size_t count, off_t offset) -> ssize_t {
            if (kindOf(fd) == u"temp") {
                struct stat st {};
                // If the file cannot be examined, the save is told that its write failed. It then
                // cannot finish as if the figures had been taken.
                if (::fstat(fd, &st) != 0)
                    return fault::fail(EIO);
                // st_blocks counts units of 512 bytes, whatever the file system's block size.
                // 100000 bytes need at least 196 of them: 196 * 512 = 100352, while 195 give
                // 99840. Reserved room raises this count without having to raise st_size, which is
                // why the two are checked apart.
                if (roomAtFirstWrite < 0)
                    roomAtFirstWrite = qint64(st.st_blocks) * 512;
                // The size is compared before the current write, with the sum of the counts of the
                // earlier ones; at the first write it must be 0. A file stretched to its full
                // length in advance fails here. One mismatch is remembered to the end.
                sizeAsWritten = sizeAsWritten && st.st_size == written;
                written += qint64(count);
            }
            return ::pwrite(fd, buffer, count, offset);
        };
        lines.SaveToFile(path, TEncoding::ASCII());
        fault::clear();
        // -1 here means that no write to a temporary file was seen. The figure is printed on
        // failure to tell that case from too little room.
        QVERIFY2(roomAtFirstWrite >= 100000, qPrintable(QString::number(roomAtFirstWrite)));
        QVERIFY(sizeAsWritten);
        QCOMPARE(readBytes(path), lines.text.toLatin1());
        QCOMPARE(leftovers(dir.path(), names), QStringList());
    }

    void permissionsAndOwnerKept_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("foreignOwner");
        QTest::newRow("0640") << 0640 << false;
        QTest::newRow("0600") << 0600 << false;
        QTest::newRow("0755") << 0755 << false;
        QTest::newRow("0640 owned by nobody:nogroup") << 0640 << true;
    }

    void permissionsAndOwnerKept()
    {
        QFETCH(int, mode);
        QFETCH(bool, foreignOwner);
        // The row's owner is set with chown, which an ordinary user may not use to give a file
        // away.
        if (foreignOwner && ::geteuid() != 0)
            QSKIP("giving a file to another owner needs root");
        QTemporaryDir dir;
        const QString path = fixture(dir, "old");
        const QByteArray name = QFile::encodeName(path);
        if (foreignOwner)
            QCOMPARE(::chown(name.constData(), NobodyUid, NogroupGid), 0);
        // The mode is set after the owner, because chown can clear set-ID bits. chmod does not
        // pass through the umask, so the file gets exactly the row's mode.
        QCOMPARE(::chmod(name.constData(), static_cast<mode_t>(mode)), 0);
        struct stat before {};
        QCOMPARE(::stat(name.constData(), &before), 0);
        TestLines lines;
        lines.text = QStringLiteral("new");
        lines.SaveToFile(path, TEncoding::ASCII());
        struct stat after {};
        QCOMPARE(::stat(name.constData(), &after), 0);
        QCOMPARE(readBytes(path), QByteArrayLiteral("new"));
        QCOMPARE(int(after.st_mode & 07777), mode);
        QCOMPARE(after.st_uid, before.st_uid);
        QCOMPARE(after.st_gid, before.st_gid);
        QVERIFY(after.st_ino != before.st_ino); // replaced, not written in place
    }

    void symbolicLink_data()
    {
        QTest::addColumn<QString>("linkText"); // what the link holds; %1: the directory
        QTest::addColumn<bool>("targetExists");
        QTest::newRow("absolute") << "%1/real.txt" << true;
        QTest::newRow("relative") << "real.txt" << true;
        // The kernel walks through "sub" to resolve this text, so that folder has to exist; the
        // test makes it for each row.
        QTest::newRow("relative, into a subdirectory") << "sub/../real.txt" << true;
        QTest::newRow("dangling: the pointed-to file is created") << "real.txt" << false;
        // link.txt points to link2, which points to real.txt. Both links have to survive the save,
        // and the content has to arrive at the end of the chain.
        QTest::newRow("chain of two links") << "link2" << true;
    }

    void symbolicLink()
    {
        QFETCH(QString, linkText);
        QFETCH(bool, targetExists);
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
        const QString real = dir.filePath(QStringLiteral("real.txt"));
        if (targetExists) {
            fixture(dir, "old content", QStringLiteral("real.txt"));
            // 0604 differs from the 0644 that a newly created file gets here, so the mode check
            // below can tell a kept mode from a fresh one.
            QCOMPARE(::chmod(QFile::encodeName(real).constData(), 0604), 0);
        }
        const QString link = dir.filePath(QStringLiteral("link.txt"));
        // QString::replace changes the string it is called on, hence the copy. Texts without %1
        // come through as they are, and `text` is later compared with what the link holds after
        // the save.
        const QByteArray text =
            QFile::encodeName(QString(linkText).replace(QLatin1String("%1"), dir.path()));
        QCOMPARE(::symlink(text.constData(), QFile::encodeName(link).constData()), 0);
        QStringList names{QStringLiteral("sub"), QStringLiteral("real.txt"),
                          QStringLiteral("link.txt")};
        if (linkText == u"link2") {
            QCOMPARE(
                ::symlink("real.txt",
                          QFile::encodeName(dir.filePath(QStringLiteral("link2"))).constData()),
                0);
            names << QStringLiteral("link2");
        }

        TestLines lines;
        lines.text = QStringLiteral("new");
        lines.SaveToFile(link, TEncoding::ASCII());

        struct stat st {};
        // lstat looks at the link itself. If the save had renamed its new file over link.txt, a
        // regular file would be found here.
        QCOMPARE(::lstat(QFile::encodeName(link).constData(), &st), 0);
        QVERIFY(S_ISLNK(st.st_mode));
        char buf[4096];
        const ssize_t n = ::readlink(QFile::encodeName(link).constData(), buf, sizeof buf);
        // readlink adds no terminating zero, so the length has to come from its return value.
        QCOMPARE(QByteArray(buf, int(n)), text);
        QCOMPARE(::lstat(QFile::encodeName(real).constData(), &st), 0);
        QVERIFY(S_ISREG(st.st_mode));
        // A created file has 0666 less the umask, and 0644 holds for a umask of 022, which must be
        // in force when this test runs.
        QCOMPARE(int(st.st_mode & 07777), targetExists ? 0604 : 0644);
        QCOMPARE(readBytes(real), QByteArrayLiteral("new"));
        QCOMPARE(leftovers(dir.path(), names), QStringList());
    }

    void saveRefused_data()
    {
        QTest::addColumn<QString>("name"); // in a fresh folder; empty: the empty name
        QTest::addColumn<Node>("node");
        QTest::addColumn<bool>("reader"); // a reader holds the FIFO open
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QStringList>("entries"); // what the folder holds after
        const QStringList target{QStringLiteral("target")};
        QTest::newRow("name is a directory")
            << "target" << Node::Directory << false << SysErrorMessage(EISDIR) << target;
        QTest::newRow("FIFO with no reader")
            << "target" << Node::Fifo << false << NotRegular << target;
        QTest::newRow("FIFO with a reader")
            << "target" << Node::Fifo << true << NotRegular << target;
        // The folder holds two entries in this row, the link and the FIFO it points to; both must
        // still be there after the refusal.
        QTest::newRow("symbolic link to a FIFO")
            << "target" << Node::LinkToFifo << false << NotRegular
            << QStringList{QStringLiteral("target"), QStringLiteral("fifo")};
        QTest::newRow("folder that is not there")
            << "sub/new.txt" << Node::Nothing << false << SysErrorMessage(ENOENT) << QStringList();
        QTest::newRow("loop of symbolic links")
            << "target" << Node::LinkToSelf << false << SysErrorMessage(ELOOP) << target;
        QTest::newRow("empty name")
            << "" << Node::Nothing << false << SysErrorMessage(ENOENT) << QStringList();
    }

    void saveRefused()
    {
        QFETCH(QString, name);
        QFETCH(Node, node);
        QFETCH(bool, reader);
        QFETCH(QString, reason);
        QFETCH(QStringList, entries);
        QTemporaryDir dir;
        // Joined to the folder, an empty name would give the folder's own path, which is a
        // different case from the empty name.
        const QString path = name.isEmpty() ? QString() : dir.filePath(name);
        QVERIFY(makeNode(path, node));
        int readerFd = -1;
        if (reader) {
            // Without O_NONBLOCK, opening a FIFO for reading waits until somebody opens it for
            // writing, and the test would stop here.
            readerFd =
                ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            QVERIFY(readerFd >= 0);
        }
        struct stat before {};
        // lstat also succeeds on a link that loops onto itself, where stat would fail with ELOOP.
        // The before and after comparison therefore covers the links too.
        const bool existed = ::lstat(QFile::encodeName(path).constData(), &before) == 0;
        // Opening a FIFO for writing can wait without end when nobody reads from it. In a child
        // such a wait is kept out of the test process.
        const QString got = runInChild(
            [&] {
                TestLines lines;
                lines.text = QStringLiteral("new");
                return outcome([&] { lines.SaveToFile(path, TEncoding::UTF8()); });
            },
            false, 10);
        if (readerFd >= 0) {
            char buf[16];
            // Zero means end of file: no data is left in the pipe and no writer holds it open.
            // Bytes written by the save would still be in the pipe, since this reader stayed open
            // throughout.
            QCOMPARE(::read(readerFd, buf, sizeof buf), ssize_t(0)); // nothing was written into it
            ::close(readerFd);
        }
        // The empty name is reported as the current folder's.
        QCOMPARE(got, createError(name.isEmpty() ? QDir::currentPath() : path, reason));
        QCOMPARE(leftovers(dir.path(), entries), QStringList());
        // leftovers() looks for names too many; the count also catches an entry that has vanished.
        // Without QDir::System the listing would leave out FIFOs and links that lead nowhere.
        QCOMPARE(QDir(dir.path())
                     .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                     .size(),
                 entries.size());
        if (existed) {
            struct stat after {};
            QCOMPARE(::lstat(QFile::encodeName(path).constData(), &after), 0);
            // The same inode and mode show that the refused save left the node itself in place and
            // did not put a new one under its name.
            QCOMPARE(after.st_ino, before.st_ino);
            QCOMPARE(after.st_mode, before.st_mode);
        }
    }

    void saveAsNobody_data()
    {
        QTest::addColumn<bool>("exists");   // f.txt is there before the save
        QTest::addColumn<bool>("rootOwns"); // it is root's, not the saving user's
        QTest::addColumn<int>("fileMode");
        QTest::addColumn<int>("folderMode");
        QTest::addColumn<int>("error"); // 0: the save succeeds, in place
        // The folder's permissions would allow a rename over this file, because renaming asks for
        // write permission on the folder and not on the file. The save is still expected to
        // respect the file's own mode.
        QTest::newRow("read-only file in a writable directory")
            << true << false << 0444 << 0777 << EACCES;
        QTest::newRow("another's file without write permission")
            << true << true << 0644 << 0777 << EACCES;
        QTest::newRow("new file in a read-only directory") << false << false << 0 << 0555 << EACCES;
        // No temporary file can be created in a 0555 folder by this user, but the file itself can
        // be opened for writing, so writing in place is the way left.
        QTest::newRow("writable file in a read-only directory: in place")
            << true << false << 0644 << 0555 << 0;
        // A new file would belong to the saving user, who cannot give it to root. Writing in place
        // keeps the owner although the folder would allow a replacement.
        QTest::newRow("another's writable file: in place, owner kept")
            << true << true << 0666 << 0777 << 0;
    }

    void saveAsNobody()
    {
        QFETCH(bool, exists);
        QFETCH(bool, rootOwns);
        QFETCH(int, fileMode);
        QFETCH(int, folderMode);
        QFETCH(int, error);
        const bool root = ::geteuid() == 0;
        if (rootOwns && !root)
            QSKIP("staging another user's file needs root");
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("f.txt"));
        const QByteArray name = QFile::encodeName(path);
        // In place, the new bytes go over the old ones, so a file that is not cut to its new
        // length would show the tail of this longer text.
        const QByteArray old = "old content, longer than the new";
        // Started as root, the test hands the file to nobody and saves as nobody, because root
        // would pass the permission checks that the rows are about. Started as an ordinary user,
        // it saves as that user.
        const uid_t who = root ? NobodyUid : ::geteuid();
        const gid_t whoGroup = root ? NogroupGid : ::getegid();
        if (exists) {
            fixture(dir, old);
            if (!rootOwns)
                QCOMPARE(::chown(name.constData(), who, whoGroup), 0);
            QCOMPARE(::chmod(name.constData(), static_cast<mode_t>(fileMode)), 0);
        }
        // The folder's mode comes last: at 0555 an ordinary user could no longer create the file
        // in it.
        QCOMPARE(
            ::chmod(QFile::encodeName(dir.path()).constData(), static_cast<mode_t>(folderMode)), 0);
        struct stat before {};
        QCOMPARE(::stat(name.constData(), &before) == 0, exists);

        const QString got = runInChild(
            [&] {
                TestLines lines;
                lines.text = QStringLiteral("new");
                return outcome([&] { lines.SaveToFile(path, TEncoding::ASCII()); });
            },
            true);
        // Write permission on the folder comes back before a skip or a failed check can end the
        // function. Otherwise an ordinary user's temporary folder could not be emptied and
        // removed.
        QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0700), 0);
        SKIP_IF_CHILD_SKIPPED(got);

        QCOMPARE(leftovers(dir.path(), {QStringLiteral("f.txt")}), QStringList());
        if (error != 0) {
            QCOMPARE(got, createError(path, SysErrorMessage(error)));
            if (exists)
                QCOMPARE(readBytes(path), old);
            else
                QVERIFY(!QFileInfo::exists(path));
            return;
        }
        QCOMPARE(got, QStringLiteral("ok"));
        QCOMPARE(readBytes(path), QByteArrayLiteral("new"));
        struct stat after {};
        QCOMPARE(::stat(name.constData(), &after), 0);
        // An unchanged inode proves that the file was written in place, and with it the owner,
        // group and mode have to be the old ones.
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(after.st_uid, before.st_uid);
        QCOMPARE(after.st_gid, before.st_gid);
        QCOMPARE(after.st_mode, before.st_mode);
    }

    // The size limit stops the write at the first byte, in the middle, at
    // the last byte; exactly enough room succeeds.
    void fileSizeLimit_data()
    {
        QTest::addColumn<QString>("where");
        QTest::addColumn<bool>("hardLinked");
        // Two ways of writing times four limits give eight rows, with names such as "middle byte,
        // replacing".
        for (bool linked : {false, true}) {
            const char* how = linked ? "in place (hard link)" : "replacing";
            for (const char* where : {"first", "middle", "last", "enough"})
                QTest::addRow("%s byte, %s", where, how) << QString::fromLatin1(where) << linked;
        }
    }

    void fileSizeLimit()
    {
        QFETCH(QString, where);
        QFETCH(bool, hardLinked);
        QTemporaryDir dir;
        const QByteArray old = "old content";
        const QString path = fixture(dir, old);
        QStringList names{QStringLiteral("f.txt")};
        // A second name makes the save write in place, since a rename would leave g.txt with the
        // old content.
        if (hardLinked) {
            QCOMPARE(::link(QFile::encodeName(path).constData(),
                            QFile::encodeName(dir.filePath(QStringLiteral("g.txt"))).constData()),
                     0);
            names << QStringLiteral("g.txt");
        }
        const QString text(3000, QLatin1Char('t'));
        const qint64 total = 3 + text.size(); // preamble + text in UTF-8
        // With 3003 bytes in all, the limits are 0 for "first", which keeps this starting value,
        // 1501 for "middle", 3002 for "last" and 3003 for "enough".
        rlim_t limit = 0;
        if (where == u"middle")
            limit = rlim_t(total / 2);
        else if (where == u"last")
            limit = rlim_t(total - 1);
        else if (where == u"enough")
            limit = rlim_t(total);

        const QString got = runInChild([&] {
            struct rlimit lim {};
            // The hard limit is lowered as well, and an ordinary process cannot raise it again, so
            // this belongs in the child. A write beyond the limit also raises SIGXFSZ, which ends
            // a process by default; the failing rows expect an error text, so that default must
            // not be in force here.
            lim.rlim_cur = lim.rlim_max = limit;
            if (::setrlimit(RLIMIT_FSIZE, &lim) != 0)
                return QStringLiteral("setrlimit failed");
            TestLines lines;
            lines.text = text;
            return outcome([&] { lines.SaveToFile(path, TEncoding::UTF8()); });
        });
        QCOMPARE(leftovers(dir.path(), names), QStringList());
        if (where == u"enough") {
            QCOMPARE(got, QStringLiteral("ok"));
            QCOMPARE(readBytes(path), QByteArray("\xEF\xBB\xBF") + text.toLatin1());
        } else {
            QCOMPARE(got, WriteErrorText);
            // In the hard-link rows the file being written is the old one itself, so the old bytes
            // must be there even if the failure came after writing had begun.
            QCOMPARE(readBytes(path), old);
        }
    }

    void fullDisk_data()
    {
        QTest::addColumn<int>("freePages");
        QTest::addColumn<bool>("hardLinked");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("full, first byte") << 0 << false << false;
        QTest::newRow("one page free, fails in the middle") << 1 << false << false;
        // The hard-linked file already has a page of its own, which could be overwritten before
        // the room runs out. The old content is expected afterwards all the same.
        QTest::newRow("full, in place") << 0 << true << false;
        QTest::newRow("enough room") << 8 << false << true;
    }

    void fullDisk()
    {
        QFETCH(int, freePages);
        QFETCH(bool, hardLinked);
        QFETCH(bool, succeeds);
        if (::geteuid() != 0)
            QSKIP("mounting a small tmpfs needs root");
        QTemporaryDir dir;
        const QString mountPoint = dir.filePath(QStringLiteral("fs"));
        QVERIFY(QDir().mkdir(mountPoint));
        const QString path = mountPoint + QStringLiteral("/f.txt");
        const QByteArray old = "old content";
        // The text is 20480 bytes, five pages of 4096. With no page or one page free it cannot fit
        // beside the old file; with eight it can.
        const QString text(5 * 4096, QLatin1Char('t'));

        // Everything happens in a child with a private mount namespace: the
        // tmpfs vanishes with it.
        const QString got = runInChild([&]() -> QString {
            if (::unshare(CLONE_NEWNS) != 0)
                return QStringLiteral("SKIP no private mount namespace: ") +
                       QString::fromLocal8Bit(std::strerror(errno));
            // A new mount namespace starts with the propagation settings of the old one. Without
            // this step, a mount made below a shared "/" would also appear outside the child.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return QStringLiteral("SKIP cannot make / private: ") +
                       QString::fromLocal8Bit(std::strerror(errno));
            // 64k is sixteen pages of 4096, enough for the "enough room" row and quickly filled
            // for the others.
            if (::mount("tmpfs", QFile::encodeName(mountPoint).constData(), "tmpfs", 0,
                        "size=64k,mode=0755") != 0)
                return QStringLiteral("SKIP cannot mount tmpfs: ") +
                       QString::fromLocal8Bit(std::strerror(errno));
            if (!writeBytes(path, old))
                return QStringLiteral("cannot stage the old file");
            // The filler is listed from the start, so that leftovers() does not take it for
            // something the save left behind.
            QStringList names{QStringLiteral("f.txt"), QStringLiteral("filler")};
            if (hardLinked) {
                if (::link(QFile::encodeName(path).constData(),
                           QFile::encodeName(mountPoint + QStringLiteral("/g.txt")).constData()) !=
                    0)
                    return QStringLiteral("link failed");
                names << QStringLiteral("g.txt");
            }
            // Fill the file system, then give back the pages asked for.
            const QByteArray filler = QFile::encodeName(mountPoint + QStringLiteral("/filler"));
            const int fd =
                ::open(filler.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const QByteArray page(4096, 'f');
            qint64 size = 0;
            // A write may take fewer bytes than asked when little room is left, so the size adds
            // up what was really written. The loop ends at the first call that writes nothing, and
            // errno must then say that the disk is full.
            for (;;) {
                const ssize_t n = ::write(fd, page.constData(), static_cast<size_t>(page.size()));
                if (n <= 0)
                    break;
                size += n;
            }
            if (errno != ENOSPC)
                return QStringLiteral("filling stopped early");
            // Cutting the filler's end gives whole pages back. A filler of 61440 bytes with 8
            // pages to free shrinks to 61440 - 32768 = 28672. The max keeps the length from going
            // negative if the filler is smaller than the room asked for.
            if (::ftruncate(fd, static_cast<off_t>(
                                    std::max<qint64>(0, size - qint64(freePages) * 4096))) != 0)
                return QStringLiteral("ftruncate failed");
            ::close(fd);

            TestLines lines;
            lines.text = text;
            QString r = outcome([&] { lines.SaveToFile(path, TEncoding::ASCII()); });
            // The content is judged inside the child, because the mount cannot be seen from the
            // parent. Anything that is neither the old nor the new text counts as damage, and its
            // length goes into the message.
            const QByteArray now = readBytes(path);
            if (now == old)
                r += QStringLiteral(" | old content");
            else if (now == text.toLatin1())
                r += QStringLiteral(" | new content");
            else
                r += QStringLiteral(" | damaged (%1 bytes)").arg(now.size());
            const QStringList extra = leftovers(mountPoint, names);
            if (!extra.isEmpty())
                r += QStringLiteral(" | left behind: ") + extra.join(u' ');
            return r;
        });
        SKIP_IF_CHILD_SKIPPED(got);
        if (succeeds)
            QCOMPARE(got, QStringLiteral("ok | new content"));
        else
            QCOMPARE(got, WriteErrorText + QStringLiteral(" | old content"));
    }

    void stagedFaults_data() { StagedFaultRows(false); }

    void stagedFaults() { StagedFault(); }

    // A folder whose files cannot be renamed or removed (chattr +a, +i)
    // takes no temporary file: the file is written in place, with its
    // backup in the cache folder, and nothing is left beside it.
    void folderKeepsItsFiles_data()
    {
        QTest::addColumn<int>("flag");
        // An append-only folder still lets files be created, so a temporary file made there could
        // be neither renamed nor removed. An immutable folder refuses even the creation.
        QTest::newRow("append-only folder") << int(FS_APPEND_FL);
        QTest::newRow("immutable folder") << int(FS_IMMUTABLE_FL);
    }

    void folderKeepsItsFiles()
    {
        QFETCH(int, flag);
        QTemporaryDir dir;
        const QString path = fixture(dir, "old content, longer than the new");
        const ino_t before = inodeOf(path);
        const int folder =
            ::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(folder >= 0);
        int flags = 0;
        // The flags are read first for two reasons: the new one is added without losing those
        // already set, and the original value can be written back at the end.
        if (::ioctl(folder, FS_IOC_GETFLAGS, &flags) != 0) {
            ::close(folder);
            QSKIP("the file system of the temporary folder keeps no inode flags");
        }
        int set = flags | flag;
        if (::ioctl(folder, FS_IOC_SETFLAGS, &set) != 0) {
            // errno is saved before the close, which may overwrite it.
            const int err = errno;
            ::close(folder);
            QSKIP(qPrintable(QStringLiteral("cannot set the folder's flag: ") +
                             QString::fromLocal8Bit(std::strerror(err))));
        }
        TestLines lines;
        lines.text = QStringLiteral("new");
        const QString got = outcome([&] { lines.SaveToFile(path, TEncoding::ASCII()); });
        // The listing is taken while the flag is still set. The flags then go back before the
        // results are compared, because QTemporaryDir could not remove the folder otherwise.
        const QStringList extra = leftovers(dir.path(), {QStringLiteral("f.txt")});
        QCOMPARE(::ioctl(folder, FS_IOC_SETFLAGS, &flags), 0);
        ::close(folder);
        QCOMPARE(got, QStringLiteral("ok"));
        QCOMPARE(extra, QStringList());
        QCOMPARE(readBytes(path), QByteArrayLiteral("new"));
        QCOMPARE(inodeOf(path), before);
    }

    // With no descriptor left for a temporary file or a backup, nothing is
    // written and the message names the cause: every limit from the first
    // free descriptor up gives that refusal or a whole save.
    void noDescriptorLeft_data()
    {
        QTest::addColumn<bool>("inPlace");
        QTest::newRow("replacing") << false;
        QTest::newRow("in place (hard link)") << true;
    }

    void noDescriptorLeft()
    {
        QFETCH(bool, inPlace);
        QTemporaryDir dir;
        QStringList names;
        const QByteArray old = oldContent();
        const QString path = stageTarget(dir, old, inPlace, names);
        const QString refused = createError(path, SysErrorMessage(EMFILE));
        const QString got = runInChild([&] {
            QStringList seen;
            for (int extra = 0; extra < 16; ++extra) {
                // dup returns the lowest free descriptor number. The limit is one above the
                // highest number allowed, so lowest + extra leaves at most `extra` descriptors to
                // open: with lowest 5 and extra 2, numbers 5 and 6 can be had and 7 fails with
                // EMFILE.
                const int lowest = ::dup(0);
                ::close(lowest);
                struct rlimit lim {};
                ::getrlimit(RLIMIT_NOFILE, &lim);
                const rlim_t saved = lim.rlim_cur;
                // The soft limit alone is lowered. Raising it again up to the hard limit needs no
                // privilege, so each round can put it back.
                lim.rlim_cur = static_cast<rlim_t>(lowest + extra);
                if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
                    return QStringLiteral("setrlimit failed");
                TestLines lines;
                lines.text = QStringLiteral("new");
                const QString r = outcome([&] { lines.SaveToFile(path, TEncoding::ASCII()); });
                // The limit goes back before the results are read, since reading the file and
                // listing the folder need descriptors themselves.
                lim.rlim_cur = saved;
                ::setrlimit(RLIMIT_NOFILE, &lim);
                const QByteArray now = readBytes(path);
                const QStringList extraFiles = leftovers(dir.path(), names);
                if (!extraFiles.isEmpty())
                    return QStringLiteral("left behind: ") + extraFiles.join(u' ');
                // The first successful save ends the loop. If it came with no refusal before it,
                // the answer would be ",ok" and the comparison in the parent would fail.
                if (r == u"ok")
                    return now == "new" ? seen.join(u',') + QStringLiteral(",ok")
                                        : QStringLiteral("ok but ") + QString::fromLatin1(now);
                if (r != refused || now != old)
                    return QStringLiteral("%1 descriptors: %2").arg(extra).arg(r);
                // Refusals are noted once however many rounds give them, so the expected text does
                // not depend on how many descriptors a save needs.
                if (!seen.contains(QStringLiteral("refused")))
                    seen << QStringLiteral("refused");
            }
            return QStringLiteral("never saved");
        });
        QCOMPARE(got, QStringLiteral("refused,ok"));
    }

    // A running program cannot be opened for writing (ETXTBSY), but a new
    // file can be renamed over it: the save replaces it. With a second
    // name, replacing would break the link and writing in place is not
    // allowed: the save is refused with the system's reason.
    void runningProgram_data()
    {
        QTest::addColumn<bool>("hardLinked");
        QTest::newRow("one name: replaced") << false;
        QTest::newRow("two names: refused, text file busy") << true;
    }

    void runningProgram()
    {
        QFETCH(bool, hardLinked);
        QFile sleeper(QStringLiteral("/bin/sleep"));
        if (!sleeper.open(QIODevice::ReadOnly))
            QSKIP("no /bin/sleep to run");
        QTemporaryDir dir;
        QStringList names;
        // The test runs a copy of the program, so the save is aimed at a file in the temporary
        // folder and not at the system's own.
        const QByteArray program = sleeper.readAll();
        const QString path = stageTarget(dir, program, hardLinked, names);
        const QByteArray name = QFile::encodeName(path);
        QCOMPARE(::chmod(name.constData(), 0755), 0);
        const ino_t before = inodeOf(path);

        // The pipe's end closes when the exec has happened.
        int ready[2];
        // O_CLOEXEC makes a successful exec close the child's writing end, which the parent sees
        // as end of file. If the exec fails, _exit closes it too, and the probe below shows that
        // no program is running from the file.
        QCOMPARE(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t running = ::fork();
        QVERIFY(running >= 0);
        if (running == 0) {
            ::close(ready[0]);
            // The program has to outlast the save; the parent kills it afterwards and does not
            // wait for the sixty seconds to pass.
            char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
            ::execv(name.constData(), argv);
            ::_exit(127);
        }
        ::close(ready[1]);
        char byte;
        // The parent has closed its own writing end by now; with that open, end of file would not
        // come. An interrupted read is repeated, and a return of 0 ends the wait.
        while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(ready[0]);
        const int probe = ::open(name.constData(), O_WRONLY | O_CLOEXEC);
        // errno is kept at once, since the close and the save that follow can change it.
        const int probeErr = errno;
        if (probe >= 0)
            ::close(probe);

        TestLines lines;
        lines.text = QStringLiteral("new");
        const QString got = outcome([&] { lines.SaveToFile(path, TEncoding::ASCII()); });
        // With WNOHANG, waitpid returns 0 while the child has not ended. The program is killed and
        // waited for before the checks start, so that a failing one leaves no process running.
        const bool stillRunning = ::waitpid(running, nullptr, WNOHANG) == 0;
        ::kill(running, SIGKILL);
        ::waitpid(running, nullptr, 0);

        QCOMPARE(probe, -1); // the program really runs from this file
        QCOMPARE(probeErr, ETXTBSY);
        QVERIFY(stillRunning);
        QCOMPARE(leftovers(dir.path(), names), QStringList());
        if (hardLinked) {
            QCOMPARE(got, createError(path, SysErrorMessage(ETXTBSY)));
            QCOMPARE(readBytes(path), program);
            QCOMPARE(inodeOf(path), before);
            return;
        }
        QCOMPARE(got, QStringLiteral("ok"));
        QCOMPARE(readBytes(path), QByteArrayLiteral("new"));
        QVERIFY(inodeOf(path) != before);
        // The new file has taken over the mode of the program it replaced, execute bits included.
        QCOMPARE(modeOf(path), 0755);
    }

    void bindMountedFile()
    {
        // A file mounted onto another's name (as a container's /etc/hosts):
        // the rename is refused with EBUSY, the file is written in place.
        QTemporaryDir dir;
        const QString source = fixture(dir, "the mounted file", QStringLiteral("source.txt"));
        const QString target = fixture(dir, "under the mount", QStringLiteral("target.txt"));
        const QString got = runInChild([&]() -> QString {
            // An empty answer means that the namespace was entered; otherwise the text says why
            // not and becomes the reason for skipping.
            const QString why = LoopMount::EnterPrivateMountNamespace();
            if (!why.isEmpty())
                return QStringLiteral("SKIP ") + why;
            // From here on the target's name leads to the source's inode, within this child's
            // namespace alone.
            if (::mount(QFile::encodeName(source).constData(),
                        QFile::encodeName(target).constData(), nullptr, MS_BIND, nullptr) != 0)
                return QStringLiteral("SKIP cannot bind-mount a file: ") +
                       QString::fromLocal8Bit(std::strerror(errno));
            TestLines lines;
            lines.text = QStringLiteral("new");
            QString r = outcome([&] { lines.SaveToFile(target, TEncoding::ASCII()); });
            r += QStringLiteral(" | ") + QString::fromLatin1(readBytes(target));
            const QStringList extra =
                leftovers(dir.path(), {QStringLiteral("source.txt"), QStringLiteral("target.txt")});
            if (!extra.isEmpty())
                r += QStringLiteral(" | left behind: ") + extra.join(u' ');
            return r;
        });
        SKIP_IF_CHILD_SKIPPED(got);
        QCOMPARE(got, QStringLiteral("ok | new"));
        // The parent does not see the mount. The new text is in source.txt because the child wrote
        // to that inode, while target.txt shows its own content, which lay covered and untouched.
        QCOMPARE(readBytes(source), QByteArrayLiteral("new")); // the mounted file itself
        QCOMPARE(readBytes(target), QByteArrayLiteral("under the mount"));
    }

    void linkRulesAreTheKernels_data()
    {
        QTest::addColumn<QString>("rule");
        QTest::newRow("link on a nosymfollow mount") << "nosymfollow";
        QTest::newRow("dangling link on a nosymfollow mount") << "nosymfollow-dangling";
        QTest::newRow("link planted by nobody in a sticky folder") << "protected";
    }

    void linkRulesAreTheKernels()
    {
        // The save follows links as the kernel does, so that the kernel's
        // rules refuse what they refuse; readlink would still read them.
        QFETCH(QString, rule);
        QTemporaryDir dir;
        // QTemporaryDir makes its folder with mode 0700. The child that plants the link as nobody
        // needs the search permission that 0755 gives.
        QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        const QString real = fixture(dir, "real content", QStringLiteral("real.txt"));
        const QString folder = dir.filePath(QStringLiteral("links"));
        QVERIFY(QDir().mkdir(folder));
        const QString link = folder + QStringLiteral("/link.txt");
        const QByteArray linkName = QFile::encodeName(link);
        // new.txt is not created by the test. If the save followed the dangling link, the file
        // would turn up in the folder and fail the leftovers check.
        const QByteArray pointsAt =
            QFile::encodeName(rule == u"nosymfollow-dangling" ? dir.filePath("new.txt") : real);
        if (rule == u"protected") {
            QFile knob(QStringLiteral("/proc/sys/fs/protected_symlinks"));
            if (!knob.open(QIODevice::ReadOnly) || knob.readAll().trimmed() != "1")
                QSKIP(
                    "fs.protected_symlinks is off on this machine: the kernel follows such links");
            if (::geteuid() != 0)
                QSKIP("planting a link as another user needs root");
            // The kernel's rule applies to sticky folders that everybody may write to. There a
            // link is followed if its owner is the follower or the folder's owner; here the link
            // is nobody's, and both the others are root.
            QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 01777), 0);
            const QString planted = runInChild(
                [&] {
                    return ::symlink(pointsAt.constData(), linkName.constData()) == 0
                               ? QStringLiteral("ok")
                               : QStringLiteral("symlink failed");
                },
                true);
            SKIP_IF_CHILD_SKIPPED(planted);
            QCOMPARE(planted, QStringLiteral("ok"));
        } else {
            QCOMPARE(::symlink(pointsAt.constData(), linkName.constData()), 0);
        }
        const QString got = runInChild([&]() -> QString {
            if (rule != u"protected") {
                QString why = LoopMount::EnterPrivateMountNamespace();
                const QByteArray f = QFile::encodeName(folder);
                // nosymfollow is a property of a mount, so the folder is first bound onto itself
                // to become one and then remounted with the flag. The || stops at the first
                // failing call, so errno belongs to that call.
                if (why.isEmpty() &&
                    (::mount(f.constData(), f.constData(), nullptr, MS_BIND, nullptr) != 0 ||
                     ::mount(nullptr, f.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_NOSYMFOLLOW,
                             nullptr) != 0))
                    why = QStringLiteral("cannot mount with nosymfollow: ") +
                          QString::fromLocal8Bit(std::strerror(errno));
                if (!why.isEmpty())
                    return QStringLiteral("SKIP ") + why;
            }
            // What the kernel says to following the link, and what the save does.
            char buf[PATH_MAX];
            // Reading the link's text has to work, or the test would not show the difference
            // between reading a link and following it.
            if (::readlink(linkName.constData(), buf, sizeof buf) <= 0)
                return QStringLiteral("readlink failed");
            // O_CREAT lets the dangling link count as well: without the rule, this open would
            // create the file it points to. The error number is kept for the comparison with the
            // save's own.
            const int fd = ::open(linkName.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            const int err = errno;
            if (fd >= 0) {
                ::close(fd);
                return QStringLiteral("the kernel followed the link");
            }
            TestLines lines;
            lines.text = QStringLiteral("new");
            return outcome([&] { lines.SaveToFile(link, TEncoding::ASCII()); }) +
                   QStringLiteral(" | kernel: ") + SysErrorMessage(err);
        });
        SKIP_IF_CHILD_SKIPPED(got);
        const int err = rule == u"protected" ? EACCES : ELOOP;
        // The save must give the same reason as the kernel's open, and its message names the link
        // that was passed in, not the file it points to.
        QCOMPARE(got, createError(link, SysErrorMessage(err)) + QStringLiteral(" | kernel: ") +
                          SysErrorMessage(err));
        QCOMPARE(readBytes(real), QByteArrayLiteral("real content"));
        QCOMPARE(leftovers(dir.path(), {QStringLiteral("real.txt"), QStringLiteral("links")}),
                 QStringList());
        QCOMPARE(leftovers(folder, {QStringLiteral("link.txt")}), QStringList());
    }

    void longPath_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<QString>("kind");
        // PATH_MAX counts the terminating zero, so PATH_MAX - 1 is the longest path that a system
        // call accepts.
        for (int length : {4000, PATH_MAX - 1}) {
            for (const char* kind : {"new", "existing", "in place"})
                QTest::addRow("%d characters, %s", length, kind) << length << kind;
        }
    }

    void longPath()
    {
        // The temporary file's and the backup's names are longer than the
        // file's; only the folder's descriptor makes them reachable.
        QFETCH(int, length);
        QFETCH(QString, kind);
        QTemporaryDir dir;
        QString folder = dir.path();
        const QString name = QStringLiteral("f.txt");
        while (folder.size() + 1 + name.size() < length) {
            // The 2 stands for two slashes, before the new part and before the name. A folder of
            // 17 characters and a length of 4000 leave 3976. Parts of at most 200 stay below the
            // usual limit of 255 for one name; after nineteen of them the folder has 3836
            // characters, and a last part of 157 makes it 3994, so the path comes to 4000.
            const qsizetype room = length - folder.size() - 2 - name.size();
            const qsizetype part = std::min<qsizetype>(room, 200);
            // This happens when a single character is missing: a folder of 3993 leaves room for a
            // slash and no name after it. The loop then stops, and the length check below reports
            // that the path came out too short.
            if (part < 1)
                break;
            folder += u'/' + QString(part, QLatin1Char('d'));
        }
        const QString path = folder + u'/' + name;
        QCOMPARE(path.size(), length);
        QVERIFY(QDir().mkpath(folder));
        QStringList names{name};
        if (kind != u"new") {
            QVERIFY(writeBytes(path, "old content"));
            if (kind == u"in place") {
                QCOMPARE(::link(QFile::encodeName(path).constData(),
                                QFile::encodeName(folder + QStringLiteral("/g.txt")).constData()),
                         0);
                names << QStringLiteral("g.txt");
            }
        }
        // For a new file there is no inode yet; the value is used for the rows written in place
        // alone.
        const ino_t before = inodeOf(path);
        TestLines lines;
        lines.text = QStringLiteral("new");
        QCOMPARE(outcome([&] { lines.SaveToFile(path, TEncoding::ASCII()); }),
                 QStringLiteral("ok"));
        QCOMPARE(readBytes(path), QByteArrayLiteral("new"));
        if (kind == u"in place")
            QCOMPARE(inodeOf(path), before);
        QCOMPARE(leftovers(folder, names), QStringList());
    }
};

// The guiless main sets up a QCoreApplication, so no display is needed. The moc file is included
// below because a class with Q_OBJECT that is declared in a source file needs its generated code
// in the same unit.
QTEST_GUILESS_MAIN(tst_FileReplace)
#include "tst_filereplace.moc"
