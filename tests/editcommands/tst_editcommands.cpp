// The window commands through the real menu: Exit, Undo, Font and About,
// with the edit area's font and the dialog behind Font.

#include "../common/ModalDriver.h"
#include "app/GuiApplication.h"
#include "ui/Font.h"
#include "ui/FontDialog.h"
#include "ui/Memo.h"
#include "ui/Unit1.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QEventLoop>
#include <QFontDialog>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMap>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStringListModel>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <functional>
#include <memory>

namespace {

// Triggers `action` from a running event loop, as a menu click does, and
// returns once its handler has returned. A modal widget still open after
// `timeoutMs` is rejected so that a broken test fails instead of hanging;
// then false.
bool TriggerInLoop(QAction* action, int timeoutMs = 20000)
{
    // The single shot is queued before exec() starts, so the action fires inside the loop. A
    // dialog run by the handler nests its own loop, so trigger() returns, and quit() runs, only
    // when that dialog has closed.
    QEventLoop loop;
    bool stuck = false;
    QTimer::singleShot(0, action, [&] {
        action->trigger();
        loop.quit();
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // The watchdog also ticks inside a dialog's nested loop, since timers are served by whichever
    // loop is running. Closing the modal widget lets trigger() return, which ends the outer loop
    // too; `stuck` stays true and turns the result into false.
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        stuck = true;
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
            dialog->reject();
        else if (QWidget* w = QApplication::activeModalWidget())
            w->close();
    });
    watchdog.start(timeoutMs);
    loop.exec();
    return !stuck;
}

// Finds a dialog's inner widget by object name and type, at any depth. The result is null when no
// descendant matches both.
template <class T> T* Part(QWidget* dialog, const char* name)
{
    return dialog->findChild<T*>(QLatin1String(name));
}

// Moves a combo box to `index` with the arrow keys, as the user would; each
// step is a pick in the list.
void PickWithKeys(QComboBox* combo, int index)
{
    // `index` must be an existing row, because the loops stop only when currentIndex() equals it.
    // Key presses are used since they make the combo box report a user's choice (activated), which
    // setCurrentIndex() does not. When the row is already current, no key is sent and so nothing
    // counts as picked.
    combo->setFocus();
    while (combo->currentIndex() < index)
        QTest::keyClick(combo, Qt::Key_Down);
    while (combo->currentIndex() > index)
        QTest::keyClick(combo, Qt::Key_Up);
}

// click() does nothing on a disabled button, so the dialog stays open when OK is not available.
void PressOk(QFontDialog* dialog)
{
    Part<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Ok)->click();
}

void PressCancel(QFontDialog* dialog)
{
    Part<QDialogButtonBox>(dialog, "buttonBox")->button(QDialogButtonBox::Cancel)->click();
}

// Sends the key to the dialog itself, where QDialog turns Escape into reject().
void PressEscape(QFontDialog* dialog)
{
    QTest::keyClick(dialog, Qt::Key_Escape);
}

// Takes the path of the title bar's close button, through the close event, instead of a button or
// a key.
void CloseWindow(QFontDialog* dialog)
{
    dialog->close();
}

// One way of ending the font dialog.
using DialogAction = void (*)(QFontDialog*);

// Matches the whole text with case. The result is -1 both when the text is missing and when the
// view's model is not a string list, so callers test for row >= 0 before selecting.
int RowOf(QListView* list, const QString& text)
{
    const auto* model = qobject_cast<const QStringListModel*>(list->model());
    return model ? int(model->stringList().indexOf(text)) : -1;
}

// Makes the row current through the view, with no key or mouse event. `row` must exist in the
// model.
void SelectRow(QListView* list, int row)
{
    list->setCurrentIndex(list->model()->index(row, 0));
}

// The face the dialog opens on for a request of `family`: the family
// itself where it is installed, else the face the font database puts in
// its place.
QString FamilyShownFor(const QString& family)
{
    // The comparison ignores case, but the name is returned as the caller spelled it.
    if (QFontDatabase::families().contains(family, Qt::CaseInsensitive))
        return family;
    // QFont only repeats the requested name; QFontInfo reports the face that was really matched.
    return QFontInfo(QFont(family)).family();
}

// Takes its own copy of the text and drops each '&', so "&Color:" and "C&olor:" both become
// "Color:".
QString WithoutAccel(QString text)
{
    return text.remove(u'&');
}

} // namespace

// Lets test data carry the function pointer, which addColumn() and QFETCH need. The macro has to
// stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(DialogAction)

class tst_EditCommands : public QObject {
    Q_OBJECT
  private slots:
    // Qt Test runs init() and cleanup() around each test function, and around each data row where
    // there is a table, so no row sees a font or text left by another.
    void init();
    void cleanup();

    // File > Exit and closing the window.
    void closingEndsTheLoop_data();
    void closingEndsTheLoop();

    // Edit > Undo.
    void undo_data();
    void undo();

    // The font the form starts with.
    void formStartsWithDesignedFont();

    // The edit area's font.
    void memoFontRealisedWeight_data();
    void memoFontRealisedWeight();
    void memoEqualFontKeepsParentFont();
    void memoColourIsTextColour();
    void memoWindowTextFollowsSystem_data();
    void memoWindowTextFollowsSystem();

    // Edit > Font.
    void firstOpeningShowsDesignedFont();
    void opensOnItsOwnFont();
    void dialogSettings();
    void dialogIsModalAndPlaced();
    void dialogRoomAndTabOrder();
    void cancelChangesNothing_data();
    void cancelChangesNothing();
    void newSizeAlone();
    void charsetOnConfirm_data();
    void charsetOnConfirm();
    void styleFromDialog_data();
    void styleFromDialog();
    void effectsFromDialog();
    void pickedColourBecomesTextColour_data();
    void pickedColourBecomesTextColour();
    void noSizeCannotBeConfirmed();
    void noFaceCannotBeConfirmed();

