// kelvoran's program entry.
#include "brellis_owner.h"
#include "kelvoran.h"

int main() {
  if (!brellis::ActAsEtcOwner("kelvoran")) return 77;  // EX_NOPERM
  try {
    return kelvoran::Run();
  } catch (...) {
    // Only a failed reservation of memory gets here; the guards have released
    // the user database and the locks on the way out.
    return 1;
  }
}
