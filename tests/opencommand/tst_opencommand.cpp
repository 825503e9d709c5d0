// File > Open File through the real command: byte fixtures opened in each
// encoding, the errors that leave the edit area as it was, and Cancel.

#include "../common/CommandDriver.h"
#include "../common/HeldLongWork.h"
#include "app/GuiApplication.h"
#include "core/SysUtils.h"
#include "dialogs/TextFileDialog.h"
#include "textfile/Encoding.h"
#include "ui/Memo.h"
#include "ui/Unit1.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Drives the open command as a user would: a fixture goes into a temporary folder, the dialog is
// given a path and an encoding, and the CommandResult tells which message boxes came up. The tests
// then compare the boxes and the edit area with what the bytes should give. Most tests first put a
// known text in the edit area, so that a refused or cancelled load can be told from one that
// cleared it. The form and folder are set up before a test, or a data row, and torn down after it,
// so undo state and files don't pass from one to the next.
const QString NoMapping = QString::fromLatin1(SNoMappingForUnicodeCharacter) + u'.';
// Holds a CR LF pair already, so the text should read back unchanged after a failed load, with no
// line break conversion to allow for.
const QString Previous = QStringLiteral("previous\r\ntext");

// Builds a string from raw UTF-16 code units, for expected texts that are clearer as numbers than
// as characters, such as 0xBBEF made from the bytes EF BB.
QString units(std::initializer_list<char16_t> list)
{
    QString s;
    for (char16_t c : list)
        s.append(QChar(c));
    return s;
}

// Gives the whole text of the expected error box. Both values go into one arg call, which fills
// the places in a single pass, so a "%2" inside the path would not be replaced by the error text.
QString openError(const QString& path, int err)
{
    return QStringLiteral("Cannot open file \"%1\". %2.").arg(path, SysErrorMessage(err));
}

} // namespace

class tst_OpenCommand : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();
    void opensBytes_data();
    void opensBytes();
    void failsAndKeepsText_data();
    void failsAndKeepsText();
    void breakLikeCharactersOpened();
    void sameFileTwiceLeavesEditAreaUntouched();
    void cancelChangesNothing();
    void missingFile();
    void directoryRefused();
    void fifoRefusedWithoutHanging();
    void unreadableFile();
    void encodingIsTheChosenOne();
    void longOpenShowsItsProgress_data();
    void longOpenShowsItsProgress();

  private:
    // Calls that leave out the name share f.txt, so a second such call in one test overwrites the
    // first file.
    QString fixture(const QByteArray& bytes, const QString& name = QStringLiteral("f.txt"));

    FormAndFolder fixtureState;
    // Refers to the pointer held in fixtureState, not to the folder, so it follows whatever setUp
    // puts there. It must stay declared after fixtureState, because members are initialised in the
    // order of declaration.
    std::unique_ptr<QTemporaryDir>& dir = fixtureState.dir;
    std::unique_ptr<TForm1>& form = fixtureState.form;
};

void tst_OpenCommand::init()
{
    // When this fails, Qt Test skips the test body, so no test goes on to use a form or folder
    // that was not made.
    QVERIFY(fixtureState.setUp());
}

void tst_OpenCommand::cleanup()
{
    fixtureState.tearDown();
}

QString tst_OpenCommand::fixture(const QByteArray& bytes, const QString& name)
{
    const QString path = dir->filePath(name);
    QFile f(path);
    // QVERIFY can't be used here because it expands to a plain return, which a function returning
    // a QString does not allow. A fixture that can't be written ends the whole run.
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
    // The destructor of f closes and flushes the file on return, so the command finds the complete
    // bytes when it opens the path.
    return path;
}

void tst_OpenCommand::opensBytes_data()
{
    // The encoding chosen in the dialog reaches the load, and what it gives
    // reaches the edit area; every byte sequence is tested in tst_stringsio.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("encoding");
    QTest::addColumn<QString>("text");
    const QByteArray marked("\xEF\xBB\xBFHi");
    // The preamble is taken off: five bytes give two characters.
    QTest::newRow("UTF-8 with preamble as UTF8") << marked << "UTF8" << QStringLiteral("Hi");
    // The bytes EF BB BF 48 69 pair up low byte first as 0xBBEF and 0x48BF. The odd fifth byte
    // gives no character and, as opensBytes expects no box, no error either.
    QTest::newRow("UTF-8 with preamble as UNICODE")
        << marked << "UNICODE" << units({0xBBEF, 0x48BF});
    // Bytes above 7F are no error in ASCII. Each of the three becomes U+FFFD, and the preamble is
    // not recognised.
    QTest::newRow("UTF-8 with preamble as ASCII")
        << marked << "ASCII" << QStringLiteral("\uFFFD\uFFFD\uFFFDHi");
    QTest::newRow("LF, UTF8") << QByteArray("a\nb") << "UTF8" << QStringLiteral("a\r\nb");
    // The length 6 has to be given, since QByteArray would otherwise stop at the zero byte and
    // hold just "a".
    QTest::newRow("U+0000 in the middle, UTF8")
        << QByteArray("a\0b\r\nc", 6) << "UTF8"
        << QString(QStringLiteral("a") + QChar(0) + QStringLiteral("b\r\nc"));
}

