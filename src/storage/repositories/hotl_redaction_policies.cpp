#include "storage/repositories/hotl_redaction_policies.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "storage/repositories/timestamps.h"
#include "types/json.h"

namespace kestrune::storage {

namespace asio = boost::asio;

namespace {

// (scope = '*') is 0 for a specific scope and 1 for the wildcard.
constexpr std::string_view kListRedactionPolicies =
    "SELECT id, scope, jsonpath, applies_to, created_at FROM hotl_redaction_policies "
    "ORDER BY (scope = '*') ASC, scope ASC";

struct PolicyCol {
  enum : int { Id, Scope, Jsonpath, AppliesTo, CreatedAt };
};

// A TEXT column holding a JSON array of strings; blanks may surround it.
std::vector<std::string> read_text_list(const Statement& st, int col) {
  auto text = st.get_text_view(col);
  auto fail = [&](const std::string& reason) -> DbError {
    return DbError::column_decode(col, st.column_name(col), reason);
  };
  types::Json value;
  try {
    value = types::parse_json(text);
  } catch (const types::JsonError& e) {
    throw fail(std::string("not JSON: ") + e.what());
  }
  if (!value.is_array()) throw fail("expected a JSON array of strings, found " + types::describe_json_value(value));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) {
      throw fail("expected a JSON array of strings, found an item " + types::describe_json_value(item));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

RedactionPolicyRecord read_policy(const Statement& st) {
  RedactionPolicyRecord r;
  r.id = read_uuid(st, PolicyCol::Id);
  r.scope = st.get_text(PolicyCol::Scope);
  r.jsonpath = st.get_text(PolicyCol::Jsonpath);
  r.applies_to = read_text_list(st, PolicyCol::AppliesTo);
  r.created_at = read_timestamp(st, PolicyCol::CreatedAt);
  return r;
}

}  // namespace

asio::awaitable<std::vector<RedactionPolicyRecord>> SqliteHotlRedactionRepo::list_redaction_policies() {
  auto policies = co_await pool_.run([](Connection& c) {
    std::vector<RedactionPolicyRecord> out;
    Transaction tx(c);
    {
      auto st = c.prepare(kListRedactionPolicies);
      while (st.step()) out.push_back(read_policy(st));
    }
    tx.commit();
    return out;
  });
  // SQL has put specific scopes before "*"; rules sharing a scope go oldest
  // first, by instant, whatever text form their `created_at` has (the owner
  // writes these rows), so the gate's pick among them is stable.
  auto key = [](const RedactionPolicyRecord& r) { return std::tie(r.scope, r.created_at); };
  std::stable_sort(policies.begin(), policies.end(), [&](const auto& a, const auto& b) {
    bool a_any = a.scope == "*";
    bool b_any = b.scope == "*";
    if (a_any != b_any) return b_any;
    return key(a) < key(b);
  });
  co_return policies;
}

}  // namespace kestrune::storage
