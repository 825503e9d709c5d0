// The open and save text-file dialogs: the encoding row, the file types, what
// each dialog keeps between uses, and what Execute reports.

#include "../common/FileDialogDriver.h"
#include "../common/ModalDriver.h"
#include "app/GuiApplication.h"
#include "dialogs/DialogPlacement.h"
#include "dialogs/TextFileDialog.h"
#include "textfile/EncodingTable.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHeaderView>
#include <QMainWindow>
#include <QMessageBox>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>

#include <algorithm>
#include <functional>
#include <memory>

namespace {

// The filter the file commands set.
const QString TextFileFilter =
    QStringLiteral("Text files (*.txt)|*.TXT|C++ files (*.cpp;*.h;*.cc;*.c)|*.cpp;*.h;*.cc;*.c|Any "
                   "file (*.*)|*.*");

// The user's settings folder for this run (XDG_CONFIG_HOME), made before the
// application object so that Qt looks nowhere else.
QTemporaryDir* ConfigHome = nullptr;

enum class Closing { Cancel, Escape, CloseBox };

// What one run of a dialog showed and returned.
struct Run {
    bool seen = false;     // the dialog appeared
    bool leftOpen = false; // the actions did not close it; it was cancelled
    bool result = false;   // Execute's result
};

// Runs `dialog` and hands its window to `act`, which must close it; a dialog
// still open afterwards is cancelled so that the test never hangs.
Run Execute(TOpenTextFileDialog& dialog, const std::function<void(FileDialogDriver&)>& act)
{
    // Execute blocks until the dialog closes, so the driver must be in place first and `act` runs
    // from inside that call. If no window is handed over, `seen` stays false.
    Run run;
    ModalDriver driver([&](QWidget* w) {
        run.seen = true;
        FileDialogDriver d(w);
        act(d);
        // Tests of a refused confirmation lean on this: the dialog is still visible after `act`,
        // so leftOpen is set and the window is cancelled here.
        if (w->isVisible()) {
            run.leftOpen = true;
            if (auto* fd = qobject_cast<QFileDialog*>(w))
                fd->reject();
            else
                w->close();
        }
    });
    run.result = dialog.Execute();
    return run;
}

void Close(FileDialogDriver& d, Closing how)
{
    switch (how) {
    case Closing::Cancel:
        d.cancel();
        break;
    case Closing::Escape:
        d.pressEscape();
        break;
    case Closing::CloseBox:
        d.closeWindow();
        break;
    }
}

// One row for the open dialog and one for the save dialog, in a column "save".
void OpenAndSaveRows()
{
    // The tests fetch this column by its name, so it has to stay "save" in step with their QFETCH
    // lines.
    QTest::addColumn<bool>("save");
    QTest::newRow("open") << false;
    QTest::newRow("save") << true;
}

// A failed check returns from this helper alone: the test is marked as failed, but the caller runs
// on. An existing file of that name is truncated.
void Touch(const QString& path)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    file.write("x\r\n");
}

} // namespace

// Qt Test calls init before and cleanup after every data row, so each row starts with new dialogs,
// a new form and a new folder. Anything about keeping values between uses must therefore happen
// within one test function, by running the same dialog twice.
class tst_Dialogs : public QObject {
    Q_OBJECT
  private slots:
    void init();
    void cleanup();

    void firstUse_data();
    void firstUse();
    void rowListsTheTableOnEveryOpening_data();
    void rowListsTheTableOnEveryOpening();
    void encodingListTakesNoTypedText();
    void encodingIndexOutOfRangeIsClamped_data();
    void encodingIndexOutOfRangeIsClamped();
    void encodingKeptHoweverClosed_data();
    void encodingKeptHoweverClosed();
    void openAndSaveShareNothing();
    void cancelLeavesNameAndType_data();
    void cancelLeavesNameAndType();
    void confirmedTypeAndPathComeBack_data();
    void confirmedTypeAndPathComeBack();
    void encodingRowLinesUpAndFollowsResize();
    void detailColumnsFitTheirContents_data();
    void detailColumnsFitTheirContents();
    void fileTypesShowDescriptionsAndMatch_data();
    void fileTypesShowDescriptionsAndMatch();
    void openAcceptsMissingFile_data();
    void openAcceptsMissingFile();
    void saveAppendsDefaultExt_data();
    void saveAppendsDefaultExt();
    void saveAsksNothingForExistingFile();
    void optionsTakeEffect_data();
    void optionsTakeEffect();
    void placedOnActiveScreen();
    void placementOfLargeDialog();
    void userSettingsUntouched();

  private:
    // Declared before the dialogs that are given it as parent, so that it is also destroyed after
    // them if cleanup does not run.
    std::unique_ptr<QMainWindow> form;
    std::unique_ptr<TOpenTextFileDialog> openDialog;
    std::unique_ptr<TSaveTextFileDialog> saveDialog;
    std::unique_ptr<QTemporaryDir> dir;

    // Sets what the file commands set before each use.
    void prepare(TOpenTextFileDialog& dialog, bool save);
    // Lets one test body serve both dialogs through the open dialog's type.
    TOpenTextFileDialog& dialogFor(bool save);
    QString file(const QString& name) const { return dir->filePath(name); }
};