void tst_OpenCommand::opensBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, encoding);
    QFETCH(QString, text);
    form->Memo1->SetText(Previous);
    const QString path = fixture(bytes);
    const CommandResult r = OpenThroughCommand(*form, encoding, path);
    // Checked before the boxes: if the dialog was never worked through, an empty list of boxes
    // would say nothing about the load.
    QVERIFY(r.dialogDriven);
    QCOMPARE(r.boxes, QStringList());
    QCOMPARE(form->Memo1->Text(), text);
    // A load that turns repainting off must turn it on again, or the edit area would stay frozen
    // on screen.
    QVERIFY(form->Memo1->updatesEnabled());
    // The file is only read.
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), bytes);
}

void tst_OpenCommand::failsAndKeepsText_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("encoding");
    QTest::newRow("FF FE as UTF8") << QByteArray("\xFF\xFE") << "UTF8";
    // One byte can't fill a two-byte unit. The next row comes to the same point after its preamble
    // FF FE is taken off, with 41 left over.
    QTest::newRow("one byte as UNICODE") << QByteArray("A") << "UNICODE";
    QTest::newRow("FF FE and one byte as UNICODE") << QByteArray("\xFF\xFE\x41") << "UNICODE";
    // C3 announces a second byte, but the data ends there.
    QTest::newRow("lone C3 at the end as UTF8") << QByteArray("abc\xC3") << "UTF8";
    // The literal is split because "c" and "d" are hex digits and would otherwise be read as part
    // of the \xFF escape.
    QTest::newRow("FF in the middle as UTF8") << QByteArray("ab\xFF"
                                                            "cd")
                                              << "UTF8";
    // C0 AF would give 2F, a value that fits in one byte. UTF-8 allows only the shortest form, so
    // the pair is invalid.
    QTest::newRow("overlong slash as UTF8") << QByteArray("\xC0\xAF") << "UTF8";
    // ED A0 80 works out to D800, a surrogate, which UTF-8 may not carry.
    QTest::newRow("encoded surrogate as UTF8") << QByteArray("\xED\xA0\x80") << "UTF8";
}

void tst_OpenCommand::failsAndKeepsText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, encoding);
    form->Memo1->SetText(Previous);
    // Made after SetText, so that it counts just the signals sent by the open itself.
    QSignalSpy changed(form->Memo1, &TMemo::Changed);
    const CommandResult r = OpenThroughCommand(*form, encoding, fixture(bytes));
    QVERIFY(r.dialogDriven);
    QCOMPARE(r.boxes, QStringList{NoMapping});
    QCOMPARE(r.boxTitles, QStringList{Application->Title()});
    QCOMPARE(form->Memo1->Text(), Previous);
    // Comparing the text alone would miss a load that cleared the edit area and then put the old
    // text back; the signal count would show it.
    QCOMPARE(changed.count(), 0);
    QVERIFY(form->Memo1->updatesEnabled());
}

void tst_OpenCommand::breakLikeCharactersOpened()
{
    // U+2029, U+FDD0 and U+FDD1 are text like any other, and come back as
    // they were read.
    form->Memo1->SetText(Previous);
    // E2 80 A9 is U+2029, and EF B7 90 and EF B7 91 are U+FDD0 and U+FDD1. The literal is split
    // before "b", which is a hex digit.
    const CommandResult r = OpenThroughCommand(*form, QStringLiteral("UTF8"),
                                               fixture("a\xE2\x80\xA9"
                                                       "b\xEF\xB7\x90\xEF\xB7\x91"));
    QVERIFY(r.dialogDriven);
    QCOMPARE(r.boxes, QStringList());
    QCOMPARE(form->Memo1->Text(), QStringLiteral("a\u2029b\uFDD0\uFDD1"));
}

