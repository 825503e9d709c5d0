// The main window as it is built: its settings, menu, and the edit area's text.

#include "app/GuiApplication.h"
#include "core/Exception.h"
#include "ui/AccessKeys.h"
#include "ui/Memo.h"
#include "ui/Unit1.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <memory>

// Builds the main form anew for each test and looks at it through its public members: properties
// as created, text set by code, and key presses sent to the memo. Tests of size, wrapping or
// scrolling show the form and wait for it first, since the geometry is not settled before. The
// last test is different: it lets RunApplication make a second form and run the event loop,
// reached through the global Form1.
class tst_Form : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();
    void windowSettings();
    void clientArea();
    void menuTree();
    void accessKeysAreUniqueWithinEachMenu_data();
    void accessKeysAreUniqueWithinEachMenu();
    void memoSettings();
    void memoFollowsResize();
    void memoEmptyAtStart();
    void textRoundTrip_data();
    void textRoundTrip();
    void equalTextSendsNothing();
    void differentTextReplacesInOneStep();
    void wrappedLineIsOneLine();
    void typingScrollsWithoutScrollBars();
    void closingTerminates();

  private:
    std::unique_ptr<TForm1> form;
};

// Qt Test calls this before each test function and again before each data row, so text, selection
// and undo history do not pass from one row to the next.
void tst_Form::init()
{
    form = std::make_unique<TForm1>();
}

// Called after a failed test too, so a window left open by an early return is destroyed here.
void tst_Form::cleanup()
{
    form.reset();
}

void tst_Form::windowSettings()
{
    QCOMPARE(form->windowTitle(), QStringLiteral("Quillet Text editor"));
    QCOMPARE(form->font().family(), QStringLiteral("Tahoma"));
    // The designed height of -11 is applied as pixels, so the value does not depend on the
    // screen's density.
    QCOMPARE(form->font().pixelSize(), 11);
    QVERIFY(!form->isVisible()); // created hidden; the loop shows it
    QCOMPARE(form->menuBar(), form->MainMenu1);
    QVERIFY(form->windowFlags() & Qt::WindowMinimizeButtonHint);
    QVERIFY(form->windowFlags() & Qt::WindowMaximizeButtonHint);
}

void tst_Form::clientArea()
{
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    // The designed size is that of the area inside the window, so it is measured on the central
    // widget, without menu bar and frame.
    QCOMPARE(form->centralWidget()->size(), QSize(401, 297));
    QCOMPARE(form->Memo1->geometry(), form->centralWidget()->rect());
}

void tst_Form::menuTree()
{
    // Takes its argument by value, so removing the marks changes a copy. Which letter carries the
    // mark is the business of the access key test.
    auto stripped = [](QString s) { return s.remove(u'&'); };
    const QList<QAction*> top = form->MainMenu1->actions();
    QCOMPARE(top.size(), 3);
    QCOMPARE(top[0]->menu(), form->MenuItemFile);
    QCOMPARE(top[1]->menu(), form->MenuItemEdit);
    QCOMPARE(top[2]->menu(), form->MenuItemHelp);
    QCOMPARE(stripped(form->MenuItemFile->title()), QStringLiteral("File"));
    QCOMPARE(stripped(form->MenuItemEdit->title()), QStringLiteral("Edit"));
    QCOMPARE(stripped(form->MenuItemHelp->title()), QStringLiteral("Help"));

    const QList<QAction*> file = form->MenuItemFile->actions();
    const QList<QAction*> edit = form->MenuItemEdit->actions();
    const QList<QAction*> help = form->MenuItemHelp->actions();
    // Compares the actions by pointer, so both membership and order count. The extra parentheses
    // keep the macro from splitting the braced list at its commas.
    QCOMPARE(file,
             (QList<QAction*>{form->MenuItemOpenFile, form->MenuItemSaveFile, form->MenuItemExit}));
    QCOMPARE(edit, (QList<QAction*>{form->MenuItemUndo, form->MenuItemuFont}));
    QCOMPARE(help, (QList<QAction*>{form->MenuItemAbout}));
    QCOMPARE(stripped(form->MenuItemOpenFile->text()), QStringLiteral("Open File"));
    QCOMPARE(stripped(form->MenuItemSaveFile->text()), QStringLiteral("Save File"));
    QCOMPARE(stripped(form->MenuItemExit->text()), QStringLiteral("Exit"));
    QCOMPARE(stripped(form->MenuItemUndo->text()), QStringLiteral("Undo"));
    QCOMPARE(stripped(form->MenuItemuFont->text()), QStringLiteral("Font"));
    QCOMPARE(stripped(form->MenuItemAbout->text()), QStringLiteral("About"));
    for (QList<QAction*> list : {top, file, edit, help})
        for (QAction* a : list) {
            QVERIFY(a->shortcut().isEmpty());
            QVERIFY(!a->isSeparator());
            QVERIFY(a->isEnabled());
        }
}