void tst_Dialogs::init()
{
    form = std::make_unique<QMainWindow>();
    form->resize(400, 300);
    form->show();
    // A check that fails here keeps Qt Test from running the test function for this row.
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    openDialog = std::make_unique<TOpenTextFileDialog>(form.get());
    saveDialog = std::make_unique<TSaveTextFileDialog>(form.get());
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    // The names differ in case and extension on purpose: B.TXT tests matching without regard to
    // case, and Makefile has no extension at all.
    for (const char* name : {"a.txt", "B.TXT", "c.cpp", "d.h", "Makefile"})
        Touch(file(QLatin1String(name)));
    // Dialogs without a remembered file start in the working folder.
    QDir::setCurrent(dir->path());
}

void tst_Dialogs::cleanup()
{
    // Leaves the temporary folder before dir.reset() removes it; otherwise the process would be
    // left with a working folder that no longer exists.
    QDir::setCurrent(QDir::tempPath());
    // The dialogs go before the form that was passed to them as parent.
    openDialog.reset();
    saveDialog.reset();
    form.reset();
    dir.reset();
}

// Leaves FileName, FilterIndex, EncodingIndex and Options alone. The tests call it again between
// two uses and count on those values surviving it.
void tst_Dialogs::prepare(TOpenTextFileDialog& dialog, bool save)
{
    // This list lives only until the function returns, while the tests go on reading the dialog's
    // Encodings afterwards.
    const std::unique_ptr<TStringList> table = BuildEncodingTable();
    dialog.Encodings()->Assign(*table);
    dialog.Title = save ? QStringLiteral("Save Text file") : QStringLiteral("Open Text file");
    // The open dialog gets no default extension, which openAcceptsMissingFile relies on when it
    // expects the bare name "missing" back.
    if (save)
        dialog.DefaultExt = QStringLiteral("txt");
    dialog.Filter = TextFileFilter;
}

TOpenTextFileDialog& tst_Dialogs::dialogFor(bool save)
{
    if (save)
        return *saveDialog;
    return *openDialog;
}

void tst_Dialogs::firstUse_data()
{
    OpenAndSaveRows();
}

void tst_Dialogs::firstUse()
{
    QFETCH(bool, save);
    TOpenTextFileDialog& dialog = dialogFor(save);
    // These checks come before prepare, so they see what the constructor set. FilterIndex counts
    // from 1, EncodingIndex from 0.
    QCOMPARE(dialog.EncodingIndex, 0);
    QCOMPARE(dialog.FilterIndex, 1);
    QVERIFY(dialog.FileName.isEmpty());
    QVERIFY(dialog.InitialDir.isEmpty());
    QCOMPARE(dialog.Options, TOpenOptions(ofHideReadOnly | ofEnableSizing));
    prepare(dialog, save);

    QString caption, encoding, label, type, name;
    QFileDialog::AcceptMode mode = QFileDialog::AcceptOpen;
    // Each flag starts at the value that fails its check, so a callback that never ran cannot
    // pass. Results are collected in the callback and checked after Execute, because a failing
    // QCOMPARE would leave only the lambda, and with it skip the cancel.
    bool modal = false, native = true, sizable = false;
    const Run run = Execute(dialog, [&](FileDialogDriver& d) {
        caption = d.caption();
        encoding = d.currentEncoding();
        label = d.encodingLabel() ? d.encodingLabel()->text() : QString();
        type = d.currentFileType();
        name = d.fileNameField();
        mode = d.dialog()->acceptMode();
        modal = d.dialog()->isModal() && d.dialog()->parentWidget() == form.get();
        native = !d.dialog()->testOption(QFileDialog::DontUseNativeDialog);
        // A window with equal minimum and maximum sizes cannot be resized, whatever its size grip
        // says.
        sizable = d.dialog()->isSizeGripEnabled() &&
                  d.dialog()->minimumSize() != d.dialog()->maximumSize();
        d.cancel();
    });
    QVERIFY(run.seen);
    QVERIFY(!run.leftOpen);
    QVERIFY(!run.result);
    QCOMPARE(caption, dialog.Title);
    QCOMPARE(encoding, QStringLiteral("ASCII"));
    QCOMPARE(label, QStringLiteral("Encoding:"));
    QCOMPARE(type, QStringLiteral("Text files (*.txt)"));
    QCOMPARE(name, QString());
    QCOMPARE(mode, save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    QVERIFY(modal);
    QVERIFY(!native);
    QVERIFY(sizable);
    // Cancelling without touching anything must leave the first-use values as they were.
    QCOMPARE(dialog.EncodingIndex, 0);
    QCOMPARE(dialog.FilterIndex, 1);
    QVERIFY(dialog.FileName.isEmpty());
}

void tst_Dialogs::rowListsTheTableOnEveryOpening_data()
{
    OpenAndSaveRows();
}

void tst_Dialogs::rowListsTheTableOnEveryOpening()
{
    QFETCH(bool, save);
    TOpenTextFileDialog& dialog = dialogFor(save);
    const QStringList table{"ASCII", "UNICODE", "UTF8"};

    // Another list first: the row shows what it was given...
    TStringList other;
    // Four names, one more than the table has, so a row that kept old entries would show up in the
    // next comparison.
    for (const char* name : {"UTF-16BE", "ASCII", "latin1", "UTF-7"})
        other.Add(QLatin1String(name));
    dialog.Encodings()->Assign(other);
    QStringList shown;
    Execute(dialog, [&](FileDialogDriver& d) {
        shown = d.encodingNames();
        d.cancel();
    });
    QCOMPARE(shown, QStringList({"UTF-16BE", "ASCII", "latin1", "UTF-7"}));

    // ...and the table again, twice: exactly its three names in order.
    for (int use = 0; use < 2; ++use) {
        // The second pass catches a row that adds to its list on each opening: it would then show
        // six names instead of three.
        prepare(dialog, save);
        shown.clear();
        const Run run = Execute(dialog, [&](FileDialogDriver& d) {
            shown = d.encodingNames();
            d.cancel();
        });
        QVERIFY(run.seen);
        QCOMPARE(shown, table);
        // The dialog never changes the list it was given.
        QCOMPARE(dialog.Encodings()->Count(), 3);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(dialog.Encodings()->Strings(i), table[i]);
    }
}

void tst_Dialogs::encodingListTakesNoTypedText()
{
    prepare(*openDialog, false);
    bool editable = true;
    QStringList before, after;
    QString current;
    Execute(*openDialog, [&](FileDialogDriver& d) {
        QComboBox* combo = d.encodingCombo();
        // Asks for the line edit as well, since typed text could only be entered through one.
        editable = combo->isEditable() || combo->lineEdit() != nullptr;
        before = d.encodingNames();
        combo->setFocus();
        // Letters typed into a combo box without a line edit search its items, so the current
        // entry may move. The checks below therefore ask that the list is unchanged and that the
        // index matches whichever entry is current, not that the first one stayed.
        QTest::keyClicks(combo, QStringLiteral("KOI8-R"));
        QTest::keyClick(combo, Qt::Key_Return);
        after = d.encodingNames();
        current = d.currentEncoding();
        d.cancel();
    });
    QVERIFY(!editable);
    QCOMPARE(after, before);
    QVERIFY2(before.contains(current), qPrintable(current));
    QCOMPARE(openDialog->EncodingIndex, static_cast<int>(before.indexOf(current)));
}

void tst_Dialogs::encodingIndexOutOfRangeIsClamped_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("shown");
    QTest::newRow("negative") << -5 << "ASCII";
    // With three names the last valid index is 2, so 3 is the first one out of range.
    QTest::newRow("past the end") << 3 << "UTF8";
    QTest::newRow("far past the end") << 1000 << "UTF8";
}

