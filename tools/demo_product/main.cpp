// A stand-in for the product, for the demo and the whole-program tests: it
// records the arguments it was started with in "started.txt" beside itself,
// one per line, and says so on standard output.
#include <cstdio>
#include <string>

#include <unistd.h>

int main(int argc, char** argv)
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string folder = ".";
    if (n > 0) {
        self[n] = '\0';
        folder.assign(self);
        folder.erase(folder.rfind('/'));
    }
    std::printf("pelmora started with %d argument(s):\n", argc - 1);
    for (int i = 1; i < argc; ++i)
        std::printf("  %s\n", argv[i]);
    std::fflush(stdout);

    // Written aside and renamed, so that whoever waits for the record never
    // reads half of it.
    const std::string record = folder + "/started.txt";
    const std::string part = record + ".part";
    FILE* out = std::fopen(part.c_str(), "w");
    if (!out) {
        std::perror(part.c_str());
        return 1;
    }
    for (int i = 1; i < argc; ++i)
        std::fprintf(out, "%s\n", argv[i]);
    if (std::fclose(out) != 0 || std::rename(part.c_str(), record.c_str()) != 0) {
        std::perror(record.c_str());
        std::remove(part.c_str());
        return 1;
    }
    return 0;
}
