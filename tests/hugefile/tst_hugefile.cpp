// A file of more than 2 GiB opens whole into the text store, every count
// 64-bit; with too little memory the load fails with "Out of memory" and the
// text stays as it was.

#include "../common/ChildProcess.h"
#include "../common/Sanitizers.h"
#include "../common/TextFileTesting.h"
#include "core/Exception.h"
#include "core/SysUtils.h"
#include "core/TextBlocks.h"
#include "textbuffer/TextBuffer.h"
#include "textfile/Encoding.h"
#include "textfile/Strings.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Lines whose load goes into a text store, as the edit area's does.
class StoreLines : public TestLines {
  public:
    TextBuffer store;

  protected:
    void SetLoadedText(TTextBlocks& Blocks) override { store.replaceAll(Blocks, {}); }
};

// The file: zeros (a hole) with a few lines written at its start, across
// 2^31 and at its end.
constexpr qint64 Size = (qint64(1) << 31) + (qint64(1) << 20);
constexpr qint64 Across = (qint64(1) << 31) - 3;

QString makeFile(const QTemporaryDir& dir)
{
    const QString path = dir.filePath(QStringLiteral("huge.txt"));
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, Size) != 0)
        qFatal("cannot make the sparse file");
    const auto put = [fd](qint64 at, const char* text) {
        const auto n = static_cast<size_t>(std::strlen(text));
        if (::pwrite(fd, text, n, at) != static_cast<ssize_t>(n))
            qFatal("pwrite");
    };
    put(0, "first\n\xC3\xA9t\xC3\xA9\r\n");
    put(Across, "ab\ncd\n");
    put(Size - 5, "\nend\n");
    ::close(fd);
    return path;
}

} // namespace

class tst_HugeFile : public QObject {
    Q_OBJECT

  private slots:
    void opensWhole()
    {
#if QUILLET_TEST_ASAN
        QSKIP("2 GiB under AddressSanitizer is more than a test may take");
#endif
        QTemporaryDir dir;
        const QString path = makeFile(dir);
        StoreLines lines;
        lines.LoadFromFile(path, TEncoding::UTF8());
        const TextBuffer& b = lines.store;
        // Each lone LF gained a CR; the two accented letters took one unit each.
        const qint64 length = Size + 5 - 2;
        QCOMPARE(b.length(), length);
        QCOMPARE(b.heldBytes(), length); // one byte a unit
        QCOMPARE(b.lineCount(), 7);
        QCOMPARE(b.mid(0, 12), QStringLiteral("first\r\n\u00e9t\u00e9\r\n"));
        // Across 2^31: one unit earlier than its byte (a CR gained before
        // it, two units saved by the accented letters).
        const qint64 across = Across - 1;
        QCOMPARE(b.mid(across - 1, 10), QStringView(u"\0ab\r\ncd\r\n\0", 10).toString());
        QCOMPARE(b.lineStart(3), across + 4);
        QCOMPARE(b.lineOf(across + 4), 3);
        QCOMPARE(b.lineEnd(3), across + 6);
        QCOMPARE(b.lineStart(6), length);
        QCOMPARE(b.lineStart(5), length - 5);
        QCOMPARE(b.mid(length - 7, 7), QStringLiteral("\r\nend\r\n"));
        QCOMPARE(b.at(qint64(1) << 31), u'c');
        QCOMPARE(b.at((qint64(1) << 31) + 4), char16_t(0));
        QVERIFY(b.checkInvariants().isEmpty());
    }

    void failsOutOfMemory()
    {
#if QUILLET_TEST_ASAN
        QSKIP("an address-space limit does not mix with AddressSanitizer");
#endif
        QTemporaryDir dir;
        const QString path = makeFile(dir);
        const QString got = RunInChild([&] {
            StoreLines lines;
            lines.text = Previous;
            lines.store.replaceAll(QStringLiteral("before"), {});
            if (!LimitAddressSpace(qint64(1) << 30))
                return QStringLiteral("skip");
            QString r = outcome([&] { lines.LoadFromFile(path, TEncoding::UTF8()); });
            if (!lines.store.equals(QStringLiteral("before")) || lines.text != Previous)
                r += QStringLiteral(" [text changed]");
            return r;
        });
        if (got == u"skip")
            QSKIP("cannot limit the address space here");
        QCOMPARE(got, QStringLiteral("EOutOfMemory: ") + SOutOfMemory);
    }
};

QTEST_GUILESS_MAIN(tst_HugeFile)
#include "tst_hugefile.moc"
