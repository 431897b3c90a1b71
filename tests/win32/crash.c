/*
 * A program that dies of an unhandled access violation, for the check that such a crash ends a
 * test run at once with a failing status (check-crash.sh).
 */
#include <stdint.h>
#include <stdio.h>

int
main(void)
{
    volatile uintptr_t nAddress = 16; /* no memory is mapped there */
    printf("crashing\n");
    fflush(stdout);
    *(volatile int *)nAddress = 1;
    printf("still running\n");
    return 0;
}
