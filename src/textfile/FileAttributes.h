#pragma once

#include <sys/types.h>

// Gives the file open on `to` the permission bits `mode` and then every
// extended attribute of the file open on `from` (POSIX ACLs, security
// labels, user attributes), byte for byte, and takes from `to` those that
// `from` lacks (an ACL inherited from the folder). The mode goes first, so
// that an ACL's mask ends up as the old file had it. A file system without
// extended attributes is no failure. Returns false when an attribute could
// be read but not given or taken (or the list could not be read): the copy
// would then differ in who may do what.
bool CopyAttributes(int from, int to, mode_t mode);
