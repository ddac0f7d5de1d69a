// Runs one request to 127.0.0.1:PORT with the address space held to what
// the process uses at that point plus BUDGET MiB (0: no limit), and prints
// "ok" or "failed" and the run's error text. A test drives it as a child,
// so that an allocation failure the request lets through ends this process
// only.
//
//   budget_request PORT BUDGET_MIB TARGET

#include "app/pelm_run.h"
#include "tests/common/direct_to.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <sys/resource.h>

namespace {

// Bytes of address space the process holds now.
unsigned long long address_space()
{
    unsigned long long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%llu", &pages) != 1)
            pages = 0;
        std::fclose(f);
    }
    return pages * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 4) {
        std::fputs("usage: budget_request PORT BUDGET_MIB TARGET\n", stderr);
        return 2;
    }
    PelmRun run;
    direct_to(run, static_cast<quint16>(std::atoi(argv[1])));

    const unsigned long long budget = std::strtoull(argv[2], nullptr, 10) << 20;
    if (budget > 0) {
        const rlim_t held = address_space() + budget;
        const rlimit limit { held, held };
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            std::perror("setrlimit");
            return 2;
        }
    }
    CNode result;
    const bool ok = run.request(&result, argv[3], false);
    std::printf("%s\n%s", ok ? "ok" : "failed", run.last_error.toUtf8().constData());
    return 0;
}
