#pragma once

// The server's one random generator: the C library's rand() sequence, drawn without rand()'s lock.
//
// Every new connection reseeds it with the time; the frame trailers and the Hello reply's random
// byte draw from it. glibc's rand() takes a process-wide lock for every draw, and a relay draws
// once per recipient: that lock cost more than enciphering and queueing the frame. This runs the
// same generator over a state of its own (random_r on a state that srandom_r seeds as srand seeds
// the library's), so a seed yields exactly the values that srand and rand would, in the same
// range 0 to RAND_MAX. Other C libraries get rand() itself.
//
// Threads: one state for the process, without a lock. Only the network thread reseeds and draws
// while the server runs (a test may do so on its own thread while no server runs).
class CSharedRandom
{
public:
    CSharedRandom() = delete;

    // Restarts the sequence, as srand(seed) would.
    static void seed(unsigned seed);
    // The next value of the sequence, as rand() would return it.
    static int next();
};
