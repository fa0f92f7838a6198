#include "fetcher/lookup_posting/local_spool.h"

namespace fetcher {

std::string spool_destination(Session&, const std::string&) { return ""; }
void queue_local_articles(Session&) {}
void copy_local_article(Session&, const std::string&, const std::string&) {}
void update_local_spool(Session&) {}
void write_group_pointer(Session&) {}
std::string five_digit(long long n) { std::string s = "00000" + std::to_string(n); return s.substr(s.size() - 5); }

}  // namespace fetcher
