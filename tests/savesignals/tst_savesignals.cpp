// Signals during a save: what a terminating signal leaves behind.

#include "../common/SaveFaults.h"
#include "../common/TextFileTesting.h"
#include "textfile/Encoding.h"
#include "textfile/FileReplace.h"
#include "textfile/Stream.h"
#include "textfile/Strings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QPair>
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
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "../common/Sanitizers.h"

namespace {

// The other signals whose default action ends the program, by name; each
// must be guarded as SIGTERM is.
QList<QPair<const char*, int>> otherTerminatingSignals()
{
    // SIGTERM, SIGINT and SIGHUP are not here because they have rows of their own, as have
    // SIGKILL, which can't be caught, and SIGXFSZ, which a save ignores. The list is built at run
    // time, since SIGRTMIN and SIGRTMAX need not be constants.
    return {{"SIGQUIT", SIGQUIT},         {"SIGUSR1", SIGUSR1},     {"SIGUSR2", SIGUSR2},
            {"SIGALRM", SIGALRM},         {"SIGPIPE", SIGPIPE},     {"SIGVTALRM", SIGVTALRM},
            {"SIGPROF", SIGPROF},         {"SIGXCPU", SIGXCPU},     {"SIGPOLL", SIGPOLL},
            {"SIGPWR", SIGPWR},           {"SIGSTKFLT", SIGSTKFLT}, {"SIGRTMIN", SIGRTMIN},
            {"SIGRTMIN+1", SIGRTMIN + 1}, {"SIGRTMAX", SIGRTMAX}};
}

} // namespace

// Each row names a way of saving, a moment, a signal and the expected result. The save runs in a
// child process whose write and sync calls go through hooks; the hook for the chosen moment raises
// the signal. The parent then looks at how the child ended, at the bytes of the target and at what
// else lies in the folder.
class tst_SaveSignals : public QObject {
    Q_OBJECT

  private:
    SaveEnvironment environment;

  private slots:
    void initTestCase() { environment.Init(); }
    void cleanup() { environment.Cleanup(); }

    void signalDuringSave_data()
    {
        QTest::addColumn<bool>("inPlace");
        QTest::addColumn<QString>("moment");
        // The sign is just a mark for the child: -SIGHUP means that SIGHUP is set to be ignored
        // and then raised.
        QTest::addColumn<int>("sig"); // negative: that signal is ignored, and comes
        QTest::addColumn<QString>("after");
        // "old": the old bytes, nothing left behind; "old, temp may stay";
        // "backup": the file is mixed and a backup beside holds the old bytes;
        // "new": the save went through.
        QTest::newRow("replacing: SIGTERM while writing") << false << "temp" << SIGTERM << "old";
        QTest::newRow("replacing: SIGINT while writing") << false << "temp" << SIGINT << "old";
        QTest::newRow("replacing: SIGHUP while writing") << false << "temp" << SIGHUP << "old";
        QTest::newRow("replacing: SIGTERM while syncing")
            << false << "temp sync" << SIGTERM << "old";
        // SIGKILL gives the program no chance to clean up. The target still has its old bytes
        // because the new ones were going to a separate file.
        QTest::newRow("replacing: SIGKILL while writing")
            << false << "temp" << SIGKILL << "old, temp may stay";
        QTest::newRow("in place: SIGTERM while syncing the backup")
            << true << "backup sync" << SIGTERM << "old";
        QTest::newRow("in place: SIGTERM while writing past the old end")
            << true << "tail" << SIGTERM << "old";
        QTest::newRow("in place: SIGTERM while overwriting")
            << true << "overwrite" << SIGTERM << "old";
        QTest::newRow("in place: SIGINT while overwriting")
            << true << "overwrite" << SIGINT << "old";
        QTest::newRow("in place: SIGTERM while syncing the new content")
            << true << "final sync" << SIGTERM << "old";
        // With no chance to undo the writes, the target stays damaged, and the backup is what the
        // old content can be recovered from.
        QTest::newRow("in place: SIGKILL while writing past the old end")
            << true << "tail" << SIGKILL << "backup";
        QTest::newRow("in place: SIGKILL while overwriting")
            << true << "overwrite" << SIGKILL << "backup";
        QTest::newRow("in place: SIGHUP ignored, the save goes on")
            << true << "overwrite" << -SIGHUP << "new";
        // Six moments for each of 14 signals: 84 rows.
        for (const auto& [name, number] : otherTerminatingSignals()) {
            QTest::addRow("replacing: %s while writing", name)
                << false << "temp" << number << "old";
            QTest::addRow("replacing: %s while syncing", name)
                << false << "temp sync" << number << "old";
            QTest::addRow("in place: %s while syncing the backup", name)
                << true << "backup sync" << number << "old";
            QTest::addRow("in place: %s while writing past the old end", name)
                << true << "tail" << number << "old";
            QTest::addRow("in place: %s while overwriting", name)
                << true << "overwrite" << number << "old";
            QTest::addRow("in place: %s while syncing the new content", name)
                << true << "final sync" << number << "old";
        }
        // The save ignores SIGXFSZ, so that the size limit fails a write.
        QTest::newRow("in place: SIGXFSZ while overwriting, the save goes on")
            << true << "overwrite" << SIGXFSZ << "new";
    }

