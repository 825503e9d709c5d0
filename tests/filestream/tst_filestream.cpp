// File streams: reading a file whole, refusing what is not a regular file,
// the write loop, streams over bytes.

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

namespace {

// A stream whose writes accept at most `perCall` bytes, and nothing at all
// from the call numbered `failFrom` on (1-based; 0: never fails).
class StingyStream : public TStream {
  public:
    // A perCall below the length of a buffer forces the caller to loop. The failing calls are
    // numbered from 1, as calls is raised before the check.
    StingyStream(qint64 perCall, int failFrom) : FPerCall(perCall), FFailFrom(failFrom) {}
    QByteArray bytes;
    // Counts refused calls as well as successful ones, which lets a test see whether the write
    // loop tried again after a refusal.
    int calls = 0;
    qint64 Read(void*, qint64) override { return 0; }
    qint64 Write(const void* buffer, qint64 count) override
    {
        ++calls;
        if (FFailFrom > 0 && calls >= FFailFrom)
            return 0;
        // Takes the smaller of the request and the limit. With perCall 3, ten bytes arrive as 3,
        // 3, 3 and 1.
        const qint64 n = std::min(count, FPerCall);
        bytes.append(static_cast<const char*>(buffer), n);
        return n;
    }
    // Ignores offset and origin and answers the number of bytes taken so far, as if the stream
    // stood at its end.
    qint64 Seek(qint64, TSeekOrigin) override { return bytes.size(); }

  private:
    qint64 FPerCall;
    int FFailFrom;
};

} // namespace

// Qt Test runs the private slots, those with a _data twin once for each row. Calls that may throw
// go through outcome(), which turns success into "ok" and an exception into its text, so one
// comparison covers both. Steps that could block or that change a process limit run in a child,
// which hands its result back as a string.
class tst_FileStream : public QObject {
    Q_OBJECT

  private slots:
    void fileStreamReadsWholeFile()
    {
        QTemporaryDir dir;
        const QByteArray bytes(100000, 'x');
        const QString path = fixture(dir, bytes);
        TFileStream s(path, fmOpenRead | fmShareDenyWrite);
        QCOMPARE(s.Size(), bytes.size());
        QCOMPARE(s.Position(), 0);
        // Ten bytes longer than the file, so Read must stop at the end of the file and report
        // 100000, not the 100010 asked for.
        QByteArray got(bytes.size() + 10, '\0');
        QCOMPARE(s.Read(got.data(), got.size()), bytes.size());
        got.truncate(bytes.size());
        QCOMPARE(got, bytes);
        // At the end of the file Read answers 0 and does not throw; ReadBuffer is the one that
        // raises on a short read, as bytesStream shows.
        QCOMPARE(s.Read(got.data(), 1), 0);
        // The descriptor is blocking again after the checks at open.
        QCOMPARE(::fcntl(s.Handle(), F_GETFL) & O_NONBLOCK, 0);
        // Close-on-exec keeps the descriptor from passing to a program started while the stream is
        // open.
        QVERIFY(::fcntl(s.Handle(), F_GETFD) & FD_CLOEXEC);
    }

    void fileStreamClosesOnDestruction()
    {
        QTemporaryDir dir;
        const QString path = fixture(dir, "abc");
        // Declared outside the inner scope, because the number must outlive the stream to be
        // probed after its destructor has run.
        int fd = -1;
        {
            TFileStream s(path, fmOpenRead);
            fd = s.Handle();
            QVERIFY(::fcntl(fd, F_GETFD) >= 0);
        }
        // Nothing may open a descriptor between the end of the scope and this probe: the system
        // hands out the lowest free number, and the probe would find it valid again.
        QCOMPARE(::fcntl(fd, F_GETFD), -1);
        QCOMPARE(errno, EBADF);
    }

    void fileStreamOpensForReadingOnly()
    {
        QTemporaryDir dir;
        const QString path = fixture(dir, "abc");
        QCOMPARE(outcome([&] { TFileStream s(path, 0x0001); }),
                 QStringLiteral("EInvalidOperation: TFileStream opens files for reading only"));
        QCOMPARE(outcome([&] { TFileStream s(path, fmOpenRead | fmShareDenyNone); }),
                 QStringLiteral("ok"));
        // Neither the refused open nor the successful one may have truncated or changed the file.
        QCOMPARE(readBytes(path), QByteArrayLiteral("abc"));
    }

    void fileStreamRefusesNonRegular_data()
    {
        QTest::addColumn<QString>("name"); // in a fresh folder, or absolute
        QTest::addColumn<Node>("node");
        QTest::addColumn<QString>("reason");
        // A directory is reported with the system's own text for EISDIR, the other kinds with the
        // NotRegular text.
        QTest::newRow("directory") << "sub" << Node::Directory << SysErrorMessage(EISDIR);
        QTest::newRow("fifo") << "fifo" << Node::Fifo << NotRegular;
        // The device exists already, so no node is made for it. QDir::filePath returns an absolute
        // name unchanged, and the temporary folder plays no part in this row.
        QTest::newRow("device") << "/dev/null" << Node::Nothing << NotRegular;
    }

    void fileStreamRefusesNonRegular()
    {
        QFETCH(QString, name);
        QFETCH(Node, node);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        const QString path = QDir(dir.path()).filePath(name);
        QVERIFY(makeNode(path, node));
        // In a child with an alarm: a FIFO open that blocks fails the test
        // instead of hanging it.
        const QString got = runInChild(
            [&] { return outcome([&] { TFileStream s(path, fmOpenRead); }); }, false, 10);
        QCOMPARE(got, openError(path, reason));
    }

