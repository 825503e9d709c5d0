// Loading a string list's text from a file or a stream (on several threads
// for a large file) and saving it: the bytes, the encodings, the errors.

#include "../common/ChunkSplitting.h"
#include "../common/SaveFaults.h"
#include "../common/TestEncodings.h"
#include "../common/TextFileTesting.h"
#include "core/TextBlocks.h"
#include "textfile/Encoding.h"
#include "textfile/FileReplace.h"
#include "textfile/SaveStream.h"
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
#include <malloc.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "../common/ChildProcess.h"
#include "../common/Sanitizers.h"

using namespace Qt::StringLiterals;

namespace {

// A file stream that runs `beforeRead` once, just before its first read.
class MeddledFileStream : public TFileStream {
  public:
    // The stream is open before the hook can run, so whatever the hook does to the file's name
    // happens behind an open descriptor. Only Read carries the hook: a load that went through
    // ReadAt would pass it by, so the files used with this class are a few bytes long.
    MeddledFileStream(const QString& name, std::function<void()> beforeRead)
        : TFileStream(name, fmOpenRead | fmShareDenyWrite), FBeforeRead(std::move(beforeRead))
    {
    }
    qint64 Read(void* buffer, qint64 count) override
    {
        // The hook is cleared after it returns, not before, so it must not read from this same
        // stream or it would call itself again. Later reads find the function empty and go
        // straight to the file.
        if (FBeforeRead) {
            FBeforeRead();
            FBeforeRead = nullptr;
        }
        return TFileStream::Read(buffer, count);
    }

  private:
    std::function<void()> FBeforeRead;
};

// A stream that claims a size and counts reads; it holds that many zero
// bytes and then `extra` more, which its reads give without writing them
// (`touch` false) or as zeros.
class ClaimedSizeStream : public TStream {
  public:
    // The bytes really held are size + extra, while Size() goes on claiming size alone. With a
    // claim of 10 and an extra of 69990, reads give 70000 bytes before the first 0.
    explicit ClaimedSizeStream(qint64 size, qint64 extra = 0, bool touch = true)
        : FSize(size), FLeft(size + extra), FTouch(touch)
    {
    }
    int reads = 0;
    qint64 Read(void* buffer, qint64 count) override
    {
        // Counted before anything else, so that even a read giving nothing shows up.
        // outOfMemoryWhileLoading relies on this to prove that a load which cannot get its memory
        // fails before its first read.
        ++reads;
        // Once FLeft is down to 0 the read returns 0, which is how a reader learns of the real
        // end. A request larger than what is left is cut down, so FLeft does not go negative.
        const qint64 n = std::min(count, FLeft);
        if (FTouch)
            std::memset(buffer, 0, static_cast<size_t>(n));
        FLeft -= n;
        return n;
    }
    qint64 Write(const void*, qint64) override { return 0; }
    // No position is kept: every seek answers 0 and moves nothing, so the content can be read
    // forward once. A load from this stream therefore starts at position 0 with the whole claimed
    // size ahead of it.
    qint64 Seek(qint64, TSeekOrigin) override { return 0; }
    qint64 Size() override { return FSize; }

  private:
    qint64 FSize;
    qint64 FLeft;
    bool FTouch;
};

// A file stream over a file of four 64 KiB slices whose positional reads
// can be staged: the read of the slice at `shortSlice` finds the file
// ending `keep` bytes into that slice (as if it had been cut just before
// that read, the other slices having been read before), and with `cutTo` >=
// 0 the file is really cut to that length once its size has been taken.
class SlicedFileStream : public TFileStream {
  public:
    // Must equal the chunk length that the test's splitting produces. ReadAt recognises a slice by
    // its exact start, so with chunks of another length the staged short read would not happen.
    static constexpr qint64 Slice = 64 * 1024;

    // A shortSlice of -1 stages no short read, and then keep has no effect; a cutTo of -1 leaves
    // the file alone. The name is kept in its encoded form because the cut goes through the path,
    // not through the stream's read-only descriptor.
    SlicedFileStream(const QString& name, int shortSlice, qint64 keep, qint64 cutTo)
        : TFileStream(name, fmOpenRead), FShortSlice(shortSlice), FKeep(keep), FCutTo(cutTo),
          FName(QFile::encodeName(name))
    {
    }
    qint64 Size() override
    {
        // The size is taken first and the file cut afterwards, so the caller plans its slices for
        // the old length and its reads then meet the new end. Cutting again to the same length on
        // a later call changes nothing.
        const qint64 size = TFileStream::Size();
        if (FCutTo >= 0 && ::truncate(FName.constData(), static_cast<off_t>(FCutTo)) != 0)
            qFatal("ftruncate");
        return size;
    }
    // Called from several threads at once during a parallel load. It only reads members set in the
    // constructor, so it needs no lock; any counter added here would have to be atomic.
    qint64 ReadAt(void* buffer, qint64 count, qint64 offset) const override
    {
        // With shortSlice 1 and keep 32768, the read at offset 65536 gives at most 32768 bytes
        // while those at 131072 and 196608 come back whole. Only a read starting exactly at the
        // slice's edge is capped: a retry from the middle of the slice would get the real bytes,
        // so the load has to take the short read as the end.
        if (FShortSlice >= 0 && offset == FShortSlice * Slice)
            count = std::min(count, FKeep);
        return TFileStream::ReadAt(buffer, count, offset);
    }

  private:
    int FShortSlice;
    qint64 FKeep;
    qint64 FCutTo;
    QByteArray FName;
};

// Lines that keep the blocks a load hands over, as the edit area's store
// takes them, and their widths.
class BlockLines : public TestLines {
  public:
    TTextBlocks blocks;
    int latin1Blocks = 0;
    int wideBlocks = 0;

  protected:
    void SetLoadedText(TTextBlocks& Blocks) override
    {
        // The counts describe the latest load alone. The inherited text is emptied too, so after a
        // good load the content is found in blocks only, while after a refused load, which does
        // not call this setter, the text set beforehand is still there to compare.
        latin1Blocks = wideBlocks = 0;
        text.clear();
        for (const TTextBlocks::Block& b : Blocks.blocks()) {
            (b.isLatin1 ? latin1Blocks : wideBlocks) += 1;
            // Held in 8 bits only what 8 bits hold.
            if (b.isLatin1 && b.latin1.size() != b.size())
                qFatal("a Latin-1 block of the wrong size");
        }
        // Takes the load's blocks without copying the text and leaves the caller with the ones
        // held before. The peak memory test depends on this, since a copy here would count as
        // memory of the load.
        std::swap(blocks, Blocks);
    }
};

// `head`, then `filler` repeated to about `size` bytes with `pattern`
// written over it at a few bytes before or after every multiple of 64 KiB
// (so at every edge a segmented load may cut), each at a multiple of
// `align` bytes from the filler's start, then `tail`.
QByteArray patterned(const QByteArray& filler, const QByteArray& pattern, qsizetype size,
                     const QByteArray& head = QByteArray(), const QByteArray& tail = QByteArray(),
                     qsizetype align = 1)
{
    // The division rounds down, so the filler ends on a whole repetition and the result can be a
    // little shorter than size. A filler of whole characters is therefore not cut at its end.
    QByteArray bytes = head + filler.repeated(size / filler.size());
    for (qsizetype k = 1; k * 65536 + 16 < bytes.size(); ++k) {
        // The offset from the edge runs through nine values as k grows. For a two-byte pattern and
        // no head it is (k % 9) - 6: at k = 5 the pattern starts one byte before the edge, so a CR
        // LF is split by it, and at k = 6 it starts right on the edge. Half the pattern's length
        // is taken off so that long runs, such as 600 CRs, lie across the edge.
        qsizetype at = k * 65536 + (k % 9) - 5 - (pattern.size() / 2) - head.size();
        // Rounds down in the filler's own coordinates, then adds the head back. With a two-byte
        // UTF-16 preamble and an align of 2 the pattern lands on whole units; rounding the
        // absolute offset would go wrong for a head whose length is not a multiple of align.
        at = at / align * align + head.size();
        // Replaces as many bytes as the pattern has, so the length stays the same and the later
        // edges do not move.
        bytes.replace(at, pattern.size(), pattern);
    }
    return bytes + tail;
}

// `bytes` with `pattern` put in at `at`.
QByteArray insertedAt(const QByteArray& bytes, qsizetype at, const QByteArray& pattern)
{
    // Unlike patterned, this makes the data longer: every byte from at onwards moves up by the
    // pattern's length, so a sequence put in at one edge also shifts the characters around the
    // edges after it.
    return bytes.left(at) + pattern + bytes.mid(at);
}

// An encoding whose text-to-bytes conversion runs out of memory.
class ExhaustedEncoding : public TEncoding {
  public:
    TBytes GetPreamble() const override { return QByteArrayLiteral("\xEF\xBB\xBF"); }
    int CodePage() const override { return 65001; }
    qsizetype GetCharCount(const char*, qsizetype) const override { return 0; }
    qsizetype GetChars(const char*, qsizetype, char16_t*, qsizetype) const override { return 0; }
    // Both the counting and the encoding call throw, so the failure strikes whether a save
    // measures its output first or encodes at once. The preamble above is still given out
    // normally, so a save that wrote it before encoding the text would leave a visible trace.
    qsizetype GetByteCount(const char16_t*, qsizetype) const override { throw std::bad_alloc(); }
    // This override would hide the other GetBytes overloads of the base class; the using
    // declaration below keeps them callable on this type.
    qsizetype GetBytes(const char16_t*, qsizetype, char*, qsizetype) const override
    {
        throw std::bad_alloc();
    }
    using TEncoding::GetBytes;
};

// A list whose text is held as chunks, UTF-16 or Latin-1, as a store hands
// them out. Its ForEachTextChunk can be made to throw when it is called for
// the `failCall`th time (counting from 1), before handing out chunk
// `failChunk`.
class ChunkedLines : public TStrings {
  public:
    // isLatin1 says which of the two fields holds the chunk; the other stays empty. Both the
    // visitor and joined() go by the flag, not by which field has content, so an empty chunk still
    // has a width.
    struct Part {
        QString units;
        QByteArray latin1;
        bool isLatin1;
    };
    QList<Part> parts;
    // The calls are counted from 1, so the default 0 matches none and no failure is staged. With
    // any other value, fail must be set, since calling an empty std::function throws an exception
    // of its own.
    int failCall = 0;
    int failChunk = 0;
    std::function<void()> fail;
    // Mutable because handing out chunks is a const operation. It counts passes over the text for
    // the life of the object and is not reset between saves, so a staged failure needs a fresh
    // object or a recalculated failCall.
    mutable int calls = 0;

