// Stands in for a helper program that peekaroo starts (a sound player,
// notify-send) and records which descriptors it was started with, one
// "fd target" line each, in $PEEKAROO_FD_LOG/<name>.<pid>.
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int, char** argv) {
    const char* folder = std::getenv("PEEKAROO_FD_LOG");
    if (!folder) return 1;
    std::string record;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 1;
    for (dirent* entry; (entry = readdir(dir));) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(dir)) continue;
        char target[PATH_MAX] = {};
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        record += std::string(entry->d_name) + " " + (n > 0 ? target : "?") + "\n";
    }
    closedir(dir);
    const char* name = std::strrchr(argv[0], '/');
    name = name ? name + 1 : argv[0];
    std::string path = std::string(folder) + "/" + name + "." + std::to_string(getpid());
    // Written under another name first, so the test never reads half a record.
    std::string part = path + ".part";
    FILE* out = std::fopen(part.c_str(), "we");
    if (!out) return 1;
    std::fputs(record.c_str(), out);
    std::fclose(out);
    return std::rename(part.c_str(), path.c_str()) == 0 ? 0 : 1;
}
