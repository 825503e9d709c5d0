#pragma once

#include <QString>

#include <exception>

class QObject;
class Exception;

// Message box flags and results, as the boxes of this program use them.
enum TMessageBoxFlags : int {
    MB_OK = 0x0000,
    MB_ICONERROR = 0x0010,
    MB_ICONQUESTION = 0x0020,
    MB_ICONWARNING = 0x0030,
    MB_ICONINFORMATION = 0x0040,
    MB_TASKMODAL = 0x2000,
};
enum TMessageBoxResult : int { IDOK = 1, IDCANCEL = 2 };

// The application object: start-up, the run loop, ending, and the one error
// box that reports every failure. The GUI implementation lives with the
// program's entry; everything that needs no window lives here, so that the
// layers below the entry can reach it through `Application`.
class TApplication {
  public:
    TApplication();
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;
    virtual ~TApplication();

    // Completes start-up; nothing more is needed on this platform.
    virtual void Initialize();

    // Creates a form and stores it in `Reference` (null until it exists, and
    // again null when its construction throws). The first form created is
    // the main form; closing it ends the program.
    template <class TFormClass> void CreateForm(TFormClass*& Reference)
    {
        Reference = nullptr;
        auto* form = new TFormClass(nullptr);
        Reference = form;
        AddForm(form);
    }

    // Shows the main form and runs the loop until Terminate.
    virtual void Run() = 0;
    // Ends the loop after the current event.
    virtual void Terminate() = 0;
    bool Terminated() const { return FTerminated; }

    // Shows the current exception (call it inside a catch block): nothing for
    // an EAbort, ShowException for an Exception, the generic box otherwise.
    void HandleException(QObject* Sender);
    // The error box: the innermost non-empty message, a full stop appended
    // when its last code unit is above U+002E; caption Title; error icon.
    void ShowException(const Exception& E);

    // A modal box owned by the active window; returns the button pressed.
    virtual int MessageBox(const QString& Text, const QString& Caption, int Flags) = 0;

    QObject* MainForm() const { return FMainForm; }
    // Called by the main form when it closes.
    void MainFormClosed();

    // The caption of every error box, from the executable's file name.
    QString Title() const { return FTitle; }
    void SetTitle(const QString& title) { FTitle = title; }

    bool MainFormOnTaskBar = false;

    // The title for an executable path: the part after the last '/', cut at
    // its first full stop, every character after the first lower-cased.
    static QString TitleFromExecutablePath(const QString& path);
    // The error box text for a message: a full stop appended when the text
    // is not empty and its last code unit lies above U+002E.
    static QString MessageWithFullStop(const QString& message);
    // The generic box text for a non-Exception object of class `className`.
    static QString GenericErrorText(const QString& className, const QString& module,
                                    const void* address);

  protected:
    // The executable's file name, for the generic box.
    virtual QString ModuleName() const = 0;
    void SetTerminated(bool terminated) { FTerminated = terminated; }

  private:
    void AddForm(QObject* form);

    QString FTitle;
    QObject* FMainForm = nullptr;
    bool FTerminated = false;
};

// The one application object; null before it exists and after it is gone.
extern TApplication* Application;

// Runs `action` at the boundary of an event handler or menu command: what it
// throws goes to the application object's error box (and is rethrown when
// there is no application object), so that an exception never unwinds
// through Qt's own frames.
template <class Action> void RunHandler(QObject* sender, Action&& action)
{
    try {
        action();
    } catch (...) {
        if (!Application)
            throw;
        Application->HandleException(sender);
    }
}
