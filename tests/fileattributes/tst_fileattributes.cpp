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
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "../common/Sanitizers.h"

class tst_FileAttributes : public QObject {
    Q_OBJECT

  private:
    SaveEnvironment environment;

  private slots:
    void initTestCase() { environment.Init(); }
    void cleanup() { environment.Cleanup(); }

    void attributesKept_data()
    {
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
        const QString why = attributeSupport(
            dir.path(), AclAccess,
            aclValue(
                {{AclUserObj, 6, AclNoId}, {AclGroupObj, 4, AclNoId}, {AclOther, 4, AclNoId}}));
        if (!why.isEmpty())
            QSKIP(qPrintable(why));
        if ((kind == u"security" || kind == u"trusted") && ::geteuid() != 0)
            QSKIP("setting security.* and trusted.* attributes needs root");
        const QString path = fixture(dir, "old content");
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0640), 0);
        if (kind.contains(QLatin1String("acl")) && kind != u"plain-in-default-acl")
            QVERIFY(setAttribute(path, AclAccess,
                                 aclValue({{AclUserObj, 6, AclNoId},
                                           {AclUser, 6, NobodyUid},
                                           {AclGroupObj, 4, AclNoId},
                                           {AclMask, 6, AclNoId},
                                           {AclOther, 0, AclNoId}})));
        if (kind.contains(QLatin1String("user")))
            QVERIFY(setAttribute(path, "user.quillet.note", QByteArray("\0\xFF note \x01", 9)));
        if (kind == u"security" && !setAttribute(path, "security.quillet", "label"))
            QSKIP("this file system refuses security.* attributes");
        if (kind == u"trusted")
            QVERIFY(setAttribute(path, "trusted.quillet", QByteArray("\x02\x03", 2)));
        if (kind == u"plain-in-default-acl")
            QVERIFY(setAttribute(dir.path(), AclDefault,
                                 aclValue({{AclUserObj, 7, AclNoId},
                                           {AclUser, 7, NobodyUid},
                                           {AclGroupObj, 5, AclNoId},
                                           {AclMask, 7, AclNoId},
                                           {AclOther, 5, AclNoId}})));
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
        const int fd = ::open(QFile::encodeName(touched).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        QVERIFY(fd >= 0);
        ::close(fd);
        const QString saved = folder + QStringLiteral("/saved.txt");
        QString name = saved;
        if (throughLink) {
            name = dir.filePath(QStringLiteral("link"));
            QCOMPARE(::symlink("shared/saved.txt", QFile::encodeName(name).constData()), 0);
        }
        TestLines lines;
        lines.text = QStringLiteral("new");
        lines.SaveToFile(name, TEncoding::ASCII());
        QCOMPARE(readBytes(saved), QByteArrayLiteral("new"));
        QVERIFY(attributesOf(touched).contains(AclAccess));
        QCOMPARE(attributesOf(saved), attributesOf(touched));
        QCOMPARE(modeOf(saved), modeOf(touched));
        QCOMPARE(leftovers(folder, {QStringLiteral("touched"), QStringLiteral("saved.txt")}),
                 QStringList());
    }

    void attributeNotGivenWritesInPlace_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("user attribute refused (staged)") << "staged";
        QTest::newRow("security attribute the saver may not set, as nobody") << "security";
    }

    void attributeNotGivenWritesInPlace()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0777), 0);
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
        SKIP_IF_CHILD_SKIPPED(got);
        QCOMPARE(got, QStringLiteral("ok"));
        QCOMPARE(readBytes(path), QByteArrayLiteral("new"));
        QCOMPARE(inodeOf(path), inodeBefore);
        QCOMPARE(attributesOf(path), before);
        QCOMPARE(leftovers(dir.path(), {QStringLiteral("f.txt")}), QStringList());
    }
};

QTEST_GUILESS_MAIN(tst_FileAttributes)
#include "tst_fileattributes.moc"
