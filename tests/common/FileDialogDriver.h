#pragma once

// Reads and drives an open or save text-file dialog from a test, the way a
// user would: pick an encoding or a file type, type a name, press a button.
// Build one from the modal widget that a ModalDriver hands over:
//
//     ModalDriver driver([&](QWidget* w) {
//         FileDialogDriver d(w);
//         d.pickEncoding("UTF8");
//         d.typeFileName(path);
//         d.accept();
//     });
//     bool ok = dialog->Execute();
//
// Every reader returns an empty value when the widget is not such a dialog.
// Nothing here sleeps: the waits process events until their condition holds.

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QStringList>
#include <QTest>
#include <QWidget>

class FileDialogDriver {
  public:
    explicit FileDialogDriver(QWidget* modal) : FDialog(qobject_cast<QFileDialog*>(modal)) {}

    // True when the widget is a file dialog with the encoding row.
    bool isValid() const { return FDialog && encodingCombo(); }
    QFileDialog* dialog() const { return FDialog; }

    // The widgets, by the names the dialog gives them (null when missing).
    QComboBox* encodingCombo() const { return child<QComboBox>("encodingCombo"); }
    QLabel* encodingLabel() const { return child<QLabel>("encodingLabel"); }
    QComboBox* fileTypeCombo() const { return child<QComboBox>("fileTypeCombo"); }
    QLabel* fileTypeLabel() const { return child<QLabel>("fileTypeLabel"); }
    QLineEdit* fileNameEdit() const { return child<QLineEdit>("fileNameEdit"); }
    QListView* listView() const { return child<QListView>("listView"); }
    QDialogButtonBox* buttonBox() const { return child<QDialogButtonBox>("buttonBox"); }

    // The caption.
    QString caption() const { return FDialog ? FDialog->windowTitle() : QString(); }

    // The names the encoding list offers, in order; the one selected.
    QStringList encodingNames() const { return items(encodingCombo()); }
    QString currentEncoding() const
    {
        QComboBox* combo = encodingCombo();
        return combo ? combo->currentText() : QString();
    }
    int currentEncodingIndex() const
    {
        QComboBox* combo = encodingCombo();
        return combo ? combo->currentIndex() : -1;
    }

    // Selects the encoding with this name as the user would; false when the
    // list does not offer it.
    bool pickEncoding(const QString& name)
    {
        return pick(encodingCombo(), items(encodingCombo()).indexOf(name));
    }

    // The file types the list shows, in order; the selected one and its
    // 0-based index (FilterIndex is that index + 1).
    QStringList fileTypes() const { return items(fileTypeCombo()); }
    QString currentFileType() const
    {
        QComboBox* combo = fileTypeCombo();
        return combo ? combo->currentText() : QString();
    }
    int currentFileTypeIndex() const
    {
        QComboBox* combo = fileTypeCombo();
        return combo ? combo->currentIndex() : -1;
    }

    // Selects a file type by 0-based index or by its description, as the user
    // would (the listing follows); false when there is no such type.
    bool pickFileType(int index) { return pick(fileTypeCombo(), index); }
    bool pickFileType(const QString& description)
    {
        return pick(fileTypeCombo(), items(fileTypeCombo()).indexOf(description));
    }

    // What the file-name field holds, and the folder the dialog shows.
    QString fileNameField() const
    {
        QLineEdit* edit = fileNameEdit();
        return edit ? edit->text() : QString();
    }
    QString directory() const { return FDialog ? FDialog->directory().absolutePath() : QString(); }
    // The folder joined with the name field: the file the dialog starts from
    // (the field alone when it holds an absolute path; empty when it is empty).
    QString initialPath() const
    {
        const QString name = fileNameField();
        if (name.isEmpty() || QDir::isAbsolutePath(name))
            return name;
        return QDir(directory()).filePath(name);
    }

    // Replaces the file-name field by a name or a full path.
    bool typeFileName(const QString& nameOrPath)
    {
        QLineEdit* edit = fileNameEdit();
        if (!edit)
            return false;
        // setText, not key clicks: the same change of the field, without the
        // completer's pop-up.
        // A user types into the focused field, which makes the dialog drop
        // the file selected before; without the focus it would keep both.
        if (QListView* view = listView())
            view->clearSelection();
        FDialog->activateWindow();
        edit->setFocus(Qt::OtherFocusReason);
        edit->setText(nameOrPath);
        return edit->text() == nameOrPath;
    }

    // The names the file list shows now (directories included), in order.
    QStringList listedFiles() const
    {
        QStringList names;
        QListView* view = listView();
        if (!view || !view->model())
            return names;
        const QAbstractItemModel* model = view->model();
        const QModelIndex root = view->rootIndex();
        for (int row = 0; row < model->rowCount(root); ++row)
            if (!view->isRowHidden(row))
                names.append(model->index(row, 0, root).data().toString());
        return names;
    }

    // Waits until the list shows every name of `present` and none of
    // `absent` (the folder is read in the background); false on timeout.
    bool waitUntilListed(const QStringList& present, const QStringList& absent = {},
                         int timeoutMs = 5000) const
    {
        return QTest::qWaitFor(
            [&] {
                const QStringList names = listedFiles();
                for (const QString& name : present)
                    if (!names.contains(name))
                        return false;
                for (const QString& name : absent)
                    if (names.contains(name))
                        return false;
                return true;
            },
            timeoutMs);
    }

    // Presses Open or Save; false when the button is missing or disabled.
    // The dialog may stay open (a folder name opens that folder).
    bool accept()
    {
        QDialogButtonBox* box = buttonBox();
        if (!box)
            return false;
        QPushButton* button =
            box->button(FDialog->acceptMode() == QFileDialog::AcceptSave ? QDialogButtonBox::Save
                                                                         : QDialogButtonBox::Open);
        if (!button || !button->isEnabled())
            return false;
        button->click();
        return true;
    }

    // Presses Cancel; false when there is no Cancel button.
    bool cancel()
    {
        QDialogButtonBox* box = buttonBox();
        QPushButton* button = box ? box->button(QDialogButtonBox::Cancel) : nullptr;
        if (!button)
            return false;
        button->click();
        return true;
    }

    // Presses Esc in the dialog; closes it with the window's close box.
    void pressEscape()
    {
        if (FDialog)
            QTest::keyClick(FDialog, Qt::Key_Escape);
    }
    void closeWindow()
    {
        if (FDialog)
            FDialog->close();
    }

  private:
    template <class T> T* child(const char* name) const
    {
        return FDialog ? FDialog->findChild<T*>(QLatin1String(name)) : nullptr;
    }

    static QStringList items(const QComboBox* combo)
    {
        QStringList texts;
        if (combo)
            for (int i = 0; i < combo->count(); ++i)
                texts.append(combo->itemText(i));
        return texts;
    }

    // Moves the selection as a click in the drop-down list does.
    static bool pick(QComboBox* combo, qsizetype index)
    {
        if (!combo || index < 0 || index >= combo->count())
            return false;
        const int i = static_cast<int>(index);
        combo->setCurrentIndex(i);
        emit combo->activated(i);
        emit combo->textActivated(combo->itemText(i));
        return true;
    }

    QFileDialog* FDialog;
};
