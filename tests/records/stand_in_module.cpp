// Modules in the client module's place that are not the client this program expects: built
// with BRINDLEIAP_WITH_ENTRY, the export is there and answers for no interface; without, it is
// missing.
#include "records/server_store.h"

#ifdef BRINDLEIAP_WITH_ENTRY
BRINDLEIAP_MODULE_EXPORT const brindle::records::ServerClient* brindleiap_server_client(int) {
  return nullptr;
}
#else
BRINDLEIAP_MODULE_EXPORT int brindleiap_other_export() {
  return 0;
}
#endif
