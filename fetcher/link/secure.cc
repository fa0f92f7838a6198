#include "fetcher/link/secure.h"

namespace fetcher {

void start_tls_if_asked(Session&) {}
void start_compression_if_asked(Session&) {}

}  // namespace fetcher