    // Help > About.
    void aboutBox();

  private:
    // Runs Edit > Font; `drive` fills in the dialog and closes it. False when
    // no font dialog appeared or it had to be forced shut.
    bool runFontCommand(const std::function<void(QFontDialog*)>& drive);
    // Confirms `family` where it is installed, else the face shown first, so
    // later openings start on an installed face.
    bool confirmFace(const QString& family);
    // Types `key` into the main window through the window system, as the
    // user would; it goes to the edit area unless a modal window blocks it.
    void typeIntoMainWindow(Qt::Key key);

    // Owned by the fixture from init() to cleanup(). closingEndsTheLoop() drops it early because
    // it runs the application with a form of its own.
    std::unique_ptr<TForm1> form;
};

void tst_EditCommands::init()
{
    form = std::make_unique<TForm1>();
    form->show();
    // Keys sent through the window system need a window that is really on screen, so the wait
    // comes before activation and focus. The focus on the edit area is what makes
    // typeIntoMainWindow() reach it.
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    form->activateWindow();
    form->Memo1->setFocus();
}

void tst_EditCommands::cleanup()
{
    // Destroys the form here so that the old and the new one never exist together; make_unique in
    // init() would otherwise build the new form before the old one is released.
    form.reset();
}

// Ties ModalDriver and TriggerInLoop together: the driver is set up first, because triggering does
// not return until the dialog has closed. `drive` has to close the dialog on each of its paths, or
// the watchdog does so and the result is false. Tests only collect values in `drive` and check
// them afterwards, since a failing QVERIFY inside the lambda would leave just the lambda, with the
// dialog still open.
bool tst_EditCommands::runFontCommand(const std::function<void(QFontDialog*)>& drive)
{
    bool seen = false;
    ModalDriver driver([&](QWidget* w) {
        auto* dialog = qobject_cast<QFontDialog*>(w);
        // Some other modal widget is closed at once; `seen` stays false, so the caller's QVERIFY
        // fails instead of waiting for the timeout.
        if (!dialog) {
            w->close();
            return;
        }
        seen = true;
        drive(dialog);
    });
    const bool finished = TriggerInLoop(form->MenuItemuFont);
    return seen && finished;
}

// With `family` missing, RowOf gives -1, the selection is left alone and OK confirms the face on
// show. Either way the stored name afterwards is one taken from the list.
bool tst_EditCommands::confirmFace(const QString& family)
{
    return runFontCommand([&](QFontDialog* d) {
        auto* list = Part<QListView>(d, "familyList");
        const int row = RowOf(list, family);
        if (row >= 0)
            SelectRow(list, row);
        PressOk(d);
    });
}

void tst_EditCommands::typeIntoMainWindow(Qt::Key key)
{
    // Goes to the native window and not to a widget, because a key sent straight to the edit area
    // would get there even with a modal dialog open. windowHandle() exists only once the form has
    // been shown, which init() does.
    QTest::keyClick(form->windowHandle(), key);
}

// --- Exit ------------------------------------------------------------------

void tst_EditCommands::closingEndsTheLoop_data()
{
    QTest::addColumn<bool>("byMenu");
    QTest::newRow("File > Exit") << true;
    QTest::newRow("close button") << false;
}

void tst_EditCommands::closingEndsTheLoop()
{
    QFETCH(bool, byMenu);
    // The fixture's form goes away first, so the one reached through Form1 is the only main window
    // during the run.
    form.reset();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString before = QDir::currentPath();
    // The run happens in an empty directory, so that a file written on the way out would show up
    // in the listing below.
    QVERIFY(QDir::setCurrent(dir.path()));

    TForm1* created = nullptr;
    bool visibleWhenClosing = false;
    // Queued before the application starts and carried out by its event loop, so Form1 is read
    // only when the loop is running.
    QTimer::singleShot(0, [&] {
        created = Form1;
        visibleWhenClosing = Form1->isVisible();
        // Gives the form something that could be lost: closing must still end the loop without
        // waiting for an answer.
        Form1->Memo1->SetText(QStringLiteral("unsaved text"));
        if (byMenu)
            Form1->MenuItemExit->trigger();
        else
            Form1->windowHandle()->close(); // what the window system's close asks
    });
    // The loop must end by itself; a second timer would show it did not.
    bool stillRunning = false;
    QTimer::singleShot(20000, [&] {
        stillRunning = true;
        Application->Terminate();
    });
    const int rc = RunApplication(Form1);
    // Restored before the first check, because a failing QCOMPARE returns at once and would leave
    // the process inside the temporary directory.
    QDir::setCurrent(before);

    QCOMPARE(rc, 0);
    QVERIFY(!stillRunning);
    QVERIFY(created);
    QVERIFY(visibleWhenClosing);
    QVERIFY(Application->Terminated());
    QVERIFY(!created->isVisible());
    QVERIFY(QApplication::topLevelWidgets().contains(created)); // not destroyed by closing
    // Hidden entries are included so that a dot file counts as well; only "." and ".." are left
    // out.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
    // Closing only hides the form, so the test destroys it, and clears the global so that it does
    // not point at a dead object when the next row starts.
    delete Form1;
    Form1 = nullptr;
}

// --- Undo ------------------------------------------------------------------

void tst_EditCommands::undo_data()
{
    // The last two rows fix the limit of undo: it takes back typing but never the loaded text.
    // "first" plus " more" goes back to "first", and loaded text with nothing typed stays whole,
    // "\r\n" included.
    QTest::addColumn<QString>("loaded");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("afterUndo");
    QTest::newRow("typing into the empty area") << QString() << QStringLiteral("abc") << QString();
    QTest::newRow("nothing to undo") << QString() << QString() << QString();
    QTest::newRow("typing after loaded text")
        << QStringLiteral("first") << QStringLiteral(" more") << QStringLiteral("first");
    QTest::newRow("loaded text, nothing typed")
        << QStringLiteral("first\r\nsecond") << QString() << QStringLiteral("first\r\nsecond");
}

