#pragma once

// How the program's heap behaves over runs of 100,000 files in a process
// that keeps running (the app, `ferrolynctl watch`). Both do nothing where
// the C library is not glibc.

// Gives every block of 128 KiB or more a mapping of its own, handed back
// to the system when it is freed. glibc otherwise raises that bound as
// large blocks are freed (up to 32 MB) and then keeps a run's lists of
// 100,000 records in the heaps of the threads that made them, where the
// next run, on other threads, cannot use them: the process grew run by
// run. Call first thing in main.
void mapLargeBlocksApart();

// Hands what the heap keeps after frees back to the system: glibc keeps
// the tens of MB a run freed for later allocations otherwise.
void returnFreedMemory();
