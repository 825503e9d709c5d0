#include "ui/LongWorkDisplay.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QProgressBar>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <exception>
#include <thread>

namespace {

// The bar's height in pixels at 96 pixels per inch.
constexpr int BarHeight = 6;
// Steps of the bar's range: a determinate bar moves in thousandths.
constexpr int BarSteps = 1000;
// How often the bar follows the work's progress.
constexpr int UpdateEveryMs = 50;

// The events a user's keyboard, mouse, touch or input method sends, and the
// shortcuts and context menus they set off.
bool isUserInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::InputMethod:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
        return true;
    default:
        return false;
    }
}

// Joins the thread when it goes.
class JoinOnExit {
  public:
    explicit JoinOnExit(std::thread& thread) : FThread(thread) {}
    ~JoinOnExit() { FThread.join(); }
    JoinOnExit(const JoinOnExit&) = delete;
    JoinOnExit& operator=(const JoinOnExit&) = delete;

  private:
    std::thread& FThread;
};

} // namespace

// Holds input while it lives; the outermost one, when it goes, takes the
// bar away and hands the held input on.
class TLongWorkDisplay::Holding {
  public:
    explicit Holding(TLongWorkDisplay& display) : FDisplay(display)
    {
        if (FDisplay.FDepth++ == 0)
            qApp->installEventFilter(&FDisplay);
    }
    ~Holding()
    {
        if (--FDisplay.FDepth > 0)
            return;
        qApp->removeEventFilter(&FDisplay);
        FDisplay.FBar->hide();
        FDisplay.deliverHeld();
    }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

  private:
    TLongWorkDisplay& FDisplay;
};

TLongWorkDisplay::TLongWorkDisplay(QWidget* window, QWidget* area)
    : QObject(window), FWindow(window), FArea(area), FBar(new QProgressBar(window))
{
    FBar->setObjectName(QStringLiteral("longWorkProgress"));
    FBar->setAccessibleName(QStringLiteral("Progress"));
    FBar->setTextVisible(false);
    FBar->setFocusPolicy(Qt::NoFocus);
    FBar->hide();
    FPrevious = SetLongWorkRunner(
        [this](const LongWork& work, LongWorkProgress& progress) { run(work, progress); });
}

TLongWorkDisplay::~TLongWorkDisplay()
{
    SetLongWorkRunner(std::move(FPrevious));
}

void TLongWorkDisplay::PaintNow()
{
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    if (FWindow->isVisible())
        FWindow->repaint();
    QGuiApplication::sync();
    // What the display server sent back meanwhile (exposures of the window
    // where the dialog was) is painted too.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void TLongWorkDisplay::run(const LongWork& work, LongWorkProgress& progress)
{
    if (QThread::currentThread() != thread() || !FWindow->isVisible()) {
        work(progress);
        return;
    }

    QEventLoop loop;
    std::atomic<bool> ended{false};
    std::exception_ptr failure;
    std::thread worker;
    try {
        worker = std::thread([&] {
            try {
                work(progress);
            } catch (...) {
                failure = std::current_exception();
            }
            ended.store(true);
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        });
    } catch (const std::exception&) {
        // No thread to be had (std::system_error, std::bad_alloc): inline.
        work(progress);
        return;
    }

    QElapsedTimer clock;
    clock.start();
    QTimer tick;
    tick.setInterval(UpdateEveryMs);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (clock.elapsed() < ShowAfterMs)
            return;
        if (FBar->isHidden())
            showBar(progress);
        else
            updateBar(progress);
    });
    tick.start();
    {
        // However the loop is left (it also ends when the application is
        // told to quit), the work has ended before anything goes on.
        const Holding holding(*this);
        const JoinOnExit join(worker);
        if (!ended.load())
            loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    tick.stop();
    if (failure)
        std::rethrow_exception(failure);
}

void TLongWorkDisplay::showBar(const LongWorkProgress& progress)
{
    const QRect box(FArea->mapTo(FWindow, QPoint(0, 0)), FArea->size());
    const int height = std::min(box.height(), BarHeight * FBar->logicalDpiY() / 96);
    FBar->setGeometry(box.left(), box.bottom() + 1 - height, box.width(), height);
    updateBar(progress);
    FBar->raise();
    FBar->show();
}

void TLongWorkDisplay::updateBar(const LongWorkProgress& progress)
{
    const double fraction = progress.Fraction();
    if (fraction < 0) {
        FBar->setRange(0, 0);
        return;
    }
    FBar->setRange(0, BarSteps);
    FBar->setValue(static_cast<int>(fraction * BarSteps));
}

bool TLongWorkDisplay::eventFilter(QObject* watched, QEvent* event)
{
    if (FDepth == 0 || !isUserInput(event->type()))
        return false;
    FHeld.emplace_back(watched, event->clone());
    return true;
}

void TLongWorkDisplay::deliverHeld()
{
    auto held = std::move(FHeld);
    FHeld.clear();
    for (auto& [receiver, event] : held)
        if (receiver)
            QCoreApplication::postEvent(receiver, event.release());
}
