#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>

// Runs reference computations under the system's Python (numpy, scipy, scikit-learn from Debian's
// packages) so the clustering code is held to the libraries' results on the same points.
namespace testsupport {

inline const char* kPython = "/usr/bin/python3";

// Why the reference cannot run here, or empty when the interpreter and every module are present.
inline std::string pythonUnavailable(const std::vector<std::string>& modules) {
    if (!std::filesystem::exists(kPython)) return std::string(kPython) + " is not installed";
    for (const auto& module : modules) {
        const std::string command = std::string(kPython) + " -c 'import " + module + "' 2>/dev/null";
        const int status = std::system(command.c_str());
        if (status != 0) return "the Python module " + module + " is missing (scripts/setup installs it)";
    }
    return {};
}

inline void writeDoubles(const std::filesystem::path& file, const std::vector<double>& values) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(double)));
}

inline std::vector<double> readDoubles(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<double> values;
    double v;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v)) values.push_back(v);
    return values;
}

// Runs `script` with the arguments appended to sys.argv; returns the exit status (0 on success).
inline int runPython(const std::filesystem::path& folder, const std::string& script, const std::string& arguments) {
    const auto file = folder / "reference.py";
    std::ofstream(file, std::ios::trunc) << script;
    const std::string command = std::string(kPython) + " " + file.string() + " " + arguments;
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace testsupport