void tst_Dialogs::encodingIndexOutOfRangeIsClamped()
{
    QFETCH(int, index);
    QFETCH(QString, shown);
    prepare(*openDialog, false);
    // Set after prepare, as a caller would have it when the dialog opens with a stale index.
    openDialog->EncodingIndex = index;
    QString current;
    Execute(*openDialog, [&](FileDialogDriver& d) {
        current = d.currentEncoding();
        d.cancel();
    });
    QCOMPARE(current, shown);
    // The clamped value is written back even though the dialog was cancelled: 1000 becomes 2 and
    // -5 becomes 0.
    QCOMPARE(openDialog->EncodingIndex,
             static_cast<int>(QStringList({"ASCII", "UNICODE", "UTF8"}).indexOf(shown)));
}

void tst_Dialogs::encodingKeptHoweverClosed_data()
{
    QTest::addColumn<Closing>("how");
    QTest::newRow("Cancel") << Closing::Cancel;
    QTest::newRow("Esc") << Closing::Escape;
    QTest::newRow("close box") << Closing::CloseBox;
}

// The encoding is the one choice that survives a dialog left without confirming. The test runs the
// open dialog twice to see it kept, then the save dialog once to see that it did not spread.
void tst_Dialogs::encodingKeptHoweverClosed()
{
    QFETCH(Closing, how);
    prepare(*openDialog, false);
    bool picked = false;
    const Run first = Execute(*openDialog, [&](FileDialogDriver& d) {
        picked = d.pickEncoding(QStringLiteral("UTF8"));
        Close(d, how);
    });
    QVERIFY(picked);
    // Proves that the chosen way of closing worked by itself and that Execute did not have to
    // cancel the dialog.
    QVERIFY(!first.leftOpen);
    QVERIFY(!first.result);
    // UTF8 is the third name, hence index 2, while the name and the file type below keep their
    // first-use values.
    QCOMPARE(openDialog->EncodingIndex, 2);
    QVERIFY(openDialog->FileName.isEmpty());
    QCOMPARE(openDialog->FilterIndex, 1);

    // The next open starts there, after the table was assigned again.
    prepare(*openDialog, false);
    QString again;
    Execute(*openDialog, [&](FileDialogDriver& d) {
        again = d.currentEncoding();
        d.cancel();
    });
    QCOMPARE(again, QStringLiteral("UTF8"));
    QCOMPARE(openDialog->EncodingIndex, 2);

    // The save dialog keeps its own.
    prepare(*saveDialog, true);
    QString saveShown;
    Execute(*saveDialog, [&](FileDialogDriver& d) {
        saveShown = d.currentEncoding();
        d.cancel();
    });
    QCOMPARE(saveShown, QStringLiteral("ASCII"));
    QCOMPARE(saveDialog->EncodingIndex, 0);
}

