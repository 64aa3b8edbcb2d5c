// The main() of the native bench programs: an exception ends the program with its
// message and status 1 instead of an abort.
#pragma once

#include <cstdio>
#include <exception>

namespace vorlin::bench {

inline int guarded_main(const char* program, int (*run)(int, char**), int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", program, error.what());
        return 1;
    }
}

}  // namespace vorlin::bench
