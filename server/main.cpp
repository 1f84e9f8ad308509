// vornel: the POP3 server program.
#include "server.h"

int main(int argc, char** argv) { return vornel::ServerMain(argc, argv); }
