/*
 * Defines the virtual destructor out of line, which anchors TObject's vtable here.
 */
#include "core/Object.h"

TObject::~TObject() = default;
