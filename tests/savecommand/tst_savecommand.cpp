// File > Save File through the real command: the bytes each encoding
// writes, what the save leaves alone, and the errors that keep a file whole.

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
#include <QProgressBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs the save command through its dialog and compares the bytes on disk with what the edit area
// held. Each test fills the edit area, by hand or by opening a file, saves it under a path in a
// temporary folder, and reads the file back. Several also list the folder, so a stray temporary
// file or a file under the wrong name fails them. The refusal tests check the error box and that
// the target, be it a folder, a FIFO or a read-only file, is still what it was. Form and folder
// are made anew for a test or data row by init and taken down by cleanup.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    // The marker can't be mistaken for an empty file, so a save that wrote nothing and one that
    // made no file fail with different output.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

void writeAll(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    // A QVERIFY here would leave just this helper and let the test go on with a bad input file, so
    // the run is ended instead.
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// Takes the reason as text and not as an errno value, because the refusal of a FIFO has a message
// of its own. The closing full stop is added here, so the reason must come without one.
QString createError(const QString& path, const QString& reason)
{
    return QStringLiteral("Cannot create file \"%1\". %2.").arg(path, reason);
}

// The names in a folder, hidden ones included: a leftover temporary file
// would show here.
QStringList entries(const QString& dir)
{
    // QDir::System is needed for FIFOs to be listed. Sorting by name lets the result be compared
    // with a fixed list.
    return QDir(dir).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Puts a folder or a FIFO at a name; false when it could not.
using MakeNode = bool (*)(const QByteArray& name);

bool makeFolder(const QByteArray& name)
{
    return ::mkdir(name.constData(), 0700) == 0;
}

bool makeFifo(const QByteArray& name)
{
    return ::mkfifo(name.constData(), 0600) == 0;
}

} // namespace

// Lets the function pointer be used as a test data column. It specialises a Qt template, so it has
// to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(MakeNode)

class tst_SaveCommand : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();
    void writesBytes_data();
    void writesBytes();
    void longWrappedLineIsOneLine();
    void overwritesLongerFileWithoutAsking();
    void roundTripGivesSameBytes_data();
    void roundTripGivesSameBytes();
    void editAreaUntouched();
    void cancelWritesNothing();
    void typedNameGetsTxt();
    void refusedTargetsStayWhole_data();
    void refusedTargetsStayWhole();
    void readOnlyTargets();
    void encodingIsTheChosenOne();
    void longSaveShowsItsProgress();

  private:
    FormAndFolder fixtureState;
    // An alias for the pointer in fixtureState, which must be declared before it. As it refers to
    // the pointer itself, it stays right when setUp makes a new folder.
    std::unique_ptr<QTemporaryDir>& dir = fixtureState.dir;
    std::unique_ptr<TForm1>& form = fixtureState.form;
};

void tst_SaveCommand::init()
{
    // A failure here keeps the test body from running with no form or folder.
    QVERIFY(fixtureState.setUp());
}

void tst_SaveCommand::cleanup()
{
    fixtureState.tearDown();
}

void tst_SaveCommand::writesBytes_data()
{
    // The encoding chosen in the dialog reaches the save, and the edit
    // area's text is what is encoded; every encoding case is tested in
    // tst_stringsio.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("encoding");
    QTest::addColumn<QByteArray>("bytes");

    // One text for three encodings: the e-acute is the character that they write differently.
    const QString hiE = QStringLiteral("Hi\r\n\u00E9");
    // A UTF8 save begins with the preamble EF BB BF, and e-acute takes two bytes, C3 A9.
    QTest::newRow("Hi e-acute, UTF8") << hiE << "UTF8" << QByteArray("\xEF\xBB\xBFHi\r\n\xC3\xA9");
    // Twelve bytes: the preamble FF FE and five units of two bytes, low byte first. The length is
    // given because the zero bytes would end the literal early.
    QTest::newRow("Hi e-acute, UNICODE")
        << hiE << "UNICODE" << QByteArray("\xFF\xFEH\0i\0\r\0\n\0\xE9\0", 12);
    // ASCII has no e-acute and gets the nearest letter, "e", with no error box. No preamble is
    // written.
    QTest::newRow("Hi e-acute, ASCII") << hiE << "ASCII" << QByteArray("Hi\r\ne");
    // The literal is split because "a" is a hex digit and would otherwise join the \xBF escape.
    QTest::newRow("final break kept") << QStringLiteral("a\r\n") << "UTF8"
                                      << QByteArray("\xEF\xBB\xBF"
                                                    "a\r\n");
    // Three preamble bytes and three of text make 6. A save that treated the text as
    // zero-terminated would stop after "a".
    QTest::newRow("U+0000 kept") << QString(QStringLiteral("a") + QChar(0) + QStringLiteral("b"))
                                 << "UTF8"
                                 << QByteArray("\xEF\xBB\xBF"
                                               "a\0b",
                                               6);
}

