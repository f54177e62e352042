#include "http/curl_library.h"

#include "types/error.h"
#include "types/shared_library.h"

namespace kestrune::http {

namespace {

// The soname of libcurl's current ABI, as Debian's libcurl4 ships it.
constexpr const char* kCurlSoname = "libcurl.so.4";

CurlLibrary load() {
  // Transfers and the library's own threads may outlive every client: the
  // library stays open.
  const types::SharedLibrary so(kCurlSoname);
  CurlLibrary lib{};
  so.resolve(lib.global_init, "curl_global_init");
  so.resolve(lib.free, "curl_free");
  so.resolve(lib.easy_init, "curl_easy_init");
  so.resolve(lib.easy_cleanup, "curl_easy_cleanup");
  so.resolve(lib.easy_setopt, "curl_easy_setopt");
  so.resolve(lib.easy_getinfo, "curl_easy_getinfo");
  so.resolve(lib.easy_pause, "curl_easy_pause");
  so.resolve(lib.easy_strerror, "curl_easy_strerror");
  so.resolve(lib.multi_init, "curl_multi_init");
  so.resolve(lib.multi_cleanup, "curl_multi_cleanup");
  so.resolve(lib.multi_add_handle, "curl_multi_add_handle");
  so.resolve(lib.multi_remove_handle, "curl_multi_remove_handle");
  so.resolve(lib.multi_perform, "curl_multi_perform");
  so.resolve(lib.multi_poll, "curl_multi_poll");
  so.resolve(lib.multi_wakeup, "curl_multi_wakeup");
  so.resolve(lib.multi_info_read, "curl_multi_info_read");
  so.resolve(lib.slist_append, "curl_slist_append");
  so.resolve(lib.slist_free_all, "curl_slist_free_all");
  so.resolve(lib.url, "curl_url");
  so.resolve(lib.url_cleanup, "curl_url_cleanup");
  so.resolve(lib.url_get, "curl_url_get");
  so.resolve(lib.url_set, "curl_url_set");
  so.resolve(lib.url_strerror, "curl_url_strerror");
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
