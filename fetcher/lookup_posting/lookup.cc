#include "fetcher/lookup_posting/lookup.h"
namespace fetcher {
void fetch_group_lookup(Session&, std::string&) {}
}  // namespace fetcher
