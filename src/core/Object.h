#pragma once

// Root of everything that can be held by reference in a string list's object
// slot; the checked casts of the program go through it.
class TObject {
  public:
    TObject() = default;
    TObject(const TObject&) = default;
    TObject& operator=(const TObject&) = default;
    virtual ~TObject();
};
