// The application object: its title, the error box and the start-up path.

#include "../common/ModalDriver.h"
#include "app/GuiApplication.h"
#include "core/Exception.h"
#include "ui/Unit1.h"

#include <QAction>
#include <QFile>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// The command line this test program hands the application object: its own
// name, then what a user might add.
std::vector<char*> StartArguments;
// Kept outside main, so that a test can compare the count after the application object has seen
// it.
int StartArgc = 0;
// The style sheet that -stylesheet names, whose colours must show nowhere.
const QColor SheetBackground(1, 2, 3);
// Both colours are a few steps off pure black and white, so plain black or white in a palette does
// not count as a match.
const QColor SheetText(250, 251, 252);

// A form whose construction fails, as a start-up failure would.
template <class E> class FailingForm : public QMainWindow {
  public:
    explicit FailingForm(QWidget* owner) : QMainWindow(owner)
    {
        // The QMainWindow part is complete by now, so C++ destroys it as the exception leaves, and
        // the caller gets no form.
        throw E(QStringLiteral("no window"));
    }
};

class ForeignFailingForm : public QMainWindow {
  public:
    // An int belongs to no exception class, so only a handler that catches everything can stop it.
    explicit ForeignFailingForm(QWidget* owner) : QMainWindow(owner) { throw 42; }
};

// A main form that closes itself once the loop runs.
class ClosingForm : public QMainWindow {
  public:
    explicit ClosingForm(QWidget* owner) : QMainWindow(owner)
    {
        // A zero timer fires only once events are processed, so the flag tells whether the form
        // was already shown when the loop began. With the form as context, the timer dies with it.
        QTimer::singleShot(0, this, [this] {
            shownWhenLoopRan = isVisible();
            close();
        });
    }
    void closeEvent(QCloseEvent* e) override
    {
        QMainWindow::closeEvent(e);
        // The application is told after the base class has handled the event; normalRunReturnsZero
        // depends on this to get out of the loop.
        Application->MainFormClosed();
    }
    static inline bool shownWhenLoopRan = false;
};

} // namespace

// Qt Test runs the slots in the order declared, each _data slot supplying the rows for the slot of
// that name. They all share the one application object that main builds, so what one leaves in it
// is there for the next.
class tst_App : public QObject {
    Q_OBJECT
  private slots:
    void titleFromExecutable_data();
    void titleFromExecutable();
    void titleOfThisProgram();
    void fullStop_data();
    void fullStop();
    void exceptionInMenuCommandShowsOneBox_data();
    void exceptionInMenuCommandShowsOneBox();
    void abortIsSilent();
    void innermostMessageIsShown();
    void foreignExceptionShowsGenericBox();
    void startupFailureShowsBoxAndReturnsZero_data();
    void startupFailureShowsBoxAndReturnsZero();
    void normalRunReturnsZero();
    void versionAndIcon();
    void argumentsAfterTheNameChangeNothing();
    void menuBarTakesItsMenusFont();
    void noDisplayGivesOneLineAndZero_data();
    void noDisplayGivesOneLineAndZero();
};

// The title is the file name up to its first dot, with the first letter kept as it is and the rest
// in lower case: EDITOR.EXE gives Editor, while editor.exe stays editor.
void tst_App::titleFromExecutable_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::newRow("upper case") << "/opt/bin/EDITOR.EXE"
                                << "Editor";
    QTest::newRow("several dots") << "/home/u/My.Text.Tool.exe"
                                  << "My";
    QTest::newRow("lower case") << "/usr/bin/editor.exe"
                                << "editor";
    QTest::newRow("no extension") << "/usr/local/bin/quillet"
                                  << "quillet";
    // Only the file name is searched for a dot; the one in the folder's name must not cut the
    // title short.
    QTest::newRow("dot in folder only") << "/a.b/QuilleT"
                                        << "Quillet";
    // With the first dot at the very start nothing stands before it, so the title is empty.
    QTest::newRow("leading dot") << "/x/.hidden"
                                 << "";
}

void tst_App::titleFromExecutable()
{
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(TApplication::TitleFromExecutablePath(path), title);
}

void tst_App::titleOfThisProgram()
{
    // Taken from the executable's real name, not argv[0].
    QCOMPARE(Application->Title(), QStringLiteral("tst_app"));
}

// A full stop is added after a letter and also after a question mark, a colon or a slash. An empty
// message and one ending in a full stop, percent sign, hyphen or space stay as they are.
void tst_App::fullStop_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("letters") << "abc"
                             << "abc.";
    QTest::newRow("full stop") << "abc."
                               << "abc.";
    QTest::newRow("question mark") << "what?"
                                   << "what?.";
    QTest::newRow("colon") << "x:"
                           << "x:.";
    QTest::newRow("percent") << "50%"
                             << "50%";
    // A letter outside ASCII gets its full stop too. The escape keeps the row independent of the
    // source file's encoding.
    QTest::newRow("accented") << QStringLiteral("\u00e9") << QStringLiteral("\u00e9.");
    QTest::newRow("hyphen") << "a-"
                            << "a-";
    QTest::newRow("slash") << "a/"
                           << "a/.";
    QTest::newRow("space") << "a "
                           << "a ";
}