void tst_Dialogs::openAndSaveShareNothing()
{
    // Confirm a file, a type and an encoding in the open dialog.
    prepare(*openDialog, false);
    // Every value chosen here differs from the save dialog's defaults, so a leak of any one of
    // them would be seen: type 1 is the C++ entry, UNICODE is not the first encoding, and the name
    // is not empty.
    const Run opened = Execute(*openDialog, [&](FileDialogDriver& d) {
        d.pickFileType(1);
        d.pickEncoding(QStringLiteral("UNICODE"));
        d.typeFileName(file(QStringLiteral("c.cpp")));
        d.accept();
    });
    QVERIFY(opened.result);
    QCOMPARE(openDialog->FileName, file(QStringLiteral("c.cpp")));

    // The save dialog offers none of it.
    prepare(*saveDialog, true);
    QString name, type, encoding;
    Execute(*saveDialog, [&](FileDialogDriver& d) {
        name = d.fileNameField();
        type = d.currentFileType();
        encoding = d.currentEncoding();
        d.cancel();
    });
    QCOMPARE(name, QString());
    // Had the type been shared, the C++ entry would be shown here and FilterIndex below would be
    // 2.
    QCOMPARE(type, QStringLiteral("Text files (*.txt)"));
    QCOMPARE(encoding, QStringLiteral("ASCII"));
    QVERIFY(saveDialog->FileName.isEmpty());
    QCOMPARE(saveDialog->FilterIndex, 1);
}

void tst_Dialogs::cancelLeavesNameAndType_data()
{
    OpenAndSaveRows();
}

// A confirmed run first gives the dialog a name and type to lose; the cancelled run then changes
// all three values, and only the encoding may stick.
void tst_Dialogs::cancelLeavesNameAndType()
{
    QFETCH(bool, save);
    TOpenTextFileDialog& dialog = dialogFor(save);
    prepare(dialog, save);
    const QString first = file(QStringLiteral("d.h"));
    const Run confirmed = Execute(dialog, [&](FileDialogDriver& d) {
        d.pickFileType(1);
        d.typeFileName(first);
        d.accept();
    });
    QVERIFY(confirmed.result);
    QCOMPARE(dialog.FileName, first);
    // The driver counts file types from 0 and FilterIndex from 1, so picking type 1 gives 2.
    QCOMPARE(dialog.FilterIndex, 2);

    prepare(dialog, save);
    const Run cancelled = Execute(dialog, [&](FileDialogDriver& d) {
        d.pickFileType(2);
        d.pickEncoding(QStringLiteral("UTF8"));
        d.typeFileName(file(QStringLiteral("Makefile")));
        d.cancel();
    });
    // Without this check a cancel that did nothing would go unnoticed, because Execute would close
    // the dialog and still report false.
    QVERIFY(!cancelled.leftOpen);
    QVERIFY(!cancelled.result);
    QCOMPARE(dialog.FileName, first);
    QCOMPARE(dialog.FilterIndex, 2);
    // The encoding picked before cancelling is kept: UTF8 is index 2.
    QCOMPARE(dialog.EncodingIndex, 2);
}

void tst_Dialogs::confirmedTypeAndPathComeBack_data()
{
    QTest::addColumn<bool>("save");
    // Every name carries an extension, so the save dialog's default "txt" is not appended and the
    // typed and confirmed names are equal in each row.
    QTest::addColumn<QString>("typed"); // relative to the temporary folder
    QTest::addColumn<QString>("confirmed");
    QTest::newRow("open, existing") << false << "c.cpp"
                                    << "c.cpp";
    QTest::newRow("open, missing") << false << "new.cc"
                                   << "new.cc";
    QTest::newRow("save, existing") << true << "d.h"
                                    << "d.h";
    QTest::newRow("save, new") << true << "out.c"
                               << "out.c";
}

void tst_Dialogs::confirmedTypeAndPathComeBack()
{
    QFETCH(bool, save);
    QFETCH(QString, typed);
    QFETCH(QString, confirmed);
    TOpenTextFileDialog& dialog = dialogFor(save);
    prepare(dialog, save);
    const Run first = Execute(dialog, [&](FileDialogDriver& d) {
        // Picks by the shown text here rather than by position; it is the second entry, so
        // FilterIndex becomes 2.
        d.pickFileType(QStringLiteral("C++ files (*.cpp;*.h;*.cc;*.c)"));
        d.typeFileName(file(typed));
        d.accept();
    });
    QVERIFY(!first.leftOpen);
    QVERIFY(first.result);
    QCOMPARE(dialog.FileName, file(confirmed));
    QVERIFY(QFileInfo(dialog.FileName).isAbsolute());
    QCOMPARE(dialog.FilterIndex, 2);

    // Somewhere else meanwhile: the dialog goes back to the file's folder.
    QDir::setCurrent(QDir::rootPath());
    // Assigns the filter and the encodings again, as before any use; the remembered type has to
    // outlast that.
    prepare(dialog, save);
    QString initial, field, folder;
    // No valid position is -1, so the check fails if the callback never ran.
    int type = -1;
    Execute(dialog, [&](FileDialogDriver& d) {
        initial = d.initialPath();
        field = d.fileNameField();
        folder = d.directory();
        type = d.currentFileTypeIndex();
        d.cancel();
    });
    // The dialog is handed the full path, yet its name field shows the bare file name and its
    // folder is the file's own, not the root folder set above.
    QCOMPARE(initial, file(confirmed));
    QCOMPARE(field, confirmed);
    QCOMPARE(folder, QDir(dir->path()).absolutePath());
    QCOMPARE(type, 1);
    // The second run was cancelled, so the confirmed path stands.
    QCOMPARE(dialog.FileName, file(confirmed));
}

