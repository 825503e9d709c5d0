// Where one layout of a whole paragraph starts its script items: Qt's
// length limit counted from each item's start, items of their own for tabs,
// and the same starts whether the paragraph is scanned at once or a piece at
// a time, also after going back for an edit.

#include "ui/ItemStarts.h"

#include <QRandomGenerator>
#include <QTest>

#include <vector>

namespace {

std::vector<qsizetype> Positions(const std::vector<ItemStart>& starts)
{
    std::vector<qsizetype> at;
    for (const ItemStart& item : starts)
        at.push_back(item.at);
    return at;
}

// A paragraph of `units` units or so of pieces picked at random (seeded).
QString Pieces(const QStringList& pieces, qsizetype units, quint32 seed)
{
    QRandomGenerator random(seed);
    QString text;
    while (text.size() < units)
        text += pieces.at(int(random.bounded(qsizetype(pieces.size()))));
    return text;
}

} // namespace

class tst_ItemStarts : public QObject {
    Q_OBJECT
  private slots:
    void limitCountsFromEachItem();
    void piecesAndRewindsFindTheSame_data();
    void piecesAndRewindsFindTheSame();
};

void tst_ItemStarts::limitCountsFromEachItem()
{
    // 5000 Latin units, a tab, 5000 more: the limit starts an item 4096
    // units after the paragraph's start and after the tab's item.
    const QString text = QString(5000, u'a') + u'\t' + QString(5000, u'b');
    const auto starts = itemStarts(text, Qt::LeftToRight);
    QCOMPARE(Positions(starts), (std::vector<qsizetype>{4096, 5000, 5001, 5001 + 4096}));
    QVERIFY(starts.at(0).limit && !starts.at(1).limit && !starts.at(2).limit && starts.at(3).limit);
    // A script change starts an item and the count again; Common characters
    // (the spaces, the digits) stay in the item before them.
    const QString mixed =
        QString(3000, u'a') + QStringLiteral(" 12 ") + QString(5000, QChar(0x0E01));
    const auto mixedStarts = itemStarts(mixed, Qt::LeftToRight);
    QCOMPARE(Positions(mixedStarts), (std::vector<qsizetype>{3004, 3004 + 4096}));
}

void tst_ItemStarts::piecesAndRewindsFindTheSame_data()
{
    QTest::addColumn<QString>("text");
    QTest::addRow("Latin") << Pieces({QStringLiteral("lorem "), QStringLiteral("ipsum ")}, 20000,
                                     1);
    QTest::addRow("Thai, Latin, tabs") << Pieces(
        {QStringLiteral("ภาษาไทย"), QStringLiteral("เป็นภาษา"), QString(3000, QChar(0x0E01)),
         QStringLiteral("word "), QStringLiteral("\t"), QStringLiteral("12 ")},
        40000, 2);
    QTest::addRow("surrogate pairs")
        << Pieces({QStringLiteral("\U0001F600"), QStringLiteral("\U00010330\U00010331"),
                   QStringLiteral("a"), QString(2000, u'x')},
                  30000, 3);
}

void tst_ItemStarts::piecesAndRewindsFindTheSame()
{
    QFETCH(QString, text);
    const auto whole = itemStarts(text, Qt::LeftToRight);
    QRandomGenerator random(11);
    ItemScanner scanner(Qt::LeftToRight);
    for (int round = 0; round < 20; ++round) {
        while (scanner.reached() < text.size()) {
            const qsizetype to =
                std::min(text.size(), scanner.reached() + 1 + qsizetype(random.bounded(5000)));
            QVERIFY(scanner.scan(QStringView(text).mid(scanner.reached(), to - scanner.reached()),
                                 to == text.size()));
        }
        QCOMPARE(Positions(scanner.starts()), Positions(whole));
        QVERIFY(scanner.starts() == whole);
        scanner.rewind(qsizetype(random.bounded(text.size())));
        QVERIFY(scanner.reached() < text.size());
    }
}

QTEST_APPLESS_MAIN(tst_ItemStarts)

#include "tst_itemstarts.moc"
