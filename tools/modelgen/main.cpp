// modelgen <output folder> [family ...]: writes the test models of every registered family (or of the
// named ones) into the output folder.

#include "tools/modelgen/ModelWriter.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <set>
#include <string>

// Returns 2 for missing arguments, 1 for a failed or unknown family, 0 otherwise.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: modelgen <output folder> [family ...]\n";
        return 2;
    }
    at::set_num_threads(1);
    // A set drops repeated names, which keeps the count comparison below right; with no names it
    // is empty and selects every family.
    const std::set<std::string> wanted(argv + 2, argv + argc);
    auto families = modelgen::registeredFamilies();
    std::sort(families.begin(), families.end());
    int written = 0;
    try {
        const modelgen::ModelWriter writer(argv[1]);
        for (const auto& [name, generate] : families) {
            if (!wanted.empty() && !wanted.count(name)) continue;
            generate(writer);
            ++written;
        }
    } catch (const std::exception& error) {
        std::cerr << "modelgen: " << error.what() << "\n";
        return 1;
    }
    // Runs after the loop, so the known families among those asked for are already written when an
    // unknown name gives exit code 1.
    if (!wanted.empty() && written != static_cast<int>(wanted.size())) {
        std::cerr << "modelgen: unknown family among the ones asked for\n";
        return 1;
    }
    return 0;
}
