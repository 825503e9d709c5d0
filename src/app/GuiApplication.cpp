#include "app/GuiApplication.h"

#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

namespace {

// The command line QApplication keeps a reference to for its whole life:
// the program's name and nothing after it. There is one application object
// per process.
int ProgramArgc = 1;
char FallbackName[] = "quillet";
char* ProgramArgv[] = {FallbackName, nullptr};

// Puts the program's name (argv[0], or "quillet" when the launcher passed
// none) into the kept command line and returns its argument count.
int& ProgramNameOnly(int argc, char** argv)
{
    if (argc > 0 && argv && argv[0])
        ProgramArgv[0] = argv[0];
    return ProgramArgc;
}

} // namespace

TGuiApplication::TGuiApplication(int& argc, char** argv)
    : QApplication(ProgramNameOnly(argc, argv), ProgramArgv)
{
    setApplicationVersion(QStringLiteral(QUILLET_VERSION));
    setDesktopFileName(QStringLiteral(QUILLET_APP_ID));
    // The real executable (/proc/self/exe), never argv[0].
    SetTitle(TitleFromExecutablePath(applicationFilePath()));
    setApplicationName(Title());
    for (int size : {16, 24, 32, 48, 256})
        FIcon.addFile(QStringLiteral(":/icons/quillet-%1.png").arg(size), QSize(size, size));
    setWindowIcon(FIcon);
    // Closing the main form ends the program through Terminate, not Qt's
    // last-window rule.
    setQuitOnLastWindowClosed(false);
}

TGuiApplication::~TGuiApplication() = default;

bool TGuiApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        HandleException(receiver);
        return false;
    }
}

void TGuiApplication::Run()
{
    SetTerminated(false);
    if (auto* form = qobject_cast<QWidget*>(MainForm()))
        form->show();
    else
        return;
    exec();
    SetTerminated(true);
}

void TGuiApplication::Terminate()
{
    SetTerminated(true);
    quit();
}

QString TGuiApplication::ModuleName() const
{
    return QFileInfo(applicationFilePath()).fileName();
}

int TGuiApplication::MessageBox(const QString& Text, const QString& Caption, int Flags)
{
    QPointer<QWidget> active = QApplication::activeWindow();
    QPointer<QWidget> focus = QApplication::focusWidget();
    // The generic box belongs to no window.
    QWidget* owner = (Flags & MB_TASKMODAL) ? nullptr : active.data();

    QMessageBox box(owner);
    switch (Flags & 0xF0) {
    case MB_ICONERROR:
        box.setIcon(QMessageBox::Critical);
        break;
    case MB_ICONQUESTION:
        box.setIcon(QMessageBox::Question);
        break;
    case MB_ICONWARNING:
        box.setIcon(QMessageBox::Warning);
        break;
    case MB_ICONINFORMATION:
        box.setIcon(QMessageBox::Information);
        break;
    default:
        box.setIcon(QMessageBox::NoIcon);
        break;
    }
    box.setWindowTitle(Caption);
    box.setText(Text);
    box.setTextFormat(Qt::PlainText);
    box.setStandardButtons(QMessageBox::Ok);
    // Application-modal: every other window of the program takes no input
    // while the box is open.
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();

    if (active) {
        active->activateWindow();
        if (focus)
            focus->setFocus(Qt::OtherFocusReason);
    }
    return IDOK;
}
