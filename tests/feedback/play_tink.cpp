// Plays the tink once, as the user this process runs as: the tests start it
// under another user's id to see what that user's Peekaroo does to files it
// does not own.
#include "feedback/feedback.hpp"

int main() {
    peekaroo::playTink();
    return 0;
}