void tst_OpenCommand::sameFileTwiceLeavesEditAreaUntouched()
{
    const CommandResult first =
        OpenThroughCommand(*form, QStringLiteral("UTF8"), fixture("one\ntwo\nthree"));
    QVERIFY(first.dialogDriven);
    QVERIFY(first.boxes.isEmpty());
    TMemo* memo = form->Memo1;
    // An edit to undo, then a selection.
    memo->SetSelStart(memo->Buffer().length());
    // Replaces the empty selection at the end, so the text is now "three!" in its last line and
    // there is one typed edit to undo.
    memo->SetSelText(QStringLiteral("!"));
    // Anchor and caret differ from each other and from the end of the text, so a reload that reset
    // or swapped them would show.
    memo->SetSelection(2, 6);
    QVERIFY(memo->CanUndo());

    // A file that holds what is shown: opening it sends nothing.
    const QString path = fixture(memo->Text().toUtf8(), QStringLiteral("same.txt"));
    // The second round starts from what the first left, so a change that shows up only on
    // reopening is caught as well.
    for (int round = 0; round < 2; ++round) {
        // A fresh spy for each round keeps the two counts apart.
        QSignalSpy changed(memo, &TMemo::Changed);
        const CommandResult again = OpenThroughCommand(*form, QStringLiteral("UTF8"), path);
        QVERIFY(again.dialogDriven);
        QVERIFY(again.boxes.isEmpty());
        QCOMPARE(changed.count(), 0);
        QCOMPARE(memo->Anchor(), 2);
        QCOMPARE(memo->CaretPosition(), 6);
        QVERIFY(memo->CanUndo());
    }
    // The undo must take back the typed "!". Had one of the two loads added an undo step of its
    // own, the text would still end in "!" here.
    memo->Undo();
    QCOMPARE(memo->Text(), QStringLiteral("one\r\ntwo\r\nthree"));
}

void tst_OpenCommand::cancelChangesNothing()
{
    form->Memo1->SetText(Previous);
    const QString path = fixture("other");
    QSignalSpy changed(form->Memo1, &TMemo::Changed);
    // The last argument makes the driver cancel the dialog instead of accepting it, which is why
    // dialogSeen is checked below and not dialogDriven.
    const CommandResult r = OpenThroughCommand(*form, QStringLiteral("UTF8"), path, true);
    QVERIFY(r.dialogSeen);
    QCOMPARE(r.boxes, QStringList());
    QCOMPARE(form->Memo1->Text(), Previous);
    QCOMPARE(changed.count(), 0);
    // Nothing has been loaded into this form, so the encoding is still null; a cancelled dialog
    // must not leave its choice behind.
    QCOMPARE(form->Memo1->Lines()->Encoding(), nullptr);
}

void tst_OpenCommand::missingFile()
{
    form->Memo1->SetText(Previous);
    const QString path = dir->filePath(QStringLiteral("missing.txt"));
    const CommandResult r = OpenThroughCommand(*form, QStringLiteral("ASCII"), path);
    QVERIFY(r.dialogDriven);
    QCOMPARE(r.boxes, QStringList{openError(path, ENOENT)});
    QCOMPARE(form->Memo1->Text(), Previous);
}

void tst_OpenCommand::directoryRefused()
{
    form->Memo1->SetText(Previous);
    // The dialog would enter a folder typed into its name field, so it is
    // given a file that becomes a folder once the dialog has taken its name.
    const QString path = fixture("file for now", QStringLiteral("sub"));
    // The lambda swaps the file for a folder after the dialog has accepted the name and before the
    // load opens it.
    const CommandResult r =
        RunFileCommand(form->MenuItemOpenFile, QStringLiteral("UTF8"), path, false, [&] {
            QVERIFY(QFile::remove(path));
            QVERIFY(QDir().mkdir(path));
        });
    QVERIFY(r.dialogDriven);
    // A QVERIFY that fails inside the lambda only leaves the lambda, so the swap is checked again
    // here.
    QVERIFY(QFileInfo(path).isDir());
    QCOMPARE(r.boxes, QStringList{openError(path, EISDIR)});
    QCOMPARE(form->Memo1->Text(), Previous);
}

void tst_OpenCommand::fifoRefusedWithoutHanging()
{
    form->Memo1->SetText(Previous);
    const QString path = dir->filePath(QStringLiteral("pipe"));
    // Mode 0600 lets the owner read and write, so a refusal can't come from missing permission.
    QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    // No writer: an open that blocked would never return.
    const CommandResult r = OpenThroughCommand(*form, QStringLiteral("UTF8"), path);
    QVERIFY(r.dialogDriven);
    // The count comes first because front() must not be called on an empty list; a failed QCOMPARE
    // leaves the test.
    QCOMPARE(r.boxes.size(), 1);
    // Only the start of the message is fixed here; the reason given for a FIFO is left open.
    QVERIFY2(r.boxes.front().startsWith(QStringLiteral("Cannot open file \"%1\". ").arg(path)),
             qPrintable(r.boxes.front()));
    QCOMPARE(form->Memo1->Text(), Previous);
}

