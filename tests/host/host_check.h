/* The check macro of the C host tests: a failed check prints its place and
 * is counted; each host returns the count from main. */
#ifndef PELKOR_TESTS_HOST_CHECK_H
#define PELKOR_TESTS_HOST_CHECK_H

#include <stdio.h>

static int failures = 0;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                              \
        }                                                                            \
    } while (0)

#endif