void tst_Dialogs::encodingRowLinesUpAndFollowsResize()
{
    prepare(*openDialog, false);
    // The four rectangles of one measurement, all in the dialog's coordinates so that they can be
    // compared with each other.
    struct Geometry {
        QRect typeLabel, typeCombo, encodingLabel, encodingCombo;
    };
    Geometry before, wider, narrower;
    bool found = false, visible = false, grew = false, shrank = false;
    Execute(*openDialog, [&](FileDialogDriver& d) {
        QFileDialog* fd = d.dialog();
        QLabel* typeLabel = d.fileTypeLabel();
        QComboBox* typeCombo = d.fileTypeCombo();
        QLabel* encodingLabel = d.encodingLabel();
        QComboBox* encodingCombo = d.encodingCombo();
        found = fd && typeLabel && typeCombo && encodingLabel && encodingCombo;
        // Returning early leaves the dialog open; Execute cancels it, and the check on `found`
        // below reports the failure.
        if (!found)
            return;
        // Maps through to the dialog because widget positions are relative to their own parents,
        // which need not be the same for both rows.
        auto at = [fd](QWidget* w) { return QRect(w->mapTo(fd, QPoint(0, 0)), w->size()); };
        auto measure = [&] {
            return Geometry{at(typeLabel), at(typeCombo), at(encodingLabel), at(encodingCombo)};
        };
        visible = encodingLabel->isVisible() && encodingCombo->isVisible();
        before = measure();
        const QSize start = fd->size();
        fd->resize(start.width() + 300, start.height() + 120);
        // A layout may follow a resize only after events have been handled, so the test waits for
        // the list to widen before it measures.
        grew = QTest::qWaitFor([&] { return typeCombo->width() > before.typeCombo.width(); });
        wider = measure();
        // The smallest size the dialog allows: the larger of its size hint and its set minimum in
        // each direction.
        fd->resize(fd->minimumSizeHint().expandedTo(fd->minimumSize()));
        // Compared with the enlarged width and not the first one, as the dialog may have opened at
        // or near its smallest size.
        shrank = QTest::qWaitFor([&] { return typeCombo->width() < wider.typeCombo.width(); });
        narrower = measure();
        d.cancel();
    });
    QVERIFY(found);
    QVERIFY(grew);
    QVERIFY(shrank);
    QVERIFY(visible);
    // The same alignment must hold as opened, enlarged and shrunk, which shows that the row
    // follows the dialog and was not just placed once.
    for (const Geometry& g : {before, wider, narrower}) {
        // Directly below the file-type row, label over label, list over list.
        QCOMPARE(g.encodingCombo.left(), g.typeCombo.left());
        QCOMPARE(g.encodingCombo.width(), g.typeCombo.width());
        QCOMPARE(g.encodingLabel.left(), g.typeLabel.left());
        // Together with the gap check below this means the very next row. If the type list ends at
        // y 300 and is 26 high, the encoding list must start between 301 and 325, which leaves no
        // space for another row.
        QVERIFY(g.encodingCombo.top() > g.typeCombo.bottom());
        QVERIFY(g.encodingLabel.top() > g.typeLabel.bottom());
        QVERIFY(g.encodingCombo.top() - g.typeCombo.bottom() < g.typeCombo.height());
        // The label is in line with its list.
        QVERIFY(g.encodingLabel.top() < g.encodingCombo.bottom());
        QVERIFY(g.encodingLabel.bottom() > g.encodingCombo.top());
    }
    QVERIFY(wider.typeCombo.width() > before.typeCombo.width());
    QVERIFY(narrower.typeCombo.width() < wider.typeCombo.width());
}

void tst_Dialogs::detailColumnsFitTheirContents_data()
{
    OpenAndSaveRows();
}

