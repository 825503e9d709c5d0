#include "app/GuiApplication.h"

#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace {

// The command line QApplication keeps a reference to for its whole life:
// the program's name and nothing after it. There is one application object
// per process.
int ProgramArgc = 1;
char FallbackName[] = "quillet";
char* ProgramArgv[] = {FallbackName, nullptr};

// Qt's messages while the platform starts, and the handler to give them to
// once it has. One start per process.
struct HeldMessage {
    QtMsgType type;
    QString category;
    QString text;
};
std::vector<HeldMessage> heldMessages;
QtMessageHandler previousHandler = nullptr;
bool holding = false;

// The first line of a message.
QString firstLine(const QString& text)
{
    const qsizetype end = text.indexOf(u'\n');
    return (end < 0 ? text : text.left(end)).trimmed();
}

void holdMessage(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type != QtFatalMsg) {
        heldMessages.push_back({type, QString::fromUtf8(context.category), text});
        return;
    }
    // Qt gives up on the platform: say why in one line, from the most
    // telling of its messages (the platform plugin's own), and end as the
    // program always ends.
    QString reason = firstLine(text);
    for (const HeldMessage& m : heldMessages)
        if (m.category.startsWith(QLatin1String("qt.qpa.")) && !m.text.isEmpty()) {
            reason = firstLine(m.text);
            break;
        }
    const QByteArray line =
        QStringLiteral("quillet: cannot start without a display: %1\n").arg(reason).toLocal8Bit();
    std::fputs(line.constData(), stderr);
    std::fflush(stderr);
    std::_Exit(0);
}

// Holds Qt's messages from now until ReleaseStartMessages, so that a start
// without a display ends in one line and exit code 0, not in Qt's abort.
void HoldStartMessages()
{
    holding = true;
    previousHandler = qInstallMessageHandler(holdMessage);
}

// Gives the messages held since HoldStartMessages to the handler before.
void ReleaseStartMessages()
{
    if (!holding)
        return;
    holding = false;
    qInstallMessageHandler(previousHandler);
    const std::vector<HeldMessage> held = std::exchange(heldMessages, {});
    for (const HeldMessage& m : held) {
        const QByteArray category = m.category.isEmpty() ? QByteArrayLiteral("default")
                                                         : m.category.toUtf8();
        const QMessageLogContext context(nullptr, 0, nullptr, category.constData());
        qt_message_output(m.type, context, m.text);
    }
}

// Puts the program's name (argv[0], or "quillet" when the launcher passed
// none) into the kept command line and returns its argument count; called
// as QApplication is about to start the platform, it holds Qt's messages
// from then on.
int& ProgramNameOnly(int argc, char** argv)
{
    if (argc > 0 && argv && argv[0])
        ProgramArgv[0] = argv[0];
    HoldStartMessages();
    return ProgramArgc;
}

} // namespace

TGuiApplication::TGuiApplication(int& argc, char** argv)
    : QApplication(ProgramNameOnly(argc, argv), ProgramArgv)
{
    ReleaseStartMessages();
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
