#include "fetcher/retrieval/dupes.h"
#include "fetcher/run/session.h"
namespace fetcher {
class MessageIdBuffer {};
void create_id_buffer(Session&) {}
int is_new_article(Session&, std::string_view) { return -1; }
void release_id_buffer(Session& s) { s.id_buffer.reset(); }
}  // namespace fetcher