void tst_App::fullStop()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(TApplication::MessageWithFullStop(message), shown);
}

void tst_App::exceptionInMenuCommandShowsOneBox_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << "Cannot open file"
                           << "Cannot open file.";
    QTest::newRow("ends in full stop") << "Stream write error."
                                       << "Stream write error.";
}

void tst_App::exceptionInMenuCommandShowsOneBox()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);

    QMainWindow window;
    QMenu* menu = window.menuBar()->addMenu(QStringLiteral("&File"));
    QAction* failing = menu->addAction(QStringLiteral("&Fail"));
    int ranAfter = 0;
    // The exception leaves the slot and has to pass up through the signal's emission before the
    // application can turn it into a box.
    connect(failing, &QAction::triggered, &window, [&] { throw EFOpenError(message); });
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    SeenBox box;
    std::vector<QString> texts;
    // Declared after the box and the list that its lambda writes to, so it is destroyed before
    // them.
    ModalDriver driver(
        [&](QWidget* w) {
            auto* mb = qobject_cast<QMessageBox*>(w);
            QVERIFY(mb);
            // Each box adds an entry, so a second box for the same exception would show up in the
            // count.
            texts.push_back(mb->text());
            box.title = mb->windowTitle();
            box.icon = mb->icon();
            box.buttons = static_cast<int>(mb->buttons().size());
            // Pressing the button ends the box's modal loop; without it the test would hang in
            // there.
            mb->button(QMessageBox::Ok)->click();
        },
        10000, true);

    // Delivered as an event, as a click on the menu would be.
    QTimer::singleShot(0, failing, &QAction::trigger);
    // Shows that events are still delivered after the throw. It may fire inside the box's own
    // loop, so the count of boxes is waited for separately.
    QTimer::singleShot(1, &window, [&] { ++ranAfter; });
    QTRY_COMPARE(ranAfter, 1);
    QTRY_COMPARE(int(texts.size()), 1);
    QCOMPARE(texts.front(), shown);
    QCOMPARE(box.title, Application->Title());
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.buttons, 1);
    // The program goes on: the window still takes events.
    QVERIFY(window.isVisible());
    // One more turn of the event loop gives a late second box its chance to appear before the
    // count is checked again.
    QTest::qWait(0);
    QCOMPARE(int(texts.size()), 1);
}

void tst_App::abortIsSilent()
{
    QObject target;
    bool ran = false;
    bool after = false;
    // A box that should not appear is closed at once, so the test fails on the count instead of
    // waiting for a user.
    ModalDriver driver([](QWidget* w) { w->close(); }, 10000, true);
    QTimer::singleShot(0, &target, [&] {
        ran = true;
        throw EAbort(QStringLiteral("silent"));
    });
    QTimer::singleShot(0, &target, [&] { after = true; });
    QTRY_VERIFY(after);
    // Without this check the test would also pass if the throwing timer had never fired.
    QVERIFY(ran);
    QCOMPARE(driver.count(), 0);
}

void tst_App::innermostMessageIsShown()
{
    SeenBox box;
    auto driver = AcceptNextBox(box);
    QObject target;
    QTimer::singleShot(0, &target, [] {
        // The chain is built from the inside out: disk full is wrapped by middle, which is wrapped
        // by outer. Only outer is thrown, yet the box must show the deepest message, with its full
        // stop added.
        auto inner = std::make_shared<EWriteError>(QStringLiteral("disk full"));
        auto middle = std::make_shared<Exception>(QStringLiteral("middle"), inner);
        throw Exception(QStringLiteral("outer"), middle);
    });
    QTRY_VERIFY(box.shown);
    QCOMPARE(box.text, QStringLiteral("disk full."));
}

void tst_App::foreignExceptionShowsGenericBox()
{
    SeenBox box;
    auto driver = AcceptNextBox(box);
    QObject target;
    // This type does not come from the program's own Exception, so the box has another title and
    // names the type and the module instead of showing "boom".
    QTimer::singleShot(0, &target, [] { throw std::runtime_error("boom"); });
    QTRY_VERIFY(box.shown);
    QCOMPARE(box.title, QStringLiteral("Application Error"));
    // Only the start and the end are compared; what follows "at " is left open.
    QVERIFY2(
        box.text.startsWith(QStringLiteral("Exception std::runtime_error in module tst_app at ")),
        qPrintable(box.text));
    QVERIFY(box.text.endsWith(QStringLiteral(".\r\n\r\n")));
    QCOMPARE(box.icon, QMessageBox::Critical);
}

