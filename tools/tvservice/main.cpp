// tvservice: service commands for technicians on the driver library's exported interface.
#include "service_mode.h"

int main(int argc, char** argv)
{
    return tovarin::tvservice::runServiceMode(std::vector<std::string>(argv + 1, argv + argc));
}
