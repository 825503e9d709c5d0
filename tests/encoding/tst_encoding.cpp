// The three text encodings, their shared objects and the encoding table.

#include "../common/ChunkSplitting.h"
#include "../common/EveryConversionPath.h"
#include "../common/TestEncodings.h"
#include "textfile/Encoding.h"
#include "textfile/EncodingTable.h"
#include "textfile/LineBreaks.h"

#include "core/SysUtils.h"

#include <QTest>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <latch>
#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace {

// The message a refused decode must carry. decode() compares it as it is, and the CR LF tests
// compare it behind the prefix "throws: ".
const QString noMapping = QString::fromLatin1(SNoMappingForUnicodeCharacter);

// Builds a string from raw UTF-16 units without checking them, so fixtures can hold lone
// surrogates and noncharacters. units({0xD83D, 0xDE00}) is one character but has size 2.
QString units(std::initializer_list<char16_t> list)
{
    QString s;
    for (char16_t u : list)
        s.append(QChar(u));
    return s;
}

// fromHex skips characters that are not hex digits, so the spaces in the fixtures are for reading
// only. The result may hold zero bytes: "41 00 42" gives three bytes.
QByteArray bytes(const char* hexText)
{
    return QByteArray::fromHex(hexText);
}

// Filler that puts the next character at a chosen index: after ascii(4095) the following unit
// stands at index 4095.
QString ascii(int count, char c = 'a')
{
    return QString(count, QLatin1Char(c));
}

// GetStringCrLf's text, or the message it threw prefixed with "throws: ".
QString crLfOrError(const TEncoding& e, const QByteArray& input)
{
    // Turning the exception into text lets one comparison cover both a decoded text and a refusal.
    // Exceptions other than EEncodingError still escape and fail the test.
    try {
        return e.GetStringCrLf(input, 0, input.size());
    } catch (const EEncodingError& error) {
        return QStringLiteral("throws: ") + error.Message();
    }
}

// What GetStringCrLf must give: GetString's text with its breaks made CR LF,
// or the same message.
QString crLfReference(const TEncoding& e, const QByteArray& input)
{
    try {
        // Works in two passes, first the whole decoding and then the line breaks, so it does not
        // depend on how the one-pass GetStringCrLf handles breaks that fall on a chunk edge.
        return NormalizeLineBreaks(e.GetString(input));
    } catch (const EEncodingError& error) {
        return QStringLiteral("throws: ") + error.Message();
    }
}

// A random text of `length` units: mostly letters, with CR, LF, CR LF,
// accented letters, other BMP characters and characters outside it.
QString randomText(std::mt19937& rng, int length)
{
    // CR and LF are each listed twice, so four picks in ten are a lone break. Two picks in a row
    // can also form CR LF or LF CR. No surrogates are listed, so the text stays well formed and
    // survives a round trip through UTF-8.
    const char16_t pool[] = {u'\r', u'\n',  u'\r',  u'\n',  0xE9,
                             0xC5,  0x20AC, 0x2603, 0xFEFF, 0x0000};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pool) - 1);
    std::uniform_int_distribution<int> percent(0, 99);
    QString text;
    // The length is a lower bound: CR LF and characters outside the BMP add two units at once, so
    // the result can be one unit longer than asked.
    while (text.size() < length) {
        const int roll = percent(rng);
        // One roll chooses the kind and also the character: 60% letters, 10% CR LF, 25% from the
        // pool and 5% outside the BMP, where rolls 95 to 99 give U+1F65F to U+1F663.
        if (roll < 60)
            text.append(QChar(u'a' + roll % 26));
        else if (roll < 70)
            text.append(QStringLiteral("\r\n"));
        else if (roll < 95)
            text.append(QChar(pool[pick(rng)]));
        else
            text.append(QChar::fromUcs4(0x1F600 + static_cast<char32_t>(roll)));
    }
    return text;
}

// A stand-in encoding for the publication tests: counts how many were made
// and how many are alive.
struct Census {
    // Atomic because publicationRace creates and destroys encodings on several threads at once.
    // Created minus destroyed is the number still alive.
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
};

class CountedEncoding : public TEncoding {
  public:
    explicit CountedEncoding(Census& census) : FCensus(census) { ++FCensus.created; }
    ~CountedEncoding() override { ++FCensus.destroyed; }

    // The publication tests look at the object's address and lifetime and convert nothing with it,
    // so empty results are enough here.
    TBytes GetPreamble() const override { return {}; }
    int CodePage() const override { return 0; }
    qsizetype GetCharCount(const char*, qsizetype) const override { return 0; }
    qsizetype GetChars(const char*, qsizetype, char16_t*, qsizetype) const override { return 0; }
    qsizetype GetByteCount(const char16_t*, qsizetype) const override { return 0; }
    qsizetype GetBytes(const char16_t*, qsizetype, char*, qsizetype) const override { return 0; }
    using TEncoding::GetBytes;

  private:
    // Held by reference, and the destructor writes to it, so the Census must outlive each encoding
    // made with it.
    Census& FCensus;
};

// An encoding whose counts are far beyond any memory.
class HugeEncoding : public TEncoding {
  public:
    // Half the maximum, so that doubling it in GetByteCount gives the maximum minus 1 and does not
    // overflow. As a count of two-byte units it asks for that same number of bytes, so both
    // directions request about the same impossible size.
    static constexpr qsizetype huge = std::numeric_limits<qsizetype>::max() / 2;

    TBytes GetPreamble() const override { return {}; }
    int CodePage() const override { return 0; }
    qsizetype GetCharCount(const char*, qsizetype) const override { return huge; }
    qsizetype GetChars(const char*, qsizetype, char16_t*, qsizetype) const override { return 0; }
    qsizetype GetByteCount(const char16_t*, qsizetype) const override { return 2 * huge; }
    // Declaring one GetBytes here hides the base class's other overloads. The using line below
    // brings them back, and outOfMemory() needs it to call GetBytes with a QString.
    qsizetype GetBytes(const char16_t*, qsizetype, char*, qsizetype) const override { return 0; }
    using TEncoding::GetBytes;
};

} // namespace

// Qt Test runs the private slots in the order declared here, and calls the slot named X_data
// before X to fill the rows that QFETCH reads, so the two names must stay paired. The class has no
// data members, so the tests share nothing through it; what they do share are the encodings that
// TEncoding hands out. The .moc file included at the end supplies the meta-object code through
// which Qt finds the slots.
class TestEncoding : public QObject {
    Q_OBJECT

  private slots:
    void decode_data();
    void decode();
    void decodeSubRange_data();
    void decodeSubRange();
    void decodeBadRange_data();
    void decodeBadRange();
    void decodeLenient_data();
    void decodeLenient();
    void decodeLongMixedText();
    void decodeTwoByteBlocks_data();
    void decodeTwoByteBlocks();
    void decodeCrLf_data();
    void decodeCrLf();
    void decodeCrLfAtChunkEdges_data();
    void decodeCrLfAtChunkEdges();
    void decodeCrLfLenient_data();
    void decodeCrLfLenient();
    void decodeCrLfLongMixedText();
    void encode_data();
    void encode();
    void encodeLongMixedText_data();
    void encodeLongMixedText();
    void encodeNarrowBlocks_data();
    void encodeNarrowBlocks();
    void encodeInChunks_data();
    void encodeInChunks();
    void encodeLongMixedTextInChunks();
    void lowLevelRoom_data();
    void lowLevelRoom();
    void outOfMemory();
    void preambles_data();
    void preambles();
    void codePages();
    void invalidCodePage_data();
    void invalidCodePage();
    void sharedObjects();
    void sharedObjectsFromThreads();
    void publicationRace();
    void failedCreationPublishesNothing();
    void encodingTable();
};

