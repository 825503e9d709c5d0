// The strict UTF-8 decoder against the plain table-driven reference: every
// byte string of one to three bytes, every four-byte string starting F0..F4,
// a seeded sample of the other four-byte strings, and longer mixes that reach
// the decoder's 16-byte fast path.

#include "../common/EveryConversionPath.h"
#include "textfile/Encoding.h"

#include "Utf8Reference.h"

#include <QTest>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

QString hex(const unsigned char* bytes, std::size_t count)
{
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(bytes), static_cast<qsizetype>(count)).toHex(' '));
}

// Runs byte strings through the decoder and the reference and keeps the first
// disagreement.
class Judge {
  public:
    // Checks GetCharCount, GetChars (into a buffer of exactly the counted
    // size) and, for well-formed bytes, GetString; GetString on ill-formed
    // bytes (a rejection costs an exception) only with `tryRejection`.
    void check(const unsigned char* bytes, std::size_t count, bool tryRejection)
    {
        ++FChecked;
        if (FReference.size() < count + 1) {
            FReference.resize(count + 1);
            FOurs.resize(count + 1);
        }
        const auto* chars = reinterpret_cast<const char*>(bytes);
        const auto len = static_cast<qsizetype>(count);
        const std::ptrdiff_t expected =
            utf8reference::decodeUtf16Into(bytes, count, FReference.data());
        const qsizetype counted = FEncoding->GetCharCount(chars, len);
        if (expected < 0) {
            if (counted != 0)
                return fail(bytes, count,
                            QStringLiteral("ill-formed, but counted %1").arg(counted));
        } else {
            ++FWellFormed;
            if (counted != expected)
                return fail(bytes, count,
                            QStringLiteral("counted %1, expected %2").arg(counted).arg(expected));
            const qsizetype written = FEncoding->GetChars(chars, len, FOurs.data(), counted);
            if (written != counted ||
                !std::equal(FOurs.begin(), FOurs.begin() + counted, FReference.begin()))
                return fail(bytes, count, QStringLiteral("GetChars gave other units"));
        }
        if (expected < 0 && !tryRejection)
            return;
        const QByteArray array = QByteArray::fromRawData(chars, len);
        try {
            const QString text = FEncoding->GetString(array, 0, len);
            if (expected < 0)
                return fail(bytes, count, QStringLiteral("GetString accepted ill-formed bytes"));
            if (text.size() != expected ||
                !std::equal(text.utf16(), text.utf16() + text.size(), FReference.begin()))
                return fail(bytes, count, QStringLiteral("GetString gave other units"));
        } catch (const EEncodingError&) {
            if (expected >= 0)
                return fail(bytes, count, QStringLiteral("GetString rejected well-formed bytes"));
        }
    }

    qint64 checked() const { return FChecked; }
    qint64 wellFormed() const { return FWellFormed; }
    qint64 failures() const { return FFailures; }
    const QString& firstFailure() const { return FFirstFailure; }

  private:
    void fail(const unsigned char* bytes, std::size_t count, const QString& why)
    {
        if (FFailures++ == 0)
            FFirstFailure = QStringLiteral("[%1]: %2").arg(hex(bytes, count), why);
    }

    const TEncoding* FEncoding = TEncoding::UTF8();
    std::vector<char16_t> FReference;
    std::vector<char16_t> FOurs;
    qint64 FChecked = 0;
    qint64 FWellFormed = 0;
    qint64 FFailures = 0;
    QString FFirstFailure;
};

#define VERDICT(judge)                                                                             \
    do {                                                                                           \
        if ((judge).failures() != 0)                                                               \
            QFAIL(qPrintable(QStringLiteral("%1 of %2 disagree, first %3")                         \
                                 .arg((judge).failures())                                          \
                                 .arg((judge).checked())                                           \
                                 .arg((judge).firstFailure())));                                   \
    } while (false)

// A random well-formed sequence: a random row of the table, random bytes
// inside its ranges.
void appendWellFormed(std::vector<unsigned char>& out, std::mt19937& rng)
{
    const auto& rows = utf8reference::wellFormedRows;
    const auto& row = rows[std::uniform_int_distribution<std::size_t>(1, std::size(rows) - 1)(rng)];
    for (int k = 0; k < row.length; ++k)
        out.push_back(static_cast<unsigned char>(
            std::uniform_int_distribution<int>(row.low[k], row.high[k])(rng)));
}

} // namespace

class TestUtf8Reference : public QObject {
    Q_OBJECT

  private slots:
    void shortStrings_data();
    void shortStrings();
    void fourByteStrings_data();
    void fourByteStrings();
    void sampledFourByteStrings();
    void longerMixes();
};

