#pragma once
// Random identifiers for message and usage rows.
#include <string>

namespace pv {

// A random version-4 UUID as lower-case hyphenated text ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx"),
// drawn from OpenSSL's CSPRNG. A failing random source cannot be recovered from: the process
// aborts rather than hand out a predictable or repeated id.
std::string random_uuid_v4();

}  // namespace pv