void TestEncoding::decode_data()
{
    QTest::addColumn<QString>("encoding");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("fails");
    // Holds the decoded text, or the exact error message when "fails" is true. decodeCrLf() reuses
    // these rows and reads the column the same way.
    QTest::addColumn<QString>("expected");

    // The basics in all three.
    for (const char* name : {"ASCII", "UNICODE", "UTF8"})
        QTest::addRow("%s empty", name) << name << QByteArray() << false << QString();
    QTest::newRow("ASCII 48 69") << "ASCII" << bytes("48 69") << false << "Hi";
    QTest::newRow("UTF8 48 69") << "UTF8" << bytes("48 69") << false << "Hi";
    QTest::newRow("UNICODE 48 69") << "UNICODE" << bytes("48 69") << false << units({0x6948});

    // UNICODE: pairs low byte first, odd last byte dropped, nothing validated.
    QTest::newRow("UNICODE one byte") << "UNICODE" << bytes("41") << true << noMapping;
    QTest::newRow("UNICODE 41 00 42") << "UNICODE" << bytes("41 00 42") << false << "A";
    QTest::newRow("UNICODE unvalidated")
        << "UNICODE" << bytes("00 D8 FE FF FF FF 00 00 00 DC") << false
        << units({0xD800, 0xFFFE, 0xFFFF, 0x0000, 0xDC00});
    // These are the bytes of the UNICODE preamble. GetString does not strip them: read low byte
    // first they are the unit U+FEFF, which stays in the text.
    QTest::newRow("UNICODE FE FF is text")
        << "UNICODE" << bytes("FF FE 41 00") << false << units({0xFEFF, 0x41});

    // ASCII: 00..7F as they are, every byte 80..FF is U+FFFD, never an error.
    QTest::newRow("ASCII 00 7F") << "ASCII" << bytes("00 7F") << false << units({0x00, 0x7F});
    QTest::newRow("ASCII lone C3 at end")
        << "ASCII" << bytes("41 C3") << false << units({0x41, 0xFFFD});
    QTest::newRow("ASCII FF") << "ASCII" << bytes("FF") << false << units({0xFFFD});
    QTest::newRow("ASCII 80 FF 41")
        << "ASCII" << bytes("80 FF 41") << false << units({0xFFFD, 0xFFFD, 0x41});
    QTest::newRow("ASCII UTF-8 e acute")
        << "ASCII" << bytes("C3 A9") << false << units({0xFFFD, 0xFFFD});

    // UTF8, well formed: the edges of every row of the table.
    struct Good {
        const char* name;
        const char* hex;
        // An initializer_list only refers to its elements. Initialising the array below directly
        // with braces keeps those elements alive as long as the array itself; a Good built
        // elsewhere and copied out would not have that guarantee.
        std::initializer_list<char16_t> text;
    };
    // The surrogate pairs follow from subtracting 0x10000 and splitting into two groups of 10
    // bits. F1 80 80 80 is U+40000, which leaves 0x30000: the high part is 0xC0 and the low part
    // 0, giving D8C0 DC00.
    const Good good[] = {
        {"U+0000", "00", {0x0000}},
        {"U+007F", "7F", {0x007F}},
        {"C2 80", "C2 80", {0x0080}},
        {"DF BF", "DF BF", {0x07FF}},
        {"E0 A0 80", "E0 A0 80", {0x0800}},
        {"E1 80 80", "E1 80 80", {0x1000}},
        {"EC BF BF", "EC BF BF", {0xCFFF}},
        {"ED 80 80", "ED 80 80", {0xD000}},
        {"ED 9F BF", "ED 9F BF", {0xD7FF}},
        {"EE 80 80", "EE 80 80", {0xE000}},
        {"EF BF BE noncharacter", "EF BF BE", {0xFFFE}},
        {"EF BF BF noncharacter", "EF BF BF", {0xFFFF}},
        {"EF BB BF is text", "EF BB BF 41", {0xFEFF, 0x41}},
        {"F0 90 80 80", "F0 90 80 80", {0xD800, 0xDC00}},
        {"F1 80 80 80", "F1 80 80 80", {0xD8C0, 0xDC00}},
        {"F3 BF BF BF", "F3 BF BF BF", {0xDBBF, 0xDFFF}},
        {"F4 8F BF BF", "F4 8F BF BF", {0xDBFF, 0xDFFF}},
        {"mixed", "48 C3 A9 E2 82 AC F0 9F 98 80 21", {0x48, 0xE9, 0x20AC, 0xD83D, 0xDE00, 0x21}},
    };
    for (const Good& g : good)
        QTest::addRow("UTF8 good %s", g.name) << "UTF8" << bytes(g.hex) << false << units(g.text);

    // UTF8, ill formed: every class, alone and between good text.
    struct Bad {
        const char* name;
        const char* hex;
    };
    // The rows with long text put a run of plain letters before the error, so that a decoder
    // working in blocks has already accepted some input when the bad bytes come. A refusal must
    // still cover the whole input.
    const Bad bad[] = {
        {"lone C3 at end", "41 C3"},
        {"FF", "FF"},
        {"FF first", "FF 41 42"},
        {"FF middle", "41 FF 42"},
        {"FF last", "41 42 FF"},
        {"FE", "FE"},
        {"C0 80 overlong", "C0 80"},
        {"C1 BF overlong", "C1 BF"},
        {"E0 80 80 overlong", "E0 80 80"},
        {"E0 9F BF overlong", "E0 9F BF"},
        {"F0 80 80 80 overlong", "F0 80 80 80"},
        {"F0 8F BF BF overlong", "F0 8F BF BF"},
        {"ED A0 80 surrogate", "ED A0 80"},
        {"ED BF BF surrogate", "ED BF BF"},
        {"ED A0 BD ED B8 80 surrogate pair", "ED A0 BD ED B8 80"},
        {"F4 90 80 80 above U+10FFFF", "F4 90 80 80"},
        {"F5 80 80 80", "F5 80 80 80"},
        {"F8 88 80 80 80", "F8 88 80 80 80"},
        {"lone 80", "80"},
        {"lone BF", "41 BF 41"},
        {"E2 82 cut at end", "E2 82"},
        {"E2 cut at end", "41 E2"},
        {"E2 82 cut before ASCII", "E2 82 41"},
        {"F0 9F 98 cut at end", "F0 9F 98"},
        {"F0 9F cut before ASCII", "F0 9F 41 41"},
        {"C3 before ASCII", "C3 41"},
        {"two leads", "C3 C3 A9"},
        {"extra continuation", "C3 A9 A9"},
        {"cut in long text", "61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 C3 "
                             "61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61"},
        {"cut at end of long text", "61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 "
                                    "61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 F0 9F 98"},
        {"surrogate after long text", "61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 "
                                      "ED B0 80"},
    };
    for (const Bad& b : bad) {
        // Whatever the class of the error, the outcome is the same single message, not one per
        // kind of damage.
        QTest::addRow("UTF8 bad %s", b.name) << "UTF8" << bytes(b.hex) << true << noMapping;
    }
    // The same bad bytes decode as ASCII without an error, one unit per byte.
    for (const Bad& b : bad) {
        const QByteArray in = bytes(b.hex);
        QString expected;
        // The cast matters because char may be signed: C3 would then compare as a negative number,
        // pass as less than 0x80 and not become U+FFFD. So 41 C3 expects "A" followed by one
        // U+FFFD.
        for (char c : in)
            expected.append(static_cast<unsigned char>(c) < 0x80 ? QChar(c) : QChar(0xFFFD));
        QTest::addRow("ASCII %s", b.name) << "ASCII" << in << false << expected;
    }
}

void TestEncoding::decode()
{
    QFETCH(QString, encoding);
    QFETCH(QByteArray, input);
    QFETCH(bool, fails);
    QFETCH(QString, expected);
    TEncoding* e = EncodingNamed(encoding);
    if (fails) {
        // Caught by hand because the message has to be compared too, not only the type. QFAIL
        // returns from the test, so the checks after the catch run only when the decode really
        // threw.
        try {
            const QString text = e->GetString(input, 0, input.size());
            QFAIL(qPrintable(QStringLiteral("decoded to %1 units").arg(text.size())));
        } catch (const EEncodingError& error) {
            QCOMPARE(error.Message(), expected);
        }
        // The counting call reports a refusal by returning 0, where GetString throws.
        QCOMPARE(e->GetCharCount(input.constData(), input.size()), 0);
    } else {
        const QString text = e->GetString(input, 0, input.size());
        QCOMPARE(text, expected);
        // The count must equal the size of the decoded text exactly, and the overload without a
        // range must give the same text as the full range.
        QCOMPARE(e->GetCharCount(input.constData(), input.size()), expected.size());
        QCOMPARE(e->GetString(input), expected);
    }
}