void tst_EditCommands::undo()
{
    QFETCH(QString, loaded);
    QFETCH(QString, typed);
    QFETCH(QString, afterUndo);
    TMemo* memo = form->Memo1;
    // An empty `loaded` skips SetText, so these rows start from the untouched edit area of a new
    // form.
    if (!loaded.isEmpty())
        memo->SetText(loaded);
    // Puts the caret at the end, where typing appends, as the next check expects loaded + typed.
    // The position is counted in Buffer(), not in Text().
    memo->SetSelStart(memo->Buffer().length());
    QTest::keyClicks(memo, typed);
    QCOMPARE(memo->Text(), loaded + typed);
    const TFont fontBefore = memo->Font();

    SeenBox box;
    // The driver has to stay alive while the command runs. It is there to catch a message box, and
    // `box.shown` must remain false even when there is nothing to undo.
    auto driver = AcceptNextBox(box, 200);
    QVERIFY(TriggerInLoop(form->MenuItemUndo));
    QCOMPARE(memo->Text(), afterUndo);
    QVERIFY(!box.shown);
    QVERIFY(memo->Font() == fontBefore);
    // The item stays enabled after the undo, also in the rows where nothing was typed.
    QVERIFY(form->MenuItemUndo->isEnabled());
}

// --- The form's font -----------------------------------------------------

void tst_EditCommands::formStartsWithDesignedFont()
{
    // The dialog component and the edit area both start with the designed font.
    const TFont font;
    // A default-constructed TFont is the designed font, so comparing with one checks all the
    // fields that operator== covers at once.
    QVERIFY(*form->FontDialog1->Font() == font);
    QVERIFY(form->Memo1->Font() == font);
    // Having an equal font is not enough: the edit area must also still be following its parent's.
    QVERIFY(form->Memo1->ParentFont());
}

// --- The edit area's font --------------------------------------------------

void tst_EditCommands::memoFontRealisedWeight_data()
{
    // TFont keeps a bold flag and no weight, so what is shown is either 400 or 700. The rows
    // bracket the switch: 400 stays regular, while 500 already counts as bold.
    QTest::addColumn<int>("chosenWeight");
    QTest::addColumn<int>("shownWeight");
    QTest::newRow("light") << 200 << 400;
    QTest::newRow("regular") << 400 << 400;
    QTest::newRow("medium shows bold") << 500 << 700;
    QTest::newRow("bold") << 700 << 700;
    QTest::newRow("black shows bold") << 900 << 700;
}

void tst_EditCommands::memoFontRealisedWeight()
{
    QFETCH(int, chosenWeight);
    QFETCH(int, shownWeight);
    QFont chosen(QStringLiteral("DejaVu Sans"), 10);
    chosen.setWeight(QFont::Weight(chosenWeight));
    TFont font;
    font.Name = chosen.family();
    // 10 points at 96 pixels per inch are 10 * 96 / 72 = 13.3, hence the 13 pixels checked below.
    font.Height = HeightFromPoints(10, font.PixelsPerInch);
    font.Style = StylesFromQFont(chosen);
    form->Memo1->SetFont(font);
    QCOMPARE(form->Memo1->font().weight(), shownWeight);
    // QFont::family() returns the requested name, so this check holds even where the face is not
    // installed.
    QCOMPARE(form->Memo1->font().family(), QStringLiteral("DejaVu Sans"));
    QCOMPARE(form->Memo1->font().pixelSize(), 13);
}

void tst_EditCommands::memoEqualFontKeepsParentFont()
{
    TMemo* memo = form->Memo1;
    const QFont shown = memo->font();
    memo->SetFont(TFont()); // the designed font, which the form also has
    // Setting a font equal to the current one is not a change, so the edit area goes on following
    // the form.
    QVERIFY(memo->ParentFont());
    QCOMPARE(memo->font(), shown);

    TFont other;
    // One field that differs is enough to give the edit area a font of its own. A negative height
    // is the character height in pixels, so -13 shows as 13.
    other.Height = -13;
    memo->SetFont(other);
    QVERIFY(!memo->ParentFont());
    QVERIFY(memo->Font() == other);
    QCOMPARE(memo->font().pixelSize(), 13); // applied at once
    memo->SetFont(TFont());
    // ParentFont is not won back by choosing the parent's font again: once cleared it stays
    // cleared. The 11 pixels are the designed 8 points, 8 * 96 / 72 = 10.7 rounded.
    QVERIFY(!memo->ParentFont()); // keeps a font of its own
    QCOMPARE(memo->font().pixelSize(), 11);
}

void tst_EditCommands::memoColourIsTextColour()
{
    TFont font;
    font.Color = 0x008000; // green
    form->Memo1->SetFont(font);
    // The active and inactive groups are both checked, so the text keeps its colour when the
    // window loses the focus.
    QCOMPARE(form->Memo1->palette().color(QPalette::Active, QPalette::Text), QColor(0, 0x80, 0));
    QCOMPARE(form->Memo1->palette().color(QPalette::Inactive, QPalette::Text), QColor(0, 0x80, 0));
    // Back to the system colour: the text follows the system again.
    font.Color = clWindowText;
    form->Memo1->SetFont(font);
    QCOMPARE(form->Memo1->palette().color(QPalette::Text),
             QApplication::palette(form->Memo1).color(QPalette::Text));
}

void tst_EditCommands::memoWindowTextFollowsSystem_data()
{
    // Each row gives the edit area a font of its own, so the only difference is the colour: the
    // system colour must follow a palette change and a fixed RGB value must not.
    QTest::addColumn<int>("color");
    QTest::addColumn<bool>("follows");
    QTest::newRow("clWindowText") << clWindowText << true;
    QTest::newRow("plain RGB") << 0x008000 << false;
}

