// Where one layout of a whole paragraph starts its script items: Qt's
// length limit counted from each item's start, items of their own for tabs,
// and the same starts whether the paragraph is scanned at once or a piece at
// a time, also after going back for an edit; the bidi levels Qt 6.4's
// layout gives explicit embeddings, overrides, isolates, boundary neutrals
// and bracket pairs, and the items they start.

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
    void levelsAsQtGivesThem_data();
    void levelsAsQtGivesThem();
    void levelChangesStartItems_data();
    void levelChangesStartItems();
    void piecesAndRewindsFindTheSame_data();
    void piecesAndRewindsFindTheSame();
    void editsFindTheStartsOfTheWhole_data();
    void editsFindTheStartsOfTheWhole();
    void startsOutsideEmbeddings_data();
    void startsOutsideEmbeddings();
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

void tst_ItemStarts::levelsAsQtGivesThem_data()
{
    // Each row's levels are those a QTextLayout of the text gives its script
    // items on this Qt (6.4), which follows the Unicode bidi algorithm with a
    // few ways of its own.
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("rtl");
    QTest::addColumn<QList<int>>("levels");
    // An explicit control, like a boundary neutral, takes the lower level of
    // the units around it.
    QTest::newRow("embedding") << QStringLiteral("ab\u202Bcd\u202Cef") << false
                               << QList<int>{0, 0, 0, 2, 2, 0, 0, 0};
    QTest::newRow("override") << QStringLiteral("a\u202Ebc\u202Cd") << false
                              << QList<int>{0, 0, 1, 1, 0, 0};
    QTest::newRow("joiners between levels")
        << QStringLiteral("a\u200D\u05D0\u200Da") << false << QList<int>{0, 0, 1, 0, 0};
    QTest::newRow("joiner in a left-to-right run")
        << QStringLiteral("\u05D0 a\u200D b") << true << QList<int>{1, 1, 2, 2, 2, 2};
    // An isolate's initiator and PDI are neutrals of the text around it.
    QTest::newRow("isolate") << QStringLiteral("a\u2067bc\u2069d") << false
                             << QList<int>{0, 0, 2, 2, 0, 0};
    // A first-strong isolate takes the direction of its first strong
    // character.
    QTest::newRow("first strong isolate, right to left")
        << QStringLiteral("a\u2068\u05D0b\u2069c") << false << QList<int>{0, 0, 1, 2, 0, 0};
    QTest::newRow("first strong isolate, left to right")
        << QStringLiteral("a\u2068b\u05D0\u2069c") << false << QList<int>{0, 0, 2, 3, 0, 0};
    QTest::newRow("unmatched PDF and PDI")
        << QStringLiteral("a\u202Cb\u2069c") << false << QList<int>{0, 0, 0, 0, 0};
    // Embeddings stop at level 125 (the last RLE that fits raises it to
    // 125, where a left-to-right letter stands at 126); the rest only count.
    QTest::newRow("right-to-left embeddings past the deepest level")
        << QString(130, QChar(0x202B)) + u'a' << false << QList<int>(130, 0) + QList<int>{126};
    QTest::newRow("left-to-right embeddings past the deepest level")
        << QString(130, QChar(0x202A)) + u'a' << false << QList<int>(130, 0) + QList<int>{124};
    // The closing bracket takes the direction of the pair, right to left by
    // the text before it, not the embedding's by the Latin after it.
    QTest::newRow("bracket pair") << QStringLiteral("\u05D0(\u05D1)a") << false
                                  << QList<int>{1, 1, 1, 1, 0};
    // Qt finds no bidi work in a left-to-right paragraph whose only
    // right-to-left character lies outside the Basic Multilingual Plane.
    QTest::newRow("right to left outside the BMP")
        << QStringLiteral("a\U00010900b") << false << QList<int>{0, 0, 0, 0};
    QTest::newRow("tabs at the paragraph's level")
        << QStringLiteral("\u05D0\ta\tb") << true << QList<int>{1, 1, 2, 1, 2};
}

void tst_ItemStarts::levelsAsQtGivesThem()
{
    QFETCH(QString, text);
    QFETCH(bool, rtl);
    QFETCH(QList<int>, levels);
    const std::vector<quint8> found = bidiLevels(text, rtl ? Qt::RightToLeft : Qt::LeftToRight);
    QCOMPARE(QList<int>(found.begin(), found.end()), levels);
}