void TestEncoding::decodeSubRange_data()
{
    QTest::addColumn<QString>("encoding");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QString>("expected");

    // By index the bytes are 78 at 0 and 1, C3 at 2, A9 at 3, and 79 at 4 and 5. Both index and
    // count are in bytes, whatever the encoding.
    const QByteArray mixed = bytes("78 78 C3 A9 79 79");
    QTest::newRow("UTF8 inner char") << "UTF8" << mixed << 2 << 2 << false << units({0xE9});
    QTest::newRow("UTF8 from start")
        << "UTF8" << mixed << 0 << 4 << false << units({0x78, 0x78, 0xE9});
    QTest::newRow("UTF8 to end") << "UTF8" << mixed << 4 << 2 << false << "yy";
    // The range ends on C3 at index 2. The A9 that would complete it is in the array but outside
    // the range, so it must not be used and the decode is refused.
    QTest::newRow("UTF8 cut after lead") << "UTF8" << mixed << 0 << 3 << true << QString();
    QTest::newRow("UTF8 starts at continuation") << "UTF8" << mixed << 3 << 3 << true << QString();
    QTest::newRow("UTF8 bad bytes outside range")
        << "UTF8" << bytes("FF 41 42 FF") << 1 << 2 << false << "AB";
    // An index equal to the size is allowed when the count is 0. One step further is an error, as
    // decodeBadRange_data shows.
    QTest::newRow("UTF8 empty at end") << "UTF8" << mixed << 6 << 0 << false << QString();
    // Pairs are formed from the start of the range, not from even offsets in the array: from index
    // 1 the bytes are 00 42, which is the unit 0x4200.
    QTest::newRow("UNICODE odd start")
        << "UNICODE" << bytes("41 00 42 00") << 1 << 2 << false << units({0x4200});
    QTest::newRow("UNICODE one byte of many")
        << "UNICODE" << bytes("41 00 42 00") << 2 << 1 << true << QString();
    QTest::newRow("UNICODE three of four")
        << "UNICODE" << bytes("41 00 42 00") << 0 << 3 << false << "A";
    QTest::newRow("ASCII middle") << "ASCII" << bytes("41 FF 42 43") << 1 << 2 << false
                                  << units({0xFFFD, 0x42});
}

void TestEncoding::decodeSubRange()
{
    QFETCH(QString, encoding);
    QFETCH(QByteArray, input);
    QFETCH(int, index);
    QFETCH(int, count);
    QFETCH(bool, fails);
    QFETCH(QString, expected);
    TEncoding* e = EncodingNamed(encoding);
    if (fails) {
        // The failing rows leave "expected" empty because only the type of the exception is
        // checked here; decode() checks the message.
        QVERIFY_THROWS_EXCEPTION(EEncodingError, e->GetString(input, index, count));
    } else {
        QCOMPARE(e->GetString(input, index, count), expected);
    }
}

// The ranges are meant for the four-byte input in decodeBadRange(). Index 5 is refused even with a
// count of 0, and index 2 with count 3 would end at 5, one past the end.
void TestEncoding::decodeBadRange_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("count");
    QTest::newRow("negative index") << -1 << 1;
    QTest::newRow("index past end") << 5 << 0;
    QTest::newRow("negative count") << 0 << -1;
    QTest::newRow("count past end") << 2 << 3;
}

// A range outside the array is a clear error, never a read outside it.
void TestEncoding::decodeBadRange()
{
    QFETCH(int, index);
    QFETCH(int, count);
    const QByteArray input = bytes("41 42 43 44");
    for (TEncoding* e : {TEncoding::ASCII(), TEncoding::Unicode(), TEncoding::UTF8()})
        QVERIFY_THROWS_EXCEPTION(EEncodingError, e->GetString(input, index, count));
}

void TestEncoding::decodeLenient_data()
{
    QTest::addColumn<int>("codePage");
    QTest::addColumn<unsigned>("flags");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QString>("expected");

    // Without the strict flag, each maximal ill-formed part is one U+FFFD.
    QTest::newRow("UTF-8 C3 41") << 65001 << 0u << bytes("C3 41") << false << units({0xFFFD, 0x41});
    QTest::newRow("UTF-8 E2 82 at end")
        << 65001 << 0u << bytes("41 E2 82") << false << units({0x41, 0xFFFD});
    // 80 cannot follow F0, whose second byte must lie in 90..BF. So F0 is an ill-formed part by
    // itself and the stray 80 is another, which makes two replacements, while E2 82 above is one
    // valid beginning and gives one.
    QTest::newRow("UTF-8 F0 80") << 65001 << 0u << bytes("F0 80") << false
                                 << units({0xFFFD, 0xFFFD});
    // After ED the second byte may go no higher than 9F, so A0 does not continue it and each of
    // the three bytes is replaced separately.
    QTest::newRow("UTF-8 surrogate")
        << 65001 << 0u << bytes("ED A0 80") << false << units({0xFFFD, 0xFFFD, 0xFFFD});
    QTest::newRow("UTF-8 good") << 65001 << 0u << bytes("C3 A9") << false << units({0xE9});
    // With it, ASCII rejects bytes it cannot decode.
    QTest::newRow("ASCII strict 41 80")
        << 20127 << TMBCSEncoding::MB_ERR_INVALID_CHARS << bytes("41 80") << true << QString();
    QTest::newRow("ASCII strict 41")
        << 20127 << TMBCSEncoding::MB_ERR_INVALID_CHARS << bytes("41") << false << "A";
}

void TestEncoding::decodeLenient()
{
    QFETCH(int, codePage);
    QFETCH(unsigned, flags);
    QFETCH(QByteArray, input);
    QFETCH(bool, fails);
    QFETCH(QString, expected);
    // A local object, because the flags are given at construction and the shared encodings have
    // theirs fixed. The second argument governs decoding, the third encoding.
    const TMBCSEncoding e(codePage, flags, 0);
    if (fails)
        QVERIFY_THROWS_EXCEPTION(EEncodingError, e.GetString(input));
    else
        QCOMPARE(e.GetString(input), expected);
}

// Long text through the 16-byte paths: well-formed UTF-8 comes back as the
// text it was made from; ASCII maps byte by byte.
void TestEncoding::decodeLongMixedText()
{
    // The fixed seed gives the same texts on each run with the same standard library, so a failure
    // can be repeated.
    std::mt19937 rng(42);
    const char16_t pool[] = {u'a', u'b', u' ', u'\n', 0xE9, 0xC5, 0x20AC, 0x2603, 0xFEFF, 0x0000};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pool) - 1);
    std::uniform_int_distribution<int> percent(0, 99);
    for (int round = 0; round < 200; ++round) {
        QString text;
        // Lengths run from 1 to 598 characters in steps of 3, so the texts end at many different
        // offsets within a 16-byte block.
        const int length = 1 + round * 3;
        for (int i = 0; i < length; ++i) {
            const int roll = percent(rng);
            if (roll < 70)
                text.append(QChar(u'a' + roll % 26));
            else if (roll < 95)
                text.append(QChar(pool[pick(rng)]));
            else
                text.append(QChar::fromUcs4(0x1F600 + static_cast<char32_t>(roll)));
        }
        const QByteArray utf8 = text.toUtf8();
        // The text is built from whole characters without lone surrogates, so toUtf8 loses nothing
        // and decoding must return exactly the same units.
        QCOMPARE(TEncoding::UTF8()->GetString(utf8), text);

        QString expected;
        for (char c : utf8)
            expected.append(static_cast<unsigned char>(c) < 0x80 ? QChar(c) : QChar(0xFFFD));
        QCOMPARE(TEncoding::ASCII()->GetString(utf8), expected);

        QByteArray broken = utf8;
        // A C3 put here breaks the text wherever it lands. Between two characters it is followed
        // by a byte that does not continue it, and inside a character it cuts that character
        // short.
        broken.insert(broken.size() / 2, '\xC3');
        broken.append('a');
        QVERIFY_THROWS_EXCEPTION(EEncodingError, TEncoding::UTF8()->GetString(broken));
    }
}

