#pragma once

// Runs File > Open File or File > Save File on a real main form the way a
// user does: the dialog is filled in from a timer (encoding, name, OK or
// Cancel), and every error box that follows is recorded and closed.

#include "FileDialogDriver.h"
#include "ModalDriver.h"

#include "ui/Unit1.h"

#include <QAction>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

#include <unistd.h>

struct CommandResult {
    bool dialogSeen = false;   // the file dialog was shown and driven
    bool dialogDriven = false; // the encoding and the name could be set
    QStringList boxes;         // the text of every message box, in order
    QStringList boxTitles;
};

// Triggers `item` and answers its dialog with `encoding` and `path`; with
// `cancel` the dialog is cancelled instead. `afterAccept` runs once the
// dialog has taken the name, before the command goes on with it.
inline CommandResult RunFileCommand(QAction* item, const QString& encoding, const QString& path,
                                    bool cancel = false,
                                    const std::function<void()>& afterAccept = {})
{
    CommandResult result;
    ModalDriver driver(
        [&](QWidget* w) {
            if (auto* box = qobject_cast<QMessageBox*>(w)) {
                result.boxes.append(box->text());
                result.boxTitles.append(box->windowTitle());
                box->button(QMessageBox::Ok)->click();
                return;
            }
            FileDialogDriver dialog(w);
            if (!dialog.isValid()) {
                w->close();
                return;
            }
            result.dialogSeen = true;
            if (cancel) {
                dialog.pickEncoding(encoding);
                dialog.cancel();
                return;
            }
            // As a user does: go to the folder, then type the name.
            const QFileInfo target(path);
            dialog.dialog()->setDirectory(target.absolutePath());
            const bool picked = dialog.pickEncoding(encoding);
            const bool typed = dialog.typeFileName(target.fileName());
            if (!picked || !typed)
                qWarning("file dialog: encoding %s picked %d, name typed %d (field %s)",
                         qPrintable(encoding), picked, typed, qPrintable(dialog.fileNameField()));
            result.dialogDriven = picked && typed;
            if (!result.dialogDriven || !dialog.accept())
                dialog.cancel();
            else if (afterAccept)
                afterAccept();
        },
        20000, true);
    item->trigger();
    return result;
}

inline CommandResult OpenThroughCommand(TForm1& form, const QString& encoding, const QString& path,
                                        bool cancel = false)
{
    return RunFileCommand(form.MenuItemOpenFile, encoding, path, cancel);
}

inline CommandResult SaveThroughCommand(TForm1& form, const QString& encoding, const QString& path,
                                        bool cancel = false)
{
    return RunFileCommand(form.MenuItemSaveFile, encoding, path, cancel);
}

// A shown main form and an empty folder, made afresh for each test function.
struct FormAndFolder {
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<TForm1> form;

    // False when the folder or the window could not be had.
    [[nodiscard]] bool setUp()
    {
        dir = std::make_unique<QTemporaryDir>();
        form = std::make_unique<TForm1>();
        form->show();
        return dir->isValid() && QTest::qWaitForWindowExposed(form.get());
    }

    void tearDown()
    {
        form.reset();
        dir.reset();
    }
};

// Permissions mean nothing to root. As root, runs the test function `name`
// of this program again as the user nobody and returns an empty string when
// it passed, "skip: ..." when it could not be started, else what went wrong.
inline QString RerunAsNobody(const char* name)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QStringLiteral("setpriv"),
                {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                 QStringLiteral("--clear-groups"), QCoreApplication::applicationFilePath(),
                 QString::fromLatin1(name)});
    if (!child.waitForStarted())
        return QStringLiteral("skip: setpriv cannot drop to an unprivileged user");
    if (!child.waitForFinished(60000))
        return QStringLiteral("the run as nobody did not finish");
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return QStringLiteral("the run as nobody failed (exit code %1)").arg(child.exitCode());
    return QString();
}

// Runs the current test function as nobody when this process is root, and
// ends it with the child's verdict.
#define RUN_AS_NOBODY_WHEN_ROOT(name)                                                              \
    do {                                                                                           \
        if (::geteuid() == 0) {                                                                    \
            const QString verdict = RerunAsNobody(name);                                           \
            if (verdict.startsWith(QStringLiteral("skip: ")))                                      \
                QSKIP(qPrintable(verdict.mid(6)));                                                 \
            QVERIFY2(verdict.isEmpty(), qPrintable(verdict));                                      \
            return;                                                                                \
        }                                                                                          \
    } while (false)
