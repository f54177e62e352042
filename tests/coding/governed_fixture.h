// Hooks of the governed layer for tests: a gate answering from a table, an
// audit that keeps its records, and a git work tree to act on.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "coding/git_fixture.h"
#include "coding/governed.h"

namespace kestrune::testing_coding {

struct Record {
  std::string action, workspace_id, scope, summary;
  std::optional<std::string> checkpoint;
  bool operator==(const Record&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Record& r) {
  return os << "{" << r.action << ", " << r.workspace_id << ", " << r.scope << ", " << r.summary << ", "
            << r.checkpoint.value_or("null") << "}";
}

// Allows everything except the scopes given a denial reason; counts asks.
class TableGate final : public coding::CodingGate {
 public:
  std::map<std::string, std::string> denials;  // scope -> reason
  asio::awaitable<std::optional<std::string>> check(std::string scope) override {
    {
      std::lock_guard lock(mu_);
      asked_.push_back(scope);
    }
    auto it = denials.find(scope);
    if (it == denials.end()) co_return std::nullopt;
    co_return it->second;
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> asked_;
};

class RecordingAudit final : public coding::CodingAudit {
 public:
  // Runs inside record (after the record is kept), for tests that change
  // the repository between the change and the checkpoint after it.
  std::function<void(const Record&)> on_record;

  asio::awaitable<void> record(std::string action, std::string workspace_id, std::string scope, std::string summary,
                               std::optional<std::string> checkpoint) override {
    Record r{std::move(action), std::move(workspace_id), std::move(scope), std::move(summary), std::move(checkpoint)};
    {
      std::lock_guard lock(mu_);
      records_.push_back(r);
    }
    if (on_record) on_record(r);
    co_return;
  }
  std::vector<Record> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// A fresh workspace with a governed face over the two hooks.
struct GovernedFixture {
  TempDir dir;
  coding::CodingWorkspace ws = run(coding::open_workspace(dir.path()));
  std::shared_ptr<TableGate> gate = std::make_shared<TableGate>();
  std::shared_ptr<RecordingAudit> audit = std::make_shared<RecordingAudit>();
  coding::GovernedWorkspace governed{ws, gate, audit};

  // The labels of the checkpoint chain, newest first.
  std::vector<std::string> checkpoint_labels() const {
    std::string out;
    try {
      out = sh(ws.root, "git log --format=%s refs/kestrune/checkpoints/" + ws.id + " 2>/dev/null");
    } catch (const std::exception&) {
      return {};
    }
    std::vector<std::string> labels;
    std::size_t start = 0;
    while (start < out.size()) {
      std::size_t end = out.find('\n', start);
      labels.push_back(out.substr(start, end - start));
      start = end + 1;
    }
    return labels;
  }
};

// Every file under `dir` whose name ends in ".kestrune-tmp".
inline std::vector<std::string> temporary_files(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.size() >= 13 && name.compare(name.size() - 13, 13, ".kestrune-tmp") == 0) out.push_back(e.path());
  }
  return out;
}

}  // namespace kestrune::testing_coding
