/*
 * Scales a byte count to readable text and builds the exception whose message carries it, returned
 * for the caller to throw.
 */
#include "common/outOfMemory.h"

#include <cstdio>

namespace lithoscope {

std::string byteText(double bytes) {
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) {
        return std::to_string(static_cast<long long>(bytes)) + " bytes";
    }
    // The first division makes this 0, so 1536 gives "1.5 KiB"; stopping at 5 keeps the index
    // inside units.
    int unit = -1;
    while (bytes >= 1024 && unit < 5) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f %s", bytes, units[unit]);
    return text;
}

NotEnoughMemory notEnoughMemory(const std::string& what, double bytes) {
    return NotEnoughMemory("not enough memory for the " + byteText(bytes) + " " + what);
}

}  // namespace lithoscope
