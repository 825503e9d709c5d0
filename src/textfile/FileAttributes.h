#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// Gives the file open on `to` every extended attribute of the file open on
// `from` (security labels and user attributes first, the POSIX ACL last),
// byte for byte, takes from `to` those that `from` lacks (an ACL inherited
// from the folder), and then gives it the permission bits `mode`. Until the
// mode goes on, a file created 0600 stays closed to everyone but its owner;
// setting an ACL sets the group and other bits with it, and the mode set
// after it makes the ACL's mask the old file's again (the group bits are the
// mask). A file system without extended attributes is no failure. Returns
// false when an attribute could be read but not given or taken (or the list
// could not be read): the copy would then differ in who may do what.
bool CopyAttributes(int from, int to, mode_t mode);

// What a write to a file strips: the set-user-ID and set-group-ID bits (for
// a writer without CAP_FSETID) and the `security.capability` attribute.
struct TPrivileges {
    mode_t mode = 0; // the permission bits, 07777
    bool hasCapability = false;
    QByteArray capability;
};

// The permission bits and `security.capability` of the file open on `fd`;
// false when they cannot be read.
bool ReadPrivileges(int fd, TPrivileges& privileges);

// Puts back on the file open on `fd` the bits and the capability that a
// write took from `privileges`; never sets a bit or an attribute that was
// not there. Returns an empty string, or what could not be put back ("its
// set-user-ID bit", "its security.capability attribute", joined by " and ")
// with `err` the reason.
QString RestorePrivileges(int fd, const TPrivileges& privileges, int& err);
