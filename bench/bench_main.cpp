// Every benchmark's main: what is measured may start the helper children of
// core/helper.hpp, which are this very executable with a role.
#include <benchmark/benchmark.h>

#include "entry/roles.hpp"

int main(int argc, char** argv) {
    peekaroo::serveHelperRole(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