void tst_SaveCommand::writesBytes()
{
    QFETCH(QString, text);
    QFETCH(QString, encoding);
    QFETCH(QByteArray, bytes);
    form->Memo1->SetText(text);
    const QString path = dir->filePath(QStringLiteral("out.txt"));
    const CommandResult r = SaveThroughCommand(*form, encoding, path);
    QVERIFY(r.dialogDriven);
    QCOMPARE(r.boxes, QStringList());
    QCOMPARE(readAll(path), bytes);
    // Nothing but the target may be in the folder, hidden names included.
    QCOMPARE(entries(dir->path()), QStringList{QStringLiteral("out.txt")});
}

void tst_SaveCommand::longWrappedLineIsOneLine()
{
    // 14 characters repeated 100 times give 1400 with no line break among them.
    const QString line = QStringLiteral("wrapped words ").repeated(100);
    form->Memo1->SetText(line);
    form->Memo1->SetSelStart(line.size());
    // The caret, at the end of the text, must stand below the first row. This proves that the line
    // is wrapped on screen; without it the test could pass in a window wide enough to hold the
    // line.
    QVERIFY(form->Memo1->CaretRect().top() > form->Memo1->contentsRect().top() + 1);
    const QString path = dir->filePath(QStringLiteral("long.txt"));
    QVERIFY(SaveThroughCommand(*form, QStringLiteral("ASCII"), path).dialogDriven);
    // The breaks seen on screen are not part of the text and must not reach the file.
    QCOMPARE(readAll(path), line.toLatin1());
}

void tst_SaveCommand::overwritesLongerFileWithoutAsking()
{
    const QString path = dir->filePath(QStringLiteral("old.txt"));
    // Far longer than the five bytes saved over it, so old bytes left after the new end would show
    // in the comparison.
    writeAll(path, QByteArray(4096, 'x'));
    form->Memo1->SetText(QStringLiteral("short"));
    const CommandResult r = SaveThroughCommand(*form, QStringLiteral("ASCII"), path);
    QVERIFY(r.dialogDriven);
    QCOMPARE(r.boxes, QStringList()); // no question, no error
    QCOMPARE(readAll(path), QByteArray("short"));
    QCOMPARE(entries(dir->path()), QStringList{QStringLiteral("old.txt")});
}

void tst_SaveCommand::roundTripGivesSameBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("encoding");
    // The rows use CR LF breaks and, for UTF8 and UNICODE, start with a preamble, because that is
    // the form a save writes. A file with bare LF would not come back the same.
    QTest::newRow("ASCII") << QByteArray("line one\r\nline two\r\n\tend") << "ASCII";
    QTest::newRow("UTF8") << QByteArray("\xEF\xBB\xBF\xC3\xA9t\xC3\xA9\r\n\xE2\x98\x83\r\n")
                          << "UTF8";
    // The fourth unit, bytes 00 D8, is D800, a surrogate without a partner, and must pass through
    // unchanged. The preamble and five units make 12 bytes.
    QTest::newRow("UNICODE") << QByteArray("\xFF\xFE"
                                           "a\0\r\0\n\0\x00\xD8"
                                           "b\0",
                                           12)
                             << "UNICODE";
    // After the preamble come U+0000 and the bytes FE FF, which read low byte first are U+FFFE.
    // They must be kept as text and not taken for a second byte order mark.
    QTest::newRow("UNICODE, U+0000 and U+FFFE")
        << QByteArray("\xFF\xFE\0\0\xFE\xFF", 6) << "UNICODE";
}

void tst_SaveCommand::roundTripGivesSameBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, encoding);
    const QString in = dir->filePath(QStringLiteral("in.txt"));
    // A separate output file, so the comparison can't succeed on the input bytes if the save did
    // nothing.
    const QString out = dir->filePath(QStringLiteral("out.txt"));
    writeAll(in, bytes);
    CommandResult r = OpenThroughCommand(*form, encoding, in);
    QVERIFY(r.dialogDriven);
    QCOMPARE(r.boxes, QStringList());
    r = SaveThroughCommand(*form, encoding, out);
    QVERIFY(r.dialogDriven);
    QCOMPARE(r.boxes, QStringList());
    QCOMPARE(readAll(out), bytes);
}