void TestEncoding::decodeTwoByteBlocks_data()
{
    QTest::addColumn<int>("highest");
    QTest::addColumn<int>("density");
    // Density is the percentage of characters that are not ASCII. At 100 the text has no ASCII at
    // all; at 3 most blocks are nearly pure ASCII with a rare exception.
    for (int density : {3, 15, 60, 100}) {
        QTest::addRow("U+0080..U+00FF %d%%", density) << 0xFF << density;
        QTest::addRow("U+0080..U+07FF %d%%", density) << 0x7FF << density;
    }
}

// UTF-8 of ASCII and two-byte characters only, which the widest block steps
// take whole: the text it was made from. Then each of a few pieces at every
// position of such bytes: one the steps do not take but the decoding does
// (a three-byte character), and ill-formed ones (a lone continuation byte,
// a lead without its continuation byte, an overlong pair, a lead before a
// lead, a byte that never occurs, a three-byte character cut short) that
// must be refused however many blocks came before.
void TestEncoding::decodeTwoByteBlocks()
{
    QFETCH(int, highest);
    QFETCH(int, density);
    // The seed is made from the row's own values, so rows get different texts but a given row is
    // repeatable.
    std::mt19937 rng(static_cast<unsigned>(highest * 7 + density));
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<int> wide(0x80, highest);
    std::uniform_int_distribution<int> narrow(0, 0x7F);
    // Hides the namespace's randomText inside this test. It captures the generator by reference,
    // so successive calls continue the same sequence and give different texts. Line breaks come up
    // here only by chance, as part of 0..7F.
    const auto randomText = [&](int length) {
        QString text;
        for (int i = 0; i < length; ++i)
            text += QChar(static_cast<char16_t>(percent(rng) < density ? wide(rng) : narrow(rng)));
        return text;
    };
    TEncoding* e = TEncoding::UTF8();
    for (int round = 0; round < 200; ++round) {
        const QString text = randomText(1 + 3 * round);
        QCOMPARE(e->GetString(text.toUtf8()), text);
    }
    const QByteArray utf8 = randomText(90).toUtf8();
    // The "!" makes sure that the bytes before it are followed by something that does not continue
    // them, even when the piece is inserted at the very end of the text.
    const char* const refused[] = {"\x80",         "\xC3!", "\xC1\xBF",
                                   "\xC3\xC3\xA9", "\xFF!", "\xE2\x82!"};
    for (qsizetype at = 0; at <= utf8.size(); ++at) {
        // Inside a character even the good piece would make the text ill formed, so only
        // boundaries are used. The size is tested first because the last position, after the final
        // byte, is tried too and has no byte to look at.
        if (at < utf8.size() && (static_cast<unsigned char>(utf8[at]) & 0xC0) == 0x80)
            continue; // not a character boundary
        QByteArray taken = utf8;
        taken.insert(at, "\xE2\x82\xAC");
        // The inserted E2 82 AC is the euro sign, which is well formed but three bytes long, so
        // the two-byte steps must hand over to the general decoding and then carry on correctly.
        QCOMPARE(e->GetString(taken), QString::fromUtf8(taken));
        for (const char* piece : refused) {
            QByteArray bad = utf8;
            bad.insert(at, piece);
            QVERIFY_THROWS_EXCEPTION(EEncodingError, e->GetString(bad));
        }
    }
}

// The one-pass decoding with CR LF gives GetString's text with its breaks
// made CR LF, or the same refusal, on one thread and in forced chunks.
void TestEncoding::decodeCrLf_data()
{
    decode_data();
}

void TestEncoding::decodeCrLf()
{
    QFETCH(QString, encoding);
    QFETCH(QByteArray, input);
    QFETCH(bool, fails);
    QFETCH(QString, expected);
    const TEncoding& e = *EncodingNamed(encoding);
    // The rows hold plain decoded text, so the wanted result is derived here: breaks become CR LF
    // in a success, and a failure gets the prefix that crLfOrError adds.
    const QString want =
        fails ? QStringLiteral("throws: ") + expected : NormalizeLineBreaks(expected);
    QCOMPARE(crLfOrError(e, input), want);
    for (const TSplitting& s : ForcedSplittings()) {
        // The guard has to be a named object. As a temporary it would be destroyed at the end of
        // its own statement, before the conversion below runs.
        const SplittingGuard guard(s);
        QCOMPARE(crLfOrError(e, input), want);
    }
}

// Small fixtures with a chunk edge put at every position in turn: breaks
// split across chunks, characters split across chunks, errors in several.
void TestEncoding::decodeCrLfAtChunkEdges_data()
{
    QTest::addColumn<QString>("encoding");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QString>("expected"); // "throws: ..." for a refusal

    const QString refused = QStringLiteral("throws: ") + noMapping;
    QTest::newRow("UTF8 CR LF") << "UTF8" << bytes("61 0D 0A 62") << "a\r\nb";
    QTest::newRow("UTF8 lone CR, lone LF") << "UTF8" << bytes("61 0D 62 0A 63") << "a\r\nb\r\nc";
    QTest::newRow("UTF8 LF CR") << "UTF8" << bytes("0A 0D") << "\r\n\r\n";
    QTest::newRow("UTF8 CR CR LF") << "UTF8" << bytes("61 0D 0D 0A 62") << "a\r\n\r\nb";
    QTest::newRow("UTF8 CR at end") << "UTF8" << bytes("61 0D 0A 0D") << "a\r\n\r\n";
    // CR, CR LF, LF, LF, CR: five breaks from six bytes, so five CR LF come out. Only the second
    // CR pairs with the LF after it, wherever a chunk edge falls.
    QTest::newRow("UTF8 only breaks")
        << "UTF8" << bytes("0D 0D 0A 0A 0A 0D") << "\r\n\r\n\r\n\r\n\r\n";
    QTest::newRow("UTF8 two-byte characters")
        << "UTF8" << bytes("C3 A9 0A C3 A9 0D C3 A9") << units({0xE9, 13, 10, 0xE9, 13, 10, 0xE9});
    QTest::newRow("UTF8 three- and four-byte characters")
        << "UTF8" << bytes("E2 82 AC 0D 0A F0 9F 98 80 0A E2 82 AC")
        << units({0x20AC, 13, 10, 0xD83D, 0xDE00, 13, 10, 0x20AC});
    QTest::newRow("UTF8 truncated at the end") << "UTF8" << bytes("61 0A 62 E2 82") << refused;
    QTest::newRow("UTF8 error late, text before")
        << "UTF8" << bytes("61 62 0A 63 64 65 FF") << refused;
    // Two separate errors, which can fall in different chunks, must still end in one ordinary
    // refusal.
    QTest::newRow("UTF8 errors early and late")
        << "UTF8" << bytes("C3 41 0A 61 62 63 64 80") << refused;
    // The break must not be taken out before the characters are judged: C3 is followed by 0A here,
    // so it is cut short, and the A9 beyond the break does not complete it.
    QTest::newRow("UTF8 lead cut by a break") << "UTF8" << bytes("61 C3 0A A9 62") << refused;
    QTest::newRow("UTF8 stray continuation bytes")
        << "UTF8" << bytes("41 80 80 80 80 80 41") << refused;
    QTest::newRow("UTF8 four-byte lead with five continuations")
        << "UTF8" << bytes("F0 9F 98 80 80 0A") << refused;
    QTest::newRow("ASCII high bytes and breaks")
        << "ASCII" << bytes("E9 0D 0A 80 0A 41 0D")
        << units({0xFFFD, 13, 10, 0xFFFD, 13, 10, 0x41, 13, 10});
    QTest::newRow("UNICODE CR LF")
        << "UNICODE" << bytes("41 00 0D 00 0A 00 42 00 0D 00") << "A\r\nB\r\n";
    // LF CR is two breaks, not one. The last 0A has no second byte, so it is dropped as half a
    // unit and adds no break.
    QTest::newRow("UNICODE LF CR, odd byte dropped")
        << "UNICODE" << bytes("0A 00 0D 00 43 00 0A") << "\r\n\r\nC";
    // The bytes 0D 0A form the single unit 0x0A0D, and 0A 0D form 0x0D0A. Neither is a break, so
    // breaks have to be sought in units, not in bytes.
    QTest::newRow("UNICODE 0D 0A is one unit")
        << "UNICODE" << bytes("0D 0A 0A 0D") << units({0x0A0D, 0x0D0A});
    QTest::newRow("UNICODE one byte") << "UNICODE" << bytes("0A") << refused;
}

