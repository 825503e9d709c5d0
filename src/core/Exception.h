#pragma once

// The program's errors: Exception, its kinds (one per failure the error box
// names), and the helpers that raise them. Includers get TObject
// (core/Object.h) with it, as the string lists and streams, which derive
// from it and throw these, expect.
#include "core/Object.h"

#include <QByteArray>
#include <QString>

#include <exception>
#include <memory>

// The one error class of the program: every failure is an Exception (or one of
// its kinds below) carrying the text the error box shows.
class Exception : public std::exception {
  public:
    explicit Exception(QString message);
    // An exception raised while handling `inner`; the error box shows the
    // innermost non-empty message.
    Exception(QString message, std::shared_ptr<const Exception> inner);

    const QString& Message() const noexcept { return FMessage; }
    // The exception this one was raised for, or null.
    const Exception* InnerException() const noexcept { return FInner.get(); }
    // The innermost exception of the chain (this one when there is no inner).
    const Exception* BaseException() const noexcept;

    const char* what() const noexcept override;

  private:
    QString FMessage;
    QByteArray FWhat;
    std::shared_ptr<const Exception> FInner;
};

// The silent kind: handled like every other error but never shown.
class EAbort : public Exception {
  public:
    using Exception::Exception;
};

class EEncodingError : public Exception {
  public:
    using Exception::Exception;
};

class EInvalidOperation : public Exception {
  public:
    using Exception::Exception;
};

class EOutOfMemory : public Exception {
  public:
    using Exception::Exception;
};

// Throws EOutOfMemory "Out of memory", what a failed allocation becomes.
[[noreturn]] void RaiseOutOfMemory();

class EStreamError : public Exception {
  public:
    using Exception::Exception;
};

class EFileStreamError : public EStreamError {
  public:
    using EStreamError::EStreamError;
};

class EFOpenError : public EFileStreamError {
  public:
    using EFileStreamError::EFileStreamError;
};

class EFCreateError : public EFileStreamError {
  public:
    using EFileStreamError::EFileStreamError;
};

class EReadError : public EStreamError {
  public:
    using EStreamError::EStreamError;
};

class EWriteError : public EStreamError {
  public:
    using EStreamError::EStreamError;
};
