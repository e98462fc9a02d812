/*
 * Hands the arguments to runEntry, whose result becomes the exit status.
 */
#include "entry/entry.hpp"

int main(int argc, char** argv) {
    return peekaroo::runEntry(argc, argv);
}
