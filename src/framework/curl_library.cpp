// The forwarders of the curl functions the program calls (see curl_library.hpp).
//
// Each is hidden: the program exports its symbols to the modules it loads (gmodule links it with
// --export-dynamic), and an exported curl_easy_init here would take libcurl's own calls to its
// public functions, or those of any other module that uses curl, and loop back into itself.
//
// The variadic setters and getinfo read their argument by the option's type, exactly as libcurl
// reads it, and pass it on as that type: a long stays a long, a curl_off_t a curl_off_t, so no
// value depends on how the calling convention happens to pass them.

// The checking macros of curl.h have the names of the functions defined here.
#define CURL_DISABLE_TYPECHECK
#include "framework/curl_library.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#define PV_CURL_FUNCTIONS(X)  \
  X(curl_global_init)         \
  X(curl_easy_init)           \
  X(curl_easy_cleanup)        \
  X(curl_easy_reset)          \
  X(curl_easy_setopt)         \
  X(curl_easy_getinfo)        \
  X(curl_easy_perform)        \
  X(curl_easy_strerror)       \
  X(curl_free)                \
  X(curl_slist_append)        \
  X(curl_slist_free_all)      \
  X(curl_multi_init)          \
  X(curl_multi_cleanup)       \
  X(curl_multi_setopt)        \
  X(curl_multi_add_handle)    \
  X(curl_multi_remove_handle) \
  X(curl_multi_perform)       \
  X(curl_multi_poll)          \
  X(curl_multi_info_read)     \
  X(curl_share_init)          \
  X(curl_share_cleanup)       \
  X(curl_share_setopt)        \
  X(curl_url)                 \
  X(curl_url_cleanup)         \
  X(curl_url_get)             \
  X(curl_url_set)

namespace pv {
namespace {

struct CurlFunctions {
// The name is a declarator here, which parentheses would not leave one.
#define PV_CURL_SLOT(name) decltype(&::name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
  PV_CURL_FUNCTIONS(PV_CURL_SLOT)
#undef PV_CURL_SLOT
};

std::string loader_reason() {
  const char* reason = dlerror();
  return reason ? reason : "unknown reason";
}

Result<CurlFunctions> open_curl(const char* file) {
  (void)dlerror();
  // Bound at once, on the loading thread, so no first call pays for a lazy look-up; local, so
  // nothing else in the process binds to this copy by accident.
  void* library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!library) return fail(fmt::format("cannot load {}: {}", file, loader_reason()));
  CurlFunctions functions;
  const char* missing = nullptr;
#define PV_CURL_RESOLVE(name)                                                           \
  if (!missing) {                                                                       \
    functions.name = reinterpret_cast<decltype(functions.name)>(dlsym(library, #name)); \
    if (!functions.name) missing = #name;                                               \
  }
  PV_CURL_FUNCTIONS(PV_CURL_RESOLVE)
#undef PV_CURL_RESOLVE
  if (missing) {
    std::string reason = loader_reason();
    dlclose(library);
    return fail(fmt::format("cannot load {}: {}", file, reason));
  }
  return functions;
}

// Written once, under the flag; never destroyed, as transfers may still run while the program
// ends.
struct Loaded {
  std::once_flag once;
  CurlFunctions functions;
  bool ok = false;
  std::string error;
};

Loaded& loaded_state() {
  static auto* state = new Loaded();
  return *state;
}

const Loaded& loaded() {
  Loaded& state = loaded_state();
  std::call_once(state.once, [&state] {
    auto functions = open_curl(kCurlLibraryFile);
    if (!functions) {
      state.error = functions.error();
      return;
    }
    const CURLcode code = functions->curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
      state.error = fmt::format("cannot set up {}: {}", kCurlLibraryFile,
                                functions->curl_easy_strerror(code));
      return;
    }
    state.functions = *functions;
    state.ok = true;
  });
  return state;
}

const CurlFunctions* curl() {
  const Loaded& state = loaded();
  return state.ok ? &state.functions : nullptr;
}

using AnyFunction = void (*)();

// Takes the next argument as a T and hands it to libcurl's `call`.
template <class T, class Code, class Handle, class Option>
Code pass_on(Code (*call)(Handle*, Option, ...), Handle* handle, Option option, va_list args) {
  return call(handle, option, va_arg(args, T));
}

// The setters of easy and multi handles: the option's number range gives its argument's type.
template <class Code, class Handle, class Option>
Code set_by_type(Code (*set)(Handle*, Option, ...), Handle* handle, Option option, va_list args) {
  const long number = option;
  if (number < CURLOPTTYPE_OBJECTPOINT) return set(handle, option, va_arg(args, long));
  if (number < CURLOPTTYPE_FUNCTIONPOINT) return set(handle, option, va_arg(args, void*));
  if (number < CURLOPTTYPE_OFF_T) return set(handle, option, va_arg(args, AnyFunction));
  if (number < CURLOPTTYPE_BLOB) return set(handle, option, va_arg(args, curl_off_t));
  return set(handle, option, va_arg(args, curl_blob*));
}

}  // namespace

void preload_curl() {
  static std::once_flag started;
  std::call_once(started, [] {
    try {
      std::thread([] { (void)loaded(); }).detach();
    } catch (const std::exception&) {
      // No thread to spare: the first use loads it.
    }
  });
}

Result<void> curl_library() {
  const Loaded& state = loaded();
  if (!state.ok) return fail(state.error);
  return {};
}

Result<void> probe_curl_library(const char* file) {
  auto functions = open_curl(file);
  if (!functions) return fail(functions.error());
  return {};
}

}  // namespace pv

