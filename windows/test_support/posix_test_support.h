// The few POSIX calls that the shared test suites make, on the Windows C runtime. Forced into the
// Windows build's test sources only (-include), so the shared tests compile unchanged.
#pragma once

#include <direct.h>
#include <io.h>
#include <stdlib.h>

#include <cstring>

// A fresh directory from a "...XXXXXX" pattern; null when none could be made.
inline char* mkdtemp(char* pattern) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const size_t length = std::strlen(pattern);
        if (length < 6) return nullptr;
        for (size_t i = length - 6; i < length; ++i) pattern[i] = 'X';
        if (_mktemp_s(pattern, length + 1) != 0) return nullptr;
        if (_mkdir(pattern) == 0) return pattern;
    }
    return nullptr;
}

inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && std::getenv(name) != nullptr) return 0;
    return _putenv_s(name, value);
}

inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
