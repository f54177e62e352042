#include "http/curl_library.h"

#include <dlfcn.h>

#include <string>

#include "types/error.h"

namespace kestrune::http {

namespace {

// The soname of libcurl's current ABI, as Debian's libcurl4 ships it.
constexpr const char* kCurlSoname = "libcurl.so.4";

template <typename F>
void resolve(void* handle, F& slot, const char* name) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) throw types::Error(std::string(kCurlSoname) + " lacks " + name);
  slot = reinterpret_cast<F>(symbol);
}

CurlLibrary load() {
  // Never closed: transfers and the library's own threads may outlive
  // every client.
  void* handle = dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    throw types::Error(std::string("cannot load ") + kCurlSoname + ": " + (why ? why : "unknown error"));
  }
  CurlLibrary lib{};
  resolve(handle, lib.global_init, "curl_global_init");
  resolve(handle, lib.free, "curl_free");
  resolve(handle, lib.easy_init, "curl_easy_init");
  resolve(handle, lib.easy_cleanup, "curl_easy_cleanup");
  resolve(handle, lib.easy_setopt, "curl_easy_setopt");
  resolve(handle, lib.easy_getinfo, "curl_easy_getinfo");
  resolve(handle, lib.easy_pause, "curl_easy_pause");
  resolve(handle, lib.easy_strerror, "curl_easy_strerror");
  resolve(handle, lib.multi_init, "curl_multi_init");
  resolve(handle, lib.multi_cleanup, "curl_multi_cleanup");
  resolve(handle, lib.multi_add_handle, "curl_multi_add_handle");
  resolve(handle, lib.multi_remove_handle, "curl_multi_remove_handle");
  resolve(handle, lib.multi_perform, "curl_multi_perform");
  resolve(handle, lib.multi_poll, "curl_multi_poll");
  resolve(handle, lib.multi_wakeup, "curl_multi_wakeup");
  resolve(handle, lib.multi_info_read, "curl_multi_info_read");
  resolve(handle, lib.slist_append, "curl_slist_append");
  resolve(handle, lib.slist_free_all, "curl_slist_free_all");
  resolve(handle, lib.url, "curl_url");
  resolve(handle, lib.url_cleanup, "curl_url_cleanup");
  resolve(handle, lib.url_get, "curl_url_get");
  resolve(handle, lib.url_set, "curl_url_set");
  resolve(handle, lib.url_strerror, "curl_url_strerror");
  if (lib.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw types::Error("libcurl failed to initialise");
  return lib;
}

}  // namespace

const CurlLibrary& curl_library() {
  // A failed load throws out of the initialiser, so the next call tries again.
  static const CurlLibrary lib = load();
  return lib;
}

}  // namespace kestrune::http
