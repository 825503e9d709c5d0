#pragma once

// Drives modal dialogs and message boxes from a test: a timer looks for the
// active modal widget and hands it to a callback, which fills it in and
// closes it. Nothing sleeps; the callback runs inside the dialog's own loop.

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

class ModalDriver {
  public:
    using Handler = std::function<void(QWidget*)>;

    // Calls `handler` once with the first modal widget that is not `ignore`
    // and is visible. Gives up after `timeoutMs` (then timedOut() is true).
    // With `repeat`, every modal widget that appears is handed over, until
    // the driver is destroyed or the deadline passes.
    explicit ModalDriver(Handler handler, int timeoutMs = 10000, bool repeat = false)
        : FState(std::make_shared<State>())
    {
        FState->handler = std::move(handler);
        FState->repeat = repeat;
        FState->deadline = QDeadlineTimer(timeoutMs);
        auto* timer = new QTimer(qApp);
        timer->setInterval(5);
        std::weak_ptr<State> weak = FState;
        QObject::connect(timer, &QTimer::timeout, timer, [timer, weak] {
            auto state = weak.lock();
            if (!state) {
                timer->deleteLater();
                return;
            }
            if (state->deadline.hasExpired()) {
                state->timedOut = !state->repeat;
                timer->deleteLater();
                return;
            }
            QWidget* w = QApplication::activeModalWidget();
            if (!w || !w->isVisible() || w == state->last)
                return;
            if (!state->repeat) {
                timer->stop();
                timer->deleteLater();
            }
            state->last = w;
            ++state->count;
            state->handler(w);
        });
        timer->start();
    }

    bool seen() const { return FState->count > 0; }
    int count() const { return FState->count; }
    bool timedOut() const { return FState->timedOut; }

  private:
    struct State {
        Handler handler;
        QDeadlineTimer deadline;
        bool repeat = false;
        int count = 0;
        QPointer<QWidget> last;
        bool timedOut = false;
    };
    std::shared_ptr<State> FState;
};

// What a message box showed.
struct SeenBox {
    bool shown = false;
    QString text;
    QString title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttons = 0;
};

// Records the next message box and presses its OK button.
inline std::unique_ptr<ModalDriver> AcceptNextBox(SeenBox& seen, int timeoutMs = 10000)
{
    return std::make_unique<ModalDriver>(
        [&seen](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box)
                return;
            seen.shown = true;
            seen.text = box->text();
            seen.title = box->windowTitle();
            seen.icon = box->icon();
            seen.buttons = static_cast<int>(box->buttons().size());
            if (QAbstractButton* ok = box->button(QMessageBox::Ok))
                ok->click();
            else
                box->reject();
        },
        timeoutMs);
}