void tst_EditCommands::memoWindowTextFollowsSystem()
{
    QFETCH(int, color);
    QFETCH(bool, follows);
    TFont font;
    font.Height = -16; // a font of its own in either case
    font.Color = color;
    form->Memo1->SetFont(font);
    QVERIFY(!form->Memo1->ParentFont());
    const QColor before = form->Memo1->palette().color(QPalette::Text);

    const QPalette system = QApplication::palette();
    QPalette changed = system;
    // The new system colour has to differ from the one shown before, or following and not
    // following would look the same.
    const QColor text =
        before == QColor(Qt::darkMagenta) ? QColor(Qt::darkCyan) : QColor(Qt::darkMagenta);
    changed.setColor(QPalette::Text, text);
    QApplication::setPalette(changed);
    QCoreApplication::processEvents(); // the change reaches widgets as posted events
    const QColor shown = form->Memo1->palette().color(QPalette::Text);
    // The application palette is shared by all tests, so it is put back before the check, which
    // returns from the function when it fails.
    QApplication::setPalette(system);
    QCoreApplication::processEvents();
    QCOMPARE(shown, follows ? text : before);
}

// --- Edit > Font -----------------------------------------------------------

void tst_EditCommands::firstOpeningShowsDesignedFont()
{
    QFont opened;
    QString colour;
    QString script;
    // Both start as true, so the check for false passes only if the dialog was really read.
    bool strike = true, under = true;
    QVERIFY(runFontCommand([&](QFontDialog* d) {
        opened = d->currentFont();
        colour = Part<QComboBox>(d, "colorCombo")->currentText();
        script = Part<QComboBox>(d, "writingSystemCombo")->currentText();
        strike = Part<QCheckBox>(d, "strikeout")->isChecked();
        under = Part<QCheckBox>(d, "underline")->isChecked();
        PressCancel(d);
    }));
    // "Tahoma" where it is installed, else the face that stands in for it.
    QCOMPARE(opened.family(), FamilyShownFor(QStringLiteral("Tahoma")));
    QCOMPARE(opened.pointSize(), 8);
    QCOMPARE(opened.weight(), QFont::Normal);
    QVERIFY(!opened.italic());
    QVERIFY(!strike && !under);
    QCOMPARE(script, QFontDatabase::writingSystemName(QFontDatabase::Any));
    // The colour list starts at the system's text colour.
    const QColor systemText = QApplication::palette().color(QPalette::Text);
    // Works out the expected entry as the first listed colour equal to the system's text colour.
    // On a desktop whose text colour is not in the list, the dialog is expected to say "Custom".
    const QString expectedColour = [&] {
        for (const auto& named : TFontDialog::Colors())
            if (ColorToQColor(named.color) == systemText)
                return QString::fromLatin1(named.name);
        return QStringLiteral("Custom");
    }();
    QCOMPARE(colour, expectedColour);
}

void tst_EditCommands::opensOnItsOwnFont()
{
    TFont other;
    other.Name = QStringLiteral("DejaVu Serif");
    // 20 * 96 / 72 = 26.7, rounded to 27. Family, size, weight and slant all differ from the
    // designed font, so taking over any of them from the edit area would show.
    other.Height = -27; // 20 pt
    other.Style = fsBold | fsItalic;
    form->Memo1->SetFont(other);

    QFont opened;
    QVERIFY(runFontCommand([&](QFontDialog* d) {
        opened = d->currentFont();
        PressCancel(d);
    }));
    QCOMPARE(opened.family(), FamilyShownFor(QStringLiteral("Tahoma")));
    QCOMPARE(opened.pointSize(), 8);
    QCOMPARE(opened.weight(), QFont::Normal);
    QVERIFY(!opened.italic());
    // Cancelling leaves the edit area's own font alone as well. The dialog's font and the edit
    // area's are separate values, and only a confirmed dialog carries one over to the other.
    QVERIFY(form->Memo1->Font() == other);
}