void tst_ItemStarts::levelChangesStartItems_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("rtl");
    QTest::addColumn<std::vector<qsizetype>>("starts");
    // The embedding's content starts an item, from which the length limit
    // counts; the RLE stays in the item before it and the PDF at the end is
    // at the paragraph's level.
    QTest::newRow("embedding") << QString(5000, u'a') + QChar(0x202B) + QString(5000, u'b') +
                                      QChar(0x202C)
                               << false << std::vector<qsizetype>{4096, 5001, 5001 + 4096, 10001};
    // The LRI, a neutral of the Hebrew run, stays in its item; the PDI
    // belongs to the Latin item's script and the Hebrew after it starts
    // another.
    QTest::newRow("isolate") << QString(3000, QChar(0x05D0)) + QChar(0x2066) + QString(5000, u'b') +
                                    QChar(0x2069) + QString(3000, QChar(0x05D1))
                             << true << std::vector<qsizetype>{3001, 3001 + 4096, 8001, 8002};
    // A boundary neutral outside the BMP: its first half takes the lower
    // level around it, its second half, a non-spacing mark to Qt, the
    // embedding's; an item starts between them.
    QTest::newRow("boundary neutral outside the BMP")
        << QStringLiteral("a\u202B\U0001D173b\u202C") << false << std::vector<qsizetype>{3, 4, 5};
    // The brackets, and the neutrals between the Latin letter and the
    // closing one, take the Latin's level: one item.
    QTest::newRow("bracket pair") << QStringLiteral("a[b ,]") << true << std::vector<qsizetype>{};
}

void tst_ItemStarts::levelChangesStartItems()
{
    QFETCH(QString, text);
    QFETCH(bool, rtl);
    QFETCH(std::vector<qsizetype>, starts);
    QCOMPARE(Positions(itemStarts(text, rtl ? Qt::RightToLeft : Qt::LeftToRight)), starts);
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

void tst_ItemStarts::editsFindTheStartsOfTheWhole_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("rtl");
    // Whether every edit of words alone is found near it.
    QTest::addColumn<bool>("local");
    const QStringList arabicLatin = {
        QStringLiteral("مرحبا "), QStringLiteral("بالعالم "),  QStringLiteral("word "),
        QStringLiteral("2026 "),  QStringLiteral("(Qt 6.4) "), QStringLiteral("١٢٣ "),
        QStringLiteral("$5, "),   QStringLiteral("نص\t"),      QStringLiteral("a-b ")};
    QTest::addRow("Arabic with Latin, right to left")
        << Pieces(arabicLatin, 30000, 4) << true << true;
    QTest::addRow("Arabic with Latin, left to right")
        << Pieces(arabicLatin, 30000, 5) << false << true;
    // Few natural starts: Arabic with a Latin word now and then, Thai runs
    // past the length limit.
    QTest::addRow("long runs") << Pieces({QString(1500, QChar(0x0628)), QStringLiteral(" "),
                                          QString(5000, QChar(0x0E01)), QStringLiteral("x "),
                                          QStringLiteral("(1) ")},
                                         60000, 6)
                               << true << false;
    QTest::addRow("marks and brackets")
        << Pieces({QStringLiteral("e\u0301te "), QStringLiteral("بِسْمِ "), QStringLiteral("[a "),
                   QStringLiteral("] "), QStringLiteral("(ب) "), QStringLiteral("{x} ")},
                  20000, 7)
        << true << false;
    // A neutral before a right-to-left word resolved against the word, not
    // the paragraph's end.
    QTest::addRow("numbers before right to left")
        << Pieces({QStringLiteral("word "), QStringLiteral("١٢٣ ,بالعالم "),
                   QStringLiteral("٤٥,نص "), QStringLiteral("x ")},
                  20000, 10)
        << false << true;
    QTest::addRow("an embedding") << QStringLiteral("\u202B") + Pieces(arabicLatin, 20000, 8)
                                  << true << false;
    QTest::addRow("right to left outside the BMP")
        << Pieces(arabicLatin + QStringList{QStringLiteral("\U00010800 ")}, 20000, 9) << false
        << false;
}