void TestEncoding::decodeCrLfAtChunkEdges()
{
    QFETCH(QString, encoding);
    QFETCH(QByteArray, input);
    QFETCH(QString, expected);
    const TEncoding& e = *EncodingNamed(encoding);
    // Checks the fixture against the two-pass reference first, so a wrong expectation shows up
    // here and is not mistaken for an error of the chunked decoding.
    QCOMPARE(crLfReference(e, input), expected);
    QCOMPARE(crLfOrError(e, input), expected);
    // A chunk of n puts its first edge after position n, so running n from 1 to the input size
    // moves that edge through the whole input. The smallest sizes also cut a character into
    // several pieces.
    for (qsizetype chunk = 1; chunk <= input.size(); ++chunk) {
        for (qsizetype block : {qsizetype(1), qsizetype(2), qsizetype(3), maxBlock}) {
            const SplittingGuard guard({0, chunk, block, 64});
            // QVERIFY2 is used for its message: the row name alone would not tell which of the
            // many chunk and block sizes failed.
            QVERIFY2(
                crLfOrError(e, input) == expected,
                qPrintable(QStringLiteral("chunks of %1, blocks of %2").arg(chunk).arg(block)));
        }
    }
}

// A lenient UTF-8 decoder makes each ill-formed part one U+FFFD whichever
// chunk it falls in.
void TestEncoding::decodeCrLfLenient_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::newRow("C3 41 LF") << bytes("C3 41 0A");
    QTest::newRow("E2 82 at end") << bytes("41 0D E2 82");
    // F0 cannot be followed by 80, so F0 and the four bytes 80 after it give five U+FFFD, then
    // come the break and one more U+FFFD. A chunk edge in that run must not change the number.
    QTest::newRow("F0 80 80 80 80") << bytes("F0 80 80 80 80 0A 80");
    QTest::newRow("surrogate") << bytes("ED A0 80 0D 0A ED B0 80");
    // The LF ends the character begun by E2, so the result is U+FFFD, CR LF, two U+FFFD for the
    // stray 82 and AC, and CR LF.
    QTest::newRow("lead, break, continuation") << bytes("E2 0A 82 AC 0D");
}

void TestEncoding::decodeCrLfLenient()
{
    QFETCH(QByteArray, input);
    const TMBCSEncoding e(65001, 0, 0);
    const QString expected = crLfReference(e, input);
    // Without this check, a decoder that wrongly refused the input would agree with an equally
    // refusing reference and the comparison below would pass.
    QVERIFY(!expected.startsWith(u"throws"));
    QCOMPARE(crLfOrError(e, input), expected);
    for (qsizetype chunk = 1; chunk <= input.size(); ++chunk) {
        const SplittingGuard guard({0, chunk, 2, 64});
        QCOMPARE(crLfOrError(e, input), expected);
    }
}