    void fifoWriterNotLetGo()
    {
        // A writer blocked opening the FIFO would be let go by any reader,
        // and what it writes lost when that reader closes.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("fifo"));
        // Encoded before the fork, so parent and child use the same bytes and the child is left
        // with little more than system calls.
        const QByteArray name = QFile::encodeName(path);
        QCOMPARE(::mkfifo(name.constData(), 0600), 0);
        const pid_t writer = ::fork();
        QVERIFY(writer >= 0);
        if (writer == 0) {
            ::alarm(20);
            const int fd = ::open(name.constData(), O_WRONLY | O_CLOEXEC); // blocks for a reader
            // Status 0 stands for all four bytes written. Leaving by _exit keeps the child from
            // returning into the test, where its copy of dir would remove the folder the parent
            // still uses.
            if (fd >= 0 && ::write(fd, "data", 4) == 4)
                ::_exit(0);
            ::_exit(1);
        }
        TestLines lines;
        // Known content, so that verifyUntouched can show below that the refused load left the
        // lines as they were.
        lines.text = Previous;
        const QString got = outcome([&] { lines.LoadFromFile(path, TEncoding::UTF8()); });
        // Now the one reader (in a child with an alarm: a writer let go by
        // the load may be gone, and the open would wait for another).
        const QString data = runInChild(
            [&] {
                const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
                QByteArray bytes;
                char buf[16];
                ssize_t n;
                // read answers 0 once the last writer has closed the FIFO, which ends the loop.
                while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0)
                    bytes.append(buf, int(n));
                return QString::fromLatin1(bytes);
            },
            false, 10);
        int status = 0;
        // The writer is reaped before the results are compared, since a failed QCOMPARE returns
        // from the test at once.
        QCOMPARE(::waitpid(writer, &status, 0), writer);
        QCOMPARE(got, openError(path, QStringLiteral("Not a regular file")));
        verifyUntouched(lines);
        QCOMPARE(data, QStringLiteral("data"));
        // A writer ended by its alarm counts as signalled, not exited, so it fails here too.
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    void writeBufferLoop_data()
    {
        QTest::addColumn<qint64>("perCall");
        QTest::addColumn<int>("failFrom");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("calls");
        // 10 bytes: "0123456789".
        QTest::newRow("one call") << qint64(100) << 0 << "ok" << 1;
        // Writes of 3, 3, 3 and 1 bytes make the ten, hence four calls.
        QTest::newRow("partial writes continue") << qint64(3) << 0 << "ok" << 4;
        // The first call takes nothing, the loop tries once more, and the second refusal raises
        // the error.
        QTest::newRow("first call writes nothing, one more try")
            << qint64(100) << 1 << WriteErrorText << 2;
        // Two calls take 4 bytes each; the third takes nothing with 2 bytes left, and the loop
        // gives up without a further try.
        QTest::newRow("stalls after progress") << qint64(4) << 3 << WriteErrorText << 3;
    }

    void writeBufferLoop()
    {
        QFETCH(qint64, perCall);
        QFETCH(int, failFrom);
        QFETCH(QString, expected);
        QFETCH(int, calls);
        StingyStream s(perCall, failFrom);
        QCOMPARE(outcome([&] { s.WriteBuffer(QByteArrayLiteral("0123456789")); }), expected);
        QCOMPARE(s.calls, calls);
        // Compared on success alone, since a failed write leaves just the part taken before it,
        // such as 8 bytes in the stalled row.
        if (expected == u"ok")
            QCOMPARE(s.bytes, QByteArrayLiteral("0123456789"));
    }

    void bytesStream()
    {
        TBytesStream s;
        s.WriteBuffer(QByteArrayLiteral("abc"));
        QCOMPARE(s.Seek(5, TSeekOrigin::soBeginning), 5);
        s.WriteBuffer(QByteArrayLiteral("z"));
        // Writing at 5 after three bytes fills positions 3 and 4 with zeros. The length 6 is given
        // because the literal contains null bytes, at which a plain C string would end.
        QCOMPARE(s.Bytes(), QByteArray("abc\0\0z", 6));
        s.SetPosition(1);
        char two[2];
        s.ReadBuffer(two, 2);
        QCOMPARE(QByteArray(two, 2), QByteArrayLiteral("bc"));
        QCOMPARE(s.Size(), 6);
        char many[10];
        // The position is now 3 and three bytes remain, so a demand for ten must raise.
        QCOMPARE(outcome([&] { s.ReadBuffer(many, 10); }),
                 QStringLiteral("EReadError: ") + SReadError);
    }

    void sizeLimitSignalDoesNotKill()
    {
        // A plain stream write past the limit: EWriteError, not SIGXFSZ.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("s.bin"));
        const QString got = runInChild([&] {
            struct rlimit lim {};
            // The hard limit is lowered too, which an unprivileged process cannot undo, so this
            // must stay in the child or it would bind the tests after it.
            lim.rlim_cur = lim.rlim_max = 10;
            if (::setrlimit(RLIMIT_FSIZE, &lim) != 0)
                return QStringLiteral("setrlimit failed");
            // TFileStream opens for reading only, so the file is opened here and its descriptor
            // handed to THandleStream.
            const int fd = ::open(QFile::encodeName(path).constData(),
                                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0)
                return QStringLiteral("open failed");
            THandleStream s(fd);
            // Of the 100 bytes the first write stores 10. The next one meets the limit, where the
            // default action of SIGXFSZ would end the process before the error could be raised.
            const QString r = outcome([&] { s.WriteBuffer(QByteArray(100, 'x')); });
            ::close(fd);
            return r;
        });
        QCOMPARE(got, WriteErrorText);
        // A failed write is not rolled back: the ten bytes that fitted stay in the file.
        QCOMPARE(readBytes(path).size(), 10);
    }
};

// Runs on a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_FileStream)
#include "tst_filestream.moc"