    // "L:" starts a Latin-1 chunk (its characters all below U+0100), anything
    // else a UTF-16 one.
    explicit ChunkedLines(const QStringList& chunks)
    {
        for (const QString& c : chunks) {
            // The two marker characters are dropped and the rest becomes one byte per character.
            // toLatin1 replaces a character above U+00FF, so such text must not carry the marker.
            if (c.startsWith(u"L:"))
                parts.append({QString(), c.mid(2).toLatin1(), true});
            else
                parts.append({c, QByteArray(), false});
        }
    }

    QString joined() const
    {
        QString text;
        for (const Part& p : parts)
            text += p.isLatin1 ? QString::fromLatin1(p.latin1) : p.units;
        return text;
    }

    qsizetype Count() const override { return 1; }
    QString Strings(qsizetype) const override { return joined(); }
    TObject* Objects(qsizetype) const override { return nullptr; }
    qsizetype AddObject(const QString&, TObject*) override { return 0; }
    void Clear() override { parts.clear(); }

    void ForEachTextChunk(const TTextChunkVisitor& visit) const override
    {
        ++calls;
        for (int i = 0; i < parts.size(); ++i) {
            // Thrown before the chunk is handed out, so the visitor has seen exactly failChunk
            // chunks of this pass. Nothing happens if the visitor stops earlier or the list has no
            // chunk of that index.
            if (calls == failCall && i == failChunk)
                fail();
            const Part& p = parts.at(i);
            // The visitor gets a view into parts, not a copy, so it is valid only as long as parts
            // is not changed. A visitor that returns false ends the pass.
            const bool go = p.isLatin1 ? visit(TTextChunk(QLatin1StringView(p.latin1)))
                                       : visit(TTextChunk(QStringView(p.units)));
            if (!go)
                return;
        }
    }

  protected:
    QString GetTextStr() const override { return joined(); }
};

// Sets the units a save encodes at once, and puts the old setting back.
class PieceUnitsGuard {
  public:
    // The old setting is read in the initialiser list, before the body sets the new one. The
    // setting is shared by all saves, so guards may be nested but must end in reverse order, as
    // scopes do; copying is barred because a second destructor would restore the value at the
    // wrong time.
    explicit PieceUnitsGuard(qsizetype units) : FSaved(savePieceUnits())
    {
        setSavePieceUnits(units);
    }
    ~PieceUnitsGuard() { setSavePieceUnits(FSaved); }
    PieceUnitsGuard(const PieceUnitsGuard&) = delete;
    PieceUnitsGuard& operator=(const PieceUnitsGuard&) = delete;

  private:
    qsizetype FSaved;
};

// A text of a few thousand units with ASCII runs long enough for the vector
// steps, Latin-1 letters, others of the BMP, pairs and lone surrogates, in
// chunks of changing size and width.
QStringList mixedChunks()
{
    const QString pieces[] = {QStringLiteral("plain words and more words, "),
                              QStringLiteral("caf\u00E9 \u00FF\u00E0 "),
                              QStringLiteral("\u20AC\u4E2D\u6587 "),
                              QStringLiteral("\U0001F600\U0001F4A9"),
                              QString(QChar(0xD800)) + QStringLiteral("x"),
                              QStringLiteral("\r\n"),
                              QString(QChar(0xDC00))};
    QString text;
    // The index comes to (i / 3) % 7, so each piece appears three times in a row before the next
    // one, and a full turn is 21 steps and 147 units. The lone low surrogates follow a line feed
    // and the lone high ones are followed by x, so neither joins up into a pair. The text ends at
    // exactly 6000 units.
    for (int i = 0; text.size() < 6000; ++i)
        text += pieces[(i * 7 + i / 3) % 7];
    QStringList chunks;
    qsizetype at = 0;
    for (int k = 0; at < text.size(); ++k) {
        // The sizes run 1, 38, 75, 112 and so on, wrapping within 1 to 300, and the last is cut to
        // what is left. They pay no heed to content, so a cut may fall inside a surrogate pair or
        // a CR LF.
        const qsizetype n = std::min<qsizetype>(text.size() - at, 1 + (k * 37) % 300);
        const QString c = text.mid(at, n);
        bool latin = true;
        for (const QChar ch : c)
            latin = latin && ch.unicode() < 0x100;
        // A chunk is marked Latin-1 only if every unit fits in 8 bits and its number is even.
        // Chunks of odd number stay UTF-16 even when plain ASCII, so that narrow text reaches the
        // encoder in both widths.
        chunks << (latin && k % 2 == 0 ? QStringLiteral("L:") + c : c);
        at += n;
    }
    return chunks;
}

} // namespace

// Qt Test runs each function once for every row of its _data partner, and a failed check returns
// from the function at once. The load and save tests share a pattern: outcome() turns a call into
// "ok" or the text of its exception, lines start out with Previous so that any change is noticed,
// and folders are checked for leftovers.
class tst_StringsIO : public QObject {
    Q_OBJECT

  private:
    SaveEnvironment environment;

  private slots:
    void initTestCase() { environment.Init(); }
    // Runs after every row, also when a check has returned early, so nothing one row staged may
    // depend on the test function reaching its end.
    void cleanup() { environment.Cleanup(); }

    void loadBytes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("encoding");
        QTest::addColumn<QString>("expected"); // the text, or the error described
        QTest::addColumn<bool>("fails");

