// Prints the SRS address the delivery agent's forwarding makes of a sender:
// test_srs_rewrite ADDRESS SRS-DOMAIN KEY
#include <cstdio>

#include "common/Srs.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: test_srs_rewrite address srs-domain key\n");
        return 2;
    }
    std::printf("%s\n", SrsRewriteAddress(argv[1], argv[2], argv[3]).GetBuffer());
    return 0;
}
