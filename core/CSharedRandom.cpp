/*
 * Reseeds the shared generator, kept out of line from its inline draws.
 */
#include "core/CSharedRandom.h"

void CSharedRandom::seed(unsigned seed)
{
    sState.reseed(seed);
}
