#include "platform/ml/RuntimeModule.h"

#include "platform/log/Log.h"
#include "platform/ml/MLError.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

namespace platform {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void refuse(const fs::path& file, const std::string& reason) {
    const std::string message = "The model runtime " + file.string() + " cannot be used: " + reason;
    Log::parlora(message, LogLevel::error);
    throw MLError(MLError::Kind::runtimeUnavailable, message, file);
}

std::string loaderReason() {
    const char* text = dlerror();
    return text ? text : "unknown loader error";
}

} // namespace

fs::path RuntimeModule::location() {
    if (const char* chosen = std::getenv("PARLORA_ML_RUNTIME"); chosen && *chosen) return chosen;
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) return fs::path(PARLORA_INSTALLED_BINDIR) / PARLORA_ML_RUNTIME_FROM_BINDIR;
    // Both as the kernel names them: a build tree reached through a link is the same tree.
    const fs::path tree = fs::weakly_canonical(PARLORA_BUILD_TREE, error);
    if (!error && std::mismatch(tree.begin(), tree.end(), self.begin(), self.end()).first == tree.end())
        return PARLORA_BUILT_ML_RUNTIME;
    return (self.parent_path() / PARLORA_ML_RUNTIME_FROM_BINDIR).lexically_normal();
}

void* RuntimeModule::open(const fs::path& file, const char* name) {
    // Local: the module's libtorch symbols stay its own; it binds to this program's where it shares them.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) refuse(file, loaderReason());
    using VersionFunction = int (*)();
    using PartFunction = void* (*)(const char*);
    dlerror();
    auto version = reinterpret_cast<VersionFunction>(dlsym(handle, "parlora_runtime_version"));
    if (!version) refuse(file, "no parlora_runtime_version (" + loaderReason() + ")");
    if (const int found = version(); found != interfaceVersion)
        refuse(file, "interface version " + std::to_string(found) + ", this program needs " + std::to_string(interfaceVersion));
    auto part = reinterpret_cast<PartFunction>(dlsym(handle, "parlora_runtime_part"));
    if (!part) refuse(file, "no parlora_runtime_part (" + loaderReason() + ")");
    void* found = part(name);
    if (!found) refuse(file, std::string("no part \"") + name + "\"");
    return found;
}

void* RuntimeModule::part(const char* name) {
    // A part found is kept; a failure is not, so the next model that is needed tries again.
    static std::mutex mutex;
    static std::map<std::string, void*, std::less<>> parts;
    std::lock_guard lock(mutex);
    if (auto found = parts.find(std::string_view(name)); found != parts.end()) return found->second;
    void* found = open(location(), name);
    parts.emplace(name, found);
    return found;
}

} // namespace platform
