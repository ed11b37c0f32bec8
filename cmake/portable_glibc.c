/* Linked into the portable programs only. The C++ runtime built into them
 * calls arc4random (std::random_device), which glibc has only since 2.36;
 * this definition, taking its bytes from the kernel as glibc's does, keeps
 * the programs running on glibc 2.34. */
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/random.h>

uint32_t arc4random(void) {
    uint32_t value;
    unsigned char* at = (unsigned char*)&value;
    size_t left = sizeof value;
    while (left > 0) {
        const ssize_t got = getrandom(at, left, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            abort(); /* as glibc does: no entropy is no answer */
        }
        at += got;
        left -= (size_t)got;
    }
    return value;
}
