// The edit area's text read out (paragraph separators as CR LF) and the
// refusal of units the document would turn into breaks. Both scan whole
// blocks of 16 code units where they can, so these tests put the units that
// matter on and next to every block boundary.

#include "core/Exception.h"
#include "core/SysUtils.h"
#include "ui/Memo.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>

namespace {

QString run(qsizetype count, char16_t filler = u'a')
{
    return QString(count, QChar(filler));
}

QString refusal(char16_t unit)
{
    return QString::fromLatin1(SMemoCannotHold).arg(QString::number(unit, 16).toUpper());
}

} // namespace

class tst_MemoText : public QObject {
    Q_OBJECT

  private slots:
    void init() { memo = std::make_unique<TMemo>(); }
    void cleanup() { memo.reset(); }

    // Each line break of the text becomes one paragraph separator in the
    // document, and the read-out gives CR LF for it, wherever it falls.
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
                QSignalSpy changed(memo.get(), &QPlainTextEdit::textChanged);
                memo->SetText(run(at) + QStringLiteral("\n") + run(size - at));
                QCOMPARE(changed.count(), 0);
                const QString other = held + QStringLiteral("b");
                memo->SetText(other);
                QCOMPARE(changed.count(), 1);
                QCOMPARE(memo->Text(), other);
            }
    }

    // A unit the document would take as a break is refused wherever it
    // stands, the first of several is named, and nothing changes.
    void refusedAtEveryPosition_data()
    {
        QTest::addColumn<char16_t>("unit");
        QTest::newRow("U+2029") << char16_t(0x2029);
        QTest::newRow("U+FDD0") << char16_t(0xFDD0);
        QTest::newRow("U+FDD1") << char16_t(0xFDD1);
    }

    void refusedAtEveryPosition()
    {
        QFETCH(char16_t, unit);
        memo->SetText(QStringLiteral("kept"));
        QSignalSpy changed(memo.get(), &QPlainTextEdit::textChanged);
        const char16_t other = unit == 0x2029 ? char16_t(0xFDD0) : char16_t(0x2029);
        for (qsizetype size = 1; size <= 40; ++size)
            for (qsizetype at = 0; at < size; ++at) {
                // The unit at `at`, another refused one after it when it fits.
                QString text = run(size);
                text[at] = QChar(unit);
                if (at + 1 < size)
                    text[size - 1] = QChar(other);
                bool thrown = false;
                try {
                    memo->SetText(text);
                } catch (const EInvalidOperation& e) {
                    thrown = true;
                    QCOMPARE(e.Message(), refusal(unit));
                }
                QVERIFY2(thrown, qPrintable(QStringLiteral("size %1, at %2").arg(size).arg(at)));
            }
        QCOMPARE(memo->Text(), QStringLiteral("kept"));
        QCOMPARE(changed.count(), 0);
    }

    // Units next to the refused ones, or sharing their bits, are text.
    void lookalikesHeld()
    {
        const char16_t near[] = {0x2028, 0x202A, 0x2129, 0x2920, 0xFDCF, 0xFDD2, 0xFDD3,
                                 0xFCD0, 0xFDC0, 0xFFD0, 0xFDD8, 0x7DD0, 0xFD50};
        for (const char16_t unit : near)
            for (qsizetype size : {1, 8, 15, 16, 17, 33}) {
                const QString text = run(size - 1) + QChar(unit);
                memo->SetText(text);
                QCOMPARE(memo->Text(), text);
            }
    }

  private:
    std::unique_ptr<TMemo> memo;
};

QTEST_MAIN(tst_MemoText)
#include "tst_memotext.moc"