void tst_Form::accessKeysAreUniqueWithinEachMenu_data()
{
    QTest::addColumn<QStringList>("captions");
    QTest::newRow("menu bar") << QStringList{"File", "Edit", "Help"};
    QTest::newRow("file menu") << QStringList{"Open File", "Save File", "Exit"};
    // Every caption begins with S, so the later ones have to take a letter from further on.
    QTest::newRow("same first letters") << QStringList{"Save", "Save As", "Select all", "Sort"};
    // The second "a" has no letter that is still free, so it may stay without a mark rather than
    // repeat a key.
    QTest::newRow("no letter left") << QStringList{"a", "a", "b"};
}

void tst_Form::accessKeysAreUniqueWithinEachMenu()
{
    QFETCH(QStringList, captions);
    const QList<QString> marked = WithAccessKeys(captions);
    QCOMPARE(marked.size(), captions.size());
    QSet<QChar> keys;
    for (qsizetype i = 0; i < marked.size(); ++i) {
        QString plain = marked[i];
        plain.remove(u'&');
        // Marking may only insert the ampersand; the caption must otherwise come back unchanged
        // and in its place in the list.
        QCOMPARE(plain, captions[i]);
        const qsizetype amp = marked[i].indexOf(u'&');
        if (amp < 0)
            continue;
        // Access keys ignore case, so S and s would clash and are folded before the comparison.
        const QChar key = marked[i].at(amp + 1).toLower();
        QVERIFY2(!keys.contains(key), qPrintable(marked[i]));
        keys.insert(key);
    }
    // The real menus: every caption has a key, unique within its menu.
    for (QMenu* menu : {form->MenuItemFile, form->MenuItemEdit, form->MenuItemHelp}) {
        QSet<QChar> inMenu;
        for (QAction* a : menu->actions()) {
            const qsizetype amp = a->text().indexOf(u'&');
            // Stricter than the loop above, which lets a caption go without a key: in the real
            // menus each one must have its mark.
            QVERIFY(amp >= 0);
            const QChar key = a->text().at(amp + 1).toLower();
            QVERIFY(!inMenu.contains(key));
            inMenu.insert(key);
        }
    }
}

void tst_Form::memoSettings()
{
    TMemo* memo = form->Memo1;
    QVERIFY(memo->findChildren<QScrollBar*>().isEmpty());
    // The memo takes its font from the form, so Tahoma below is the form's font reaching it.
    QVERIFY(memo->ParentFont());
    QCOMPARE(memo->font().family(), QStringLiteral("Tahoma"));

    // Enter types a line break, Tab moves the focus and types nothing.
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    memo->setFocus();
    QTest::keyClicks(memo, QStringLiteral("ab"));
    QTest::keyClick(memo, Qt::Key_Return);
    QTest::keyClicks(memo, QStringLiteral("c"));
    QCOMPARE(memo->Text(), QStringLiteral("ab\r\nc"));
    QVERIFY(memo->CanUndo());
    QTest::keyClick(memo, Qt::Key_Tab);
    QCOMPARE(memo->Text(), QStringLiteral("ab\r\nc"));
}

void tst_Form::memoFollowsResize()
{
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    form->resize(700, 500);
    // The new size arrives through events, so the comparison is retried until the layout has
    // followed or the time is up.
    QTRY_COMPARE(form->Memo1->geometry(), form->centralWidget()->rect());
    // The width goes wholly to the central widget. The height is not compared with 500, because
    // the menu bar takes part of it.
    QCOMPARE(form->centralWidget()->width(), 700);
}

void tst_Form::memoEmptyAtStart()
{
    QCOMPARE(form->Memo1->Text(), QString());
    QCOMPARE(form->Memo1->Buffer().length(), 0);
    // Lines are counted as breaks plus one, so empty text still has one line.
    QCOMPARE(form->Memo1->Lines()->Count(), 1);
}

void tst_Form::textRoundTrip_data()
{
    // Read back through the string list too; the units other edit controls
    // take as breaks are tested in tst_memotext.
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString();
    QTest::newRow("one line") << QStringLiteral("Hello");
    QTest::newRow("break at end") << QStringLiteral("a\r\n");
    QTest::newRow("only breaks") << QStringLiteral("\r\n\r\n");
    QTest::newRow("no-break space") << QStringLiteral("a\u00A0b");
    QTest::newRow("byte-order mark") << QStringLiteral("\uFEFFa");
    QTest::newRow("tab and form feed") << QStringLiteral("a\tb\fc");
    // Built from a QChar, as a literal cannot name a lone surrogate. It has no valid UTF-8 form,
    // so a detour through 8-bit text would lose it.
    QTest::newRow("unpaired low surrogate") << QString(QChar(0xDC00));
    QTest::newRow("pair") << QStringLiteral("\U0001F600");
    QTest::newRow("noncharacters") << QStringLiteral("\uFFFE\uFFFF");
}

