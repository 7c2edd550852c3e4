// tvreg: inspect and provision the registry store.
#include "tvreg_command.h"

#include <iostream>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return tovarin::tools::tvregMain(args, std::cin, std::cout, std::cerr);
}
