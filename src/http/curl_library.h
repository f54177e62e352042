// libcurl, loaded when the program first needs it instead of at start-up.
//
// Linking libcurl puts it and some thirty libraries it depends on (TLS,
// HTTP/2, IDN, LDAP, Kerberos, ...) on the dynamic loader's list for every
// run of the program, also for `--version`, help and usage errors. The
// client reaches libcurl only through this table, filled by dlopen on its
// first use. A libcurl function the client starts to use is added here.
#pragma once

#include <curl/curl.h>

namespace kestrune::http {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_free) free;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_strerror) url_strerror;
};

// The loaded library, with curl_global_init done. Loads it on the first call
// (thread-safe); throws types::Error when libcurl cannot be loaded or lacks
// one of the functions.
const CurlLibrary& curl_library();

}  // namespace kestrune::http
