// What a save keeps of a file's attributes: mode, ACLs, extended
// attributes; a new file gets what the kernel gives it.

#include "../common/FileXattrs.h"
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
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "../common/Sanitizers.h"

namespace {

// Whether nobody (uid and gid 65534, no other groups) can open the file
// open on `fd` for reading, tried in a forked child through its name.
bool nobodyCanOpen(int fd)
{
    // The buffer bounds the path that the child opens. It is filled before the fork, so the child
    // only has to change identity and call open.
    char buf[PATH_MAX];
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
    // readlink writes no terminating zero, so one byte is held back for the one added below.
    const ssize_t n = ::readlink(self.constData(), buf, sizeof buf - 1);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    const pid_t child = ::fork();
    if (child == 0) {
        // The order matters: once the user IDs are given up, the process may no longer change its
        // groups. Clearing the supplementary groups first keeps a group inherited from root from
        // letting the child in. Real, effective and saved IDs all change, so the open is judged as
        // nobody alone.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(NogroupGid, NogroupGid, NogroupGid) != 0 ||
            ::setresuid(NobodyUid, NobodyUid, NobodyUid) != 0)
            ::_exit(2);
        ::_exit(::open(buf, O_RDONLY | O_CLOEXEC) >= 0 ? 0 : 1);
    }
    // An interrupted waitpid is tried again. Of the child's exit codes only 0 yields true: 1 (open
    // refused) and 2 (identity not changed) both come back as false.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

// The tests share one pattern: stage a file in a temporary folder, take its attributes, mode and
// often its inode as a snapshot, save through TestLines, then compare. The inode tells the two
// save paths apart: a new number means the file was replaced, the same number means it was written
// in place. Rows that need root or a file system feature skip when it is missing.
class tst_FileAttributes : public QObject {
    Q_OBJECT

  private:
    SaveEnvironment environment;

  private slots:
    // Qt Test runs initTestCase once before the first test and cleanup after each data row,
    // including rows that failed or skipped.
    void initTestCase() { environment.Init(); }
    void cleanup() { environment.Cleanup(); }

    void attributesKept_data()
    {
        // The kind strings are matched by substring, so "acl+user" stages both an ACL and a user
        // attribute. "plain-in-default-acl" contains "acl" too, which is why the test excludes it
        // by name wherever it handles ACLs on the file.
        QTest::addColumn<QString>("kind");
        QTest::newRow("ACL whose mask lets the group write, group entry read-only") << "acl";
        QTest::newRow("user attribute with binary bytes") << "user";
        QTest::newRow("ACL and user attribute") << "acl+user";
        QTest::newRow("security attribute, as root") << "security";
        QTest::newRow("trusted attribute, as root") << "trusted";
        QTest::newRow("no ACL, in a folder with a default ACL") << "plain-in-default-acl";
    }