// Long texts with every kind of break through the vector steps and in
// chunks of odd sizes; an ill-formed byte anywhere refuses the whole.
void TestEncoding::decodeCrLfLongMixedText()
{
    std::mt19937 rng(7);
    for (int round = 0; round < 60; ++round) {
        const QString text = randomText(rng, 1 + round * 37);
        const QByteArray utf8 = text.toUtf8();
        // Takes the units as they lie in memory, which is low byte first, as the UNICODE encoding
        // needs, only on a little-endian machine. The constructor copies the bytes, so the array
        // does not depend on the text afterwards.
        QByteArray utf16(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
        QByteArray broken = utf8;
        // The remainder by size + 1 allows every insert position including the end. The letters
        // appended next mean that even there C3 is followed by a byte that cannot continue it.
        broken.insert(static_cast<qsizetype>(rng() % static_cast<unsigned>(broken.size() + 1)),
                      '\xC3');
        broken.append("ab");
        // The first entry is the splitting already in force, so each text is also decoded in the
        // ordinary way. The other two force odd chunk sizes that do not line up with the texts.
        for (const TSplitting& s :
             {splitting(), TSplitting{0, 29, 7, 64}, TSplitting{0, 301, 64, 5}}) {
            const SplittingGuard guard(s);
            QCOMPARE(crLfOrError(*TEncoding::UTF8(), utf8), NormalizeLineBreaks(text));
            // ASCII turns the high bytes into U+FFFD, so the original text is no measure here and
            // the two-pass reference is used instead.
            QCOMPARE(crLfOrError(*TEncoding::ASCII(), utf8),
                     crLfReference(*TEncoding::ASCII(), utf8));
            QCOMPARE(crLfOrError(*TEncoding::Unicode(), utf16), NormalizeLineBreaks(text));
            QCOMPARE(crLfOrError(*TEncoding::UTF8(), broken),
                     QStringLiteral("throws: ") + noMapping);
        }
    }
}

void TestEncoding::encode_data()
{
    QTest::addColumn<QString>("encoding");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("expected");

    for (const char* name : {"ASCII", "UNICODE", "UTF8"})
        QTest::addRow("%s empty", name) << name << QString() << QByteArray();

    // ASCII: one byte per character; a best-fit letter or '?'.
    QTest::newRow("ASCII Hi") << "ASCII"
                              << "Hi" << bytes("48 69");
    QTest::newRow("ASCII U+0000 and U+007F") << "ASCII" << units({0, 0x7F}) << bytes("00 7F");
    QTest::newRow("ASCII e acute") << "ASCII" << units({0xE9}) << bytes("65");
    QTest::newRow("ASCII A ring") << "ASCII" << units({0xC5}) << bytes("41");
    QTest::newRow("ASCII c cedilla") << "ASCII" << units({0xE7}) << bytes("63");
    // U+1EA4 decomposes to U+00C2 and an acute, and U+00C2 in turn to A and a circumflex. A single
    // step would stop at a letter that is still not ASCII and give '?'.
    QTest::newRow("ASCII A circumflex acute (two steps)")
        << "ASCII" << units({0x1EA4}) << QByteArray("A");
    // U+212B maps to the single character U+00C5, and only that one splits into A and a ring, so
    // here too one step is not enough.
    QTest::newRow("ASCII Angstrom sign (singleton)")
        << "ASCII" << units({0x212B}) << QByteArray("A");
    QTest::newRow("ASCII Greek question mark") << "ASCII" << units({0x037E}) << QByteArray(";");
    QTest::newRow("ASCII snowman") << "ASCII" << units({0x2603}) << QByteArray("?");
    QTest::newRow("ASCII euro") << "ASCII" << units({0x20AC}) << QByteArray("?");
    QTest::newRow("ASCII sharp s") << "ASCII" << units({0xDF}) << QByteArray("?");
    QTest::newRow("ASCII fi ligature (not canonical)")
        << "ASCII" << units({0xFB01}) << QByteArray("?");
    QTest::newRow("ASCII fullwidth A (not canonical)")
        << "ASCII" << units({0xFF21}) << QByteArray("?");
    // A syllable does decompose canonically, but into Korean letters, none of them ASCII, so '?'
    // remains.
    QTest::newRow("ASCII Hangul syllable") << "ASCII" << units({0xAC00}) << QByteArray("?");
    QTest::newRow("ASCII surrogate pair is one character")
        << "ASCII" << units({0x61, 0xD83D, 0xDE00, 0x62}) << QByteArray("a?b");
    QTest::newRow("ASCII lone high surrogate")
        << "ASCII" << units({0xD800, 0x61}) << QByteArray("?a");
    QTest::newRow("ASCII lone low surrogate")
        << "ASCII" << units({0x61, 0xDC00}) << QByteArray("a?");
    QTest::newRow("ASCII high surrogate at end")
        << "ASCII" << units({0x61, 0xD800}) << QByteArray("a?");
    QTest::newRow("ASCII reversed pair") << "ASCII" << units({0xDC00, 0xD800}) << QByteArray("??");
    // The accent stands at index 17, just past a first block of 16 units, with plain letters on
    // both sides, so the steps must leave the fast path and find it again.
    QTest::newRow("ASCII long") << "ASCII" << ascii(17) + units({0xE9}) + ascii(20, 'b')
                                << QByteArray(17, 'a') + 'e' + QByteArray(20, 'b');

    // UTF8: standard UTF-8, unpaired surrogates as U+FFFD.
    QTest::newRow("UTF8 Hi") << "UTF8"
                             << "Hi" << bytes("48 69");
    QTest::newRow("UTF8 U+0000") << "UTF8" << units({0}) << bytes("00");
    QTest::newRow("UTF8 U+0080") << "UTF8" << units({0x80}) << bytes("C2 80");
    QTest::newRow("UTF8 U+07FF") << "UTF8" << units({0x7FF}) << bytes("DF BF");
    QTest::newRow("UTF8 U+0800") << "UTF8" << units({0x800}) << bytes("E0 A0 80");
    QTest::newRow("UTF8 euro") << "UTF8" << units({0x20AC}) << bytes("E2 82 AC");
    QTest::newRow("UTF8 U+FEFF") << "UTF8" << units({0xFEFF}) << bytes("EF BB BF");
    QTest::newRow("UTF8 U+FFFF") << "UTF8" << units({0xFFFF}) << bytes("EF BF BF");
    QTest::newRow("UTF8 U+10000") << "UTF8" << units({0xD800, 0xDC00}) << bytes("F0 90 80 80");
    QTest::newRow("UTF8 U+10FFFF") << "UTF8" << units({0xDBFF, 0xDFFF}) << bytes("F4 8F BF BF");
    QTest::newRow("UTF8 lone high") << "UTF8" << units({0xD800, 0x61}) << bytes("EF BF BD 61");
    QTest::newRow("UTF8 lone low") << "UTF8" << units({0x61, 0xDC00}) << bytes("61 EF BF BD");
    QTest::newRow("UTF8 high at end") << "UTF8" << units({0x61, 0xD83D}) << bytes("61 EF BF BD");
    QTest::newRow("UTF8 reversed pair")
        << "UTF8" << units({0xDC00, 0xD800}) << bytes("EF BF BD EF BF BD");
    // The pair occupies units 15 and 16, so a block of 16 units ends between its two halves.
    QTest::newRow("UTF8 long") << "UTF8" << ascii(15) + units({0xD83D, 0xDE00}) + ascii(17, 'b')
                               << QByteArray(15, 'a') + bytes("F0 9F 98 80") + QByteArray(17, 'b');

    // Long runs: text that needs far more bytes than units, and surrogate
    // pairs where the counting works in chunks of 4096 units.
    const QString cjk = QString(300, QChar(0x4E2D));
    QTest::newRow("UTF8 CJK run") << "UTF8" << cjk << cjk.toUtf8();
    QString emoji;
    for (int i = 0; i < 200; ++i)
        emoji += QString::fromUcs4(U"\U0001F600", 1) + QChar(0xE9);
    QTest::newRow("UTF8 emoji run") << "UTF8" << emoji << emoji.toUtf8();
    // The high surrogate is at index 4095 and the low one at 4096, so the first 4096 units end in
    // the middle of the pair. Counted apart, the halves would be two replacements of three bytes
    // each, not one character of four.
    const QString pairAcross = ascii(4095) + units({0xD83D, 0xDE00}) + ascii(40, 'b');
    QTest::newRow("UTF8 pair across 4096")
        << "UTF8" << pairAcross
        << QByteArray(4095, 'a') + bytes("F0 9F 98 80") + QByteArray(40, 'b');
    QTest::newRow("ASCII pair across 4096")
        << "ASCII" << pairAcross << QByteArray(4095, 'a') + '?' + QByteArray(40, 'b');
    // The accents run from index 4090 to 4109, across the edge at 4096, and the lone surrogate is
    // the very last unit. The expected size is 4090 + 40 + 3 = 4133 bytes.
    const QString accentsAcross = ascii(4090) + QString(20, QChar(0xE9)) + units({0xD800});
    QTest::newRow("UTF8 lone surrogate after 4096")
        << "UTF8" << accentsAcross
        << QByteArray(4090, 'a') + bytes("C3 A9").repeated(20) + bytes("EF BF BD");

    // UNICODE: every unit as two bytes, low byte first, nothing validated.
    QTest::newRow("UNICODE Hi") << "UNICODE"
                                << "Hi" << bytes("48 00 69 00");
    QTest::newRow("UNICODE surrogates copied")
        << "UNICODE" << units({0xD800, 0xDE00, 0xD83D}) << bytes("00 D8 00 DE 3D D8");
    QTest::newRow("UNICODE noncharacters")
        << "UNICODE" << units({0xFFFE, 0xFEFF}) << bytes("FE FF FF FE");
}

void TestEncoding::encode()
{
    QFETCH(QString, encoding);
    QFETCH(QString, text);
    QFETCH(QByteArray, expected);
    TEncoding* e = EncodingNamed(encoding);
    QCOMPARE(e->GetBytes(text), expected);
    // The count must match the encoded size exactly, not just bound it: lowLevelRoom() sizes its
    // buffer by this number.
    QCOMPARE(e->GetByteCount(reinterpret_cast<const char16_t*>(text.utf16()), text.size()),
             expected.size());
}

void TestEncoding::encodeLongMixedText_data()
{
    QTest::addColumn<QString>("encoding");
    for (const char* name : {"ASCII", "UNICODE", "UTF8"})
        QTest::newRow(name) << name;
}

// Long text through the 16-unit paths: the bytes of a text are the bytes of
// its characters one by one; UTF-8 of well-formed text is Qt's own UTF-8.
void TestEncoding::encodeLongMixedText()
{
    QFETCH(QString, encoding);
    TEncoding* e = EncodingNamed(encoding);
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> percent(0, 99);
    const char16_t pool[] = {0xE9, 0xC5, 0x7FF, 0x800, 0x20AC, 0x2603, 0xFEFF, 0xFFFF, 0x0000};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pool) - 1);
    for (int round = 0; round < 300; ++round) {
        QString text;
        QByteArray expected;
        bool wellFormed = true;
        const int length = 1 + round;
        for (int i = 0; i < length; ++i) {
            const int roll = percent(rng);
            QString c;
            if (roll < 75) {
                c = QChar(u'a' + roll % 26);
            } else if (roll < 93) {
                c = QChar(pool[pick(rng)]);
            } else if (roll < 97) {
                // Rolls 93 to 96 give U+1F65D to U+1F660. The temporary array lives until the end
                // of the statement, long enough for fromUcs4 to copy from it.
                c = QString::fromUcs4(std::array<char32_t, 1>{0x1F600u + char32_t(roll)}.data(), 1);
            } else {
                // Of the remaining rolls, 97 and 99 give a lone high surrogate and 98 a lone low
                // one.
                c = QChar(roll % 2 ? char16_t(0xD800) : char16_t(0xDC00));
                wellFormed = false;
            }
            // A lone high surrogate followed by a lone low one would pair up.
            if (!text.isEmpty() && text.back().isHighSurrogate() && c.front().isLowSurrogate())
                c = QStringLiteral("x");
            text += c;
            // Each character is encoded alone, which is valid as a reference only if joining them
            // forms no new pairs. The replacement by "x" above ensures that.
            expected += e->GetBytes(c);
        }
        QCOMPARE(e->GetBytes(text), expected);
        // Qt's result is consulted for well-formed text only. Texts with unpaired surrogates are
        // covered by the character-by-character comparison alone.
        if (encoding == u"UTF8" && wellFormed)
            QCOMPARE(e->GetBytes(text), text.toUtf8());
    }
}

