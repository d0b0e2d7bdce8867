/*
 * Deletes a reference-counted object once its count reaches zero.
 */
#include "core/CRefCountible.h"

void CRefCountible::destroy()
{
    delete this;
}

void CRefCountible::release()
{
    if (--mRefCount == 0)
        destroy();
}
