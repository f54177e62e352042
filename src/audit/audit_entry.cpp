/*
 * Builds the byte message each audit record's HMAC covers and computes that HMAC-SHA256 with
 * OpenSSL. canonical_json gives the details a stable form, record_hmac_message joins it after the
 * NUL-separated header fields, and compute_record_hmac feeds the previous link and then that
 * message. The column-text helpers produce the stored forms, which differ from the forms inside
 * the message.
 */
#include "audit/audit_entry.h"

#include <algorithm>
#include <exception>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "audit/audit_error.h"

namespace kestrune::audit {
namespace {

// Recurses only into arrays and objects; every scalar goes to write_json.
void write_canonical(std::string& out, const types::Json& v) {
  switch (v.type()) {
    case types::Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        write_canonical(out, e);
      }
      out += ']';
      break;
    }
    case types::Json::value_t::object: {
      // std::string orders keys as unsigned bytes; keys are unique, so the
      // order is total and a stable sort is not needed.
      std::vector<const types::Json::object_t::value_type*> members;
      members.reserve(v.size());
      for (const auto& member : v.get_ref<const types::Json::object_t&>()) members.push_back(&member);
      // Sorting pointers avoids copying members. For example, {"b":1,"a":{"d":3,"c":4}} renders as
      // {"a":{"c":4,"d":3},"b":1}.
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out += '{';
      bool first = true;
      for (const auto* member : members) {
        if (!first) out += ',';
        first = false;
        types::write_json_string(out, member->first);
        out += ':';
        write_canonical(out, member->second);
      }
      out += '}';
      break;
    }
    // Strings, numbers, booleans and null take write_json's own form, so the canonical bytes
    // depend on it.
    default: types::write_json(out, v); break;
  }
}

}  // namespace

std::string canonical_json(const types::Json& value) {
  std::string out;
  out.reserve(128);
  write_canonical(out, value);
  return out;
}

std::string record_hmac_message(const AuditEntry& entry) {
  // Nine fraction digits and "Z" are used here, not the stored column form.
  std::string ts = types::format_rfc3339(entry.ts, types::FractionDigits::Nanos, types::UtcSuffix::Z);
  std::string details;
  try {
    details = canonical_json(entry.details);
  } catch (const std::exception& e) {
    // Any rendering failure surfaces as the Canonical kind.
    throw AuditError::canonical(e.what());
  }
  // An absent resource adds no bytes, but its separator is still written.
  const std::string_view resource = entry.resource ? std::string_view(*entry.resource) : std::string_view();
  std::string message;
  message.reserve(ts.size() + entry.tenant_id.size() + entry.actor.size() + entry.action.size() +
                  resource.size() + details.size() + 5);
  // With actor "owner", action "agent.run" and no resource, the message is
  // ts\0ten_local_owner\0owner\0agent.run\0\0 followed by the canonical details, with no NUL after
  // the details.
  for (std::string_view field : {std::string_view(ts), std::string_view(entry.tenant_id),
                                 std::string_view(entry.actor), std::string_view(entry.action), resource}) {
    message += field;
    message += '\0';
  }
  message += details;
  return message;
}

Hmac compute_record_hmac(std::string_view key, const Hmac& prev_hmac, const AuditEntry& entry) {
  std::string message = record_hmac_message(entry);
  // The algorithm object is immutable once fetched and may be shared by
  // threads; contexts are per call.
  static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  struct CtxFree {
    void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
  };
  // If the fetch failed, the pointer is null, ctx is null and every call throws below.
  std::unique_ptr<EVP_MAC_CTX, CtxFree> ctx(hmac ? EVP_MAC_CTX_new(hmac) : nullptr);
  char digest[] = "SHA256";
  // A length of 0 makes OpenSSL take the digest name's length from its terminator.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  // An empty key still needs a non-null pointer.
  static const unsigned char kEmpty = 0;
  const auto* key_bytes = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  Hmac out{};
  size_t len = 0;
  // The previous link goes in before the message, as the chain formula requires. A result shorter
  // than 32 bytes is also rejected.
  if (!ctx || EVP_MAC_init(ctx.get(), key_bytes, key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), prev_hmac.data(), prev_hmac.size()) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != kHmacBytes) {
    throw AuditError::canonical("HMAC-SHA256 computation failed");
  }
  return out;
}

void validate_audit_entry(const AuditEntry& entry) {
  // Details are not checked, because canonical JSON escapes bytes below 0x20.
  auto check = [](std::string_view name, std::string_view value) {
    if (value.find('\0') != std::string_view::npos) {
      throw AuditError::canonical(std::string(name) + " contains a NUL character");
    }
  };
  check("tenant_id", entry.tenant_id);
  check("actor", entry.actor);
  check("action", entry.action);
  if (entry.resource) check("resource", *entry.resource);
}

// Uses "+00:00" and a variable fraction, so this text is not what the HMAC authenticates.
std::string audit_ts_column_text(const types::Timestamp& ts) {
  return types::format_rfc3339(ts, types::FractionDigits::Auto, types::UtcSuffix::PlusZero);
}

// Keeps the value's own member order, unlike canonical_json.
std::string audit_details_column_text(const types::Json& details) { return types::to_json_text(details); }

}  // namespace kestrune::audit
