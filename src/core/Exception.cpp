/*
 * Stores each message both as a QString and as UTF-8 bytes, so that what() can return a pointer
 * without converting or allocating anything.
 */
#include "core/Exception.h"

#include "core/SysUtils.h"

#include <utility>

// FMessage is declared before FWhat, so the conversion reads the filled member, not the moved-from
// parameter.
Exception::Exception(QString message) : FMessage(std::move(message)), FWhat(FMessage.toUtf8()) {}

Exception::Exception(QString message, std::shared_ptr<const Exception> inner)
    : FMessage(std::move(message)), FWhat(FMessage.toUtf8()), FInner(std::move(inner))
{
}

const Exception* Exception::BaseException() const noexcept
{
    const Exception* e = this;
    while (e->FInner)
        e = e->FInner.get();
    return e;
}

const char* Exception::what() const noexcept
{
    return FWhat.constData();
}

void RaiseOutOfMemory()
{
    throw EOutOfMemory(QString::fromLatin1(SOutOfMemory));
}
