/* What the guest's Windows hosts share: a check line each, counted, and a
 * clock in milliseconds. */
#ifndef VELLIX_GUEST_HOST_CHECKS_H
#define VELLIX_GUEST_HOST_CHECKS_H

#include <windows.h>

#include <stdio.h>

static int failures;

static void check(int ok, const char *name, const char *detail) {
    printf("check %s %s%s%s\n", name, ok ? "ok" : "FAIL", detail ? " " : "", detail ? detail : "");
    if (!ok) failures++;
    fflush(stdout);
}

static double nowMs(void) {
    static LARGE_INTEGER freq;
    LARGE_INTEGER t;
    if (freq.QuadPart == 0) QueryPerformanceFrequency(&freq);
    QueryPerformanceCounter(&t);
    return (double)t.QuadPart * 1000.0 / (double)freq.QuadPart;
}

#endif
