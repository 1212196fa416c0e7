/*
 * main() of the plain server executable: no modules compiled in beyond
 * the core, everything else comes through LoadModule.
 */
#include "../server_main.h"

int main(int argc, char **argv) {
    return ostrel_server_main(argc, argv, nullptr);
}