void tst_Dialogs::detailColumnsFitTheirContents()
{
    QFETCH(bool, save);
    {
        // Size, type and date texts longer than Qt's opening widths allow for.
        QFile notes(file(QStringLiteral("notes.txt")));
        QVERIFY(notes.open(QIODevice::WriteOnly));
        // The file is closed at the end of this block, so its full size is on disk before the
        // dialog lists the folder.
        notes.write(QByteArray(848, 'x'));
    }
    TOpenTextFileDialog& dialog = dialogFor(save);
    prepare(dialog, save);
    // Counts from 1, so this is the third type. It has to show Makefile too, which the callback
    // waits for.
    dialog.FilterIndex = 3; // every file
    // Per column: its width and what it needs to show its texts and title
    // uncut; and the width the view has for all columns.
    struct Columns {
        QList<int> width, needed;
        int room = 0;
    };
    Columns opening, enlarged;
    bool listed = false, detail = false, grew = false;
    Execute(dialog, [&](FileDialogDriver& d) {
        // Finds Qt's own detail view by its object name. If there is none, the flags stay false
        // and the checks after Execute fail.
        auto* view = d.dialog()->findChild<QTreeView*>(QStringLiteral("treeView"));
        if (!view)
            return;
        detail = d.dialog()->viewMode() == QFileDialog::Detail && view->isVisible();
        QHeaderView* header = view->header();
        auto measure = [&] {
            Columns c;
            c.room = view->viewport()->width();
            for (int i = 0; i < header->count(); ++i) {
                c.width.append(header->sectionSize(i));
                // The cast is needed because QTreeView makes sizeHintForColumn protected, while
                // its base class has it public. The larger of the contents' and the title's width
                // counts.
                c.needed.append(
                    std::max(static_cast<QAbstractItemView*>(view)->sizeHintForColumn(i),
                             header->sectionSizeHint(i)));
            }
            return c;
        };
        // Widths measured before the files are listed would say nothing about their texts.
        listed = d.waitUntilListed({QStringLiteral("notes.txt"), QStringLiteral("Makefile")});
        // Lets events already queued by the listing run, so that column widths set in response are
        // in place before measuring.
        QCoreApplication::processEvents();
        opening = measure();
        // Taken before the resize, as the mark that the wait below compares with.
        const int nameWidth = header->sectionSize(0);
        d.dialog()->resize(d.dialog()->size() + QSize(400, 100));
        grew = QTest::qWaitFor([&] { return header->sectionSize(0) > nameWidth; });
        enlarged = measure();
        d.cancel();
    });
    QVERIFY(listed);
    QVERIFY(detail);
    QVERIFY(grew);
    for (const Columns& c : {opening, enlarged}) {
        QCOMPARE(c.width.size(), 4); // Name, Size, Type, Date Modified
        // Sums the columns after Name. With 600 px of room and others of 80, 70 and 130, Name must
        // be exactly 320: no gap at the right and no need to scroll sideways.
        int others = 0;
        for (int i = 1; i < c.width.size(); ++i) {
            QVERIFY2(
                c.width[i] >= c.needed[i],
                qPrintable(
                    QStringLiteral("column %1: %2 < %3").arg(i).arg(c.width[i]).arg(c.needed[i])));
            others += c.width[i];
        }
        // Name takes the rest.
        QCOMPARE(c.width[0], c.room - others);
    }
    // All the width gained by enlarging goes to Name; the other three columns stay as they were.
    QCOMPARE(enlarged.width.mid(1), opening.width.mid(1));
}

void tst_Dialogs::fileTypesShowDescriptionsAndMatch_data()
{
    QTest::addColumn<int>("type"); // 0-based
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QStringList>("notListed");
    // The filter's pattern is *.TXT, yet a.txt must be listed as well, so case is ignored. A name
    // with the extension in its middle, e.TxT.bak, must not match.
    QTest::newRow("Text files") << 0 << QStringList{"a.txt", "B.TXT"}
                                << QStringList{"c.cpp", "d.h", "Makefile", "e.TxT.bak"};
    // E.CC has to match the lower-case pattern *.cc.
    QTest::newRow("C++ files") << 1 << QStringList{"c.cpp", "d.h", "E.CC"}
                               << QStringList{"a.txt", "B.TXT", "Makefile"};
    QTest::newRow("Any file") << 2 << QStringList{"a.txt",    "B.TXT", "c.cpp",    "d.h",
                                                  "Makefile", "E.CC",  "e.TxT.bak"}
                              << QStringList{};
}

void tst_Dialogs::fileTypesShowDescriptionsAndMatch()
{
    QFETCH(int, type);
    QFETCH(QStringList, listed);
    QFETCH(QStringList, notListed);
    // Made before the dialog opens, so they belong to its first listing.
    Touch(file(QStringLiteral("E.CC")));
    Touch(file(QStringLiteral("e.TxT.bak")));
    prepare(*openDialog, false);
    QStringList types, shown;
    bool ready = false;
    const Run run = Execute(*openDialog, [&](FileDialogDriver& d) {
        types = d.fileTypes();
        // If the type cannot be picked, `ready` stays false and the test fails. The wait covers
        // both lists, because files of the former type may still be shown just after the change.
        if (d.pickFileType(type))
            ready = d.waitUntilListed(listed, notListed);
        shown = d.listedFiles();
        d.cancel();
    });
    QVERIFY(run.seen);
    // The entries show the part of each filter pair before the bar: "Text files (*.txt)|*.TXT"
    // appears as "Text files (*.txt)".
    QCOMPARE(types, QStringList({"Text files (*.txt)", "C++ files (*.cpp;*.h;*.cc;*.c)",
                                 "Any file (*.*)"}));
    // On failure the message names the files that were listed.
    QVERIFY2(ready, qPrintable(shown.join(u' ')));
}

void tst_Dialogs::openAcceptsMissingFile_data()
{
    QTest::addColumn<bool>("fullPath");
    QTest::newRow("full path") << true;
    QTest::newRow("name in the shown folder") << false;
}

void tst_Dialogs::openAcceptsMissingFile()
{
    QFETCH(bool, fullPath);
    prepare(*openDialog, false);
    const QString missing = file(QStringLiteral("missing"));
    // A precondition: with the file present the test would prove nothing about missing ones.
    QVERIFY(!QFileInfo::exists(missing));
    const Run run = Execute(*openDialog, [&](FileDialogDriver& d) {
        // The bare name is resolved against the shown folder, which is the working folder that
        // init set, so both rows must give the same full path.
        d.typeFileName(fullPath ? missing : QStringLiteral("missing"));
        d.accept();
    });
    QVERIFY(!run.leftOpen);
    QVERIFY(run.result);
    // No extension is added: the open dialog has no default one.
    QCOMPARE(openDialog->FileName, missing);
    // Confirming a name must not create the file.
    QVERIFY(!QFileInfo::exists(missing));
}

