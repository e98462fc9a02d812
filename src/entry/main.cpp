/*
 * Lets a child's role claim the process before the normal program starts.
 */
#include "entry/entry.hpp"
#include "entry/point.hpp"
#include "entry/roles.hpp"

int main(int argc, char** argv) {
    peekaroo::serveHelperRole(argc, argv);
    peekaroo::servePointerRole(argc, argv);
    return peekaroo::runEntry(argc, argv);
}
