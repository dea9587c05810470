/*
 * Builds failure messages about an X display from its lock file, its sockets and the processes
 * behind them, as /tmp and /proc show them at that moment. The socket table gives inodes but no
 * pids, so the descriptors of the running processes are searched for the same inodes and the two
 * joined. Choosing a free number needs only the lock file and the listeners, and skips that
 * search.
 */
#include "tests/support/XDisplayState.h"

#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace testsupport {

namespace {

struct UnixSocket {
    std::string inode;
    bool listening = false;
};

// The sockets bound to `name` in /proc/net/unix ("@…" for an abstract name). An accepted connection
// carries its listener's name, so a server's clients show up here too.
std::vector<UnixSocket> socketsNamed(const std::string& name) {
    std::vector<UnixSocket> sockets;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line); // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state, inode, path;
        // A socket without a name has no last field, so reading `path` fails and the row is
        // skipped. The inode stays text, as it is later matched with text cut from a link.
        if (fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> path && path == name)
            sockets.push_back({inode, flags == "00010000"}); // __SO_ACCEPTCON: a listener
    }
    return sockets;
}

// Which processes have each socket inode open: inode -> pids.
std::map<std::string, std::vector<long>> socketOwners() {
    std::map<std::string, std::vector<long>> owners;
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = process.path().filename().string();
        // Only the all-digit entries of /proc are processes; this also keeps std::stol below from
        // throwing on a name such as "self".
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code gone; // a process may end while we look
        // A descriptor folder that can't be opened, for an ended process or another user's, gives
        // an empty loop, so its sockets get no owner here.
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", gone)) {
            std::error_code unreadable;
            const std::string target = std::filesystem::read_symlink(fd.path(), unreadable).string();
            // The link reads "socket:[12345]": 14 characters, less the 8 before the number and the
            // bracket after it, leaves "12345". A pid is added once for each descriptor it has on
            // the socket.
            if (target.rfind("socket:[", 0) == 0) owners[target.substr(8, target.size() - 9)].push_back(std::stol(name));
        }
    }
    return owners;
}

std::string describeSockets(const std::string& name, const std::map<std::string, std::vector<long>>& owners) {
    const std::vector<UnixSocket> sockets = socketsNamed(name);
    if (sockets.empty()) return "  " + name + ": nobody listens\n";
    std::string text;
    // Counted by pid, so that a program with many connections takes one line.
    std::map<long, int> connections;
    for (const UnixSocket& socket : sockets) {
        const auto found = owners.find(socket.inode);
        if (socket.listening) {
            text += "  " + name + ": listened on by ";
            if (found == owners.end()) text += "a process this one cannot see";
            else
                for (std::size_t i = 0; i < found->second.size(); ++i)
                    text += (i ? ", " : "") + processName(found->second[i]);
            text += "\n";
        } else if (found != owners.end()) {
            // A connection whose holder can't be found is left out, where a listener in that case
            // is still reported.
            for (long pid : found->second) ++connections[pid];
        }
    }
    for (const auto& [pid, count] : connections)
        text += "  " + name + ": " + std::to_string(count) + " accepted connection(s) held by " + processName(pid) + "\n";
    return text;
}

} // namespace

std::string processName(long pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string command((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A file that can't be opened ends up here too, and so does a process that has ended but is
    // not yet reaped, as its command line reads empty.
    if (command.empty()) return std::to_string(pid) + " (no longer running)";
    while (!command.empty() && command.back() == '\0') command.pop_back();
    // Arguments are separated by NUL bytes: "Xvfb", ":92" becomes "Xvfb :92". The closing NULs
    // went first, or they would turn into trailing spaces.
    for (char& c : command)
        if (c == '\0') c = ' ';
    return std::to_string(pid) + " (" + command + ")";
}

std::string xDisplayState(int number) {
    const std::string n = std::to_string(number);
    std::string text;
    const std::filesystem::path lock = "/tmp/.X" + n + "-lock";
    std::ifstream lockFile(lock);
    long pid = -1;
    if (!lockFile) text += "  " + lock.string() + ": none\n";
    else if (lockFile >> pid) text += "  " + lock.string() + ": names " + processName(pid) + "\n";
    else text += "  " + lock.string() + ": there, but names no pid yet\n";
    const std::string socketPath = "/tmp/.X11-unix/X" + n;
    std::error_code error;
    text += "  " + socketPath + (std::filesystem::exists(socketPath, error) ? ": the file is there\n" : ": no such file\n");
    // Gathered once for both socket names, as it goes through the descriptors of every process it
    // can read.
    const auto owners = socketOwners();
    text += describeSockets("@" + socketPath, owners);
    text += describeSockets(socketPath, owners);
    return text;
}

bool xDisplayInUse(int number) {
    const std::string n = std::to_string(number);
    std::error_code error;
    if (std::filesystem::exists("/tmp/.X" + n + "-lock", error)) {
        std::ifstream lockFile("/tmp/.X" + n + "-lock");
        long pid = -1;
        // A lock file without a readable pid counts as taken, as a server may be just writing it.
        // One that names an ended process decides nothing, and the sockets are asked.
        if (!(lockFile >> pid) || std::filesystem::exists("/proc/" + std::to_string(pid), error)) return true;
    }
    for (const std::string& name : {"@/tmp/.X11-unix/X" + n, "/tmp/.X11-unix/X" + n})
        for (const UnixSocket& socket : socketsNamed(name))
            if (socket.listening) return true;
    return false;
}

std::string outputExcerpt(const std::filesystem::path& file, int head, int tail) {
    std::ifstream in(file);
    std::string text;
    std::deque<std::string> last;
    long count = 0;
    for (std::string line; std::getline(in, line); ++count) {
        if (count < head) text += "    " + line + "\n";
        else {
            last.push_back(line);
            // Keeps no more than `tail` lines in memory, however long the file is.
            if (int(last.size()) > tail) last.pop_front();
        }
    }
    if (count == 0) return "    (nothing)\n";
    // With 40 and 20, a file of 100 lines has 100 - 40 - 20 = 40 left out; one of 50 is shown
    // whole, its last 10 from `last`, without this note.
    if (count > head + long(last.size()))
        text += "    [" + std::to_string(count - head - long(last.size())) + " lines left out]\n";
    for (const std::string& line : last) text += "    " + line + "\n";
    return text;
}

} // namespace testsupport