void TestEncoding::encodeNarrowBlocks_data()
{
    QTest::addColumn<QString>("encoding");
    QTest::addColumn<int>("lowest");
    QTest::addColumn<int>("highest");
    QTest::addColumn<int>("density");
    for (const char* name : {"ASCII", "UTF8"}) {
        for (int density : {3, 15, 60, 100}) {
            QTest::addRow("%s U+0080..U+00FF %d%%", name, density)
                << name << 0x80 << 0xFF << density;
            QTest::addRow("%s U+0080..U+07FF %d%%", name, density)
                << name << 0x80 << 0x7FF << density;
        }
    }
}

// Texts whose characters, but for ASCII, all come from [lowest, highest]: long
// runs of them go through the widest block steps. The bytes must be those of
// the characters one by one.
void TestEncoding::encodeNarrowBlocks()
{
    QFETCH(QString, encoding);
    QFETCH(int, lowest);
    QFETCH(int, highest);
    QFETCH(int, density);
    TEncoding* e = EncodingNamed(encoding);
    std::mt19937 rng(static_cast<unsigned>(lowest * 131 + highest + density));
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_int_distribution<int> wide(lowest, highest);
    std::uniform_int_distribution<int> narrow(0, 0x7F);
    for (int round = 0; round < 200; ++round) {
        QString text;
        QByteArray expected;
        const int length = 1 + 3 * round;
        for (int i = 0; i < length; ++i) {
            const QChar c(static_cast<char16_t>(percent(rng) < density ? wide(rng) : narrow(rng)));
            text += c;
            // A one-character text is too short for any wide block step, so the expected bytes
            // come from the simple path, and the long text below must match them.
            expected += e->GetBytes(QString(c));
        }
        QCOMPARE(e->GetBytes(text), expected);
        if (encoding == u"UTF8")
            QCOMPARE(e->GetBytes(text), text.toUtf8());
    }
}

// Encoding in forced chunks gives the very bytes of the one-thread pass.
void TestEncoding::encodeInChunks_data()
{
    encode_data();
}

void TestEncoding::encodeInChunks()
{
    QFETCH(QString, encoding);
    QFETCH(QString, text);
    QFETCH(QByteArray, expected);
    for (const TSplitting& s : ForcedSplittings()) {
        const SplittingGuard guard(s);
        QCOMPARE(EncodingNamed(encoding)->GetBytes(text), expected);
    }
}

// Surrogate pairs and lone surrogates with a chunk edge at every position.
void TestEncoding::encodeLongMixedTextInChunks()
{
    std::mt19937 rng(11);
    for (int round = 0; round < 40; ++round) {
        QString text = randomText(rng, 1 + round * 5);
        // The insertion may split an existing pair, and then the new high surrogate joins the low
        // half that follows it. So the test does not predict the bytes but compares with the pass
        // made before any splitting is forced.
        text.insert(text.size() / 2, QChar(0xD800));
        text.append(QChar(0xDC00));
        for (const char* name : {"ASCII", "UNICODE", "UTF8"}) {
            TEncoding* e = EncodingNamed(QString::fromLatin1(name));
            const QByteArray expected = e->GetBytes(text);
            // The step is 1 in rounds 0 to 7, which try every chunk size in the range, and grows
            // to 5 in the last rounds to keep the longer texts affordable.
            for (qsizetype chunk = 1; chunk <= 2 * text.size(); chunk += 1 + round / 8) {
                const SplittingGuard guard({0, chunk, 1, 64});
                QVERIFY2(e->GetBytes(text) == expected,
                         qPrintable(QStringLiteral("%1 in chunks of %2").arg(name).arg(chunk)));
            }
        }
    }
}

void TestEncoding::lowLevelRoom_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("short") << units({0x41, 0xE9, 0x42});
    QTest::newRow("16 ASCII") << ascii(16);
    QTest::newRow("accent then 16 ASCII") << units({0xE9}) + ascii(16);
    QTest::newRow("accent then 32 ASCII") << units({0xE9}) + ascii(32);
}

// The low-level conversions return exactly what they wrote, and 0 when their
// output has too little room.
void TestEncoding::lowLevelRoom()
{
    QFETCH(QString, text);
    for (TEncoding* e : {TEncoding::ASCII(), TEncoding::Unicode(), TEncoding::UTF8()}) {
        const auto* chars = reinterpret_cast<const char16_t*>(text.utf16());
        const qsizetype size = e->GetByteCount(chars, text.size());
        // One byte more than needed, filled with a marker. If the conversion writes past the room
        // it was given, the marker at index size changes.
        QByteArray out(size + 1, '\x55');
        QCOMPARE(e->GetBytes(chars, text.size(), out.data(), size), size);
        QCOMPARE(out.at(size), '\x55');
        // With one byte too few the answer is 0, not the number of bytes that would have fitted.
        // For A, e acute, B in UTF-8 the size is 4, and room for 3 is refused.
        QCOMPARE(e->GetBytes(chars, text.size(), out.data(), size - 1), 0);

        // Leaves out the marker byte. The bytes are taken after the refused call, so the buffer
        // must still hold something decodable at this point.
        const QByteArray in = out.left(size);
        const qsizetype n = e->GetCharCount(in.constData(), in.size());
        QVERIFY(n > 0);
        // The same marker method for decoding, with one extra unit at index n.
        std::vector<char16_t> back(static_cast<std::size_t>(n) + 1, 0x5555);
        QCOMPARE(e->GetChars(in.constData(), in.size(), back.data(), n), n);
        QCOMPARE(back[static_cast<std::size_t>(n)], char16_t(0x5555));
        QCOMPARE(e->GetChars(in.constData(), in.size(), back.data(), n - 1), 0);
    }
}

// Counts beyond any memory end in EOutOfMemory, not a crash.
void TestEncoding::outOfMemory()
{
    const HugeEncoding e;
    try {
        // Only the claimed count is huge; the input is one byte. The failure must therefore come
        // from asking for the output memory and be reported as EOutOfMemory with the library's own
        // message.
        e.GetString(bytes("41"));
        QFAIL("decoded");
    } catch (const EOutOfMemory& error) {
        QCOMPARE(error.Message(), QString::fromLatin1(SOutOfMemory));
    }
    try {
        e.GetBytes(QStringLiteral("A"));
        QFAIL("encoded");
    } catch (const EOutOfMemory& error) {
        QCOMPARE(error.Message(), QString::fromLatin1(SOutOfMemory));
    }
}

void TestEncoding::preambles_data()
{
    QTest::addColumn<QString>("encoding");
    QTest::addColumn<QByteArray>("preamble");
    QTest::newRow("ASCII") << "ASCII" << QByteArray();
    QTest::newRow("UNICODE") << "UNICODE" << bytes("FF FE");
    QTest::newRow("UTF8") << "UTF8" << bytes("EF BB BF");
}

void TestEncoding::preambles()
{
    QFETCH(QString, encoding);
    QFETCH(QByteArray, preamble);
    QCOMPARE(EncodingNamed(encoding)->GetPreamble(), preamble);
}