void tst_EditCommands::dialogSettings()
{
    bool nonNative = false;
    QDialogButtonBox::StandardButtons buttons;
    QString colourLabel;
    QStringList colours;
    int fontCount = -1;
    QVERIFY(runFontCommand([&](QFontDialog* d) {
        // The other tests depend on this too: the inner widgets that Part() looks up exist only in
        // Qt's own dialog, not in a native one.
        nonNative = d->testOption(QFontDialog::DontUseNativeDialog);
        buttons = Part<QDialogButtonBox>(d, "buttonBox")->standardButtons();
        // standardButtons() lists only standard buttons, so one added with just a role would go
        // unnoticed. Such a button sets the Help flag here, which makes the comparison with Ok |
        // Cancel fail.
        for (QPushButton* b : Part<QDialogButtonBox>(d, "buttonBox")->findChildren<QPushButton*>())
            if (Part<QDialogButtonBox>(d, "buttonBox")->buttonRole(b) ==
                    QDialogButtonBox::ApplyRole ||
                Part<QDialogButtonBox>(d, "buttonBox")->buttonRole(b) == QDialogButtonBox::HelpRole)
                buttons |= QDialogButtonBox::Help; // marks an unwanted button
        colourLabel = WithoutAccel(Part<QLabel>(d, "colorLabel")->text());
        auto* combo = Part<QComboBox>(d, "colorCombo");
        for (int i = 0; i < combo->count(); ++i)
            colours << combo->itemText(i);
        fontCount = Part<QListView>(d, "familyList")->model()->rowCount();
        PressCancel(d);
    }));
    QVERIFY(nonNative);
    QCOMPARE(buttons, QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QCOMPARE(colourLabel, QStringLiteral("Color:"));
    QVERIFY(colours.contains(QStringLiteral("Red")));
    QVERIFY(colours.contains(QStringLiteral("Black")));
    // Every screen font, scalable or not, fixed or proportional.
    QStringList screenFonts;
    // Private families are left out of the expected count because the dialog does not list them.
    for (const QString& family : QFontDatabase::families())
        if (!QFontDatabase::isPrivateFamily(family))
            screenFonts << family;
    QCOMPARE(fontCount, int(screenFonts.size()));
}

void tst_EditCommands::dialogIsModalAndPlaced()
{
    Qt::WindowModality modality = Qt::NonModal;
    bool isActiveModal = false;
    QWidget* parent = nullptr;
    QRect frame;
    QRect area;
    QString textWhileOpen;
    QVERIFY(runFontCommand([&](QFontDialog* d) {
        modality = d->windowModality();
        isActiveModal = QApplication::activeModalWidget() == d;
        parent = d->parentWidget();
        // Read while the dialog is open, and with the frame, since the placement counts the title
        // bar and borders.
        frame = d->frameGeometry();
        area = form->screen()->availableGeometry();
        // The key is sent while the dialog blocks the window; the edit area's text, read right
        // after, must still be empty.
        typeIntoMainWindow(Qt::Key_Q);
        textWhileOpen = form->Memo1->Text();
        PressCancel(d);
    }));
    QCOMPARE(modality, Qt::ApplicationModal);
    QVERIFY(isActiveModal);
    QCOMPARE(parent, form.get());
    QCOMPARE(textWhileOpen, QString());
    // Centred across, but one third of the free height from the top: 1000 pixels of area and a 700
    // pixel frame leave 100 above and 200 below. With a frame larger than the area, max() keeps
    // the left and top edges on screen.
    QCOMPARE(frame.left(), area.left() + std::max(0, (area.width() - frame.width()) / 2));
    QCOMPARE(frame.top(), area.top() + std::max(0, (area.height() - frame.height()) / 3));
    // The window takes input again afterwards.
    typeIntoMainWindow(Qt::Key_Q);
    // A single "q" also shows that the key typed during the dialog was dropped and not merely held
    // back.
    QCOMPARE(form->Memo1->Text(), QStringLiteral("q"));
}

void tst_EditCommands::dialogRoomAndTabOrder()
{
    QMap<QString, int> rows;
    int gap = -1;
    QStringList tabbed;
    QVERIFY(runFontCommand([&](QFontDialog* d) {
        for (const char* name : {"familyList", "styleList", "sizeList"}) {
            auto* list = Part<QListView>(d, name);
            const int row = list->sizeHintForRow(0);
            // Integer division counts only rows that fit completely: 190 pixels with rows of 21
            // give 9. An empty list has no row height and gets -1, which fails the check for 9
            // below.
            rows[QLatin1String(name)] = row > 0 ? list->viewport()->height() / row : -1;
        }
        // From the bottom of the effects box to the top of the label's text.
        auto* effects = Part<QGroupBox>(d, "effects");
        QLabel* label = nullptr;
        // The label is found through its buddy, the combo box it belongs to, so no object name is
        // needed for it.
        for (QLabel* l : d->findChildren<QLabel*>())
            if (l->buddy() == Part<QComboBox>(d, "writingSystemCombo"))
                label = l;
        // Closes the dialog before leaving; `gap` is still -1, so the test fails on the check
        // below and not by timeout.
        if (!effects || !label)
            return PressCancel(d);
        // Both points are mapped to the dialog's coordinates so that they can be subtracted
        // whatever the parents of the two widgets are. A positive gap means that the box ends
        // above the label's text.
        gap = label->mapTo(d, label->contentsRect().topLeft()).y() -
              effects->mapTo(d, QPoint(0, effects->height())).y();
        // Tab from Underline on, as the user presses it.
        QWidget* at = Part<QCheckBox>(d, "underline");
        at->setFocus(Qt::TabFocusReason);
        for (int i = 0; i < 3; ++i) {
            // Each Tab goes to the widget that got the focus from the one before, so the recorded
            // names follow the real focus chain.
            QTest::keyClick(at, Qt::Key_Tab);
            at = d->focusWidget();
            tabbed << (at ? at->objectName() : QString());
        }
        PressCancel(d);
    }));
    // As many as a stock font dialog of Qt's opening size shows without the colour row.
    for (auto it = rows.cbegin(); it != rows.cend(); ++it)
        QVERIFY2(it.value() >= 9,
                 qPrintable(QStringLiteral("%1 shows %2 rows").arg(it.key()).arg(it.value())));
    QVERIFY2(gap > 0, qPrintable(QString::number(gap)));
    QCOMPARE(tabbed,
             (QStringList{QStringLiteral("colorCombo"), QStringLiteral("qt_fontDialog_sampleEdit"),
                          QStringLiteral("writingSystemCombo")}));
}

void tst_EditCommands::cancelChangesNothing_data()
{
    // Three ways out that must have the same effect. The explicit conversion gives each function
    // the registered pointer type of the column.
    QTest::addColumn<DialogAction>("dismiss");
    QTest::newRow("Cancel button") << DialogAction(PressCancel);
    QTest::newRow("Escape key") << DialogAction(PressEscape);
    QTest::newRow("window closed") << DialogAction(CloseWindow);
}

void tst_EditCommands::cancelChangesNothing()
{
    QFETCH(DialogAction, dismiss);
    // Confirm a first choice: DejaVu Sans 12 pt.
    QString confirmedFamily;
    QVERIFY(runFontCommand([&](QFontDialog* d) {
        auto* list = Part<QListView>(d, "familyList");
        const int row = RowOf(list, QStringLiteral("DejaVu Sans"));
        if (row >= 0)
            SelectRow(list, row);
        // Typing only the size leaves the family just selected in place; the family is then read
        // back from the dialog because DejaVu Sans may not be installed.
        Part<QLineEdit>(d, "sizeEdit")->setText(QStringLiteral("12"));
        confirmedFamily = d->currentFont().family();
        PressOk(d);
    }));
    // Copies, not references, so that they keep the confirmed state while the second dialog is
    // edited.
    const TFont dialogFont = *form->FontDialog1->Font();
    const TFont memoFont = form->Memo1->Font();
    const QFont shown = form->Memo1->font();
    QCOMPARE(dialogFont.Name, confirmedFamily);
    // 12 points are 12 * 96 / 72 = 16 pixels, stored as a negative height.
    QCOMPARE(dialogFont.Height, -16);

    // Change everything, then cancel.
    QVERIFY(runFontCommand([&](QFontDialog* d) {
        auto* list = Part<QListView>(d, "familyList");
        // The next face in the list, going round at the end: with 40 faces, row 39 leads to row 0.
        SelectRow(list, (list->currentIndex().row() + 1) % list->model()->rowCount());
        Part<QLineEdit>(d, "sizeEdit")->setText(QStringLiteral("20"));
        Part<QCheckBox>(d, "underline")->click();
        // Row 9 must exist, so the colour list needs at least ten entries, and the script list at
        // least three.
        PickWithKeys(Part<QComboBox>(d, "colorCombo"), 9);
        PickWithKeys(Part<QComboBox>(d, "writingSystemCombo"), 2);
        dismiss(d);
    }));
    QVERIFY(*form->FontDialog1->Font() == dialogFont);
    QVERIFY(form->Memo1->Font() == memoFont);
    QCOMPARE(form->Memo1->font(), shown);

    // The next opening shows the last confirmed font.
    QFont reopened;
    QVERIFY(runFontCommand([&](QFontDialog* d) {
        reopened = d->currentFont();
        PressCancel(d);
    }));
    // Reopening with the confirmed family and 12 points shows that the dropped edits do not linger
    // in the dialog component either.
    QCOMPARE(reopened.family(), confirmedFamily);
    QCOMPARE(reopened.pointSize(), 12);
    QVERIFY(!reopened.underline());
}

void tst_EditCommands::newSizeAlone()
{
    QVERIFY(confirmFace(QStringLiteral("DejaVu Sans")));
    const TFont before = *form->FontDialog1->Font();
    QVERIFY(runFontCommand([&](QFontDialog* d) {
        Part<QLineEdit>(d, "sizeEdit")->setText(QStringLiteral("12"));
        PressOk(d);
    }));
    const TFont font = *form->FontDialog1->Font();
    QCOMPARE(font.Name, before.Name);
    QCOMPARE(font.Height, -16);
    QCOMPARE(int(font.Charset), int(DEFAULT_CHARSET));
    QCOMPARE(font.Color, clWindowText);
    QCOMPARE(font.Style, TFontStyles(0));
    QVERIFY(form->Memo1->Font() == font);
    QVERIFY(!form->Memo1->ParentFont());
    QCOMPARE(form->Memo1->font().pixelSize(), 16);
    // With clWindowText the edit area gets no palette of its own; that is what lets its text
    // follow the system colour.
    QVERIFY(!form->Memo1->testAttribute(Qt::WA_SetPalette));
}

void tst_EditCommands::charsetOnConfirm_data()
{
    // The table holds the rule: with the same face, a script counts only if the user picked it;
    // with another face, the script on show decides. So Greek merely shown gives DEFAULT_CHARSET
    // for the same face but GREEK_CHARSET for a new one, and "any" script gives DEFAULT_CHARSET.
    QTest::addColumn<bool>("otherFace");
    QTest::addColumn<int>("scriptShown");  // set in the list without a pick; -1: none
    QTest::addColumn<int>("scriptPicked"); // picked by the user; -1: none
    QTest::addColumn<int>("charset");
    QTest::newRow("same face, script shown")
        << false << int(QFontDatabase::Greek) << -1 << int(DEFAULT_CHARSET);
    QTest::newRow("other face, script shown")
        << true << int(QFontDatabase::Greek) << -1 << int(GREEK_CHARSET);
    QTest::newRow("other face, any script") << true << -1 << -1 << int(DEFAULT_CHARSET);
    QTest::newRow("same face, script picked")
        << false << -1 << int(QFontDatabase::Cyrillic) << int(RUSSIAN_CHARSET);
}

void tst_EditCommands::charsetOnConfirm()
{
    QFETCH(bool, otherFace);
    QFETCH(int, scriptShown);
    QFETCH(int, scriptPicked);
    QFETCH(int, charset);
    QVERIFY(confirmFace(QStringLiteral("DejaVu Sans")));
    const QString before = form->FontDialog1->Font()->Name;
    QCOMPARE(int(form->FontDialog1->Font()->Charset), int(DEFAULT_CHARSET));

    QString chosen;
    QVERIFY(runFontCommand([&](QFontDialog* d) {
        auto* scripts = Part<QComboBox>(d, "writingSystemCombo");
        if (scriptPicked >= 0)
            PickWithKeys(scripts, scripts->findText(QFontDatabase::writingSystemName(
                                      QFontDatabase::WritingSystem(scriptPicked))));
        if (otherFace) {
            auto* list = Part<QListView>(d, "familyList");
            list->setFocus();
            // Moves one row to reach a different face: down, or up when the last row is current.
            QTest::keyClick(list, list->currentIndex().row() + 1 < list->model()->rowCount()
                                      ? Qt::Key_Down
                                      : Qt::Key_Up);
        }
        // Done after the face change, and with setCurrentIndex(), which alters the entry without
        // reporting a user's choice. This is what tells "shown" from "picked" in the table.
        if (scriptShown >= 0)
            scripts->setCurrentIndex(scripts->findText(
                QFontDatabase::writingSystemName(QFontDatabase::WritingSystem(scriptShown))));
        chosen = d->currentFont().family();
        PressOk(d);
    }));
    const TFont font = *form->FontDialog1->Font();
    QCOMPARE(font.Name, chosen);
    // The name must change exactly in the rows that choose another face.
    QCOMPARE(font.Name.compare(before, Qt::CaseInsensitive) != 0, otherFace);
    QCOMPARE(int(font.Charset), charset);
    QCOMPARE(int(form->Memo1->Font().Charset), charset);

    // The next opening shows the script of the confirmed character set.
    QString shown;
    QVERIFY(runFontCommand([&](QFontDialog* d) {
        shown = Part<QComboBox>(d, "writingSystemCombo")->currentText();
        PressCancel(d);
    }));
    QCOMPARE(shown,
             QFontDatabase::writingSystemName(WritingSystemFromCharset(TFontCharset(charset))));
}

void tst_EditCommands::styleFromDialog_data()
{
    // The style list speaks in names and weights, while TFont holds only flags. "ExtraLight"
    // therefore sets no flag and is shown at the regular weight of 400, like "Book".
    QTest::addColumn<QString>("styleName");
    QTest::addColumn<unsigned>("style");
    QTest::addColumn<int>("shownWeight");
    QTest::newRow("Book") << "Book" << 0u << 400;
    QTest::newRow("Bold") << "Bold" << unsigned(fsBold) << 700;
    QTest::newRow("Oblique") << "Oblique" << unsigned(fsItalic) << 400;
    QTest::newRow("Bold Oblique") << "Bold Oblique" << unsigned(fsBold | fsItalic) << 700;
    QTest::newRow("ExtraLight") << "ExtraLight" << 0u << 400;
}

void tst_EditCommands::styleFromDialog()
{
    QFETCH(QString, styleName);
    QFETCH(unsigned, style);
    QFETCH(int, shownWeight);
    bool found = false;
    QVERIFY(runFontCommand([&](QFontDialog* d) {
        auto* families = Part<QListView>(d, "familyList");
        const int row = RowOf(families, QStringLiteral("DejaVu Sans"));
        auto* styles = Part<QListView>(d, "styleList");
        if (row >= 0) {
            // The face is selected first because the style list depends on it; looking up the
            // style earlier would search the styles of another face.
            SelectRow(families, row);
            const int styleRow = RowOf(styles, styleName);
            if (styleRow >= 0) {
                SelectRow(styles, styleRow);
                found = true;
                PressOk(d);
                return;
            }
        }
        PressCancel(d);
    }));
    // The skip waits until the dialog is closed and stands outside the lambda, since QSKIP only
    // returns from the function it is in.
    if (!found)
        QSKIP("DejaVu Sans lacks this style here");
    QCOMPARE(form->FontDialog1->Font()->Style, style);
    QCOMPARE(form->Memo1->Font().Style, style);
    QCOMPARE(form->Memo1->font().weight(), shownWeight);
    QCOMPARE(form->Memo1->font().italic(), (style & fsItalic) != 0);
}

void tst_EditCommands::effectsFromDialog()
{
    QVERIFY(runFontCommand([&](QFontDialog* d) {
        // Both boxes are clear in the designed font, so one click each turns them on.
        Part<QCheckBox>(d, "strikeout")->click();
        Part<QCheckBox>(d, "underline")->click();
        PressOk(d);
    }));
    QCOMPARE(form->FontDialog1->Font()->Style, TFontStyles(fsUnderline | fsStrikeOut));
    QVERIFY(form->Memo1->font().underline());
    QVERIFY(form->Memo1->font().strikeOut());
    bool strike = false, under = false;
    QVERIFY(runFontCommand([&](QFontDialog* d) {
        strike = Part<QCheckBox>(d, "strikeout")->isChecked();
        under = Part<QCheckBox>(d, "underline")->isChecked();
        PressCancel(d);
    }));
    // The second opening must tick both boxes from the stored flags, not merely apply them to the
    // text.
    QVERIFY(strike && under);
}

void tst_EditCommands::pickedColourBecomesTextColour_data()
{
    // The values hold red in the lowest byte and blue in the highest of three: 0x0000FF is red,
    // and 0x800000 is Navy, QColor(0, 0, 0x80).
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("value");
    QTest::addColumn<QColor>("shown");
    QTest::newRow("Red") << "Red" << 0x0000FF << QColor(255, 0, 0);
    QTest::newRow("Navy") << "Navy" << 0x800000 << QColor(0, 0, 0x80);
    // Black equals the usual system text colour, yet picked it is plain RGB.
    QTest::newRow("Black") << "Black" << 0x000000 << QColor(0, 0, 0);
}

void tst_EditCommands::pickedColourBecomesTextColour()
{
    QFETCH(QString, name);
    QFETCH(int, value);
    QFETCH(QColor, shown);
    QColor sample;
    QVERIFY(runFontCommand([&](QFontDialog* d) {
        auto* combo = Part<QComboBox>(d, "colorCombo");
        const int index = combo->findText(name);
        if (index == combo->currentIndex()) {
            // A pick of the entry already shown: away and back again.
            PickWithKeys(combo, index == 0 ? 1 : 0);
        }
        PickWithKeys(combo, index);
        // Read before OK, so it checks the dialog's preview and not the result.
        sample = d->findChild<QLineEdit*>(QStringLiteral("qt_fontDialog_sampleEdit"))
                     ->palette()
                     .color(QPalette::Text);
        PressOk(d);
    }));
    QCOMPARE(sample, shown);
    QCOMPARE(form->FontDialog1->Font()->Color, value);
    QCOMPARE(form->Memo1->Font().Color, value);
    QCOMPARE(form->Memo1->palette().color(QPalette::Text), shown);
    // A picked colour gives the edit area a palette of its own, the opposite of newSizeAlone().
    // For Black this is what sets the picked RGB value apart from a system colour that looks the
    // same.
    QVERIFY(form->Memo1->testAttribute(Qt::WA_SetPalette));

    QString reopened;
    QVERIFY(runFontCommand([&](QFontDialog* d) {
        reopened = Part<QComboBox>(d, "colorCombo")->currentText();
        PressCancel(d);
    }));
    QCOMPARE(reopened, name);
}

void tst_EditCommands::noSizeCannotBeConfirmed()
{
    const TFont before = *form->FontDialog1->Font();
    bool okEnabled = true;
    bool openAfterEnter = false;
    QVERIFY(runFontCommand([&](QFontDialog* d) {
        Part<QLineEdit>(d, "sizeEdit")->clear();
        okEnabled =
            Part<QDialogButtonBox>(d, "buttonBox")->button(QDialogButtonBox::Ok)->isEnabled();
        // Enter in the face list accepts without the button.
        auto* list = Part<QListView>(d, "familyList");
        list->setFocus();
        QTest::keyClick(list, Qt::Key_Return);
        // Tells whether the dialog refused Enter. It is then still open, so the cancel that
        // follows is needed to end it.
        openAfterEnter = d->isVisible();
        PressCancel(d);
    }));
    QVERIFY(!okEnabled);
    QVERIFY(openAfterEnter);
    QVERIFY(*form->FontDialog1->Font() == before);
    // Still following the form's font, so no other font was set on the edit area along the way.
    QVERIFY(form->Memo1->ParentFont());
}

void tst_EditCommands::noFaceCannotBeConfirmed()
{
    QFontDatabase::WritingSystem empty = QFontDatabase::Any;
    // Starts at 1 because 0 is Any, which also serves as the mark for "none found". The script
    // must have a name, since the list is searched by name, and no installed family.
    for (int i = 1; i < QFontDatabase::WritingSystemsCount; ++i) {
        const auto system = QFontDatabase::WritingSystem(i);
        if (!QFontDatabase::writingSystemName(system).isEmpty() &&
            QFontDatabase::families(system).isEmpty()) {
            empty = system;
            break;
        }
    }
    if (empty == QFontDatabase::Any)
        QSKIP("every writing system has a face on this machine");
    const TFont before = *form->FontDialog1->Font();
    bool okEnabled = true;
    // Starts as a text the field would not show, so the empty string checked below must have come
    // from the dialog.
    QString face = QStringLiteral("?");
    QVERIFY(runFontCommand([&](QFontDialog* d) {
        auto* scripts = Part<QComboBox>(d, "writingSystemCombo");
        PickWithKeys(scripts, scripts->findText(QFontDatabase::writingSystemName(empty)));
        face = Part<QLineEdit>(d, "familyEdit")->text();
        okEnabled =
            Part<QDialogButtonBox>(d, "buttonBox")->button(QDialogButtonBox::Ok)->isEnabled();
        // The disabled button ignores the click, so the dialog normally stays open and is
        // cancelled next; the visibility test covers the case where OK did close it.
        PressOk(d); // refused
        if (d->isVisible())
            PressCancel(d);
    }));
    QCOMPARE(face, QString());
    QVERIFY(!okEnabled);
    QVERIFY(*form->FontDialog1->Font() == before);
}

// --- About -----------------------------------------------------------------

void tst_EditCommands::aboutBox()
{
    // Typing into the main window reaches the edit area while nothing is open.
    typeIntoMainWindow(Qt::Key_A);
    QCOMPARE(form->Memo1->Text(), QStringLiteral("a"));

    SeenBox seen;
    bool isActiveModal = false;
    Qt::WindowModality modality = Qt::NonModal;
    QString textWhileOpen;
    // Drives the box by hand instead of with AcceptNextBox, because a key has to be typed into the
    // main window while the box is open.
    ModalDriver driver([&](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box) {
            w->close();
            return;
        }
        seen.shown = true;
        seen.text = box->text();
        seen.title = box->windowTitle();
        seen.icon = box->icon();
        seen.buttons = int(box->buttons().size());
        isActiveModal = QApplication::activeModalWidget() == box;
        modality = box->windowModality();
        typeIntoMainWindow(Qt::Key_B);
        textWhileOpen = form->Memo1->Text();
        box->button(QMessageBox::Ok)->click();
    });
    QVERIFY(TriggerInLoop(form->MenuItemAbout));
    QVERIFY(seen.shown);
    QCOMPARE(seen.text, QStringLiteral("Brightforge example.\nQuillet Text editor program\n"
                                       "https://quillet.example.org/"));
    // Two '\n' make three lines, with no carriage return in the text.
    QCOMPARE(seen.text.split(u'\n').size(), 3);
    QVERIFY(!seen.text.contains(u'\r'));
    QCOMPARE(seen.title, QStringLiteral("About"));
    QCOMPARE(seen.icon, QMessageBox::Information);
    QCOMPARE(seen.buttons, 1);
    QVERIFY(isActiveModal);
    QCOMPARE(modality, Qt::ApplicationModal);
    QCOMPARE(textWhileOpen, QStringLiteral("a"));
    // Afterwards the window takes input again.
    typeIntoMainWindow(Qt::Key_C);
    // "ac" without a "b": the key typed behind the box was lost and did not arrive after it
    // closed.
    QCOMPARE(form->Memo1->Text(), QStringLiteral("ac"));
}

int main(int argc, char* argv[])
{
    // The tests need the program's own application object, so main() is written out instead of
    // using QTEST_MAIN. It is created before the test object and, as locals go in reverse order,
    // destroyed after it.
    TGuiApplication app(argc, argv);
    tst_EditCommands test;
    // Zero when all tests pass and nonzero otherwise, so the exit code carries the result.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_editcommands.moc"