void tst_OpenCommand::unreadableFile()
{
    // Root may read a file whatever its mode bits say, so EACCES would not come up for root.
    RUN_AS_NOBODY_WHEN_ROOT("unreadableFile");
    form->Memo1->SetText(Previous);
    const QString path = fixture("secret");
    // Leaves the owner write permission alone, so opening the file for reading fails.
    QVERIFY(QFile::setPermissions(path, QFileDevice::WriteOwner));
    const CommandResult r = OpenThroughCommand(*form, QStringLiteral("UTF8"), path);
    QVERIFY(r.dialogDriven);
    QCOMPARE(r.boxes, QStringList{openError(path, EACCES)});
    QCOMPARE(form->Memo1->Text(), Previous);
}

void tst_OpenCommand::encodingIsTheChosenOne()
{
    // The same bytes in the three encodings: only the choice decides.
    const QString path = fixture("Hi");
    QVERIFY(OpenThroughCommand(*form, QStringLiteral("UNICODE"), path).dialogDriven);
    // 48 69 read low byte first is the single unit 0x6948.
    QCOMPARE(form->Memo1->Text(), units({0x6948}));
    QCOMPARE(form->Memo1->Lines()->Encoding(), TEncoding::Unicode());
    // The same form is used again, so the encoding kept from the first load must be replaced along
    // with the text.
    QVERIFY(OpenThroughCommand(*form, QStringLiteral("ASCII"), path).dialogDriven);
    QCOMPARE(form->Memo1->Text(), QStringLiteral("Hi"));
    QCOMPARE(form->Memo1->Lines()->Encoding(), TEncoding::ASCII());
}

void tst_OpenCommand::longOpenShowsItsProgress_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("boxes");
    QTest::newRow("decodable") << QByteArray("one\ntwo") << QStringLiteral("one\r\ntwo")
                               << QStringList();
    // FF never occurs in UTF-8, so the load is refused after reading and the old text is expected
    // to stay.
    QTest::newRow("not UTF-8") << QByteArray("ab\xFF") << Previous << QStringList{NoMapping};
}

void tst_OpenCommand::longOpenShowsItsProgress()
{
    // A load held open past the bar's delay: the dialog is gone before it
    // starts, the bar shows over the edit area while it runs and goes after,
    // and the text, the error box and the undo step are as for a short one.
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QFETCH(QStringList, boxes);
    form->Memo1->SetText(Previous);
    // Found by object name; if the bar is renamed, this gives null and the next check stops the
    // test.
    auto* bar = form->findChild<QProgressBar*>(QStringLiteral("longWorkProgress"));
    QVERIFY(bar);
    HeldLongWork held;
    bool barSeen = false;
    int barValue = -1;
    QString textWhileShown;
    // Captures the variables above by reference, so it must be declared after them: it is then
    // destroyed first.
    const Ticker ticker([&] {
        // Acts once, and only when the work has finished while the bar is up. Sampled earlier, the
        // bar could stand at some value on the way.
        if (barSeen || !held.workDone() || !bar->isVisible())
            return;
        // Set before About is triggered, so a tick that arrives during the trigger returns at
        // once.
        barSeen = true;
        // A maximum of 0 means a busy bar with no percentage; -1 stands for that and avoids
        // dividing by zero.
        barValue = bar->maximum() > 0 ? bar->value() * 100 / bar->maximum() : -1;
        textWhileShown = form->Memo1->Text();
        // No command acts meanwhile: About would show a box.
        form->MenuItemAbout->trigger();
        // Lets the held load go on. Without it, the command would stay waiting after the checks
        // here were done.
        held.open();
    });
    const CommandResult r = OpenThroughCommand(*form, QStringLiteral("UTF8"), fixture(bytes));
    QVERIFY(r.dialogDriven);
    QCOMPARE(held.started(), 1);
    QVERIFY(!held.dialogShownAtStart());
    QVERIFY(held.gateOpened());
    // Without this, the comparisons below could run on the starting values, with the lambda never
    // having acted.
    QVERIFY(barSeen);
    // Read and decoded, or read and refused.
    QCOMPARE(barValue, boxes.isEmpty() ? 100 : 50);
    QCOMPARE(textWhileShown, Previous);
    QVERIFY(bar->isHidden());
    // Also shows that About did nothing during the load, since its box would be in this list.
    QCOMPARE(r.boxes, boxes);
    QCOMPARE(form->Memo1->Text(), text);
    QVERIFY(form->Memo1->updatesEnabled());
    if (boxes.isEmpty()) {
        QVERIFY(form->Memo1->CanUndo());
        // A single undo must bring back the previous text, so the load has to count as one step.
        form->MenuItemUndo->trigger();
        QCOMPARE(form->Memo1->Text(), Previous);
    } else {
        QVERIFY(!form->Memo1->CanUndo());
    }
}

int main(int argc, char* argv[])
{
    // Must be created before the first form, since widgets need an application object, and it
    // outlives the test object because it is declared first.
    TGuiApplication app(argc, argv);
    tst_OpenCommand test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_opencommand.moc"
