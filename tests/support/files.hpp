#pragma once
// File helpers shared by the tests.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace rc::test {

// The file's exact bytes; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace rc::test
