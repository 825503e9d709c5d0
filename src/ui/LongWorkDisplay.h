#pragma once

#include "core/LongWork.h"

#include <QObject>
#include <QPointer>

#include <memory>
#include <utility>
#include <vector>

class QEvent;
class QProgressBar;
class QWidget;

// The long-work runner of a window (core/LongWork.h): the work runs on a
// thread of its own while this thread keeps the window painted, without
// handling user input; after ShowAfterMs a thin bar over the bottom of the
// edit area shows how far the work has come (a busy bar when the work tells
// no total). Input that arrives meanwhile is held and handed on, in its
// order, once the work has ended; what the work throws is thrown again here.
// A work started on another thread, or while the window is hidden, runs
// inline. Installs itself as the runner while it lives.
class TLongWorkDisplay : public QObject {
    Q_OBJECT
  public:
    static constexpr int ShowAfterMs = 500;

    // The bar is a child of `window`, laid over the bottom of `area` (a
    // widget inside `window`, or `window` itself).
    TLongWorkDisplay(QWidget* window, QWidget* area);
    ~TLongWorkDisplay() override;

    // Paints the whole window now and waits until the display server has
    // taken it, so that nothing of a dialog that just closed stays drawn
    // while a long work runs. Handles no user input.
    void PaintNow();

    QProgressBar* Bar() const { return FBar; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    class Holding;

    void run(const LongWork& work, LongWorkProgress& progress);
    void showBar(const LongWorkProgress& progress);
    void updateBar(const LongWorkProgress& progress);
    void deliverHeld();

    QWidget* FWindow;
    QWidget* FArea;
    QProgressBar* FBar;
    LongWorkRunner FPrevious;
    int FDepth = 0;
    std::vector<std::pair<QPointer<QObject>, std::unique_ptr<QEvent>>> FHeld;
};