    void signalDuringSave()
    {
        QFETCH(bool, inPlace);
        QFETCH(QString, moment);
        QFETCH(int, sig);
        QFETCH(QString, after);
        QTemporaryDir dir;
        const QByteArray old = oldContent();
        // 5000 characters, one byte each in ASCII. The text must be longer than the old content,
        // or no write would start past the old end and the "tail" rows would raise nothing.
        const QString text(5000, QLatin1Char('N'));
        QStringList names;
        const QString path = stageTarget(dir, old, inPlace, names);
        const off_t oldLength = static_cast<off_t>(old.size());

        // The signal ends the child and not the test runner; what became of the child comes back
        // as a string.
        const QString got = runInChild([&] {
            // The test runner's own handlers off, and no core dumps.
            for (int s : {SIGTERM, SIGINT, SIGHUP})
                std::signal(s, SIG_DFL);
            // A child inherits ignored signals from its parent, and one left ignored would not end
            // it, so the defaults are set explicitly.
            for (const auto& named : otherTerminatingSignals())
                std::signal(named.second, SIG_DFL);
            ::prctl(PR_SET_DUMPABLE, 0);
            // Has to follow the resets above, which would otherwise put SIGHUP back to its
            // default.
            if (sig < 0)
                std::signal(-sig, SIG_IGN);
            const int raised = sig < 0 ? -sig : sig;
            int targetSyncs = 0;
            fault::install();
            fault::pwrite = [&](int fd, const void* buffer, size_t count, off_t offset) {
                const QString kind = kindOf(fd);
                // A write to the target counts as "tail" when it starts at or after the old end,
                // and as "overwrite" when it starts before it, even if it runs past that end.
                const bool now =
                    (moment == u"temp" && kind == u"temp") ||
                    (kind == u"target" && moment == u"tail" && offset >= oldLength) ||
                    (kind == u"target" && moment == u"overwrite" && offset < oldLength);
                if (!now)
                    return ::pwrite(fd, buffer, count, offset);
                // Writes half, so that the signal finds the file really in the middle of a change:
                // of 5000 bytes, 2500 are written. The minimum of 1 keeps a one-byte write from
                // becoming an empty one.
                const ssize_t n = ::pwrite(fd, buffer, std::max<size_t>(count / 2, 1), offset);
                ::raise(raised);
                // Reached when the signal did not end the process. The short count makes the save
                // ask for the rest, which is again halved and signalled if it starts in the same
                // range.
                return n;
            };
            fault::fsync = [&](int fd) {
                const QString kind = kindOf(fd);
                // The signal comes before the real sync, so the data is written but not yet
                // confirmed on disk.
                if ((moment == u"temp sync" && kind == u"temp") ||
                    (moment == u"backup sync" && kind == u"backup"))
                    ::raise(raised);
                return ::fsync(fd);
            };
            fault::fdatasync = [&](int fd) {
                // The count goes up only for the target in "final sync" rows, because the
                // conditions before it are tested first. The first sync passes and the second
                // raises the signal.
                if (kindOf(fd) == u"target" && moment == u"final sync" && ++targetSyncs == 2)
                    ::raise(raised);
                return ::fdatasync(fd);
            };
            TestLines lines;
            lines.text = text;
            return outcome([&] { lines.SaveToFile(path, TEncoding::ASCII()); });
        });

        if (after == u"new") {
            QCOMPARE(got, QStringLiteral("ok"));
            QCOMPARE(readBytes(path), text.toLatin1());
            // After a save that went through, the backup must be gone too.
            QCOMPARE(leftovers(dir.path(), names), QStringList());
            return;
        }
        // The child must die of the very signal it was sent, so catching it and leaving with an
        // exit code would fail. Rows with a negative number have returned above.
        QCOMPARE(got, QStringLiteral("killed by signal %1").arg(sig));
        QStringList extra = leftovers(dir.path(), names);
        if (after == u"old, temp may stay") {
            QCOMPARE(readBytes(path), old);
            // May run zero times, since a leftover is allowed but not required. What is there must
            // carry the temporary name and must not be a backup.
            for (const QString& name : extra) {
                QVERIFY2(name.startsWith(QLatin1String(".f.txt.quillet-")), qPrintable(name));
                QVERIFY(!name.contains(QLatin1String("backup")));
                QVERIFY(QFile::remove(dir.filePath(name)));
            }
        } else if (after == u"backup") {
            QVERIFY(readBytes(path) != old); // the fault was staged where meant
            QCOMPARE(extra.size(), 1);
            QVERIFY(extra.at(0).startsWith(QLatin1String(".f.txt.quillet-backup-")));
            // The backup has to be complete, for at this point it holds the one whole copy of the
            // old content.
            QCOMPARE(readBytes(dir.filePath(extra.at(0))), old);
            QVERIFY(QFile::remove(dir.filePath(extra.at(0))));
        } else {
            // In the in-place rows the target may already have been partly overwritten, so the old
            // bytes must have been put back, and the backup removed, before the process ended.
            QCOMPARE(readBytes(path), old);
            QCOMPARE(extra, QStringList());
        }
    }
};

// Runs the tests with a QCoreApplication and no window system.
QTEST_GUILESS_MAIN(tst_SaveSignals)
#include "tst_savesignals.moc"
