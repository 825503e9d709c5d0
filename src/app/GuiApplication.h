#pragma once

#include "core/Application.h"
#include "core/Exception.h"

#include <QApplication>
#include <QIcon>

// The application object over QApplication: every event it delivers runs
// inside a handler that passes an escaping exception to HandleException, so
// a failing command shows the error box and the program goes on.
class TGuiApplication : public QApplication, public TApplication {
    Q_OBJECT
  public:
    // Qt is handed the program's name alone: the arguments after it (Qt's
    // own -reverse, -stylesheet, -qwindowtitle ... as much as any file
    // name) are ignored. The environment Qt reads for the platform stays in
    // force. argc and argv are neither read past argv[0] nor changed.
    // Where no display can be reached, prints one line to standard error
    // and ends the process with exit code 0.
    TGuiApplication(int& argc, char** argv);
    ~TGuiApplication() override;

    bool notify(QObject* receiver, QEvent* event) override;

    void Run() override;
    void Terminate() override;
    int MessageBox(const QString& Text, const QString& Caption, int Flags) override;

    QIcon Icon() const { return FIcon; }

  protected:
    QString ModuleName() const override;

  private:
    QIcon FIcon;
};

// The entry's protected region: Initialize, MainFormOnTaskBar, CreateForm of
// the main form, Run. A failure on the way is shown with ShowException (an
// EAbort too; anything else as an empty message). Always returns 0.
template <class TMainForm> int RunApplication(TMainForm*& Reference)
{
    try {
        Application->Initialize();
        Application->MainFormOnTaskBar = true;
        Application->CreateForm(Reference);
        Application->Run();
    } catch (const Exception& E) {
        Application->ShowException(E);
    } catch (...) {
        Application->ShowException(Exception(QString()));
    }
    return 0;
}