void TestUtf8Reference::shortStrings_data()
{
    QTest::addColumn<int>("length");
    QTest::newRow("1 byte") << 1;
    QTest::newRow("2 bytes") << 2;
    QTest::newRow("3 bytes") << 3;
}

// Every string of the length.
void TestUtf8Reference::shortStrings()
{
    QFETCH(int, length);
    Judge judge;
    const std::uint32_t total = 1u << (8 * length);
    unsigned char bytes[3];
    for (std::uint32_t v = 0; v < total; ++v) {
        for (int k = 0; k < length; ++k)
            bytes[k] = static_cast<unsigned char>(v >> (8 * (length - 1 - k)));
        judge.check(bytes, static_cast<std::size_t>(length), v % 509 == 0);
    }
    VERDICT(judge);
    QCOMPARE(judge.checked(), qint64(total));
    QVERIFY(judge.wellFormed() > 0);
}

void TestUtf8Reference::fourByteStrings_data()
{
    QTest::addColumn<int>("first");
    for (int first = 0xF0; first <= 0xF4; ++first)
        QTest::addRow("%02X", first) << first;
}

// Every string of four bytes that starts with a four-byte lead.
void TestUtf8Reference::fourByteStrings()
{
    QFETCH(int, first);
    Judge judge;
    unsigned char bytes[4] = {static_cast<unsigned char>(first), 0, 0, 0};
    for (std::uint32_t v = 0; v < (1u << 24); ++v) {
        bytes[1] = static_cast<unsigned char>(v >> 16);
        bytes[2] = static_cast<unsigned char>(v >> 8);
        bytes[3] = static_cast<unsigned char>(v);
        judge.check(bytes, 4, (v & 0xFFFF) == 0x8080 || v % 65521 == 0);
    }
    VERDICT(judge);
    QVERIFY(judge.wellFormed() > 0);
}

// A seeded sample of all four-byte strings, mostly with leads below F0.
void TestUtf8Reference::sampledFourByteStrings()
{
    std::mt19937 rng(20240517);
    std::uniform_int_distribution<int> anyByte(0, 255);
    std::uniform_int_distribution<int> highByte(0x80, 0xFF);
    Judge judge;
    unsigned char bytes[4];
    for (int i = 0; i < 2'000'000; ++i) {
        for (unsigned char& b : bytes)
            b = static_cast<unsigned char>(i % 2 == 0 ? anyByte(rng) : highByte(rng));
        judge.check(bytes, 4, i % 97 == 0);
    }
    VERDICT(judge);
    QVERIFY(judge.wellFormed() > 0);
}

// Strings of up to a few hundred bytes: ASCII runs of every length around 16
// between well-formed sequences and at the end, with an ill-formed piece
// (random high bytes or a sequence cut short) in some of them, anywhere
// including the very end.
void TestUtf8Reference::longerMixes()
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> asciiByte(0, 0x7F);
    std::uniform_int_distribution<int> highByte(0x80, 0xFF);
    std::uniform_int_distribution<int> runLength(0, 40);
    std::uniform_int_distribution<int> pieceCount(1, 12);
    std::uniform_int_distribution<int> percent(0, 99);
    Judge judge;
    std::vector<unsigned char> bytes;
    for (int i = 0; i < 200'000; ++i) {
        bytes.clear();
        const bool spoil = i % 2 == 1;
        const int pieces = pieceCount(rng);
        for (int p = 0; p < pieces; ++p) {
            for (int r = runLength(rng); r > 0; --r)
                bytes.push_back(static_cast<unsigned char>(asciiByte(rng)));
            const int roll = percent(rng);
            if (spoil && roll < 10) {
                for (int r = 1 + roll % 3; r > 0; --r)
                    bytes.push_back(static_cast<unsigned char>(highByte(rng)));
            } else if (spoil && roll < 15) {
                appendWellFormed(bytes, rng);
                if (bytes.size() > 1)
                    bytes.pop_back();
            } else {
                appendWellFormed(bytes, rng);
            }
        }
        if (i % 3 != 0) {
            for (int r = runLength(rng); r > 0; --r)
                bytes.push_back(static_cast<unsigned char>(asciiByte(rng)));
        }
        judge.check(bytes.data(), bytes.size(), true);
    }
    VERDICT(judge);
    QVERIFY(judge.wellFormed() > 0);
    QVERIFY(judge.wellFormed() < judge.checked());
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    TestUtf8Reference test;
    return RunOnEveryConversionPath(test, argc, argv);
}
#include "tst_utf8reference.moc"