void tst_Dialogs::saveAppendsDefaultExt_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("confirmed");
    // The default extension is added just when the typed name has none.
    QTest::newRow("no extension") << "notes"
                                  << "notes.txt";
    QTest::newRow("own extension") << "notes.md"
                                   << "notes.md";
    // An existing file of the typed name makes no difference: Makefile is in the folder, and still
    // the result is Makefile.txt.
    QTest::newRow("existing without extension") << "Makefile"
                                                << "Makefile.txt";
    // Any extension counts as one, so "gz" keeps "txt" from being added.
    QTest::newRow("two dots") << "archive.tar.gz"
                              << "archive.tar.gz";
}

void tst_Dialogs::saveAppendsDefaultExt()
{
    QFETCH(QString, typed);
    QFETCH(QString, confirmed);
    prepare(*saveDialog, true);
    const Run run = Execute(*saveDialog, [&](FileDialogDriver& d) {
        d.typeFileName(typed);
        d.accept();
    });
    QVERIFY(!run.leftOpen);
    QVERIFY(run.result);
    QCOMPARE(saveDialog->FileName, file(confirmed));
}

void tst_Dialogs::saveAsksNothingForExistingFile()
{
    prepare(*saveDialog, true);
    // Whatever else would open while the save dialog runs is recorded and
    // dismissed, so that a question cannot hang the test.
    QStringList others;
    ModalDriver watcher(
        [&](QWidget* w) {
            // The save dialog itself belongs to the driver inside Execute; this watcher must leave
            // it open.
            if (qobject_cast<QFileDialog*>(w))
                return;
            others.append(w->metaObject()->className());
            if (auto* box = qobject_cast<QMessageBox*>(w))
                box->reject();
            else
                w->close();
        },
        10000, true);
    const Run run = Execute(*saveDialog, [&](FileDialogDriver& d) {
        // This file was made by init, so a dialog that asks before overwriting would have reason
        // to here.
        d.typeFileName(file(QStringLiteral("a.txt")));
        d.accept();
    });
    QVERIFY(!run.leftOpen);
    QVERIFY(run.result);
    // Comparing with an empty list makes a failure print the class names of the windows that
    // opened.
    QCOMPARE(others, QStringList());
    QCOMPARE(saveDialog->FileName, file(QStringLiteral("a.txt")));
}

void tst_Dialogs::optionsTakeEffect_data()
{
    QTest::addColumn<bool>("save");
    QTest::addColumn<unsigned>("options");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("sizable");
    // `asked` tells whether another window, such as a question, is expected; `result` is what
    // Execute returns once that window has been answered or closed.
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("result");
    const unsigned defaults = ofHideReadOnly | ofEnableSizing;
    // Leaves out ofEnableSizing. The file exists, yet no question is expected without
    // ofOverwritePrompt.
    QTest::newRow("fixed size") << true << unsigned(ofHideReadOnly) << "a.txt" << false << false
                                << true;
    // The watcher answers No, so the confirmation is refused and the result is false.
    QTest::newRow("overwrite prompt, existing")
        << true << (defaults | ofOverwritePrompt) << "a.txt" << true << true << false;
    QTest::newRow("overwrite prompt, new")
        << true << (defaults | ofOverwritePrompt) << "new.txt" << true << false << true;
    // The notice about the missing file counts as a question too, and the dialog stays open after
    // it.
    QTest::newRow("file must exist, missing")
        << false << (defaults | ofFileMustExist) << "missing.txt" << true << false << false;
    QTest::newRow("file must exist, existing")
        << false << (defaults | ofFileMustExist) << "B.TXT" << true << false << true;
}

void tst_Dialogs::optionsTakeEffect()
{
    QFETCH(bool, save);
    QFETCH(unsigned, options);
    QFETCH(QString, typed);
    QFETCH(bool, sizable);
    QFETCH(bool, asked);
    QFETCH(bool, result);
    TOpenTextFileDialog& dialog = dialogFor(save);
    prepare(dialog, save);
    // Replaces the whole set, which is why the rows that want the defaults include them.
    dialog.Options = options;
    // A question is answered No.
    int questions = 0;
    ModalDriver watcher(
        [&](QWidget* w) {
            if (qobject_cast<QFileDialog*>(w))
                return;
            ++questions;
            auto* box = qobject_cast<QMessageBox*>(w);
            // A box without a No button, such as a plain notice, is closed instead, so that it
            // cannot block the run.
            if (box && box->button(QMessageBox::No))
                box->button(QMessageBox::No)->click();
            else
                w->close();
        },
        10000, true);
    // Starts as the opposite of what is expected, so the check fails if the callback never ran.
    bool canResize = !sizable;
    const Run run = Execute(dialog, [&](FileDialogDriver& d) {
        canResize = d.dialog()->minimumSize() != d.dialog()->maximumSize();
        d.typeFileName(typed);
        d.accept();
    });
    QCOMPARE(canResize, sizable);
    QCOMPARE(questions > 0, asked);
    QCOMPARE(run.result, result);
    // A refused confirmation returns to the open dialog, which Execute then has to cancel; an
    // accepted one closes it. That ties leftOpen to the opposite of the result.
    QCOMPARE(run.leftOpen, !result);
    // These dialogs have confirmed nothing before, so after a refusal the name must still be
    // empty.
    QCOMPARE(dialog.FileName, result ? file(typed) : QString());
}