        for (const char* e : {"ASCII", "UNICODE", "UTF8"})
            QTest::addRow("empty as %s", e) << QByteArray() << e << QString() << false;
        QTest::newRow("preamble only, UNICODE")
            << QByteArray("\xFF\xFE") << "UNICODE" << QString() << false;
        QTest::newRow("preamble only, UTF8")
            << QByteArray("\xEF\xBB\xBF") << "UTF8" << QString() << false;
        QTest::newRow("UTF-8 preamble as UTF8")
            << QByteArray("\xEF\xBB\xBFHi") << "UTF8" << QStringLiteral("Hi") << false;
        // The bytes do not start with FF FE, so all five are data. Read low byte first, EF BB is
        // U+BBEF and BF 48 is U+48BF; the last byte, 69, has no partner and is dropped.
        QTest::newRow("UTF-8 preamble as UNICODE, odd byte dropped")
            << QByteArray("\xEF\xBB\xBFHi") << "UNICODE" << QString(QChar(0xBBEF)) + QChar(0x48BF)
            << false;
        // ASCII has no preamble to take off, so the three bytes are content, and each byte above
        // 7F becomes one U+FFFD.
        QTest::newRow("UTF-8 preamble as ASCII is text")
            << QByteArray("\xEF\xBB\xBF") << "ASCII" << QStringLiteral("\uFFFD\uFFFD\uFFFD")
            << false;
        // The encoding reads low byte first whatever the mark says: FE FF becomes U+FFFE and 00 41
        // becomes U+4100. The explicit length is needed because the data holds a zero byte.
        QTest::newRow("big-endian mark as UNICODE")
            << QByteArray("\xFE\xFF\x00\x41", 4) << "UNICODE"
            << QString(QChar(0xFFFE)) + QChar(0x4100) << false;
        QTest::newRow("FF FE as UTF8") << QByteArray("\xFF\xFE") << "UTF8" << NoMappingText << true;
        // An odd byte is dropped only when at least one whole unit came before it. Here, and after
        // a preamble in the next row, the single byte is all there is, so the load must refuse it
        // instead of giving an empty text.
        QTest::newRow("one byte as UNICODE")
            << QByteArray("A") << "UNICODE" << NoMappingText << true;
        QTest::newRow("preamble + one byte as UNICODE")
            << QByteArray("\xFF\xFE\x41") << "UNICODE" << NoMappingText << true;
        QTest::newRow("lone C3 at the end as UTF8")
            << QByteArray("ab\xC3") << "UTF8" << NoMappingText << true;
        QTest::newRow("FF FE 41 00 42 as UNICODE")
            << QByteArray("\xFF\xFE\x41\x00\x42", 5) << "UNICODE" << QStringLiteral("A") << false;
        for (const char* e : {"ASCII", "UTF8"}) {
            QTest::addRow("LF, %s", e)
                << QByteArray("a\nb") << e << QStringLiteral("a\r\nb") << false;
            QTest::addRow("lone CR, %s", e)
                << QByteArray("a\rb") << e << QStringLiteral("a\r\nb") << false;
            QTest::addRow("final CR LF kept, %s", e)
                << QByteArray("a\r\n") << e << QStringLiteral("a\r\n") << false;
            // Only CR followed directly by LF counts as one break. In CR CR LF the first CR stands
            // alone and the other two form a pair, giving two breaks; LF CR is likewise two.
            QTest::addRow("CR CR LF, %s", e)
                << QByteArray("a\r\r\nb") << e << QStringLiteral("a\r\n\r\nb") << false;
            QTest::addRow("LF CR, %s", e)
                << QByteArray("a\n\rb") << e << QStringLiteral("a\r\n\r\nb") << false;
            QTest::addRow("final lone CR, %s", e)
                << QByteArray("a\r") << e << QStringLiteral("a\r\n") << false;
        }
        QTest::newRow("UTF-16 a LF")
            << QByteArray("a\0\n\0", 4) << "UNICODE" << QStringLiteral("a\r\n") << false;
        QTest::newRow("U+0000 in the middle, UTF8")
            << QByteArray("a\0b", 3) << "UTF8" << QStringView(u"a\0b", 3).toString() << false;
        // The literal is split because a hexadecimal escape takes in every hex digit that follows
        // it: written in one piece, \xFE followed by a would be read as a single, longer escape.
        // The same split is used in other rows below.
        QTest::newRow("U+0000 in the middle, UNICODE")
            << QByteArray("\xFF\xFE"
                          "a\0\0\0b\0",
                          8)
            << "UNICODE" << QStringView(u"a\0b", 3).toString() << false;
        QTest::newRow("accented UTF8") << QByteArray("\xC3\xA9t\xC3\xA9") << "UTF8"
                                       << QStringLiteral("\u00E9t\u00E9") << false;
        QTest::newRow("non-BMP UTF8")
            << QByteArray("\xF0\x9F\x98\x80") << "UTF8" << QStringLiteral("\U0001F600") << false;
        QTest::newRow("high bytes as ASCII")
            << QByteArray("H\xE9") << "ASCII" << QStringLiteral("H\uFFFD") << false;
        // One preamble is taken off and no more; the second EF BB BF is decoded as the character
        // U+FEFF.
        QTest::newRow("U+FEFF after the preamble stays")
            << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBFx") << "UTF8" << QStringLiteral("\uFEFFx")
            << false;
    }

    void loadBytes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, encoding);
        QFETCH(QString, expected);
        QFETCH(bool, fails);
        QTemporaryDir dir;
        const QString path = fixture(dir, bytes);

        TestLines lines;
        lines.text = Previous;
        TEncoding* enc = EncodingNamed(encoding);
        // Counted before the load so that the check afterwards also catches a descriptor left open
        // when decoding throws.
        const int descriptors = openDescriptors();
        const QString got = outcome([&] { lines.LoadFromFile(path, enc); });
        QCOMPARE(openDescriptors(), descriptors); // the file is closed, also after an error
        QCOMPARE(lines.UpdateCount(), 0);
        // Exactly one start and one end of an update, in that order, for refused loads as well: an
        // error that skipped the end would leave the list in its updating state.
        QCOMPARE(lines.updateStates, (QList<bool>{true, false}));
        if (fails) {
            QCOMPARE(got, expected);
            verifyUntouched(lines);
            // Bytes that were read but do not decode leave the chosen
            // encoding recorded, as a finished read does.
            QCOMPARE(lines.Encoding(), enc);
        } else {
            QCOMPARE(got, QStringLiteral("ok"));
            QCOMPARE(lines.text, expected);
            QCOMPARE(lines.text.size(), expected.size());
            QCOMPARE(lines.setTextCalls, 1);
            QCOMPARE(lines.Encoding(), enc);
        }
    }

    // The same files loaded with the decoding forced into chunks of a few
    // bytes: the same texts, the same refusals.
    void loadBytesInChunks_data() { loadBytes_data(); }

    void loadBytesInChunks()
    {
        for (const TSplitting& s : ForcedSplittings()) {
            const SplittingGuard guard(s);
            loadBytes();
            // A failed check inside loadBytes returns from loadBytes only. Without this test the
            // loop would go on with the next splitting and bury the first failure under later
            // ones.
            if (QTest::currentTestFailed())
                return;
        }
    }

    // A load hands its text to the loaded-text setter with every break CR
    // LF already, once, and never to the normalising setter; a refused load
    // hands nothing.
    void loadHandsOverCrLfText_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("encoding");
        QTest::addColumn<QString>("expected"); // empty: refused
        QTest::newRow("LF, UTF8") << QByteArray("a\nb\n") << "UTF8"
                                  << "a\r\nb\r\n";
        QTest::newRow("CR and CR CR LF, ASCII") << QByteArray("a\rb\r\r\nc") << "ASCII"
                                                << "a\r\nb\r\n\r\nc";
        QTest::newRow("LF CR, UNICODE") << QByteArray("\xFF\xFE\n\0\r\0", 6) << "UNICODE"
                                        << "\r\n\r\n";
        // Splittings of a few bytes may place an edge between the CR and the LF. The pair must
        // still come out as one break, while the lone CR at the very end gains its LF.
        QTest::newRow("CR LF across a chunk edge, UTF8")
            << QByteArray("\xC3\xA9\r\n\xC3\xA9\r") << "UTF8"
            << QString::fromUtf8("\xC3\xA9\r\n\xC3\xA9\r\n");
        QTest::newRow("error in a later chunk, UTF8")
            << QByteArray("ab\ncd\nef\xC3") << "UTF8" << QString();
    }

    void loadHandsOverCrLfText()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, encoding);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const QString path = fixture(dir, bytes);
        // The splitting in force comes first, then the forced ones, so each row is checked both as
        // an ordinary load and cut into small chunks.
        for (const TSplitting& s : QList<TSplitting>{splitting()} + ForcedSplittings()) {
            const SplittingGuard guard(s);
            LoadedLines lines;
            lines.text = Previous;
            const QString got = outcome([&] { lines.LoadFromFile(path, EncodingNamed(encoding)); });
            QCOMPARE(lines.setTextCalls, 0);
            // An empty expected text stands for a refusal here, so a row whose good result is
            // empty cannot be added without another column.
            if (expected.isEmpty()) {
                QCOMPARE(got, NoMappingText);
                QCOMPARE(lines.loadedCalls, 0);
                QCOMPARE(lines.text, Previous);
            } else {
                QCOMPARE(got, QStringLiteral("ok"));
                QCOMPARE(lines.loadedCalls, 1);
                QCOMPARE(lines.text, expected);
            }
        }
    }

    void loadFromStreamAtPosition()
    {
        // The count runs from the stream's position, not from its start.
        TBytesStream s(QByteArrayLiteral("skip\xEF\xBB\xBFtext"));
        // Puts the stream just after the four letters of "skip". The preamble has to be looked for
        // at this position: looked for at the start of the stream, it would not be found and would
        // stay in the text as U+FEFF.
        s.SetPosition(4);
        TestLines lines;
        lines.LoadFromStream(s, TEncoding::UTF8());
        QCOMPARE(lines.text, QStringLiteral("text"));
    }

    void loadFileErrors_data()
    {
        QTest::addColumn<Node>("node");     // at f.txt, unless a file is written there
        QTest::addColumn<qint64>("length"); // of f.txt; -1: none written
        QTest::addColumn<bool>("unreadable");
        QTest::addColumn<bool>("relative"); // opened as "f.txt" from its folder
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing file")
            << Node::Nothing << qint64(-1) << false << false << SysErrorMessage(ENOENT);
        QTest::newRow("directory")
            << Node::Directory << qint64(-1) << false << false << SysErrorMessage(EISDIR);
        // Opening a FIFO for reading normally waits until a writer comes, so a load that did so
        // would hang. The expected answer is a prompt refusal because the node is not a regular
        // file.
        QTest::newRow("FIFO without a writer")
            << Node::Fifo << qint64(-1) << false << false << NotRegular;
        QTest::newRow("no read permission, as nobody")
            << Node::Nothing << qint64(6) << true << false << SysErrorMessage(EACCES);
        QTest::newRow("relative name")
            << Node::Nothing << qint64(-1) << false << true << SysErrorMessage(ENOENT);
    }

    void loadFileErrors()
    {
        QFETCH(Node, node);
        QFETCH(qint64, length);
        QFETCH(bool, unreadable);
        QFETCH(bool, relative);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        // QTemporaryDir makes its folder accessible to the owner alone. Opened up, the folder can
        // be entered by another user, so the refusal in the permission row comes from the file
        // itself.
        QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        const QString path = dir.filePath(QStringLiteral("f.txt"));
        QVERIFY(makeNode(path, node));
        if (length >= 0) {
            fixture(dir, "secret");
            QCOMPARE(::truncate(QFile::encodeName(path).constData(), static_cast<off_t>(length)),
                     0);
        }
        if (unreadable)
            QVERIFY(QFile::setPermissions(path, QFile::Permissions()));
        const QString nameToOpen = relative ? QStringLiteral("f.txt") : path;
        // The current folder belongs to the whole process, so the change of folder is made in a
        // child and the test process keeps its own. The child reports by its returned string,
        // which is why the checks on lines add a note to it instead of using QCOMPARE.
        const QString got = runInChild(
            [&] {
                if (relative && ::chdir(QFile::encodeName(dir.path()).constData()) != 0)
                    return QStringLiteral("chdir failed");
                TestLines lines;
                lines.text = Previous;
                QString r = outcome([&] { lines.LoadFromFile(nameToOpen, TEncoding::UTF8()); });
                // No encoding may be recorded, since the file was not even opened. This differs
                // from bytes that were read but do not decode, where loadBytes expects the chosen
                // encoding to be kept.
                if (lines.text != Previous || lines.setTextCalls != 0 || lines.UpdateCount() != 0 ||
                    lines.Encoding() != nullptr)
                    r += QStringLiteral(" [lines changed]");
                return r;
            },
            unreadable, 10);
        SKIP_IF_CHILD_SKIPPED(got);
        // The message names the full path also in the row that opens plain f.txt from its folder.
        QCOMPARE(got, openError(path, reason));
    }

    void readErrorChangesNothing()
    {
        // A directory's descriptor has a size but fails every read (EISDIR).
        QTemporaryDir dir;
        const int fd =
            ::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        THandleStream s(fd);
        // Makes sure the load has something to ask for: with a size of 0 the row would not show
        // that a read error is reported after a size was promised.
        QVERIFY(s.Size() > 0);
        TestLines lines;
        lines.text = Previous;
        const QString got = outcome([&] { lines.LoadFromStream(s, TEncoding::ASCII()); });
        ::close(fd);
        QCOMPARE(got, QStringLiteral("EReadError: ") + SReadError);
        verifyUntouched(lines);
        QCOMPARE(lines.updateStates, (QList<bool>{true, false}));
    }

    // A stream of any size is loaded as far as memory holds it; one whose
    // claimed size memory cannot hold fails before anything is read, the
    // text as it was.
    void outOfMemoryWhileLoading_data()
    {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("limited"); // to 256 MiB of address space
        QTest::addColumn<bool>("fits");
        // The sizes sit on both sides of the largest signed 32-bit number and beyond 4 GiB, so a
        // size narrowed to 32 bits on its way would show as a wrong outcome. The last row loads 3
        // bytes under the same limit, which shows that the limit alone does not make a load fail.
        QTest::newRow("2 GiB - 1, limited")
            << qint64(std::numeric_limits<qint32>::max()) << true << false;
        QTest::newRow("2 GiB, limited") << (qint64(1) << 31) << true << false;
        QTest::newRow("5 GiB, limited") << (qint64(5) << 30) << true << false;
        QTest::newRow("far beyond any memory") << (qint64(1) << 40) << false << false;
        QTest::newRow("small, limited") << qint64(3) << true << true;
    }

    void outOfMemoryWhileLoading()
    {
        QFETCH(qint64, size);
        QFETCH(bool, limited);
        QFETCH(bool, fits);
#if QUILLET_TEST_ASAN
        QSKIP("an address-space limit does not mix with AddressSanitizer");
#endif
        // The limit holds for the whole process, so it is set in a child and the tests that follow
        // run without it.
        const QString got = runInChild([&] {
            // Leave room for ordinary work but not for a 2 GiB buffer.
            if (limited && !LimitAddressSpace(qint64(256) << 20))
                return QStringLiteral("SKIP cannot limit the address space");
            ClaimedSizeStream s(size);
            TestLines lines;
            lines.text = Previous;
            QString r = outcome([&] { lines.LoadFromStream(s, TEncoding::ASCII()); });
            // Besides the text and the update count, the read counter must still be 0: the memory
            // has to be asked for, and refused, before the stream is consumed.
            if (!fits && (lines.text != Previous || lines.UpdateCount() != 0 || s.reads != 0))
                r += QStringLiteral(" [lines changed or stream read]");
            // The stream gives zero bytes, and each decodes as ASCII to one U+0000, so the text
            // has as many characters as the stream has bytes.
            if (fits && lines.text != QString(size, QChar(0)))
                r += QStringLiteral(" [wrong text]");
            return r;
        });
        SKIP_IF_CHILD_SKIPPED(got);
        QCOMPARE(got,
                 fits ? QStringLiteral("ok") : QStringLiteral("EOutOfMemory: ") + SOutOfMemory);
    }

    void fileChangesWhileRead_data()
    {
        QTest::addColumn<QByteArray>("initial");
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("expected");
        QTest::newRow("grows: read to its new end") << QByteArray("abc") << "append"
                                                    << "abcdef";
        QTest::newRow("shrinks: what was really read") << QByteArray("abcdef") << "truncate"
                                                       << "abc";
        QTest::newRow("replaced after opening: the opened file whole")
            << QByteArray("old content") << "replace"
            << "old content";
    }

    void fileChangesWhileRead()
    {
        QFETCH(QByteArray, initial);
        QFETCH(QString, change);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const QString path = fixture(dir, initial);
        const QString other = fixture(dir, "new", QStringLiteral("other.txt"));
        // Runs after the file is open and just before its bytes are read. Appending and cutting
        // act on the very file that is open. The rename puts another file under the name, while
        // the open descriptor still leads to the old one, hence "old content" whole.
        MeddledFileStream s(path, [&] {
            if (change == u"append") {
                QFile f(path);
                if (f.open(QIODevice::Append))
                    f.write("def");
            } else if (change == u"truncate") {
                if (::truncate(QFile::encodeName(path).constData(), 3) != 0)
                    qFatal("truncate");
            } else {
                if (::rename(QFile::encodeName(other).constData(),
                             QFile::encodeName(path).constData()) != 0)
                    qFatal("rename");
            }
        });
        TestLines lines;
        lines.LoadFromStream(s, TEncoding::UTF8());
        QCOMPARE(lines.text, expected);
    }

    // A large file is read in slices on several threads at once. Where it
    // gets shorter meanwhile, the load gives the bytes before the first
    // slice that came up short, never a gap of bytes that were not read,
    // also when a later slice was read whole before the file was cut.
    void fileShrinksWhileReadInParallel_data()
    {
        QTest::addColumn<int>("shortSlice"); // -1: none staged
        QTest::addColumn<qint64>("keep");
        QTest::addColumn<qint64>("cutTo"); // -1: not cut
        QTest::addColumn<qint64>("expected");
        const qint64 slice = SlicedFileStream::Slice;
        // The expected lengths are whole slices before the short one plus what it kept. Here the
        // cut leaves 131072 + 100 = 131172 bytes; a second slice that keeps half gives 65536 +
        // 32768 = 98304, although slices three and four were read whole; a last slice that keeps
        // 10 gives 196618.
        QTest::newRow("cut in the third slice before the reads")
            << -1 << qint64(0) << 2 * slice + 100 << 2 * slice + 100;
        QTest::newRow("the second slice finds the end in its middle, the later ones whole")
            << 1 << slice / 2 << qint64(-1) << slice + slice / 2;
        QTest::newRow("the second slice finds the end at its start, the later ones whole")
            << 1 << qint64(0) << qint64(-1) << slice;
        QTest::newRow("the first slice finds the end after one byte")
            << 0 << qint64(1) << qint64(-1) << qint64(1);
        QTest::newRow("the last slice comes up short")
            << 3 << qint64(10) << qint64(-1) << 3 * slice + 10;
    }

    void fileShrinksWhileReadInParallel()
    {
        QFETCH(int, shortSlice);
        QFETCH(qint64, keep);
        QFETCH(qint64, cutTo);
        QFETCH(qint64, expected);
        const qint64 slice = SlicedFileStream::Slice;
        QByteArray bytes;
        // One slice further on, the sum has grown by 458752 plus 15 or 16, which is not a multiple
        // of 26, and the same holds for two and three slices. Bytes at the same place in different
        // slices therefore differ, so a slice put down in the wrong place changes the text.
        for (qint64 i = 0; i < 4 * slice; ++i)
            bytes += char('a' + (i * 7 + i / 4099) % 26);
        QTemporaryDir dir;
        const QString path = fixture(dir, bytes);
        // Cuts the 262144 bytes into four chunks of one slice each, so the reads start at the
        // offsets that SlicedFileStream watches for.
        const SplittingGuard guard(TSplitting{0, slice, 8192, 4});
        QCOMPARE(chunkCountFor(4 * slice), 4); // the parallel read is the one taken
        SlicedFileStream s(path, shortSlice, keep, cutTo);
        TestLines lines;
        lines.text = Previous;
        QCOMPARE(outcome([&] { lines.LoadFromStream(s, TEncoding::ASCII()); }),
                 QStringLiteral("ok"));
        QCOMPARE(lines.text.size(), expected);
        QCOMPARE(lines.text, QString::fromLatin1(bytes.left(expected)));
    }

    void fileReplacedBeforeOpening()
    {
        // The name chosen is opened when the load starts: a file put in its
        // place since is the one read.
        QTemporaryDir dir;
        const QString path = fixture(dir, "chosen");
        const QString other = fixture(dir, "replacement", QStringLiteral("other.txt"));
        QCOMPARE(
            ::rename(QFile::encodeName(other).constData(), QFile::encodeName(path).constData()), 0);
        TestLines lines;
        lines.LoadFromFile(path, TEncoding::UTF8());
        QCOMPARE(lines.text, QStringLiteral("replacement"));
    }

    void sizeReportedAsZero_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("contains");
        // The kernel ends these lines with LF, so finding CR LF before Pid shows that the breaks
        // were normalised as well. The content differs from run to run, so the rows look for a
        // part of it and not for the whole.
        QTest::newRow("/proc/self/status") << "/proc/self/status"
                                           << "\r\nPid:\t";
        QTest::newRow("/proc/version") << "/proc/version"
                                       << "Linux version ";
    }

    void sizeReportedAsZero()
    {
        QFETCH(QString, path);
        QFETCH(QString, contains);
        struct stat st {};
        if (::stat(QFile::encodeName(path).constData(), &st) != 0)
            QSKIP("/proc is not mounted here");
        QCOMPARE(st.st_size, off_t(0)); // the fault this row is about
        TestLines lines;
        lines.text = Previous;
        // A load that trusted the size would stop at once with an empty text. It has to read on
        // until a read gives nothing.
        lines.LoadFromFile(path, TEncoding::UTF8());
        QVERIFY2(lines.text.contains(contains), qPrintable(lines.text.left(200)));
        QCOMPARE(lines.setTextCalls, 1);
    }

    void streamLongerThanItsSize_data()
    {
        QTest::addColumn<qint64>("claimed");
        QTest::addColumn<qint64>("extra");
        // Both streams hold more than 64 KiB beyond their claimed size, so the surplus has to be
        // gathered in full and not merely probed for a few bytes.
        QTest::newRow("size 0, content 100000 bytes") << qint64(0) << qint64(100000);
        QTest::newRow("size 10, content 70000 bytes") << qint64(10) << qint64(69990);
    }

    void streamLongerThanItsSize()
    {
        QFETCH(qint64, claimed);
        QFETCH(qint64, extra);
        ClaimedSizeStream s(claimed, extra);
        TestLines lines;
        lines.text = Previous;
        QCOMPARE(outcome([&] { lines.LoadFromStream(s, TEncoding::ASCII()); }),
                 QStringLiteral("ok"));
        QCOMPARE(lines.text, QString(claimed + extra, QChar(0)));
    }

    void saveBytes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("encoding");
        QTest::addColumn<bool>("writeBOM");
        QTest::addColumn<QByteArray>("expected");

        const QString hi = QStringLiteral("Hi\r\n\u00E9");
        QTest::newRow("Hi CR LF e-acute, UTF8")
            << hi << "UTF8" << true << QByteArray("\xEF\xBB\xBFHi\r\n\xC3\xA9");
        // The 12 bytes are the two of the preamble and five units of two bytes each, low byte
        // first. The length is given because every unit here has a zero high byte.
        QTest::newRow("Hi CR LF e-acute, UNICODE")
            << hi << "UNICODE" << true << QByteArray("\xFF\xFEH\0i\0\r\0\n\0\xE9\0", 12);
        // In ASCII the accented letter is saved as its plain base letter e. A character outside
        // the BMP, in a row below, becomes one question mark for its two units.
        QTest::newRow("Hi CR LF e-acute, ASCII") << hi << "ASCII" << true << QByteArray("Hi\r\ne");
        QTest::newRow("empty, ASCII") << QString() << "ASCII" << true << QByteArray();
        QTest::newRow("empty, UNICODE") << QString() << "UNICODE" << true << QByteArray("\xFF\xFE");
        QTest::newRow("empty, UTF8") << QString() << "UTF8" << true << QByteArray("\xEF\xBB\xBF");
        QTest::newRow("outside the BMP, UNICODE")
            << QStringLiteral("\U0001F600") << "UNICODE" << true
            << QByteArray("\xFF\xFE\x3D\xD8\x00\xDE", 6);
        QTest::newRow("outside the BMP, UTF8") << QStringLiteral("\U0001F600") << "UTF8" << true
                                               << QByteArray("\xEF\xBB\xBF\xF0\x9F\x98\x80");
        const QString unpaired = QString(QChar(0xD800)) + QLatin1Char('A');
        QTest::newRow("outside the BMP, ASCII is one byte")
            << QStringLiteral("a\U0001F600b") << "ASCII" << true << QByteArray("a?b");
        // UTF-16 writes the lone half as it stands, so it survives a save. UTF-8 has no form for
        // it and writes EF BF BD, the bytes of U+FFFD, as the next row shows.
        QTest::newRow("unpaired surrogate, UNICODE")
            << unpaired << "UNICODE" << true << QByteArray("\xFF\xFE\x00\xD8\x41\x00", 6);
        QTest::newRow("unpaired surrogate, UTF8") << unpaired << "UTF8" << true
                                                  << QByteArray("\xEF\xBB\xBF\xEF\xBF\xBD"
                                                                "A");
        QTest::newRow("no line break appended") << QStringLiteral("a") << "UTF8" << true
                                                << QByteArray("\xEF\xBB\xBF"
                                                              "a");
        QTest::newRow("final line break kept")
            << QStringLiteral("a\r\n") << "ASCII" << true << QByteArray("a\r\n");
        QTest::newRow("U+0000 kept")
            << QStringView(u"a\0b", 3).toString() << "UTF8" << false << QByteArray("a\0b", 3);
        QTest::newRow("without preamble")
            << QStringLiteral("a") << "UNICODE" << false << QByteArray("a\0", 2);
        QTest::newRow("long line stays one line")
            << QString(5000, QLatin1Char('w')) << "ASCII" << true << QByteArray(5000, 'w');
    }

    void saveBytes()
    {
        QFETCH(QString, text);
        QFETCH(QString, encoding);
        QFETCH(bool, writeBOM);
        QFETCH(QByteArray, expected);

        QTemporaryDir dir;
        TestLines lines;
        lines.text = text;
        lines.WriteBOM = writeBOM;
        const QString path = dir.filePath(QStringLiteral("out.txt"));
        lines.SaveToFile(path, EncodingNamed(encoding));
        QCOMPARE(readBytes(path), expected);
        QCOMPARE(lines.text, text);
        // Saving only reads the list: the text is the same afterwards and the setter was not
        // called even with an equal value.
        QCOMPARE(lines.setTextCalls, 0);
        QCOMPARE(leftovers(dir.path(), {QStringLiteral("out.txt")}), QStringList());

        // The same bytes through a stream.
        TBytesStream s;
        lines.SaveToStream(s, EncodingNamed(encoding));
        QCOMPARE(s.Bytes(), expected);

        // Over a longer existing file: no tail is left.
        const QString old = fixture(dir, QByteArray(10000, 'o'), QStringLiteral("old.txt"));
        lines.SaveToFile(old, EncodingNamed(encoding));
        QCOMPARE(readBytes(old), expected);
    }

    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("encoding");
        // Only bytes that a load and a save both keep can serve here: breaks already CR LF, and
        // the preamble present where the encoding has one. A lone LF would come back as CR LF.
        QTest::newRow("ASCII") << QByteArray("line one\r\nline two\r\n\r\nend") << "ASCII";
        QTest::newRow("UTF8") << QByteArray("\xEF\xBB\xBF\xC3\xA9t\xC3\xA9\r\n\xF0\x9F\x98\x80\r\n")
                              << "UTF8";
        QTest::newRow("UNICODE") << QByteArray("\xFF\xFE"
                                               "a\0\r\0\n\0\x00\xD8"
                                               "b\0",
                                               12)
                                 << "UNICODE";
        QTest::newRow("UTF8 with U+0000") << QByteArray("\xEF\xBB\xBF"
                                                        "a\0b\r\n",
                                                        8)
                                          << "UTF8";
    }

    void roundTrip()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, encoding);
        QTemporaryDir dir;
        const QString in = fixture(dir, bytes);
        TestLines lines;
        lines.LoadFromFile(in, EncodingNamed(encoding));
        const QString out = dir.filePath(QStringLiteral("out.txt"));
        lines.SaveToFile(out, EncodingNamed(encoding));
        QCOMPARE(readBytes(out), bytes);
        // Saves over the file that was just loaded, which also needs the load to have let go of
        // it.
        lines.SaveToFile(in, EncodingNamed(encoding));
        QCOMPARE(readBytes(in), bytes);
    }

    // A save of chunks writes what the whole text's encoding gives, whatever
    // the chunks' widths and wherever chunks and pieces end, on one thread
    // and on many.
    void streamedSaveBytes_data()
    {
        QTest::addColumn<QStringList>("chunks");
        const QString hi = QString(QChar(0xD83D));
        const QString lo = QString(QChar(0xDE00));
        // The two halves must meet again across the edge: four bytes in UTF-8 and one question
        // mark in ASCII, not one replacement for each half. The next row puts an empty chunk
        // between them, which must not make the encoder give up the half it holds.
        QTest::newRow("pair split between chunks") << QStringList{u"a"_s + hi, lo + u"b"_s};
        QTest::newRow("pair split by an empty chunk")
            << QStringList{u"a"_s + hi, QString(), lo + u"b"_s};
        QTest::newRow("high half, then a Latin-1 chunk")
            << QStringList{u"a"_s + hi, QStringLiteral("L:xy")};
        QTest::newRow("high half ends the text") << QStringList{u"ab"_s, hi};
        QTest::newRow("low half starts a chunk") << QStringList{u"ab"_s, lo + u"c"_s};
        // The first high half has no partner and is encoded on its own; the second one pairs with
        // the low half. An encoder holding back one unit must therefore let go of the first when
        // another high half arrives.
        QTest::newRow("two high halves, then a low")
            << QStringList{hi, hi, lo, QStringLiteral("L:z")};
        QTest::newRow("pairs in one chunk")
            << QStringList{QStringLiteral("x\U0001F600y\U0001F600\U0001F600z")};
        QTest::newRow("CR LF split") << QStringList{u"a\r"_s, u"\nb"_s};
        QTest::newRow("CR LF split, Latin-1") << QStringList{u"L:a\r"_s, u"L:\nb"_s};
        QTest::newRow("combining mark split") << QStringList{
            u"e"_s, QStringLiteral("\u0301x"), QStringLiteral("L:e"), QStringLiteral("\u0308")};
        QTest::newRow("Latin-1 letters")
            << QStringList{QStringLiteral("L:caf\u00E9 \u00FF\u0080\u00A0"),
                           QStringLiteral("L:plain ASCII words, long enough for a block"),
                           QStringLiteral("\u20AC")};
        QTest::newRow("U+0000 kept")
            << QStringList{QStringView(u"a\0", 2).toString(), QStringLiteral("L:b")};
        QTest::newRow("empty") << QStringList{};
        QTest::newRow("only empty chunks") << QStringList{QString(), QStringLiteral("L:")};
        QTest::newRow("mixed, thousands of units") << mixedChunks();
    }

    void streamedSaveBytes()
    {
        QFETCH(QStringList, chunks);
        ChunkedLines lines(chunks);
        const QString text = lines.joined();
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("out.txt"));
        // The whole text's bytes, as the encodings give them.
        QList<QByteArray> whole;
        // Encoded in one call before any setting is changed, so the expected bytes owe nothing to
        // pieces or chunks. The order of the names must match the inner loop below, which takes
        // the results by index.
        for (const QString& name : {u"ASCII"_s, u"UNICODE"_s, u"UTF8"_s})
            whole << EncodingNamed(name)->GetBytes(text);
        for (const TSplitting& split :
             {defaultSplitting(), TSplitting{0, 1, 1, 64}, TSplitting{0, 3, 2, 4}}) {
            const SplittingGuard splitGuard(split);
            // A piece of one unit separates every pair, and 2, 3 and 7 move the cuts about within
            // the chunks. The last value is the setting in force when the loop starts. With three
            // splittings, three encodings and the preamble on or off, a row makes 3 * 6 * 3 * 2 =
            // 108 combinations, each saved to a file and to a stream.
            for (const qsizetype units : {qsizetype(1), qsizetype(2), qsizetype(3), qsizetype(7),
                                          qsizetype(64), savePieceUnits()}) {
                const PieceUnitsGuard pieceGuard(units);
                int e = 0;
                for (const QString& name : {u"ASCII"_s, u"UNICODE"_s, u"UTF8"_s}) {
                    TEncoding* enc = EncodingNamed(name);
                    const QByteArray& bytes = whole.at(e++);
                    for (const bool bom : {true, false}) {
                        const QByteArray expected =
                            (bom ? enc->GetPreamble() : QByteArray()) + bytes;
                        lines.WriteBOM = bom;
                        const QString where =
                            QStringLiteral("%1, %2 units a piece, %3 chunks max%4")
                                .arg(name)
                                .arg(units)
                                .arg(split.maxChunks)
                                .arg(bom ? QString() : u", no BOM"_s);
                        lines.SaveToFile(path, enc);
                        // The failing combination is put into the message because the row's name
                        // tells only which chunks were used.
                        if (readBytes(path) != expected)
                            QFAIL(qPrintable(u"file, "_s + where));
                        TBytesStream s;
                        lines.SaveToStream(s, enc);
                        if (s.Bytes() != expected)
                            QFAIL(qPrintable(u"stream, "_s + where));
                    }
                }
            }
        }
        QCOMPARE(leftovers(dir.path(), {QStringLiteral("out.txt")}), QStringList());
    }

    // Written in place (another name links the file), the part past the old
    // end and the part over it are written from two passes over the chunks:
    // together they are the text's bytes, longer or shorter than the old.
    void streamedSaveInPlace_data()
    {
        QTest::addColumn<int>("oldSize");
        // The new content is about 8000 bytes, so an old file of 1000 has to grow and one of 20000
        // has to be cut. The value -1 is replaced in the test by the exact size of the new
        // content, where neither must happen.
        QTest::newRow("longer than the old") << 1000;
        QTest::newRow("shorter than the old") << 20000;
        QTest::newRow("as long as the old") << -1;
    }

    void streamedSaveInPlace()
    {
        QFETCH(int, oldSize);
        ChunkedLines lines(mixedChunks());
        TEncoding* enc = TEncoding::UTF8();
        const QByteArray expected = enc->GetPreamble() + enc->GetBytes(lines.joined());
        const PieceUnitsGuard pieceGuard(100);
        const SplittingGuard splitGuard(TSplitting{0, 1, 1, 8});
        QTemporaryDir dir;
        QStringList names;
        const QString path =
            stageTarget(dir, QByteArray(oldSize < 0 ? expected.size() : oldSize, 'o'), true, names);
        // The inode tells the two ways of saving apart: a replaced file would come back with
        // another one, a file written in place keeps it. The second name, g.txt, must then show
        // the new content as well.
        const ino_t before = inodeOf(path);
        lines.SaveToFile(path, enc);
        QCOMPARE(readBytes(path), expected);
        QCOMPARE(inodeOf(path), before);
        QCOMPARE(readBytes(dir.filePath(QStringLiteral("g.txt"))), expected);
        QCOMPARE(leftovers(dir.path(), names), QStringList());
    }

    // A failure part-way through a streamed save (the disk full, the text's
    // source or its encoding failing) is reported as itself, and the file
    // keeps its old content, replaced or written in place.
    void streamedSaveFailures_data()
    {
        QTest::addColumn<bool>("hardLinked");
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("failCall");
        QTest::addColumn<QString>("expected");
        const QString oom = QStringLiteral("EOutOfMemory: ") + SOutOfMemory;
        const QString boom = QStringLiteral("EInvalidOperation: boom");
        const QString full = QStringLiteral("EWriteError: ") + SWriteError;
        for (const bool linked : {false, true}) {
            const char* how = linked ? "in place" : "replacing";
            QTest::addRow("%s: disk full at the second write", how)
                << linked << "disk full" << 0 << full;
            // The number is the pass over the chunks that fails: 1 reads the length, 2 counts the
            // bytes, 3 writes, and in place a fourth goes over the old bytes. A save that made
            // more or fewer passes would need new numbers here, or the fault would strike in
            // another step or not at all.
            QTest::addRow("%s: out of memory while the length is read", how)
                << linked << "bad_alloc" << 1 << oom;
            QTest::addRow("%s: out of memory while counting the bytes", how)
                << linked << "bad_alloc" << 2 << oom;
            QTest::addRow("%s: out of memory while writing", how)
                << linked << "bad_alloc" << 3 << oom;
            QTest::addRow("%s: the source fails while writing", how)
                << linked << "boom" << 3 << boom;
        }
        // By this pass the part beyond the old end has already been written, so keeping the old
        // content means that the file must also return to its old length.
        QTest::newRow("in place: out of memory over the old bytes")
            << true << "bad_alloc" << 4 << oom;
        QTest::newRow("replacing: the encoding runs out of memory")
            << false << "encoding" << 0 << oom;
    }

    void streamedSaveFailures()
    {
        QFETCH(bool, hardLinked);
        QFETCH(QString, fault);
        QFETCH(int, failCall);
        QFETCH(QString, expected);
        ChunkedLines lines(mixedChunks());
        lines.failCall = failCall;
        // The first five chunks hold 1 + 38 + 75 + 112 + 149 = 375 units, so with pieces of 100
        // units the failing pass breaks off in mid-text and not at its very start.
        lines.failChunk = 5;
        lines.fail = [fault] {
            if (fault == u"boom")
                throw EInvalidOperation(QStringLiteral("boom"));
            throw std::bad_alloc();
        };
        const PieceUnitsGuard pieceGuard(100);
        const SplittingGuard splitGuard(TSplitting{0, 1, 1, 8});
        QTemporaryDir dir;
        QStringList names;
        const QByteArray old = oldContent();
        const QString path = stageTarget(dir, old, hardLinked, names);
        const ino_t before = inodeOf(path);
        int writes = 0;
        if (fault == u"disk full") {
            fault::install();
            fault::pwrite = [&](int fd, const void* b, size_t n, off_t at) -> ssize_t {
                const QString kind = kindOf(fd);
                // Only writes to the save's temporary file or its target are counted, and just the
                // second one fails; all others go through to the real call. Some bytes have then
                // been written when the disk is reported full, and they must not remain.
                if ((kind == u"temp" || kind == u"target") && ++writes == 2)
                    return fault::fail(ENOSPC);
                return ::pwrite(fd, b, n, at);
            };
        }
        ExhaustedEncoding exhausted;
        TEncoding* enc = fault == u"encoding" ? &exhausted : TEncoding::UTF8();
        QCOMPARE(outcome([&] { lines.SaveToFile(path, enc); }), expected);
        fault::clear();
        QCOMPARE(readBytes(path), old);
        // Holds for both ways of saving: a replacement that failed must not have taken over the
        // name, and a file written in place must be the same file with its old bytes.
        QCOMPARE(inodeOf(path), before);
        QCOMPARE(leftovers(dir.path(), names), QStringList());
        // Without this the row could pass although the staged fault had not struck in the step it
        // was meant for.
        if (fault == u"disk full")
            QVERIFY(writes >= 2);
    }

    // A file of more than one segment is read and decoded in pieces cut
    // where no character and no CR LF pair is cut: the text (or the refusal)
    // is exactly that of decoding the whole, whatever sits at the edges.
    void segmentedLoadIsTheWholeDecoding_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("encoding");
        // 1331200 bytes make a little over ten segments of 128 KiB, so each pattern meets many
        // edges at differing offsets.
        const qsizetype size = 1300 * 1024;
        const QByteArray cr600(600, '\r');
        const QByteArray latin = "d\xC3\xA9j\xC3\xA0 vu\n";
        for (const char* e : {"UTF8", "ASCII"}) {
            QTest::addRow("CR LF at the edges, %s", e) << patterned("ab", "\r\n", size) << e;
            QTest::addRow("lone CR and LF at the edges, %s", e)
                << patterned("ab", "x\rx\nx\n\r", size) << e;
            QTest::addRow("a run of CRs over an edge, %s", e) << patterned("ab", cr600, size) << e;
            QTest::addRow("CRs to the end, %s", e) << patterned("a\n", "b", size, {}, cr600) << e;
            QTest::addRow("two-byte characters, %s", e) << patterned(latin, "\xC3\xA9", size) << e;
            QTest::addRow("preamble, %s", e) << patterned("a\r\n", "\n", size, "\xEF\xBB\xBF") << e;
        }
        QTest::newRow("three- and four-byte characters at the edges, UTF8")
            << patterned(latin, "\xE2\x82\xAC\xF0\x9F\x98\x80", size) << "UTF8";
        QTest::newRow("a run of continuation bytes over an edge, UTF8")
            << patterned("ab", QByteArray(40, '\x80'), size) << "UTF8";
        QTest::newRow("a truncated character before an edge, UTF8")
            << patterned("ab", "\xE2\x82", size) << "UTF8";
        QTest::newRow("one bad byte in the last segment, UTF8")
            << patterned("a\r\n", "\n", size, {}, "\xFF") << "UTF8";
        // Segments start at multiples of 128 KiB, moved on past a CR and
        // past continuation bytes. Over two-byte Latin-1 letters each
        // sequence sits where a segment ends, across the edge or where the
        // next one starts, and far inside a segment of 8-bit text.
        const QByteArray letters = QByteArray("\xC3\xA9").repeated(size / 2);
        const qsizetype edge = 2 * 131072;
        const std::pair<const char*, QByteArray> sequences[] = {
            {"an overlong sequence", "\xC0\xAF"},
            {"a surrogate", "\xED\xA0\x80"},
            {"a character past U+10FFFF", "\xF4\x90\x80\x80"},
            {"a truncated character", "\xC3"},
            {"a lone continuation byte", "\xA9"},
            {"a wide character", "\xC4\x80"},
            {"a three-byte character", "\xE2\x80\x99"}};
        for (const auto& [what, sequence] : sequences) {
            // The four places end at the edge, start two bytes before it, start on it and start
            // just after it. A sequence of three bytes at edge - 2 has two bytes on one side and
            // one on the other. For sequences of odd length the first place also falls inside a
            // letter and splits it; the decoding of the whole decides what is then expected.
            for (const qsizetype at : {edge - sequence.size(), edge - 2, edge, edge + 2})
                QTest::addRow("%s at %lld, UTF8", what, static_cast<long long>(at))
                    << insertedAt(letters, at, sequence) << "UTF8";
            // Offset 443216 lies 50000 bytes into the segment that starts at 393216, so the
            // sequence is met in the middle of a long run and not near its start.
            QTest::addRow("%s inside an 8-bit run, UTF8", what)
                << insertedAt(letters, 3 * 131072 + 50000, sequence) << "UTF8";
        }
        QTest::newRow("C1 controls and U+00FF, UTF8")
            << patterned("\xC2\x80\xC2\x85\xC2\x9F\xC3\xBF", "\r\n\n\r", size, {}, {}, 4) << "UTF8";
        // The breaks are written over whole letters, so the surrounding UTF-8 stays well formed.
        // Rows are named by the hex form of the breaks, which tells them apart and can be printed.
        for (const char* breaks : {"\r\n", "\n\r", "\r\r", "\n\n", "\r\xC3\xA9\n"})
            QTest::addRow("%s at the edges among two-byte letters, UTF8",
                          QByteArray(breaks).toHex().constData())
                << patterned("\xC3\xA9", breaks, size, {}, {}, 2) << "UTF8";
        for (const char* e : {"ASCII", "UTF8"}) {
            const QByteArray ascii = QByteArray("ab").repeated(size / 2);
            // One byte is exchanged and the length kept: the high byte sits at offset 262143, the
            // last before the edge, and in the next row at 262144. As ASCII it becomes U+FFFD and
            // makes its segment wide; as UTF-8 it is an incomplete character and the load is
            // refused.
            QTest::addRow("a high byte last in a segment, %s", e)
                << ascii.left(edge - 1) + "\xE9" + ascii.mid(edge) << e;
            QTest::addRow("a high byte first in a segment, %s", e)
                << ascii.left(edge) + "\xE9" + ascii.mid(edge + 1) << e;
            QTest::addRow("CR LF only, %s", e) << QByteArray("abc\r\n").repeated(size / 5) << e;
        }
        QTest::newRow("UTF-16 CR LF and lone CR at the edges")
            << patterned(QByteArray("a\0b\0", 4), QByteArray("\r\0\n\0\r\0x\0", 8), size,
                         "\xFF\xFE", {}, 2)
            << "UNICODE";
        QTest::newRow("UTF-16 of Latin-1 units, lone LF and a run of CRs at the edges")
            << patterned(QByteArray("\xE9\0b\0", 4), QByteArray("\n\0\r\0\r\0\r\0\xFF\0", 10), size,
                         "\xFF\xFE", {}, 2)
            << "UNICODE";
        // The tail's bytes 00 01 are U+0100, the first unit that does not fit in 8 bits, followed
        // by a lone LF.
        QTest::newRow("UTF-16 of Latin-1 units, one unit past U+00FF in the last segment")
            << patterned(QByteArray("\xE9\0\r\0", 4), QByteArray("\n\0", 2), size, {},
                         QByteArray("\x00\x01\n\0", 4), 2)
            << "UNICODE";
        QTest::newRow("UTF-16 surrogate pairs at the edges, odd length")
            << patterned(QByteArray("\xE9\0\n\0", 4), QByteArray("\x3D\xD8\x00\xDE", 4), size, {},
                         "z", 2)
            << "UNICODE";
    }

    void segmentedLoadIsTheWholeDecoding()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, encoding);
        TEncoding* enc = EncodingNamed(encoding);
        const qsizetype skip = bytes.startsWith(enc->GetPreamble()) ? enc->GetPreamble().size() : 0;
        QString expected;
        // The whole decoding may itself end in an error. Its outcome is kept as a string, so the
        // load is compared with it alike for texts and for refusals.
        const QString whole =
            outcome([&] { expected = enc->GetStringCrLf(bytes, skip, bytes.size() - skip); });
        QTemporaryDir dir;
        const QString path = fixture(dir, bytes);
        BlockLines lines;
        lines.text = Previous;
        QCOMPARE(outcome([&] { lines.LoadFromFile(path, enc); }), whole);
        if (whole != u"ok") {
            verifyUntouched(lines);
            QCOMPARE(lines.Encoding(), enc);
            return;
        }
        QString joined;
        for (const TTextBlocks::Block& b : lines.blocks.blocks())
            joined += b.isLatin1 ? QString::fromLatin1(b.latin1) : b.utf16;
        QCOMPARE(joined.size(), expected.size());
        QVERIFY(joined == expected);
        // More than one block shows that the file was really cut into segments; with a single
        // block the comparison above would say nothing about edges.
        QVERIFY(lines.latin1Blocks + lines.wideBlocks > 1);
    }

    // A text whose every unit is at most U+00FF comes in 8-bit blocks; the
    // segments that hold a wider unit come in 16.
    void loadGivesLatin1Blocks_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("encoding");
        QTest::addColumn<bool>("allLatin1");
        const QByteArray latin = "d\xC3\xA9j\xC3\xA0 vu, na\xC3\xAFve \xC3\xBF\n";
        QTest::newRow("accented UTF8, small") << latin << "UTF8" << true;
        // Pattern and filler are the same line and the alignment is its length, so each
        // replacement puts back what was there: plain accented text throughout.
        QTest::newRow("accented UTF8, segmented")
            << patterned(latin, latin, 1300 * 1024, {}, {}, latin.size()) << "UTF8" << true;
        // The alignment puts the four pattern bytes at the start of a line, where they cover d,
        // the two bytes of its accented letter and j. No character is cut, so the file stays
        // well-formed UTF-8.
        QTest::newRow("UTF8 with a euro sign")
            << patterned(latin, "\xE2\x82\xAC\n", 1300 * 1024, {}, {}, latin.size()) << "UTF8"
            << false;
        QTest::newRow("ASCII, segmented")
            << patterned("ab\r\n", "\n", 1300 * 1024) << "ASCII" << true;
        QTest::newRow("ASCII with high bytes (U+FFFD)")
            << patterned("ab\r\n", "\xE9", 1300 * 1024) << "ASCII" << false;
        QTest::newRow("UTF-16 of Latin-1 units")
            << patterned(QByteArray("\xE9\0\n\0", 4), QByteArray("x\0", 2), 1300 * 1024, {}, {}, 2)
            << "UNICODE" << true;
        // The bytes 0D 01 form the unit U+010D. Code that looked at low bytes alone would take it
        // for a CR and for an 8-bit character; it is neither.
        QTest::newRow("UTF-16 with a unit whose low byte is CR")
            << patterned(QByteArray("\xE9\0\n\0", 4), QByteArray("\r\x01", 2), 1300 * 1024, {}, {},
                         2)
            << "UNICODE" << false;
        QTest::newRow("UTF8, one wide character after many Latin-1 ones")
            << insertedAt(QByteArray("\xC3\xA9").repeated(650 * 1024), 3 * 131072 + 50000,
                          "\xC4\x80")
            << "UTF8" << false;
        QTest::newRow("UTF8, C1 controls and U+00FF")
            << patterned("\xC2\x85\xC3\xBF", "\r\n\xC2\x80", 1300 * 1024, {}, {}, 4) << "UTF8"
            << true;
        QTest::newRow("ASCII, CR LF only")
            << QByteArray("abc\r\n").repeated(1300 * 1024 / 5) << "ASCII" << true;
        // The first 131072 bytes fill one segment, so the high byte is the very first of the
        // second one and makes that segment wide.
        QTest::newRow("ASCII, a high byte first in a segment")
            << QByteArray(131072, 'a') + "\xE9" + QByteArray(1300 * 1024, 'a') << "ASCII" << false;
        QTest::newRow("UTF-16 of Latin-1 units, small")
            << QByteArray("\xFF\xFE\xE9\0\n\0\xFF\0\r\0", 10) << "UNICODE" << true;
    }

    void loadGivesLatin1Blocks()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, encoding);
        QFETCH(bool, allLatin1);
        QTemporaryDir dir;
        BlockLines lines;
        lines.LoadFromFile(fixture(dir, bytes), EncodingNamed(encoding));
        // Text that fits must give at least one 8-bit block and no 16-bit one, so a load that
        // handed over no blocks at all does not pass. For the other rows one wide block is enough,
        // since segments without a wide character may stay in 8 bits.
        QVERIFY(lines.latin1Blocks > 0 || !allLatin1);
        if (allLatin1)
            QCOMPARE(lines.wideBlocks, 0);
        else
            QVERIFY(lines.wideBlocks > 0);
    }

    // The load never holds the file's bytes beside its whole text: its peak
    // above what it started from stays near the text it ends with (one byte
    // a unit for accented Latin text), where bytes and a 16-bit text at once
    // would be about three times that.
    void loadPeakIsNearTheText()
    {
#if QUILLET_TEST_ASAN
        QSKIP("AddressSanitizer's own memory hides the load's");
#endif
        QTemporaryDir dir;
        // A line has 49 bytes in the file and 39 characters, or 40 with its LF turned into CR LF.
        // The 48 MiB file therefore becomes about 41.1 million units, which take that many bytes
        // in 8-bit blocks and twice as many in 16-bit ones.
        const QByteArray line = "Voil\xC3\xA0 d\xC3\xA9j\xC3\xA0 l'\xC3\xA9t\xC3\xA9, "
                                "na\xC3\xAFve fa\xC3\xA7"
                                "ade \xC3\xA0 c\xC3\xB4t\xC3\xA9.\n";
        const qsizetype size = qsizetype(48) << 20;
        const QString path = fixture(dir, line.repeated(size / line.size()));
        // Measured in a child so that the peak belongs to this load and not to earlier tests, and
        // so that the reset does not disturb the test process. The four numbers come back as one
        // string, separated by spaces.
        const QString verdict = RunInChild([&] {
            QFile clear(QStringLiteral("/proc/self/clear_refs"));
            if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1)
                return QStringLiteral("skip");
            // QFile may hold the written byte in its buffer. Closing passes it to the kernel, so
            // the peak is reset before the starting size is taken.
            clear.close();
            // What the parent freed before the fork goes first.
            ::malloc_trim(0);
            // Taken after freed memory has gone back to the system: a load that reused pages
            // already resident would seem to need less than it does.
            const qint64 before = ResidentBytes();
            BlockLines lines;
            lines.LoadFromFile(path, TEncoding::UTF8());
            const qint64 after = ResidentBytes();
            QFile status(QStringLiteral("/proc/self/status"));
            if (!status.open(QIODevice::ReadOnly))
                return QStringLiteral("skip");
            qint64 peak = -1;
            // The kernel gives the peak in kilobytes, hence the factor 1024. It stays -1 if the
            // line is not found.
            for (const QByteArray& l : status.readAll().split('\n'))
                if (l.startsWith("VmHWM:"))
                    peak = l.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
            qsizetype units = 0;
            for (const TTextBlocks::Block& b : lines.blocks.blocks())
                units += b.isLatin1 ? b.size() : 2 * b.size();
            return QStringLiteral("%1 %2 %3 %4").arg(before).arg(after).arg(peak).arg(units);
        });
        if (verdict == u"skip")
            QSKIP("no peak reset here");
        const QStringList f = verdict.split(u' ');
        // Anything other than the four numbers, such as a report that the child failed, ends the
        // test here before the fields are used.
        QCOMPARE(f.size(), 4);
        const qint64 before = f[0].toLongLong(), after = f[1].toLongLong(),
                     peak = f[2].toLongLong(), textBytes = f[3].toLongLong();
        qInfo("load of %lld bytes: text %lld bytes, resident +%lld, peak +%lld", qint64(size),
              textBytes, after - before, peak - before);
        // In 8 bits the text takes about 41.1 million bytes against the file's 50.3 million; held
        // in 16 bits it would take about 82.2 million and fail this check.
        QVERIFY2(textBytes < size, "the text is not held in 8 bits");
        // The bound is the text, a quarter of it and 24 MiB, about 76.5 million bytes here. The
        // file's bytes beside a 16-bit text would come to about 132 million, well above it, so the
        // margin absorbs allocator overhead and still tells the two apart.
        QVERIFY2(peak - before < textBytes + textBytes / 4 + (24 << 20), qPrintable(verdict));
    }

    void encodedBeforeTheDiskIsTouched()
    {
        QTemporaryDir dir;
        const QString path = fixture(dir, "keep me");
        ExhaustedEncoding enc;
        TestLines lines;
        lines.text = QStringLiteral("new text");
        const ino_t before = inodeOf(path);
        // The encoding fails on its first use, so a save that opened, emptied or replaced the
        // target before encoding would show in the content, the inode or the leftovers checked
        // next.
        QCOMPARE(outcome([&] { lines.SaveToFile(path, &enc); }),
                 QStringLiteral("EOutOfMemory: ") + SOutOfMemory);
        QCOMPARE(readBytes(path), QByteArrayLiteral("keep me"));
        QCOMPARE(inodeOf(path), before);
        QCOMPARE(leftovers(dir.path(), {QStringLiteral("f.txt")}), QStringList());
        TBytesStream s(QByteArrayLiteral("stream"));
        QCOMPARE(outcome([&] { lines.SaveToStream(s, &enc); }),
                 QStringLiteral("EOutOfMemory: ") + SOutOfMemory);
        // The stream keeps its bytes to the letter: not even the preamble, which this encoding
        // gives without failing, may be written before the text has been encoded.
        QCOMPARE(s.Bytes(), QByteArrayLiteral("stream"));
    }
};

// Gives the test a main with a core application and no GUI, so it runs without a display.
QTEST_GUILESS_MAIN(tst_StringsIO)
#include "tst_stringsio.moc"
