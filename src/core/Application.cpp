/*
 * Keeps the window-free part of the application object: the global pointer, the main form and the
 * error texts. HandleException sorts the exception in flight and hands an Exception to
 * ShowException; both report through the virtual MessageBox, which the derived class supplies
 * together with Terminate and ModuleName.
 */
#include "core/Application.h"

#include "core/Exception.h"

#include <QObject>

#include <cxxabi.h>
#include <typeinfo>

TApplication* Application = nullptr;

TApplication::TApplication()
{
    Application = this;
}

TApplication::~TApplication()
{
    // A later instance may have replaced the pointer, so only its current holder clears it.
    if (Application == this)
        Application = nullptr;
}

void TApplication::Initialize() {}

void TApplication::AddForm(QObject* form)
{
    if (!FMainForm) {
        FMainForm = form;
        // Keeps MainForm() from dangling; the next form added then becomes the main one.
        QObject::connect(form, &QObject::destroyed, form, [this] { FMainForm = nullptr; });
    }
}

void TApplication::MainFormClosed()
{
    Terminate();
}

QString TApplication::TitleFromExecutablePath(const QString& path)
{
    // Without a slash, lastIndexOf gives -1 and the whole path is kept; "/opt/MyApp.x86.bin" ends
    // as "Myapp".
    QString name = path.mid(path.lastIndexOf(u'/') + 1);
    const qsizetype dot = name.indexOf(u'.');
    if (dot >= 0)
        name.truncate(dot);
    if (name.size() > 1)
        name = name.left(1) + name.mid(1).toLower();
    return name;
}

QString TApplication::MessageWithFullStop(const QString& message)
{
    // "Done!" stays, as '!' is U+0021, but "Sure?" becomes "Sure?.", as '?' is U+003F.
    if (!message.isEmpty() && message.back().unicode() > u'.')
        return message + u'.';
    return message;
}

QString TApplication::GenericErrorText(const QString& className, const QString& module,
                                       const void* address)
{
    const auto value = reinterpret_cast<quintptr>(address);
    const QString hex =
        QStringLiteral("%1").arg(value, int(sizeof(void*) * 2), 16, QLatin1Char('0')).toUpper();
    // One multi-argument call substitutes in a single pass, so a "%1" inside a class name stays
    // literal.
    return QStringLiteral("Exception %1 in module %2 at %3.\r\n%4%5\r\n")
        .arg(className, module, hex, QString(), QString());
}

namespace {

QString DemangledCurrentExceptionType()
{
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (!type)
        return QStringLiteral("unknown");
    int status = 0;
    char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    QString name = QString::fromLatin1(status == 0 && demangled ? demangled : type->name());
    std::free(demangled);
    return name;
}

} // namespace

void TApplication::HandleException(QObject* /*Sender*/)
{
    try {
        // With no exception being handled, this rethrow would call std::terminate.
        throw;
    } catch (const EAbort&) {
        // The silent kind.
    } catch (const Exception& e) {
        ShowException(e);
    } catch (const std::exception& e) {
        // Not one of ours: the safety net, with the object's class and address.
        MessageBox(GenericErrorText(DemangledCurrentExceptionType(), ModuleName(), &e),
                   QStringLiteral("Application Error"), MB_TASKMODAL | MB_ICONERROR);
    } catch (...) {
        MessageBox(GenericErrorText(DemangledCurrentExceptionType(), ModuleName(), nullptr),
                   QStringLiteral("Application Error"), MB_TASKMODAL | MB_ICONERROR);
    }
}

void TApplication::ShowException(const Exception& E)
{
    QString text = E.Message();
    const Exception* inner = E.BaseException();
    if (inner != &E && !inner->Message().isEmpty())
        text = inner->Message();
    MessageBox(MessageWithFullStop(text), Title(), MB_ICONERROR);
}
