#pragma once

// Holds a long work open so that a test can look at the window while it
// runs: a runner put in front of the installed one (the form's) runs each
// work as before and then, still inside the work, waits until the test opens
// the gate (or a deadline passes). Nothing sleeps on the test's side; the
// test looks from a timer on its own thread, which the runner's loop serves.

#include "core/LongWork.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

// A gate that one thread waits at until another opens it.
class Gate {
  public:
    void open()
    {
        const std::lock_guard<std::mutex> lock(FMutex);
        FOpen = true;
        FChanged.notify_all();
    }
    // True once open; false when `ms` passed first.
    bool waitFor(int ms)
    {
        std::unique_lock<std::mutex> lock(FMutex);
        return FChanged.wait_for(lock, std::chrono::milliseconds(ms), [this] { return FOpen; });
    }

  private:
    std::mutex FMutex;
    std::condition_variable FChanged;
    bool FOpen = false;
};

// True when a file dialog or a popup is still on the screen.
inline bool DialogOrPopupShown()
{
    if (QApplication::activePopupWidget())
        return true;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && (qobject_cast<QFileDialog*>(w) || w->windowType() == Qt::Popup))
            return true;
    return false;
}

class HeldLongWork {
  public:
    // Each work waits at most `deadlineMs` for the gate once it has done
    // its own part.
    explicit HeldLongWork(int deadlineMs = 30000)
    {
        FPrevious =
            SetLongWorkRunner([this, deadlineMs](const LongWork& work, LongWorkProgress& progress) {
                ++FStarted;
                if (DialogOrPopupShown())
                    FDialogShownAtStart = true;
                const auto held = [this, &work, deadlineMs](LongWorkProgress& p) {
                    QElapsedTimer clock;
                    clock.start();
                    try {
                        work(p);
                    } catch (...) {
                        FWorkDone = true;
                        FGateOpened = FGate.waitFor(deadlineMs);
                        throw;
                    }
                    FWorkDone = true;
                    FGateOpened = FGate.waitFor(deadlineMs);
                };
                if (FPrevious)
                    FPrevious(held, progress);
                else
                    held(progress);
            });
    }
    ~HeldLongWork() { SetLongWorkRunner(std::move(FPrevious)); }
    HeldLongWork(const HeldLongWork&) = delete;
    HeldLongWork& operator=(const HeldLongWork&) = delete;

    void open() { FGate.open(); }
    // How many works started; whether a dialog or popup was still shown
    // when one started; whether the last work's own part had ended; whether
    // the gate, not the deadline, ended the last wait.
    int started() const { return FStarted; }
    bool dialogShownAtStart() const { return FDialogShownAtStart; }
    bool workDone() const { return FWorkDone; }
    bool gateOpened() const { return FGateOpened; }

  private:
    LongWorkRunner FPrevious;
    Gate FGate;
    int FStarted = 0;
    bool FDialogShownAtStart = false;
    std::atomic<bool> FWorkDone{false};
    std::atomic<bool> FGateOpened{false};
};

// Calls `tick` every 5 ms on this thread while it lives.
class Ticker {
  public:
    explicit Ticker(std::function<void()> tick)
    {
        FTimer.setInterval(5);
        QObject::connect(&FTimer, &QTimer::timeout, std::move(tick));
        FTimer.start();
    }

  private:
    QTimer FTimer;
};