void tst_App::startupFailureShowsBoxAndReturnsZero_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("shown");
    QTest::newRow("Exception") << 0 << "no window.";
    // During start-up even EAbort gets a box, unlike in an event handler, where abortIsSilent
    // expects none.
    QTest::newRow("EAbort is shown too") << 1 << "no window.";
    // An object of unknown type has no message to show, so the box appears with empty text.
    QTest::newRow("foreign object") << 2 << "";
}

void tst_App::startupFailureShowsBoxAndReturnsZero()
{
    QFETCH(int, kind);
    QFETCH(QString, shown);
    SeenBox box;
    auto driver = AcceptNextBox(box);
    // Starts at a value other than the expected 0, so a result that was never assigned cannot
    // pass.
    int rc = -1;
    bool formNull = false;
    if (kind == 0) {
        // The pointer starts out non-null on purpose: finding null afterwards proves that
        // RunApplication cleared it when the constructor threw. The test only compares it and
        // never reads through it.
        FailingForm<Exception>* form = reinterpret_cast<FailingForm<Exception>*>(this);
        rc = RunApplication(form);
        formNull = form == nullptr;
    } else if (kind == 1) {
        FailingForm<EAbort>* form = reinterpret_cast<FailingForm<EAbort>*>(this);
        rc = RunApplication(form);
        formNull = form == nullptr;
    } else {
        ForeignFailingForm* form = reinterpret_cast<ForeignFailingForm*>(this);
        rc = RunApplication(form);
        formNull = form == nullptr;
    }
    // A failed start still ends with exit code 0; the box is the only sign of the failure.
    QCOMPARE(rc, 0);
    QVERIFY(formNull);
    QVERIFY(box.shown);
    QCOMPARE(box.text, shown);
    QCOMPARE(box.title, Application->Title());
    QCOMPARE(box.icon, QMessageBox::Critical);
    QVERIFY(!Application->MainForm());
}

void tst_App::normalRunReturnsZero()
{
    ClosingForm* form = nullptr;
    // Returns only because ClosingForm closes itself from its timer. This leaves the application
    // terminated, and the failing starts have run before it.
    const int rc = RunApplication(form);
    QCOMPARE(rc, 0);
    QVERIFY(form);
    QVERIFY(ClosingForm::shownWhenLoopRan);
    QVERIFY(Application->Terminated());
    QVERIFY(Application->MainFormOnTaskBar);
    // The form outlives the run, and the caller's pointer is what deletes it.
    delete form;
}

void tst_App::versionAndIcon()
{
    QCOMPARE(QCoreApplication::applicationVersion(), QStringLiteral("1.0.0.0"));
    // The cast holds because main creates the application object as a TGuiApplication.
    auto* app = static_cast<TGuiApplication*>(Application);
    const QList<QSize> sizes = app->Icon().availableSizes();
    for (int s : {16, 24, 32, 48, 256})
        QVERIFY2(sizes.contains(QSize(s, s)), qPrintable(QString::number(s)));
}

void tst_App::argumentsAfterTheNameChangeNothing()
{
    // Qt must see the program's name alone. The count passed in stays at 13 words all the same;
    // the vector has 14 entries with its closing null, hence the one taken off in the next check.
    QCOMPARE(QCoreApplication::arguments(), QStringList{QString::fromLocal8Bit(StartArguments[0])});
    // The command line itself is left as it was.
    QCOMPARE(StartArgc, int(StartArguments.size()) - 1);
    // Would be right to left if Qt had read -reverse.
    QCOMPARE(QGuiApplication::layoutDirection(), Qt::LeftToRight);
    QCOMPARE(qApp->styleSheet(), QString());

    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(form.windowTitle(), QStringLiteral("Quillet Text editor"));
    // The native window has a title of its own, so it is asked as well as the widget.
    QCOMPARE(form.windowHandle()->title(), QStringLiteral("Quillet Text editor"));
    QCOMPARE(form.layoutDirection(), Qt::LeftToRight);
    // The client area keeps its designed size under the menu bar.
    QWidget* client = form.centralWidget();
    // The geometry options would show here as another size than 401 by 297.
    QCOMPARE(client->size(), QSize(TForm1::DesignClientWidth, TForm1::DesignClientHeight));
    // The client area starts right below the menu bar, so the bar adds to the window's height and
    // takes nothing from the client.
    QCOMPARE(client->geometry().topLeft(), QPoint(0, form.MainMenu1->height()));
    for (QWidget* w : {static_cast<QWidget*>(&form), client}) {
        // Qt sets this attribute on widgets that a style sheet applies to, so it gives a sheet
        // away even where the colours do not.
        QVERIFY(!w->testAttribute(Qt::WA_StyleSheet));
        const QPalette palette = w->palette();
        for (QPalette::ColorRole role : {QPalette::Window, QPalette::Base})
            QVERIFY(palette.color(role) != SheetBackground);
        for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text})
            QVERIFY(palette.color(role) != SheetText);
    }
}

