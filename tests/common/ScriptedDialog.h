#pragma once

// Stands in for a text-file dialog: Execute confirms the name and the entry
// it was given, as a user would, after checking that the command handed it
// the encoding table. Put one in the form's place (the form owns it as it
// owned the real one):
//
//     delete form.OpenTextFileDialog1;
//     auto* open = new ScriptedDialog<TOpenTextFileDialog>(&form);
//     form.OpenTextFileDialog1 = open;

#include "dialogs/TextFileDialog.h"

#include <QString>

template <class Dialog> class ScriptedDialog : public Dialog {
  public:
    explicit ScriptedDialog(QWidget* owner) : Dialog(owner) {}

    QString answerName;
    int answerEncoding = 0;
    int uses = 0;
    bool tableSeen = true;

    bool Execute() override
    {
        ++uses;
        tableSeen = tableSeen && this->Encodings()->Count() == 3;
        this->FileName = answerName;
        this->EncodingIndex = answerEncoding;
        return true;
    }
};