void tst_SaveCommand::editAreaUntouched()
{
    TMemo* memo = form->Memo1;
    memo->SetText(QStringLiteral("abc\r\ndef"));
    memo->SetSelStart(memo->Buffer().length());
    // Typed at the end, so that there is an undo step that the save could lose.
    memo->SetSelText(QStringLiteral("!"));
    memo->SetSelection(1, 5);
    // Saving does not clear this flag. It is set here so that a save that did clear it would be
    // noticed.
    memo->SetModified(true);
    // Made after the edits above, so their signals are not counted.
    QSignalSpy changed(memo, &TMemo::Changed);

    QVERIFY(
        SaveThroughCommand(*form, QStringLiteral("UTF8"), dir->filePath(QStringLiteral("a.txt")))
            .dialogDriven);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(memo->Text(), QStringLiteral("abc\r\ndef!"));
    QCOMPARE(memo->Anchor(), 1);
    QCOMPARE(memo->CaretPosition(), 5);
    QVERIFY(memo->Modified());
    QVERIFY(memo->CanUndo());
}

void tst_SaveCommand::cancelWritesNothing()
{
    form->Memo1->SetText(QStringLiteral("text"));
    const QString path = dir->filePath(QStringLiteral("never.txt"));
    // The last argument cancels the dialog after the name has been given.
    const CommandResult r = SaveThroughCommand(*form, QStringLiteral("UTF8"), path, true);
    QVERIFY(r.dialogSeen);
    QCOMPARE(r.boxes, QStringList());
    // The folder must be empty: not even a zero-length file may be left by a cancelled save.
    QCOMPARE(entries(dir->path()), QStringList());
}

void tst_SaveCommand::typedNameGetsTxt()
{
    form->Memo1->SetText(QStringLiteral("x"));
    // The name is given without an extension, and the file must appear as notes.txt, with no
    // second file called notes.
    const CommandResult r =
        SaveThroughCommand(*form, QStringLiteral("ASCII"), dir->filePath(QStringLiteral("notes")));
    QVERIFY(r.dialogDriven);
    QCOMPARE(entries(dir->path()), QStringList{QStringLiteral("notes.txt")});
    // The dialog must report the name with its extension, the one the file really has.
    QCOMPARE(form->SaveTextFileDialog1->FileName, dir->filePath(QStringLiteral("notes.txt")));
}

void tst_SaveCommand::refusedTargetsStayWhole_data()
{
    // Each row carries the function that makes the obstacle, the reason expected in the error box,
    // and the file type that must still be there afterwards.
    QTest::addColumn<MakeNode>("make");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("type");
    // The casts make the values match the column types exactly, which Qt Test checks when a row is
    // filled.
    QTest::newRow("directory") << MakeNode(makeFolder) << SysErrorMessage(EISDIR) << int(S_IFDIR);
    QTest::newRow("FIFO") << MakeNode(makeFifo) << QStringLiteral("Not a regular file")
                          << int(S_IFIFO);
}

void tst_SaveCommand::refusedTargetsStayWhole()
{
    QFETCH(MakeNode, make);
    QFETCH(QString, reason);
    QFETCH(int, type);
    const QString path = dir->filePath(QStringLiteral("target.txt"));
    // The system calls take the name in the file system's encoding. It is worked out once, for
    // making the node and for looking at it later.
    const QByteArray name = QFile::encodeName(path);
    form->Memo1->SetText(QStringLiteral("never written"));
    // The dialog would enter a folder named in its field, so the folder or
    // FIFO takes the name once the dialog has accepted it as a new file.
    const CommandResult r = RunFileCommand(form->MenuItemSaveFile, QStringLiteral("UTF8"), path,
                                           false, [&] { QVERIFY(make(name)); });
    QVERIFY(r.dialogDriven);
    QCOMPARE(r.boxes, QStringList{createError(path, reason)});
    struct stat st {};
    // lstat looks at the name itself and does not follow a link, so a target swapped for a link
    // would be noticed.
    QCOMPARE(::lstat(name.constData(), &st), 0);
    // A save that renamed its new file over the FIFO would leave a regular file here, so comparing
    // the type shows that the node was not replaced.
    QCOMPARE(int(st.st_mode & S_IFMT), type);
    QCOMPARE(entries(dir->path()), QStringList{QStringLiteral("target.txt")});
    QCOMPARE(form->Memo1->Text(), QStringLiteral("never written"));
}