void tst_ItemStarts::editsFindTheStartsOfTheWhole()
{
    // An edit's starts found near it are those of the edited paragraph
    // scanned whole; those of words alone are found near it in a paragraph
    // of implicit levels. A bracket, an override or a joiner is typed in a
    // copy, and the edit goes on from the paragraph before it.
    QFETCH(QString, text);
    QFETCH(bool, rtl);
    QFETCH(bool, local);
    const Qt::LayoutDirection direction = rtl ? Qt::RightToLeft : Qt::LeftToRight;
    const bool implicit = bidiContext(text, direction).local;
    const QStringList words = {QStringLiteral("x"), QStringLiteral("كلمة "), QStringLiteral("12"),
                               QStringLiteral(" ")};
    const QStringList reaching = {QStringLiteral("("), QStringLiteral(")"),
                                  QStringLiteral("\u202E"), QStringLiteral("\u200D")};
    QRandomGenerator random(12);
    std::vector<ItemStart> starts = itemStarts(text, direction);
    BidiContext context = bidiContext(text, direction);
    int near = 0;
    for (int edit = 0; edit < 80; ++edit) {
        const bool far = edit % 4 == 3;
        const QString added = (far ? reaching : words).at(int(random.bounded(4)));
        const qsizetype position = qsizetype(random.bounded(text.size()));
        // Words are removed, brackets stay.
        qsizetype removed = std::min(qsizetype(random.bounded(3)), text.size() - position);
        for (qsizetype i = position; i < position + removed; ++i)
            if (QChar::mirroredChar(text[i].unicode()) != text[i].unicode())
                removed = 0;
        QString edited = text;
        edited.replace(position, removed, added);
        std::vector<ItemStart> found = starts;
        BidiContext foundContext = context;
        const std::optional<qsizetype> met = editItemStarts(
            [&edited](qsizetype from, qsizetype to) { return edited.mid(from, to - from); },
            edited.size(), direction, found, foundContext, position, removed, added.size());
        const std::vector<ItemStart> whole = itemStarts(edited, direction);
        if (met) {
            ++near;
            QCOMPARE(Positions(found), Positions(whole));
            QVERIFY(found == whole);
            QCOMPARE(foundContext.pairs, bidiContext(edited, direction).pairs);
            // The starts after the place met are the old ones, shifted.
            std::vector<qsizetype> shifted;
            for (const ItemStart& item : starts)
                if (item.at + added.size() - removed > *met)
                    shifted.push_back(item.at + added.size() - removed);
            std::vector<qsizetype> after;
            for (const ItemStart& item : whole)
                if (item.at > *met)
                    after.push_back(item.at);
            QCOMPARE(after, shifted);
        } else {
            QVERIFY(found == starts);
            QCOMPARE(foundContext.pairs, context.pairs);
            if (local && !far)
                QFAIL(qPrintable(
                    QStringLiteral("edit %1 at %2 not found near it").arg(edit).arg(position)));
        }
        if (!far) {
            text = edited;
            starts = whole;
            context = bidiContext(text, direction);
        }
    }
    QCOMPARE(near > 0, implicit);
}

void tst_ItemStarts::startsOutsideEmbeddings_data()
{
    QTest::addColumn<QString>("text");
    // The positions from which a layout of the rest has nothing open to
    // lack.
    QTest::addColumn<std::vector<qsizetype>>("outside");
    QTest::addRow("override") << QStringLiteral("a\u202Ebc\u202Cd")
                              << std::vector<qsizetype>{0, 1, 5, 6};
    QTest::addRow("isolate in an embedding")
        << QStringLiteral("a\u202B\u2066b\u2069c\u202Cd") << std::vector<qsizetype>{0, 1, 7, 8};
    // A PDF inside an isolate closes nothing outside it.
    QTest::addRow("PDF inside an isolate")
        << QStringLiteral("\u202Bx\u2066y\u202C\u2069z") << std::vector<qsizetype>{0};
    QTest::addRow("unmatched PDF and PDI")
        << QStringLiteral("a\u202Cb\u2069c") << std::vector<qsizetype>{0, 1, 2, 3, 4, 5};
    QTest::addRow("paragraph separator")
        << QStringLiteral("\u202Ea\u2029b") << std::vector<qsizetype>{0, 3, 4};
    // Past the deepest level: the overflowing PDFs close nothing that is
    // open, the last one the first embedding.
    QString deep = QString(130, QChar(0x202B)) + QStringLiteral("x") + QString(130, QChar(0x202C));
    QTest::addRow("past the deepest level")
        << deep + QStringLiteral("y") << std::vector<qsizetype>{0, 261, 262};
}

void tst_ItemStarts::startsOutsideEmbeddings()
{
    QFETCH(QString, text);
    QFETCH(std::vector<qsizetype>, outside);
    const BidiContext context = bidiContext(text, Qt::LeftToRight);
    std::vector<qsizetype> found;
    for (qsizetype at = 0; at <= text.size(); ++at)
        if (context.startsOutside(at))
            found.push_back(at);
    QCOMPARE(found, outside);
}

QTEST_APPLESS_MAIN(tst_ItemStarts)

#include "tst_itemstarts.moc"
