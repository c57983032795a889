#pragma once

#include <string>
#include <string_view>

namespace cachedrill {

// The cache URL as the JSON shows it: its text with ":password" taken out of the user information,
// and the whole user information with its '@' when no user name is left ("redis://:secret@host"
// gives "redis://host"). The user information is found as the Redis cache's parser finds it: up to
// the last '@' of a TCP or cluster URL, where a password may hold '@' and '/'; up to the '@' before
// the path in a Unix socket URL. Boost.URL's grammar would end it at the first '/' and refuse a
// cluster's list of seeds. Any other text (hashmap) is returned as it is.
std::string url_without_password(std::string_view url);

}  // namespace cachedrill
