// vornel: the POP3 server program.
#include "brellis_owner.h"
#include "server.h"

int main(int argc, char** argv) {
  vornel::PrepareServer(argc, argv);
  if (!brellis::ActAsEtcOwner("vornel", brellis::OwnerRights::kKeepBindPrivilege)) return 77;  // EX_NOPERM
  return vornel::ServerMain(argc, argv);
}