void tst_Form::textRoundTrip()
{
    QFETCH(QString, text);
    form->Memo1->SetText(text);
    QCOMPARE(form->Memo1->Text(), text);
    QCOMPARE(form->Memo1->Lines()->Text(), text);
}

void tst_Form::equalTextSendsNothing()
{
    TMemo* memo = form->Memo1;
    memo->SetText(QStringLiteral("one\r\ntwo"));
    memo->SetSelection(1, 3);
    // Replaces "ne", positions 1 to 3, which turns the text into "oN", a break and "two".
    memo->SetSelText(QStringLiteral("N")); // something to undo
    memo->SetSelection(2, 4);
    QVERIFY(memo->CanUndo());

    // Attached after the edits above, so it counts only what the next SetText sends.
    QSignalSpy changed(memo, &TMemo::Changed);
    // The lone line feed is first turned into the memo's CR LF pair. The result equals the present
    // text, so selection, undo and signal count must stay as they are.
    memo->SetText(QStringLiteral("oN\ntwo")); // equal once normalised
    QCOMPARE(changed.count(), 0);
    QCOMPARE(memo->Anchor(), 2);
    QCOMPARE(memo->CaretPosition(), 4);
    QVERIFY(memo->CanUndo());
}

void tst_Form::differentTextReplacesInOneStep()
{
    TMemo* memo = form->Memo1;
    memo->SetText(QStringLiteral("old"));
    QSignalSpy changed(memo, &TMemo::Changed);
    memo->SetText(QStringLiteral("new\nlines\n"));
    QVERIFY(changed.count() >= 1);
    QCOMPARE(memo->Text(), QStringLiteral("new\r\nlines\r\n"));
    // Two breaks make three lines, the last one empty.
    QCOMPARE(memo->Lines()->Count(), 3);
    QCOMPARE(memo->Lines()->Strings(1), QStringLiteral("lines"));
}

void tst_Form::wrappedLineIsOneLine()
{
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    const QString longLine = QStringLiteral("word ").repeated(200);
    TMemo* memo = form->Memo1;
    memo->SetText(longLine);
    // The caret at the end stands lower than at the start: the line wraps,
    // and it is still one line of the text.
    memo->SetSelStart(0);
    const QRect start = memo->CaretRect();
    // Position 125 of 1000 is already beyond the first visual row at the designed width, so its
    // caret must stand lower.
    memo->SetSelStart(longLine.size() / 8);
    const QRect further = memo->CaretRect();
    // A null rectangle would make the comparison of the tops meaningless, so both must be real
    // first.
    QVERIFY(!start.isNull() && !further.isNull());
    QVERIFY(further.top() > start.top());
    QCOMPARE(memo->Lines()->Count(), 1);
    QCOMPARE(memo->Text(), longLine);
}

void tst_Form::typingScrollsWithoutScrollBars()
{
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    TMemo* memo = form->Memo1;
    memo->setFocus();
    // Sixty lines of an 11 pixel font need at least 660 pixels, well over the designed height of
    // 297, so the view has to scroll.
    for (int i = 0; i < 60; ++i) {
        QTest::keyClicks(memo, QStringLiteral("line"));
        QTest::keyClick(memo, Qt::Key_Return);
    }
    // The view has scrolled to keep the caret in sight, with no scroll bar.
    QVERIFY(memo->TopPosition() > 0);
    QVERIFY(memo->rect().contains(memo->CaretRect()));
    QVERIFY(memo->findChildren<QScrollBar*>().isEmpty());
}

// Stands last among the slots and so runs last, because it leaves the shared Application
// terminated.
void tst_Form::closingTerminates()
{
    TForm1* raw = form.get();
    TForm1* created = nullptr;
    // As the main form, closing it ends the loop.
    QTimer::singleShot(0, [&] {
        // Runs from within the event loop, by which time RunApplication has set Form1. The pointer
        // is kept to tell the new form from the one init made.
        created = Form1;
        Form1->MenuItemExit->trigger();
    });
    // Blocks until the loop ends, so the lines below see the state after the Exit item has closed
    // the form.
    const int rc = RunApplication(Form1);
    QCOMPARE(rc, 0);
    // A null pointer would mean that the timer never ran; the form from init would mean that no
    // new one was made.
    QVERIFY(created && created != raw);
    QVERIFY(Application->Terminated());
    QVERIFY(!created->isVisible());
    // Closing only hid the form, so it is deleted here, after the last use of created, and the
    // global is cleared so that it does not dangle.
    delete Form1;
    Form1 = nullptr;
}

int main(int argc, char* argv[])
{
    // Written out instead of a Qt Test main macro because the form needs a TGuiApplication. It is
    // declared before the test object and therefore outlives it.
    TGuiApplication app(argc, argv);
    tst_Form test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_form.moc"