void TestEncoding::codePages()
{
    const auto* ascii = dynamic_cast<const TMBCSEncoding*>(TEncoding::ASCII());
    QVERIFY(ascii);
    // The cast asks for the real type of the object: the ASCII encoding must be a plain code-page
    // object, not the UTF-8 class, which would pass the first cast as well.
    QVERIFY(!dynamic_cast<const TUTF8Encoding*>(ascii));
    QCOMPARE(ascii->CodePage(), 20127);
    // No strict flag for ASCII, which is why decode() expects U+FFFD for high bytes and no error.
    // UTF-8 below has the flag and refuses ill-formed input.
    QCOMPARE(ascii->MBToWCharFlags(), 0u);
    QCOMPARE(ascii->WCharToMBFlags(), 0u);

    const auto* utf8 = dynamic_cast<const TUTF8Encoding*>(TEncoding::UTF8());
    QVERIFY(utf8);
    QCOMPARE(utf8->CodePage(), 65001);
    QCOMPARE(utf8->MBToWCharFlags(), TMBCSEncoding::MB_ERR_INVALID_CHARS);
    QCOMPARE(utf8->WCharToMBFlags(), 0u);

    QVERIFY(dynamic_cast<const TUnicodeEncoding*>(TEncoding::Unicode()));
    QCOMPARE(TEncoding::Unicode()->CodePage(), 1200);

    // A plain code-page object for 65001 has the UTF-8 preamble too.
    QCOMPARE(TMBCSEncoding(65001, 0, 0).GetPreamble(), bytes("EF BB BF"));
    QCOMPARE(TMBCSEncoding(20127, 0, 0).GetPreamble(), QByteArray());
}

void TestEncoding::invalidCodePage_data()
{
    QTest::addColumn<int>("codePage");
    QTest::newRow("0") << 0;
    QTest::newRow("-1") << -1;
    QTest::newRow("437") << 437;
    // 1200 is the code page that the Unicode object reports, but that object belongs to its own
    // class; the code-page class refuses the number like any other it does not support.
    QTest::newRow("1200") << 1200;
    QTest::newRow("1252") << 1252;
    QTest::newRow("65000") << 65000;
}

void TestEncoding::invalidCodePage()
{
    QFETCH(int, codePage);
    try {
        // The constructor itself has to throw, so that no object with an unsupported code page can
        // exist and later conversions need not check for it.
        TMBCSEncoding e(codePage, 0, 0);
        QFAIL("created");
    } catch (const EEncodingError& error) {
        QCOMPARE(error.Message(), QStringLiteral("Invalid code page"));
    }
}

void TestEncoding::sharedObjects()
{
    TEncoding* a = TEncoding::ASCII();
    TEncoding* u = TEncoding::Unicode();
    TEncoding* f = TEncoding::UTF8();
    QVERIFY(a && u && f);
    QVERIFY(a != u && u != f && a != f);
    QCOMPARE(TEncoding::ASCII(), a);
    QCOMPARE(TEncoding::Unicode(), u);
    QCOMPARE(TEncoding::UTF8(), f);
}

void TestEncoding::sharedObjectsFromThreads()
{
    constexpr int threadCount = 16;
    // Sized before the threads start, so the vector does not move. Each thread writes its own
    // element only and the main thread reads after joining, so no lock is needed.
    std::vector<std::array<TEncoding*, 3>> seen(threadCount);
    // Holds the threads until all have arrived, so that their requests come close together. The
    // count must equal the number of threads, or they would wait for ever.
    std::latch start(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        // The loop variable is captured by value, because it changes while the threads are
        // running; the rest is shared by reference and outlives them thanks to the joins.
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            seen[static_cast<std::size_t>(t)] = {TEncoding::ASCII(), TEncoding::Unicode(),
                                                 TEncoding::UTF8()};
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (const auto& s : seen) {
        // When the whole class runs, earlier tests have already asked for these objects, so this
        // covers mainly concurrent requests for existing ones. The first request is raced in
        // publicationRace() on new slots.
        QCOMPARE(s[0], TEncoding::ASCII());
        QCOMPARE(s[1], TEncoding::Unicode());
        QCOMPARE(s[2], TEncoding::UTF8());
    }
}

// Many threads racing a first request on fresh slots: each slot ends up with
// exactly one live object, which every thread got, and every losing creator's
// object is gone.
void TestEncoding::publicationRace()
{
    constexpr int threadCount = 8;
    constexpr int rounds = 50;
    int mostCreators = 0;
    for (int round = 0; round < rounds; ++round) {
        // A new census and slot for each round, both declared before the threads. The encodings
        // keep a reference to the census, so it must last until the published one is deleted
        // below.
        Census census;
        std::atomic<TEncoding*> slot{nullptr};
        std::atomic<int> inFactory{0};
        std::latch start(threadCount);
        std::vector<TEncoding*> got(threadCount, nullptr);
        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                got[static_cast<std::size_t>(t)] = obtainSharedEncoding(slot, [&] {
                    // Hold the creators together so that they really race,
                    // but never longer than a moment.
                    ++inFactory;
                    const auto until =
                        std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
                    // The time limit is needed because a thread that finds the slot already filled
                    // does not enter the factory, and then the count would not reach threadCount
                    // and the others would spin without end.
                    while (inFactory.load() < threadCount &&
                           std::chrono::steady_clock::now() < until) {
                    }
                    return new CountedEncoding(census);
                });
            });
        }
        for (std::thread& thread : threads)
            thread.join();

        TEncoding* published = slot.load();
        QVERIFY(published);
        for (TEncoding* g : got)
            QCOMPARE(g, published);
        // If, say, five threads created an object, four must have been destroyed by now: one live
        // object remains however many took part.
        QCOMPARE(census.created.load() - census.destroyed.load(), 1);
        // Kept over all rounds, because in a single round one thread may finish before the others
        // reach the factory. Enough that the race happened once.
        mostCreators = std::max(mostCreators, census.created.load());
        // The slot is a bare pointer and frees nothing, so the test deletes the winner itself.
        delete published;
    }
    // The race did happen: somewhere several threads created an object.
    QVERIFY(mostCreators > 1);
}

void TestEncoding::failedCreationPublishesNothing()
{
    Census census;
    std::atomic<TEncoding*> slot{nullptr};
    // The factory's exception must pass through to the caller and leave the slot null, so that a
    // later request can try again and is not left with a half-made object.
    QVERIFY_THROWS_EXCEPTION(EEncodingError, obtainSharedEncoding(slot, []() -> TEncoding* {
                                 throw EEncodingError(QStringLiteral("Invalid code page"));
                             }));
    QCOMPARE(slot.load(), nullptr);
    TEncoding* made = obtainSharedEncoding(slot, [&] { return new CountedEncoding(census); });
    QVERIFY(made);
    QCOMPARE(slot.load(), made);
    // The slot is filled now, so this factory must not be called: the address is the same and the
    // count below stays at 1.
    QCOMPARE(obtainSharedEncoding(slot, [&] { return new CountedEncoding(census); }), made);
    QCOMPARE(census.created.load(), 1);
    delete made;
}

void TestEncoding::encodingTable()
{
    const auto first = BuildEncodingTable();
    // Both the number and the order of the entries are fixed here, so adding or moving an encoding
    // in the table means changing this test.
    QCOMPARE(first->Count(), 3);
    QCOMPARE(first->Strings(0), QStringLiteral("ASCII"));
    QCOMPARE(first->Strings(1), QStringLiteral("UNICODE"));
    QCOMPARE(first->Strings(2), QStringLiteral("UTF8"));
    QCOMPARE(first->Objects(0), TEncoding::ASCII());
    QCOMPARE(first->Objects(1), TEncoding::Unicode());
    QCOMPARE(first->Objects(2), TEncoding::UTF8());

    // A second table borrows the very same objects; deleting tables frees none.
    TObject* ascii = first->Objects(0);
    auto second = BuildEncodingTable();
    // Deletes the second table while the first still lives. If tables owned their objects, the
    // shared encodings would be gone now and the decoding at the end would use freed memory.
    second.reset();
    const auto third = BuildEncodingTable();
    QCOMPARE(third->Objects(0), ascii);
    QCOMPARE(third->Objects(0), TEncoding::ASCII());
    QCOMPARE(TEncoding::ASCII()->GetString(bytes("41")), QStringLiteral("A"));
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // One test object is handed over for whatever number of runs follow. This works because the
    // class keeps no data from one run to the next.
    TestEncoding test;
    return RunOnEveryConversionPath(test, argc, argv);
}
#include "tst_encoding.moc"
