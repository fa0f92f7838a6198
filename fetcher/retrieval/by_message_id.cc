#include "fetcher/retrieval/by_message_id.h"
namespace fetcher {
void fetch_by_message_id(Session&) {}
std::string next_message_id(std::string&) { return ""; }
}  // namespace fetcher