void tst_App::menuBarTakesItsMenusFont()
{
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // The density this run is registered for (96, and 192 with Qt's scaling off).
    const QByteArray dpi = qgetenv("QUILLET_TEST_DPI");
    // Without the variable the test runs at whatever density the screen has.
    if (!dpi.isEmpty())
        QCOMPARE(form.MainMenu1->logicalDpiY(), dpi.toInt());
    QMenuBar* bar = form.MainMenu1;
    QCOMPARE(bar->font(), QApplication::font("QMenuBar"));
    for (QMenu* menu : {form.MenuItemFile, form.MenuItemEdit, form.MenuItemHelp}) {
        QCOMPARE(bar->font(), menu->font());
        // Equal fonts can still differ in height when a size in points meets different densities,
        // so the metrics are compared on each widget too.
        QCOMPARE(QFontMetrics(bar->font(), bar).height(),
                 QFontMetrics(menu->font(), menu).height());
    }
    // The form's own font stays what it was designed as.
    QCOMPARE(form.font().family(), QStringLiteral("Tahoma"));
    // A size set in pixels does not grow with the density; pixelSize would be -1 for a font sized
    // in points.
    QCOMPARE(form.font().pixelSize(), 11);
}

void tst_App::noDisplayGivesOneLineAndZero_data()
{
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QString>("display");
    QTest::newRow("X display that is not there") << "xcb" << ":4711";
    // An empty text here leaves DISPLAY unset instead of setting it to nothing.
    QTest::newRow("no DISPLAY at all") << "xcb" << "";
    QTest::newRow("no such platform") << "nonesuch" << ":4711";
}

// The real program, started where no display can be reached: one line on
// standard error that says so, exit code 0, no abort.
void tst_App::noDisplayGivesOneLineAndZero()
{
    QFETCH(QString, platform);
    QFETCH(QString, display);
    const QString program = qEnvironmentVariable("QUILLET_EXECUTABLE");
    QVERIFY2(QFile::exists(program), "QUILLET_EXECUTABLE names the built program");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Both variables of the running session go, so that the program cannot reach the desktop the
    // tests run on.
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("DISPLAY"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    if (!display.isEmpty())
        env.insert(QStringLiteral("DISPLAY"), display);
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, {});
    // Also false when the program could not be started at all.
    QVERIFY(process.waitForFinished(30000));
    // An abort, which is how Qt ends when no platform plugin loads, would count as a crash exit
    // here.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    const QString err = QString::fromLocal8Bit(process.readAllStandardError());
    // Exactly one line end, so any further message from Qt on standard error fails the test.
    QCOMPARE(err.count(u'\n'), 1);
    QVERIFY2(err.startsWith(QLatin1String("quillet: cannot start without a display: ")),
             qPrintable(err));
    QVERIFY(process.readAllStandardOutput().isEmpty());
}

int main(int argc, char* argv[])
{
    // Qt's own options and a file name after the program's name, each of
    // which would change the window if Qt read it.
    QTemporaryDir sheetFolder;
    const QString sheetPath = sheetFolder.filePath(QStringLiteral("sheet.qss"));
    QFile sheet(sheetPath);
    if (!sheetFolder.isValid() || !sheet.open(QIODevice::WriteOnly))
        return 2;
    sheet.write(QStringLiteral("* { background-color: %1; color: %2; }")
                    .arg(SheetBackground.name(), SheetText.name())
                    .toLatin1());
    // Closed before the application object exists, so the whole sheet is on disk if Qt should try
    // to read it.
    sheet.close();
    std::vector<QByteArray> words{argv[0],         "-reverse",         "-qwindowtitle",
                                  "Other caption", "-qwindowgeometry", "120x80+300+200",
                                  "-geometry",     "130x90+310+210",   "-title",
                                  "Other title",   "-stylesheet",      sheetPath.toLocal8Bit(),
                                  "notes.txt"};
    // Taken by reference: the pointers must lead into the byte arrays in words, which live until
    // main returns, and not into copies that end with each turn.
    for (QByteArray& word : words)
        StartArguments.push_back(word.data());
    StartArgc = int(words.size());
    // An argument list ends in a null pointer that the count leaves out, as in main's own argv.
    StartArguments.push_back(nullptr);

    TGuiApplication app(StartArgc, StartArguments.data());
    tst_App test;
    // The test library gets the real command line, so its own options still work; only the
    // application object sees the made-up one.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_app.moc"
