// Tests that start another of the project's programs as a process.
//
// In a cross build the programs are built for the board and this machine runs them only
// through an emulator (CTest puts it before each test program; nothing puts it before the
// programs a test starts itself, unless the kernel was told to), so it goes before every
// command line a test executes.
#pragma once

#include <sstream>
#include <string>
#include <vector>

// The words of the emulator's command line; empty in a native build.
inline std::vector<std::string> test_emulator() {
    std::vector<std::string> words;
#ifdef BASALT_TEST_EMULATOR
    std::istringstream in(BASALT_TEST_EMULATOR);
    for (std::string w; in >> w;) words.push_back(w);
#endif
    return words;
}

// argv with the emulator in front of it (when there is one).
inline std::vector<std::string> under_emulator(std::vector<std::string> argv) {
    std::vector<std::string> words = test_emulator();
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
}

// Death tests that want a child started afresh re-execute the test program ("threadsafe");
// under an emulator that cannot be done, so the child is a fork of the test ("fast").
inline const char* fresh_death_test_style() {
    return test_emulator().empty() ? "threadsafe" : "fast";
}
