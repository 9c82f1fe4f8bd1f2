#pragma once
// libcurl is opened at run time instead of being linked: linked, it and the libraries it pulls in
// (TLS, LDAP, SSH, RTMP and theirs) were loaded, relocated and constructed before main on every
// start, and nothing the overlay shows first needs HTTP. The callers keep calling curl's own
// functions: curl_library.cpp defines each one the program uses, forwarding to the library once it
// is loaded (a call made before the load waits for it). A call to a curl function that has no
// forwarder yet fails to link; add it to the list there.
#include "framework/result.hpp"

namespace pv {

// The library the program opens (the soname the development package links against).
inline constexpr const char* kCurlLibraryFile = "libcurl.so.4";

// Starts loading libcurl on a thread of its own and returns at once; later calls, and calls once
// a use has loaded it, do nothing.
void preload_curl();

// Waits until libcurl is loaded and set up (loading it on this thread when nothing has started
// it). Fails, the same way every time, with a text that names the library and the loader's
// reason; every curl function then fails the way it does without memory (a null handle, an error
// code) and curl_easy_strerror gives that text.
Result<void> curl_library();

// Opens `file` the way curl_library opens libcurl and looks up every function the program uses,
// without touching the program's own copy; the library stays open. Fails with the text
// curl_library would give for that file.
Result<void> probe_curl_library(const char* file);

}  // namespace pv
