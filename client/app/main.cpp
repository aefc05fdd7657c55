// Vanterm, the remote-maintenance client.
#include "client/app/startup.h"

int main(int argc, char **argv)
{
    return quarvo::client::RunVanterm(argc, argv);
}
