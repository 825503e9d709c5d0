#pragma once

#include "textfile/Strings.h"

#include <QObject>
#include <QString>

#include <memory>

class QWidget;

// The options of a file dialog; only ofHideReadOnly and ofEnableSizing are on
// by default, and this program never changes them.
enum TOpenOption : unsigned {
    ofReadOnly = 1u << 0,
    ofOverwritePrompt = 1u << 1,
    ofHideReadOnly = 1u << 2,
    ofAllowMultiSelect = 1u << 3,
    ofPathMustExist = 1u << 4,
    ofFileMustExist = 1u << 5,
    ofShowHelp = 1u << 6,
    ofOldStyleDialog = 1u << 7,
    ofEnableSizing = 1u << 8,
};
using TOpenOptions = unsigned;

// An open-file dialog with an "Encoding:" drop-down under the file-type list.
// A component of its form: it keeps its settings and results from one use to
// the next.
class TOpenTextFileDialog : public QObject {
    Q_OBJECT
  public:
    explicit TOpenTextFileDialog(QWidget* owner);
    ~TOpenTextFileDialog() override;

    // The names the drop-down offers, each with its object (borrowed).
    TStrings* Encodings() const { return FEncodings.get(); }

    int EncodingIndex = 0; // written whenever the dialog closes
    QString Title;         // the dialog's caption
    QString Filter;        // "description|pattern|description|pattern..."
    int FilterIndex = 1;   // 1-based; written on a confirmed name
    QString DefaultExt;    // appended to a typed name without extension (save)
    QString FileName;      // the full path; written on a confirmed name
    QString InitialDir;    // never set by the program
    TOpenOptions Options = ofHideReadOnly | ofEnableSizing;

    // Runs the dialog modally; true only when the user confirmed a name.
    virtual bool Execute();

  protected:
    // The save dialog runs the same dialog in save mode.
    virtual bool IsSaveDialog() const { return false; }

  private:
    QWidget* FOwner;
    std::unique_ptr<TStringList> FEncodings;
};

class TSaveTextFileDialog : public TOpenTextFileDialog {
    Q_OBJECT
  public:
    explicit TSaveTextFileDialog(QWidget* owner);
    ~TSaveTextFileDialog() override;

  protected:
    bool IsSaveDialog() const override { return true; }
};