void tst_Dialogs::placedOnActiveScreen()
{
    prepare(*saveDialog, true);
    QRect frame;
    QRect area;
    Execute(*saveDialog, [&](FileDialogDriver& d) {
        // The frame's geometry includes the title bar and borders, and it is the whole window that
        // gets placed.
        frame = d.dialog()->frameGeometry();
        area = form->screen()->availableGeometry();
        d.cancel();
    });
    QVERIFY(frame.isValid());
    // Centred across, with a third of the spare height above. On an area of 1920 by 1040 at the
    // origin, a frame of 720 by 440 belongs at 600, 200.
    const int left = area.left() + (area.width() - frame.width()) / 2;
    const int top = area.top() + (area.height() - frame.height()) / 3;
    // A few pixels of slack, as the frame may not be placed to the exact pixel.
    QVERIFY2(qAbs(frame.left() - left) <= 3, qPrintable(QString::number(frame.left())));
    QVERIFY2(qAbs(frame.top() - top) <= 3, qPrintable(QString::number(frame.top())));
}

void tst_Dialogs::placementOfLargeDialog()
{
    // Larger than the screen: the top-left corner stays on it.
    const QRect area = form->screen()->availableGeometry();
    QWidget big(form.get(), Qt::Dialog);
    // Leaves negative spare space: the centring used in placedOnActiveScreen would put the left
    // edge 100 px and the top edge 33 px outside the area.
    big.resize(area.width() + 200, area.height() + 100);
    PlaceDialogOnActiveScreen(&big, form.get());
    QCOMPARE(big.frameGeometry().topLeft(), area.topLeft());
    // Placing moves the window but must not shrink it to fit.
    QCOMPARE(big.size(), QSize(area.width() + 200, area.height() + 100));
}

void tst_Dialogs::userSettingsUntouched()
{
    // A settings file as an earlier Qt program might have left it: the dialog
    // neither reads it (no extra places, no remembered folder) nor writes it.
    const QString marker = dir->path();
    const QString conf = QDir(ConfigHome->path()).filePath(QStringLiteral("QtProject.conf"));
    {
        // QSettings writes its values out when destroyed at the end of this block, so the file is
        // complete before it is read below.
        QSettings settings(conf, QSettings::IniFormat);
        settings.beginGroup(QStringLiteral("FileDialog"));
        settings.setValue(QStringLiteral("shortcuts"),
                          QStringList{QUrl::fromLocalFile(marker).toString()});
        settings.setValue(QStringLiteral("lastVisited"), QUrl::fromLocalFile(marker).toString());
        // Differs from the detail view expected later, so a dialog that took this setting would be
        // found out.
        settings.setValue(QStringLiteral("viewMode"), QStringLiteral("List"));
        settings.setValue(QStringLiteral("qtVersion"), QStringLiteral(QT_VERSION_STR));
    }
    QFile original(conf);
    QVERIFY(original.open(QIODevice::ReadOnly));
    // The exact bytes are kept, so that even a rewrite with the same values in another order would
    // be noticed.
    const QByteArray before = original.readAll();
    original.close();
    // Moves away from the marker folder. A dialog that used the remembered folder would open there
    // and not in the root folder.
    QDir::setCurrent(QDir::rootPath());

    prepare(*openDialog, false);
    // Starts as the mode in the settings file, which is the one that must not come back.
    QFileDialog::ViewMode view = QFileDialog::List;
    QList<QUrl> places;
    QString folder;
    const Run run = Execute(*openDialog, [&](FileDialogDriver& d) {
        view = d.dialog()->viewMode();
        places = d.dialog()->sidebarUrls();
        folder = d.directory();
        // The run confirms a file in another folder, which gives the dialog a newly visited folder
        // and a history entry that it could have saved.
        d.typeFileName(file(QStringLiteral("a.txt")));
        d.accept();
    });
    QVERIFY(run.result);
    QCOMPARE(view, QFileDialog::Detail); // Qt's own default
    QVERIFY(!places.contains(QUrl::fromLocalFile(marker)));
    QCOMPARE(folder, QDir::rootPath());

    QVERIFY(original.open(QIODevice::ReadOnly));
    QCOMPARE(original.readAll(), before);
    original.close();
    QStringList files;
    // Searches subfolders and hidden entries too, so settings written under another name or deeper
    // down would be found.
    QDirIterator it(ConfigHome->path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(QDir(ConfigHome->path()).relativeFilePath(it.next()));
    QCOMPARE(files, QStringList{QStringLiteral("QtProject.conf")});
    // Other users of settings find them where they were.
    QCOMPARE(QSettings(QSettings::UserScope, QStringLiteral("QtProject")).fileName(), conf);
    // The settings folder is shared by the whole run, so the file is removed again.
    QVERIFY(QFile::remove(conf));
}

// Written out in place of a Qt Test main macro, because the environment variable must be set
// before the application object exists. The folder is declared before `app`, so it is deleted
// after it and ConfigHome stays valid while the tests run.
int main(int argc, char* argv[])
{
    QTemporaryDir configHome;
    if (!configHome.isValid())
        return 1;
    ConfigHome = &configHome;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome.path()));
    TGuiApplication app(argc, argv);
    tst_Dialogs test;
    // The value from qExec becomes the exit code, so a failed test makes the program report
    // failure.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_dialogs.moc"