void tst_SaveCommand::readOnlyTargets()
{
    // Permission bits don't hold root back, so the refusals below would not happen for root.
    RUN_AS_NOBODY_WHEN_ROOT("readOnlyTargets");
    form->Memo1->SetText(QStringLiteral("new"));

    // A read-only file in a writable folder: refused, not replaced.
    const QString file = dir->filePath(QStringLiteral("ro.txt"));
    writeAll(file, "old content");
    // The folder is still writable, so putting a new file in its place by renaming would succeed.
    // The refusal has to come from the mode of the file itself.
    QVERIFY(QFile::setPermissions(file, QFileDevice::ReadOwner));
    CommandResult r = SaveThroughCommand(*form, QStringLiteral("ASCII"), file);
    QVERIFY(r.dialogDriven);
    QCOMPARE(r.boxes, QStringList{createError(file, SysErrorMessage(EACCES))});
    QCOMPARE(readAll(file), QByteArray("old content"));

    // A new file in a read-only folder.
    const QString folder = dir->filePath(QStringLiteral("locked"));
    QVERIFY(QDir().mkdir(folder));
    // Without write permission the folder can be entered and listed, but no file can be made in
    // it, not even a temporary one.
    QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    const QString inLocked = folder + QStringLiteral("/new.txt");
    r = SaveThroughCommand(*form, QStringLiteral("ASCII"), inLocked);
    QVERIFY(r.dialogDriven);
    QCOMPARE(r.boxes, QStringList{createError(inLocked, SysErrorMessage(EACCES))});
    QCOMPARE(entries(folder), QStringList());
    // The second pair of parentheses keeps the commas in the braces from being read as extra macro
    // arguments.
    QCOMPARE(entries(dir->path()),
             (QStringList{QStringLiteral("locked"), QStringLiteral("ro.txt")}));
    QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                              QFileDevice::ExeOwner));
    QCOMPARE(form->Memo1->Text(), QStringLiteral("new"));
}

void tst_SaveCommand::encodingIsTheChosenOne()
{
    // Opened as UTF8, saved as UNICODE: the save's own choice holds.
    const QString in = dir->filePath(QStringLiteral("in.txt"));
    const QString out = dir->filePath(QStringLiteral("out.txt"));
    writeAll(in, "\xEF\xBB\xBFok");
    QVERIFY(OpenThroughCommand(*form, QStringLiteral("UTF8"), in).dialogDriven);
    QVERIFY(SaveThroughCommand(*form, QStringLiteral("UNICODE"), out).dialogDriven);
    // The preamble FF FE and two units make six bytes. The UTF8 preamble of the input was taken
    // off on opening and must not come back as a character.
    QCOMPARE(readAll(out), QByteArray("\xFF\xFEo\0k\0", 6));
}

void tst_SaveCommand::longSaveShowsItsProgress()
{
    // A save held open past the bar's delay: the dialog is gone before it
    // starts, a busy bar (a save tells no total) shows while it runs and
    // goes after, and the file and the edit area are as for a short one.
    const QString text = QStringLiteral("Hi\r\n\u00E9");
    form->Memo1->SetText(text);
    // A selection with different ends, so that a long save that moves the caret or drops the
    // anchor is caught at the end.
    form->Memo1->SetSelection(1, 3);
    auto* bar = form->findChild<QProgressBar*>(QStringLiteral("longWorkProgress"));
    QVERIFY(bar);
    HeldLongWork held;
    bool barSeen = false;
    int barMaximum = -1;
    // Declared after the variables it captures by reference, so it goes before they do.
    const Ticker ticker([&] {
        // Waits until the work is done and the bar is up, and then acts once. Releasing the save
        // before the bar appeared would leave nothing to look at.
        if (barSeen || !held.workDone() || !bar->isVisible())
            return;
        barSeen = true;
        barMaximum = bar->maximum();
        // The save can't finish until this lets it go.
        held.open();
    });
    const QString path = dir->filePath(QStringLiteral("held.txt"));
    const CommandResult r = SaveThroughCommand(*form, QStringLiteral("UTF8"), path);
    QVERIFY(r.dialogDriven);
    QCOMPARE(r.boxes, QStringList());
    QCOMPARE(held.started(), 1);
    QVERIFY(!held.dialogShownAtStart());
    QVERIFY(held.gateOpened());
    QVERIFY(barSeen);
    // Qt shows a busy bar when minimum and maximum are both 0. The variable starts at -1, so 0
    // must have been read from the bar.
    QCOMPARE(barMaximum, 0);
    QVERIFY(bar->isHidden());
    QCOMPARE(readAll(path), QByteArray("\xEF\xBB\xBFHi\r\n\xC3\xA9"));
    QCOMPARE(entries(dir->path()), QStringList{QStringLiteral("held.txt")});
    QCOMPARE(form->Memo1->Text(), text);
    QCOMPARE(form->Memo1->Anchor(), 1);
    QCOMPARE(form->Memo1->CaretPosition(), 3);
}

int main(int argc, char* argv[])
{
    // Forms need the application object, so it comes before the test and is destroyed after it.
    TGuiApplication app(argc, argv);
    tst_SaveCommand test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_savecommand.moc"
