#pragma once

#include <QString>

// The OS's text for an errno value (strerror), with trailing spaces, control
// characters and full stops cut, as the error box shows it after a file name.
QString SysErrorMessage(int errorCode);

// The absolute form of a file name, relative to the current directory; the
// name is not resolved through symbolic links and need not exist.
QString ExpandFileName(const QString& fileName);

// Resource strings shared by the file operations.
inline constexpr const char* SFOpenErrorEx = "Cannot open file \"%1\". %2";
inline constexpr const char* SFCreateErrorEx = "Cannot create file \"%1\". %2";
inline constexpr const char* SReadError = "Stream read error";
inline constexpr const char* SWriteError = "Stream write error";
inline constexpr const char* SNoMappingForUnicodeCharacter =
    "No mapping for the Unicode character exists in the target multi-byte code page";
inline constexpr const char* SInvalidCodePage = "Invalid code page";
inline constexpr const char* SMemoCapacity = "Text exceeds memo capacity";
inline constexpr const char* SOutOfMemory = "Out of memory";
