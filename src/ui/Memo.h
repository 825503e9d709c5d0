#pragma once

#include "textfile/Strings.h"
#include "ui/Font.h"

#include <QPlainTextEdit>

#include <memory>

class TMemo;

// The edit area's lines: a string list whose whole text is the edit area's
// own text, line breaks as CR LF.
class TMemoStrings : public TStrings {
  public:
    explicit TMemoStrings(TMemo* memo) : FMemo(memo) {}
    ~TMemoStrings() override;

    int Count() const override;
    QString Strings(int index) const override;
    TObject* Objects(int index) const override;
    int AddObject(const QString& S, TObject* AObject) override;
    void Clear() override;

  protected:
    QString GetTextStr() const override;
    // Normalises line breaks to CR LF; sends nothing when the result equals
    // the current text, else replaces the whole text in one step. Throws
    // EInvalidOperation "Text exceeds memo capacity" when the edit area
    // cannot hold that much, EInvalidOperation (SMemoCannotHold) for a text
    // with U+2029, U+FDD0 or U+FDD1, which the document would turn into line
    // breaks, and EOutOfMemory when memory runs out. The text is unchanged
    // after any of them.
    void SetTextStr(QString Value) override;
    // Stops repainting while updating; repaints once at the end.
    void SetUpdateState(bool Updating) override;

  private:
    TMemo* FMemo;
};

// The multi-line edit area: word wrap at its width, no scroll bars (it still
// scrolls to follow the caret), Enter inserts a break, Tab moves the focus.
class TMemo : public QPlainTextEdit {
    Q_OBJECT
  public:
    explicit TMemo(QWidget* parent = nullptr);
    ~TMemo() override;

    TStrings* Lines() const { return FLines.get(); }

    // The whole text: every paragraph separator of the document read as
    // CR LF, every other code unit exactly as the document holds it.
    QString Text() const;
    void SetText(const QString& Value) { FLines->SetText(Value); }

    // The edit control's own undo; nothing happens with nothing to undo.
    void Undo();

    // The edit area's font. Until SetFont gives it one of its own
    // (ParentFont false), it shows the form's font, the designed one.
    const TFont& Font() const { return FFont; }
    // Takes over every attribute of `font` (TFont::Assign). A font that
    // differs from the current one gives the edit area a font of its own and
    // is shown at once: weight 700 with fsBold, 400 without, its colour as
    // the text colour (clWindowText following the system's).
    void SetFont(const TFont& font);
    bool ParentFont() const { return FParentFont; }

    // The most code units the edit area holds.
    static constexpr qsizetype MaxLength = 0x7FFFFFFE;

  protected:
    // Tab and Shift+Tab move the focus; they are never typed, also when no
    // other control could take the focus.
    void keyPressEvent(QKeyEvent* event) override;

  private:
    friend class TMemoStrings;
    // Replaces the document's whole text (already CR LF) in one step.
    void ReplaceText(const QString& text);

    std::unique_ptr<TMemoStrings> FLines;
    TFont FFont;
    bool FParentFont = true;
};