    void attributesKept()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        // The probe value is the smallest ACL, owner rw-, group r--, other r--, which says no more
        // than mode 0644. It gates all rows, also those that set no ACL on the file.
        const QString why = attributeSupport(
            dir.path(), AclAccess,
            aclValue(
                {{AclUserObj, 6, AclNoId}, {AclGroupObj, 4, AclNoId}, {AclOther, 4, AclNoId}}));
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        if ((kind == u"security" || kind == u"trusted") && ::geteuid() != 0)
            QSKIP("setting security.* and trusted.* attributes needs root");
        const QString path = fixture(dir, "old content");
        // The mode is set before the ACL, because a chmod on a file with an ACL changes the mask.
        // Rows without an ACL keep 0640.
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0640), 0);
        // The group entry is r-- but the mask is rw-, so stat shows 0660 though the owning group
        // may only read. A save that carried over the mode without the ACL would give that group
        // write access.
        if (kind.contains(QLatin1String("acl")) && kind != u"plain-in-default-acl")
            QVERIFY(setAttribute(path, AclAccess,
                                 aclValue({{AclUserObj, 6, AclNoId},
                                           {AclUser, 6, NobodyUid},
                                           {AclGroupObj, 4, AclNoId},
                                           {AclMask, 6, AclNoId},
                                           {AclOther, 0, AclNoId}})));
        // The length 9 is passed explicitly because the value starts with a zero byte. Taken as a
        // C string it would be empty, and the row would not test binary data.
        if (kind.contains(QLatin1String("user")))
            QVERIFY(setAttribute(path, "user.quillet.note", QByteArray("\0\xFF note \x01", 9)));
        if (kind == u"security" && !setAttribute(path, "security.quillet", "label"))
            QSKIP("this file system refuses security.* attributes");
        if (kind == u"trusted")
            QVERIFY(setAttribute(path, "trusted.quillet", QByteArray("\x02\x03", 2)));
        // A default ACL acts only when a file is created, so f.txt, which already exists, stays
        // without one. The replacement made in this folder inherits an ACL, and the save has to
        // get rid of it for the comparison with the snapshot to hold.
        if (kind == u"plain-in-default-acl")
            QVERIFY(setAttribute(dir.path(), AclDefault,
                                 aclValue({{AclUserObj, 7, AclNoId},
                                           {AclUser, 7, NobodyUid},
                                           {AclGroupObj, 5, AclNoId},
                                           {AclMask, 7, AclNoId},
                                           {AclOther, 5, AclNoId}})));
        // The snapshot comes after all staging, so it is exactly what the save has to reproduce.
        const Attributes before = attributesOf(path);
        const int modeBefore = modeOf(path);
        const ino_t inodeBefore = inodeOf(path);
        if (kind.contains(QLatin1String("acl")) && kind != u"plain-in-default-acl")
            QCOMPARE(modeBefore, 0660); // the mask shows as the group bits

        TestLines lines;
        lines.text = QStringLiteral("new");
        lines.SaveToFile(path, TEncoding::ASCII());
        QCOMPARE(readBytes(path), QByteArrayLiteral("new"));
        QVERIFY(inodeOf(path) != inodeBefore); // replaced, not written in place
        QCOMPARE(attributesOf(path), before);
        QCOMPARE(modeOf(path), modeBefore);
        QCOMPARE(leftovers(dir.path(), {QStringLiteral("f.txt")}), QStringList());
    }

    void newFileLeftToTheKernel_data()
    {
        QTest::addColumn<bool>("throughLink");
        QTest::newRow("new name") << false;
        QTest::newRow("through a link to a new name") << true;
    }

    // The expected result is not written down but taken from a file the kernel creates in the same
    // folder. With this default ACL and a creation mode of 0666, the owner gets 7 & 6 = 6, the
    // mask 6 & 6 = 6 and others 4 & 6 = 4, so the mode is 0664. The umask plays no part where a
    // default ACL exists.
    void newFileLeftToTheKernel()
    {
        // In a folder with a default ACL, a new file gets what a file
        // created with mode 0666 (touch) gets there: ACL, mask and mode.
        QFETCH(bool, throughLink);
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("shared"));
        QVERIFY(QDir().mkdir(folder));
        if (!setAttribute(folder, AclDefault,
                          aclValue({{AclUserObj, 7, AclNoId},
                                    {AclUser, 6, NobodyUid},
                                    {AclGroupObj, 6, AclNoId},
                                    {AclMask, 6, AclNoId},
                                    {AclOther, 4, AclNoId}})))
            QSKIP(qPrintable(QStringLiteral("no default ACLs here: ") +
                             QString::fromLocal8Bit(std::strerror(errno))));
        const QString touched = folder + QStringLiteral("/touched");
        // O_EXCL makes the open fail if the name exists, so the reference file is surely created
        // by this call and takes its ACL from the folder.
        const int fd = ::open(QFile::encodeName(touched).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        QVERIFY(fd >= 0);
        ::close(fd);
        const QString saved = folder + QStringLiteral("/saved.txt");
        QString name = saved;
        // The link's target is relative, so it resolves from the folder that holds the link, to
        // shared/saved.txt. It dangles until the save. The new file has to be created in "shared",
        // where the default ACL applies, and not beside the link.
        if (throughLink) {
            name = dir.filePath(QStringLiteral("link"));
            QCOMPARE(::symlink("shared/saved.txt", QFile::encodeName(name).constData()), 0);
        }
        TestLines lines;
        lines.text = QStringLiteral("new");
        lines.SaveToFile(name, TEncoding::ASCII());
        QCOMPARE(readBytes(saved), QByteArrayLiteral("new"));
        // This shows that the kernel did give the reference file an ACL. Without it the next
        // comparison could pass with two files that both have none.
        QVERIFY(attributesOf(touched).contains(AclAccess));
        QCOMPARE(attributesOf(saved), attributesOf(touched));
        QCOMPARE(modeOf(saved), modeOf(touched));
        QCOMPARE(leftovers(folder, {QStringLiteral("touched"), QStringLiteral("saved.txt")}),
                 QStringList());
    }

    // A file whose ACL shuts nobody out by a named entry while its group
    // bits let nogroup in: at no step of the save can nobody open the
    // temporary file (each attribute call and the first write of the text
    // look), and the saved file has the old attributes and mode exactly.
    void shutOutReaderNeverLetIn_data()
    {
        QTest::addColumn<bool>("defaultAcl"); // the folder's default ACL lets nobody in
        QTest::newRow("named entry user:nobody:---, group nogroup r--") << false;
        QTest::newRow("the same in a folder whose default ACL lets nobody in") << true;
    }

    // The hooks on fsetxattr and pwrite look at the temporary file just before each call goes
    // through, so each look sees the state the previous step left behind.
    void shutOutReaderNeverLetIn()
    {
        QFETCH(bool, defaultAcl);
        if (::geteuid() != 0)
            QSKIP("trying the file as nobody needs root");
        QTemporaryDir dir;
        // QTemporaryDir creates its folder with mode 0700. Nobody could not pass through it, and
        // each probe would be refused whatever the file's own permissions were.
        QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        // A matching named user entry decides before any group entry is considered, so nobody is
        // refused although nogroup may read. With the mode 0640 and group nogroup alone, without
        // this ACL, nobody could read the file. That is the state the save must not pass through.
        const QByteArray shut = aclValue({{AclUserObj, 6, AclNoId},
                                          {AclUser, 0, NobodyUid},
                                          {AclGroupObj, 4, AclNoId},
                                          {AclMask, 4, AclNoId},
                                          {AclOther, 0, AclNoId}});
        const QString why = attributeSupport(dir.path(), AclAccess, shut);
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        // Set before the fixture is made, so the old file inherits this ACL as well. Setting the
        // access ACL below replaces the inherited one.
        if (defaultAcl)
            QVERIFY(setAttribute(dir.path(), AclDefault,
                                 aclValue({{AclUserObj, 7, AclNoId},
                                           {AclUser, 7, NobodyUid},
                                           {AclGroupObj, 7, AclNoId},
                                           {AclMask, 7, AclNoId},
                                           {AclOther, 7, AclNoId}})));
        const QString path = fixture(dir, "old content");
        const QByteArray name = QFile::encodeName(path);
        // Owner, then mode, then ACL: a chmod after the ACL would rewrite its mask. The mask r--
        // agrees with the group bits of 0640, so the mode stays the same.
        QCOMPARE(::chown(name.constData(), 0, NogroupGid), 0);
        QCOMPARE(::chmod(name.constData(), 0640), 0);
        QVERIFY(setAttribute(path, AclAccess, shut));
        QVERIFY(setAttribute(path, "user.quillet.note", "note"));
        const Attributes before = attributesOf(path);
        const int modeBefore = modeOf(path);
        {
            // The old file is probed first. If nobody could open it, finding the temporary file
            // open would prove nothing about the save.
            const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
            QVERIFY(fd >= 0);
            const bool opened = nobodyCanOpen(fd);
            ::close(fd);
            QVERIFY2(!opened, "the old file itself lets nobody in");
        }

        QStringList openedAt;
        int steps = 0;
        bool textWritten = false;
        // Descriptors that are not the temporary file are ignored and not counted. The step is
        // counted before the probe, so the total shows how often the probe ran, whatever it found.
        const auto look = [&](int fd, const QString& step) {
            if (kindOf(fd) != u"temp")
                return;
            ++steps;
            if (nobodyCanOpen(fd))
                openedAt << step;
        };
        fault::install();
        fault::fsetxattr = [&](int fd, const char* attr, const void* value, size_t size,
                               int flags) {
            look(fd, QStringLiteral("before setting ") + QString::fromLatin1(attr));
            return ::fsetxattr(fd, attr, value, size, flags);
        };
        // Only the first write to the temporary file is probed. The flag stays false after a write
        // to any other file, so such a write does not use up the look.
        fault::pwrite = [&](int fd, const void* buffer, size_t count, off_t offset) {
            if (!textWritten) {
                look(fd, QStringLiteral("before the text"));
                textWritten = kindOf(fd) == u"temp";
            }
            return ::pwrite(fd, buffer, count, offset);
        };
        TestLines lines;
        lines.text = QStringLiteral("new");
        const QString got = outcome([&] { lines.SaveToFile(path, TEncoding::ASCII()); });
        // The hooks refer to local variables and are removed before the first check, since a
        // failing QCOMPARE returns from the function at once. outcome hands back a result string,
        // which is checked only afterwards.
        fault::clear();
        QCOMPARE(got, QStringLiteral("ok"));
        QCOMPARE(steps, 3); // two attributes and the text: the probe ran where meant
        QCOMPARE(openedAt, QStringList());
        QCOMPARE(readBytes(path), QByteArrayLiteral("new"));
        QCOMPARE(attributesOf(path), before);
        QCOMPARE(modeOf(path), modeBefore);
        // The group is checked on its own, because the ACL's owning group entry and the mode's
        // group bits name no group. The same bits with another group would grant access to other
        // people.
        struct stat st {};
        QCOMPARE(::stat(name.constData(), &st), 0);
        QCOMPARE(st.st_gid, NogroupGid);
        QCOMPARE(leftovers(dir.path(), {QStringLiteral("f.txt")}), QStringList());
    }

    // A write takes the set-user-ID and set-group-ID bits away (from a writer
    // without CAP_FSETID) and security.capability (from anyone): a save puts
    // them back where it may, on both paths, and names what it could not
    // put back, the new text saved and nothing widened.
    void strippedPrivilegesPutBack_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("capability");
        QTest::addColumn<bool>("nobodyOwns"); // the file is nobody's, else root's
        QTest::addColumn<bool>("asNobody");   // the save runs as nobody
        QTest::addColumn<bool>("inPlace");    // a hard link makes it write in place
        QTest::addColumn<QString>("lost");    // empty: everything kept
        QTest::addColumn<bool>("rootGroup");  // the file's group is root's, not nobody's
        QTest::newRow("in place, set-user-ID, own file, as nobody")
            << 04755 << false << true << true << true << QString() << false;
        QTest::newRow("in place, set-group-ID, own file, as nobody")
            << 02775 << false << true << true << true << QString() << false;
        QTest::newRow("in place, security.capability, as root")
            << 0755 << true << false << false << true << QString() << false;
        // Mode 0777 lets nobody write the text, but only the owner or a privileged process may
        // chmod the file, so neither bit can be put back.
        QTest::newRow("in place, root's set-user-ID and set-group-ID file, as nobody")
            << 06777 << false << false << true << true << "its set-user-ID and set-group-ID bits"
            << false;
        // Owning the file is not enough here: setting security.capability takes a privilege that
        // nobody lacks.
        QTest::newRow("in place, security.capability, own file, as nobody")
            << 0755 << true << true << true << true << "its security.capability attribute" << false;
        QTest::newRow("replacing, set-user-ID, own file, as nobody")
            << 04755 << false << true << true << false << QString() << false;
        QTest::newRow("replacing, security.capability, as root")
            << 0755 << true << false << false << false << QString() << false;
        // The owner may chmod the file, but for an owner outside the file's group the kernel drops
        // the set-group-ID bit without reporting an error. The call's success therefore does not
        // show that the bit is back.
        QTest::newRow("in place, set-group-ID of a group the saver is not in, as nobody")
            << 02775 << false << true << true << true << "its set-group-ID bit" << true;
    }

    void strippedPrivilegesPutBack()
    {
        QFETCH(int, mode);
        QFETCH(bool, capability);
        QFETCH(bool, nobodyOwns);
        QFETCH(bool, asNobody);
        QFETCH(bool, inPlace);
        QFETCH(QString, lost);
        QFETCH(bool, rootGroup);
        if (::geteuid() != 0)
            QSKIP("staging set-user-ID files and capabilities needs root");
        QTemporaryDir dir;
        // Nobody needs write access to the folder to create and rename a replacement there.
        QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0777), 0);
        QStringList names;
        const QString path = stageTarget(dir, oldContent(), inPlace, names);
        const QByteArray name = QFile::encodeName(path);
        // The owner changes first because chown can itself clear the set-ID bits and
        // security.capability. Done after the capability or the chmod below, it would undo the
        // staging.
        if (nobodyOwns)
            QCOMPARE(::chown(name.constData(), NobodyUid, rootGroup ? 0 : NogroupGid), 0);
        // Version 2, effective, CAP_NET_BIND_SERVICE permitted.
        const QByteArray cap("\x01\x00\x00\x02\x00\x04\x00\x00\x00\x00\x00\x00"
                             "\x00\x00\x00\x00\x00\x00\x00\x00",
                             20);
        if (capability && !setAttribute(path, "security.capability", cap))
            QSKIP("this file system refuses security.capability");
        QCOMPARE(::chmod(name.constData(), static_cast<mode_t>(mode)), 0);
        const Attributes before = attributesOf(path);
        const ino_t inode = inodeOf(path);
        const QString text(5000, QLatin1Char('N'));
        // The save runs in a child so that the switch to nobody does not touch the test process,
        // which stays root and can inspect the result and stage the next row.
        const QString got = runInChild(
            [&] {
                TestLines lines;
                lines.text = text;
                return outcome([&] { lines.SaveToFile(path, TEncoding::ASCII()); });
            },
            asNobody);
        SKIP_IF_CHILD_SKIPPED(got);
        QCOMPARE(readBytes(path), text.toLatin1());
        QCOMPARE(inodeOf(path) == inode, inPlace);
        QCOMPARE(leftovers(dir.path(), names), QStringList());
        // With nothing lost, the save must report success and match the snapshot exactly.
        // Otherwise it must raise the error that names the loss, even though the text checked
        // above has been written.
        if (lost.isEmpty()) {
            QCOMPARE(got, QStringLiteral("ok"));
            QCOMPARE(modeOf(path), mode);
            QCOMPARE(attributesOf(path), before);
            return;
        }
        QCOMPARE(got, QStringLiteral("EWriteError: The file \"%1\" was saved without %2. %3")
                          .arg(path, lost, SysErrorMessage(EPERM)));
        // Both sides drop the set-ID bits, so 06777 and a result of 0777 compare equal, while a
        // change in any read, write or execute bit fails.
        QCOMPARE(modeOf(path) & ~06000, mode & ~06000); // nothing widened
        // Either kind of loss will do. For 06777 saved as 0777 the bits differ, 0 against 06000.
        // In the capability row both sides have no such bits, so the attributes must differ.
        QVERIFY((modeOf(path) & 06000) != (mode & 06000) ||
                attributesOf(path) != before); // the loss is real
    }

    void attributeNotGivenWritesInPlace_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("user attribute refused (staged)") << "staged";
        QTest::newRow("security attribute the saver may not set, as nobody") << "security";
    }

    // When a new file cannot be given one of the old attributes, the save writes into the existing
    // file, which keeps its attributes. The unchanged inode shows that this path was taken, and
    // the save must still report "ok".
    void attributeNotGivenWritesInPlace()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0777), 0);
        // The old text is longer than "new", so a write in place that did not cut the file to its
        // new length would leave a tail and fail the byte comparison.
        const QString path = fixture(dir, "old content, longer than the new");
        QString why;
        if (kind == u"staged") {
            why = attributeSupport(dir.path(), "user.quillet.note", "x");
            if (why.isEmpty())
                QVERIFY(setAttribute(path, "user.quillet.note", "note"));
        } else if (::geteuid() != 0) {
            why = QStringLiteral("setting a security.* attribute needs root");
        } else if (!setAttribute(path, "security.quillet", "label")) {
            why = QStringLiteral("this file system refuses security.* attributes");
        } else {
            // The child saves as nobody, so nobody must own the file to be able to write it. The
            // attribute is set before this, while the file is still root's.
            QCOMPARE(::chown(QFile::encodeName(path).constData(), NobodyUid, NogroupGid), 0);
        }
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        const Attributes before = attributesOf(path);
        const ino_t inodeBefore = inodeOf(path);
        const QString got = runInChild(
            [&] {
                if (kind == u"staged") {
                    fault::install();
                    // Setting any user.* attribute fails with EPERM, and other names go to the
                    // real call. This stages the refusal without needing root, and only after the
                    // old file has been given its own attribute.
                    fault::fsetxattr = [](int fd, const char* name, const void* value, size_t size,
                                          int flags) {
                        if (QByteArray(name).startsWith("user."))
                            return fault::fail(EPERM);
                        return ::fsetxattr(fd, name, value, size, flags);
                    };
                }
                TestLines lines;
                lines.text = QStringLiteral("new");
                return outcome([&] { lines.SaveToFile(path, TEncoding::ASCII()); });
            },
            kind == u"security");
        // A skip decided in the child reaches this process only through the returned string, so it
        // is handled before that string is compared with "ok".
        SKIP_IF_CHILD_SKIPPED(got);
        QCOMPARE(got, QStringLiteral("ok"));
        QCOMPARE(readBytes(path), QByteArrayLiteral("new"));
        QCOMPARE(inodeOf(path), inodeBefore);
        QCOMPARE(attributesOf(path), before);
        QCOMPARE(leftovers(dir.path(), {QStringLiteral("f.txt")}), QStringList());
    }
};

// The guiless main sets up a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_FileAttributes)
#include "tst_fileattributes.moc"
