// The edit area's text as it is set and read out: CR LF breaks wherever
// they fall, every other unit kept.

#include "../common/RepeatedText.h"
#include "core/Exception.h"
#include "textfile/Encoding.h"
#include "ui/Memo.h"

#include <QApplication>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

QString run(qsizetype count, char16_t filler = u'a')
{
    return QString(count, QChar(filler));
}

} // namespace

class tst_MemoText : public QObject {
    Q_OBJECT

  private slots:
    void init() { memo = std::make_unique<TMemo>(); }
    void cleanup() { memo.reset(); }

    // Each line break reads out as the CR LF it was set as, wherever it
    // falls.
    void breaksReadAsCrLf()
    {
        for (qsizetype size = 0; size <= 40; ++size)
            for (qsizetype at = 0; at <= size; ++at)
                for (qsizetype next = at; next <= size; next += 3) {
                    const QString text = run(at) + QStringLiteral("\r\n") + run(next - at) +
                                         QStringLiteral("\r\n") + run(size - next, 0x2028);
                    memo->SetText(text);
                    QCOMPARE(memo->Text(), text);
                }
    }

    // Lone LF and CR, and CR not followed by LF, read out as CR LF.
    void otherBreaksReadAsCrLf_data()
    {
        QTest::addColumn<QString>("set");
        QTest::addColumn<QString>("got");
        QTest::newRow("LF") << "a\nb"
                            << "a\r\nb";
        QTest::newRow("CR") << "a\rb"
                            << "a\r\nb";
        QTest::newRow("CR at end") << "a\r"
                                   << "a\r\n";
        QTest::newRow("CR CR LF") << "a\r\r\nb"
                                  << "a\r\n\r\nb";
        QTest::newRow("LF CR") << "\n\r"
                               << "\r\n\r\n";
    }

    void otherBreaksReadAsCrLf()
    {
        QFETCH(QString, set);
        QFETCH(QString, got);
        memo->SetText(set);
        QCOMPARE(memo->Text(), got);
    }

    void longText()
    {
        const QString text = (run(85) + QStringLiteral("\r\n")).repeated(5'000) + run(7);
        memo->SetText(text);
        QVERIFY(memo->Text() == text);
    }

    // Setting the text the edit area already holds sends nothing; a text
    // with one unit more replaces it.
    void sameTextSendsNothing()
    {
        for (qsizetype size = 0; size <= 34; ++size)
            for (qsizetype at = 0; at <= size; at += 1 + size / 8) {
                const QString held = run(at) + QStringLiteral("\r\n") + run(size - at);
                memo->SetText(held);
                QSignalSpy changed(memo.get(), &TMemo::Changed);
                memo->SetText(run(at) + QStringLiteral("\n") + run(size - at));
                QCOMPARE(changed.count(), 0);
                const QString other = held + QStringLiteral("b");
                memo->SetText(other);
                QCOMPARE(changed.count(), 1);
                QCOMPARE(memo->Text(), other);
            }
    }

    // Past 2^31 lines the lines are counted and read by their 64-bit
    // index: 2^31 empty lines (one megabyte of CR LFs shared by every
    // block), then two more.
    void linesPastTwoGi()
    {
        const qsizetype pairs = qsizetype(1) << 19;
        TTextBlocks blocks;
        AppendRepeated(blocks, QByteArray("\r\n").repeated(pairs), (qsizetype(1) << 31) / pairs);
        blocks.appendLatin1(QByteArray("first past\r\nlast"));
        memo->Controller().replaceText(blocks, false);
        TStrings& lines = *memo->Lines();
        const qsizetype first = qsizetype(1) << 31;
        QCOMPARE(lines.Count(), first + 2);
        QCOMPARE(lines.Strings(first), QStringLiteral("first past"));
        QCOMPARE(lines.Strings(first + 1), QStringLiteral("last"));
        QCOMPARE(lines.Strings(first - 1), QString());
        QVERIFY(lines.Objects(first + 1) == nullptr);
        try {
            lines.Strings(first + 2);
            QFAIL("no error past the last line");
        } catch (const EInvalidOperation& e) {
            QCOMPARE(e.Message(), QStringLiteral("List index out of bounds (2147483650)"));
        }
    }

    // Units that other edit controls take as breaks (U+2029, U+FDD0,
    // U+FDD1) or drop (U+0000) are text here, wherever they stand, and the
    // lines are still split at CR LF alone.
    void everyUnitHeld_data()
    {
        QTest::addColumn<char16_t>("unit");
        QTest::newRow("U+2029") << char16_t(0x2029);
        QTest::newRow("U+FDD0") << char16_t(0xFDD0);
        QTest::newRow("U+FDD1") << char16_t(0xFDD1);
        QTest::newRow("U+0000") << char16_t(0x0000);
        QTest::newRow("U+2028") << char16_t(0x2028);
        QTest::newRow("lone high surrogate") << char16_t(0xD800);
    }

    void everyUnitHeld()
    {
        QFETCH(char16_t, unit);
        for (qsizetype size = 1; size <= 40; ++size)
            for (qsizetype at = 0; at < size; ++at) {
                QString text = run(size) + QStringLiteral("\r\n") + run(3);
                text[at] = QChar(unit);
                memo->SetText(text);
                QCOMPARE(memo->Text(), text);
                QCOMPARE(memo->Lines()->Count(), 2);
                QCOMPARE(memo->Lines()->Strings(0), text.left(size));
            }
    }

    // After scattered edits (a surrogate pair typed a half at a time among
    // them) the lines' chunks are the store's runs, laid end to end the
    // text, and a save from them writes the text's bytes.
    void chunksAreTheText()
    {
        memo->SetText(run(50) + QStringLiteral("\r\n\u00E9t\u00E9\r\n") + run(50, u'z'));
        for (qsizetype at : {3, 20, 41, 57, 90}) {
            memo->SetSelStart(at);
            memo->SetSelText(QStringLiteral("\u20AC\u00E0"));
        }
        memo->SetSelStart(10);
        memo->SetSelText(QString(QChar(0xD83D)));
        memo->SetSelStart(11);
        memo->SetSelText(QString(QChar(0xDE00)));
        const QString text = memo->Text();
        QString joined;
        int chunks = 0;
        memo->Lines()->ForEachTextChunk([&](const TTextChunk& c) {
            for (qsizetype i = 0; i < c.size(); ++i)
                joined += QChar(c.at(i));
            ++chunks;
            return true;
        });
        QCOMPARE(joined, text);
        QVERIFY(chunks > 10);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("out.txt"));
        for (TEncoding* enc : {TEncoding::UTF8(), TEncoding::ASCII(), TEncoding::Unicode()}) {
            memo->Lines()->SaveToFile(path, enc);
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), enc->GetPreamble() + enc->GetBytes(text));
        }
    }

  private:
    std::unique_ptr<TMemo> memo;
};

QTEST_MAIN(tst_MemoText)
#include "tst_memotext.moc"
