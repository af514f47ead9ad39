// Answers one line per line read on standard input: "<is_portable 0|1> <data_dir>".
#include "src/portable/portable.h"

#include <cstdio>
#include <iostream>
#include <string>

int main()
{
    platform::PathResolver resolver("org.quorel.probe");
    for (std::string line; std::getline(std::cin, line);) {
        std::cout << (portable::is_portable() ? 1 : 0) << ' ' << portable::data_dir(resolver).string() << std::endl;
    }
}