#define PV_CURL_FORWARD extern "C" __attribute__((visibility("hidden")))

// curl.h declares the variadic functions with an enum as the last named parameter, and libcurl's
// own (C) definitions start their argument lists from it the same way. clang warns in C++ because
// an enum is promoted to int when passed; these enums are int-sized, their values fit an int, and
// va_start only takes the parameter's place, which is the same.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wvarargs"
#endif

PV_CURL_FORWARD CURLcode curl_global_init(long flags) {
  const auto* f = pv::curl();
  return f ? f->curl_global_init(flags) : CURLE_FAILED_INIT;
}

PV_CURL_FORWARD CURL* curl_easy_init() {
  const auto* f = pv::curl();
  return f ? f->curl_easy_init() : nullptr;
}

PV_CURL_FORWARD void curl_easy_cleanup(CURL* handle) {
  if (const auto* f = pv::curl()) f->curl_easy_cleanup(handle);
}

PV_CURL_FORWARD void curl_easy_reset(CURL* handle) {
  if (const auto* f = pv::curl()) f->curl_easy_reset(handle);
}

PV_CURL_FORWARD CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const auto* f = pv::curl();
  if (!f) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  const CURLcode code = pv::set_by_type(f->curl_easy_setopt, handle, option, args);
  va_end(args);
  return code;
}

PV_CURL_FORWARD CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const auto* f = pv::curl();
  if (!f) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  CURLcode code = CURLE_UNKNOWN_OPTION;  // what libcurl answers for a type it does not know
  switch (info & CURLINFO_TYPEMASK) {
    case CURLINFO_STRING:
      code = pv::pass_on<char**>(f->curl_easy_getinfo, handle, info, args);
      break;
    case CURLINFO_LONG:
      code = pv::pass_on<long*>(f->curl_easy_getinfo, handle, info, args);
      break;
    case CURLINFO_DOUBLE:
      code = pv::pass_on<double*>(f->curl_easy_getinfo, handle, info, args);
      break;
    case CURLINFO_SLIST:  // also CURLINFO_PTR, the same type bits
      code = pv::pass_on<curl_slist**>(f->curl_easy_getinfo, handle, info, args);
      break;
    case CURLINFO_SOCKET:
      code = pv::pass_on<curl_socket_t*>(f->curl_easy_getinfo, handle, info, args);
      break;
    case CURLINFO_OFF_T:
      code = pv::pass_on<curl_off_t*>(f->curl_easy_getinfo, handle, info, args);
      break;
    default:
      break;
  }
  va_end(args);
  return code;
}

PV_CURL_FORWARD CURLcode curl_easy_perform(CURL* handle) {
  const auto* f = pv::curl();
  return f ? f->curl_easy_perform(handle) : CURLE_FAILED_INIT;
}

// Without the library, the reason it could not be loaded: the texts that describe a failed
// request then say why.
PV_CURL_FORWARD const char* curl_easy_strerror(CURLcode code) {
  const pv::Loaded& state = pv::loaded();
  return state.ok ? state.functions.curl_easy_strerror(code) : state.error.c_str();
}

PV_CURL_FORWARD void curl_free(void* pointer) {
  if (const auto* f = pv::curl()) f->curl_free(pointer);
}

PV_CURL_FORWARD curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const auto* f = pv::curl();
  return f ? f->curl_slist_append(list, text) : nullptr;
}

PV_CURL_FORWARD void curl_slist_free_all(curl_slist* list) {
  if (const auto* f = pv::curl()) f->curl_slist_free_all(list);
}

PV_CURL_FORWARD CURLM* curl_multi_init() {
  const auto* f = pv::curl();
  return f ? f->curl_multi_init() : nullptr;
}

PV_CURL_FORWARD CURLMcode curl_multi_cleanup(CURLM* multi) {
  const auto* f = pv::curl();
  return f ? f->curl_multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

PV_CURL_FORWARD CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  const auto* f = pv::curl();
  if (!f) return CURLM_BAD_HANDLE;
  va_list args;
  va_start(args, option);
  const CURLMcode code = pv::set_by_type(f->curl_multi_setopt, multi, option, args);
  va_end(args);
  return code;
}

PV_CURL_FORWARD CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  const auto* f = pv::curl();
  return f ? f->curl_multi_add_handle(multi, handle) : CURLM_BAD_HANDLE;
}

PV_CURL_FORWARD CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  const auto* f = pv::curl();
  return f ? f->curl_multi_remove_handle(multi, handle) : CURLM_BAD_HANDLE;
}

PV_CURL_FORWARD CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  const auto* f = pv::curl();
  return f ? f->curl_multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

PV_CURL_FORWARD CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int count,
                                          int timeout_ms, int* woken) {
  const auto* f = pv::curl();
  return f ? f->curl_multi_poll(multi, extra, count, timeout_ms, woken) : CURLM_BAD_HANDLE;
}

PV_CURL_FORWARD CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  const auto* f = pv::curl();
  return f ? f->curl_multi_info_read(multi, queued) : nullptr;
}

PV_CURL_FORWARD CURLSH* curl_share_init() {
  const auto* f = pv::curl();
  return f ? f->curl_share_init() : nullptr;
}

PV_CURL_FORWARD CURLSHcode curl_share_cleanup(CURLSH* share) {
  const auto* f = pv::curl();
  return f ? f->curl_share_cleanup(share) : CURLSHE_INVALID;
}

// The share options are not numbered by type; libcurl reads each one's argument by name.
PV_CURL_FORWARD CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  const auto* f = pv::curl();
  if (!f) return CURLSHE_NOT_BUILT_IN;
  va_list args;
  va_start(args, option);
  CURLSHcode code = CURLSHE_BAD_OPTION;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      code = pv::pass_on<int>(f->curl_share_setopt, share, option, args);
      break;
    case CURLSHOPT_LOCKFUNC:
      code = pv::pass_on<curl_lock_function>(f->curl_share_setopt, share, option, args);
      break;
    case CURLSHOPT_UNLOCKFUNC:
      code = pv::pass_on<curl_unlock_function>(f->curl_share_setopt, share, option, args);
      break;
    case CURLSHOPT_USERDATA:
      code = pv::pass_on<void*>(f->curl_share_setopt, share, option, args);
      break;
    default:
      break;
  }
  va_end(args);
  return code;
}

PV_CURL_FORWARD CURLU* curl_url() {
  const auto* f = pv::curl();
  return f ? f->curl_url() : nullptr;
}

PV_CURL_FORWARD void curl_url_cleanup(CURLU* url) {
  if (const auto* f = pv::curl()) f->curl_url_cleanup(url);
}

PV_CURL_FORWARD CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** text,
                                       unsigned int flags) {
  const auto* f = pv::curl();
  return f ? f->curl_url_get(url, part, text, flags) : CURLUE_BAD_HANDLE;
}

PV_CURL_FORWARD CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text,
                                       unsigned int flags) {
  const auto* f = pv::curl();
  return f ? f->curl_url_set(url, part, text, flags) : CURLUE_BAD_HANDLE;
}
