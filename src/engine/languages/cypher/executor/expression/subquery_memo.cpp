#include "engine/languages/cypher/executor/expression/subquery_memo.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/expression/predicates.h"
#include "engine/languages/cypher/executor/match_clause/pattern_matcher.h"
#include "engine/languages/cypher/planner/counted_apart.h"
#include "engine/languages/cypher/planner/tree_walk.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/util/fork_safety.h"
#include "engine/util/utf8.h"

namespace tovlex::cypher {

namespace {

// Answers kept per subquery: past this many distinct bindings the rest are evaluated anew.
constexpr std::size_t kMaxAnswersPerSite = 1 << 16;
// Pattern matches kept per subquery, over all its bindings: past this many the rest are matched
// anew.
constexpr std::size_t kMaxMatchesPerSite = 1 << 17;
// Subqueries looked up among for an equal one: a statement holds a few, and one that builds its
// subqueries anew per call would otherwise make each lookup longer.
constexpr std::size_t kMaxSharedSites = 64;

// What identifies one row's bindings of a subquery's names; most fit without an allocation.
using BindingKey = absl::InlinedVector<std::uint64_t, 6>;

struct KeyHash {
  std::size_t operator()(const BindingKey& key) const noexcept {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ key.size();
    for (std::uint64_t v : key) {
      h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
      h *= 0xff51afd7ed558ccdULL;
    }
    return static_cast<std::size_t>(h ^ (h >> 33));
  }
};

bool draws_anew(const std::string& function) {
  const std::string lower = ascii_lower(function);
  return lower == "rand" || lower == "random" || lower == "randomuuid";
}

bool expression_draws(const Expression& e);
bool predicate_draws(const Predicate& p);

bool patterns_draw(const std::vector<Pattern>& patterns) {
  return any_pattern_property_expression(patterns,
                                         [](const Expression& e) { return expression_draws(e); });
}

bool expression_draws(const Expression& e) {
  if (const auto* f = e.as<Expression::FunctionCall>(); f != nullptr && draws_anew(f->name)) {
    return true;
  }
  bool found = false;
  for_each_expression_child(
      e, [&](const Expression& c) { found = found || expression_draws(c); },
      [&](const Predicate& c) { found = found || predicate_draws(c); },
      [&](const std::vector<Pattern>& c) { found = found || patterns_draw(c); });
  return found;
}

bool predicate_draws(const Predicate& p) {
  bool found = false;
  for_each_predicate_child(
      p, [&](const Expression& c) { found = found || expression_draws(c); },
      [&](const Predicate& c) { found = found || predicate_draws(c); },
      [&](const std::vector<Pattern>& c) { found = found || patterns_draw(c); });
  return found;
}

template <class Node>
bool site_draws(const Node& site) {
  return patterns_draw(site.patterns) || (site.where_clause && predicate_draws(**site.where_clause));
}

// Appends what identifies `v` exactly (kind and payload), or false for a kind not kept.
bool add_value_key(const Value& v, BindingKey& key) {
  if (v.is_null()) {
    key.push_back(8);
  } else if (v.is_node() && !v.as_node().virtual_node) {
    key.push_back(16);
    key.push_back(v.as_node().id);
  } else if (v.is_node_ref()) {
    key.push_back(32);
    key.push_back(v.as_node_ref());
  } else if (v.is_int64()) {
    key.push_back(64);
    key.push_back(static_cast<std::uint64_t>(v.as_int64()));
  } else if (v.is_boolean()) {
    key.push_back(128);
    key.push_back(v.as_bool() ? 1 : 0);
  } else if (v.is_string()) {
    const std::string_view text = v.as_str();
    key.push_back(256);
    key.push_back(text.size());
    for (std::size_t i = 0; i < text.size(); i += 8) {
      std::uint64_t chunk = 0;
      std::memcpy(&chunk, text.data() + i, std::min<std::size_t>(8, text.size() - i));
      key.push_back(chunk);
    }
  } else {
    return false;
  }
  return true;
}

// How `row` binds `names`, or nothing when one of them holds a path or a value of another kind
// (then the row is evaluated on its own).
std::optional<BindingKey> binding_key(const std::vector<std::string>& names,
                                      const ResultRow& row) {
  BindingKey key;
  for (const std::string& name : names) {
    if (row.path_binding(name) != nullptr) return std::nullopt;
    std::uint64_t kinds = 0;
    if (auto node = row.node_binding(name)) {
      kinds |= 1;
      key.push_back(*node);
    }
    if (const EdgeBinding* edge = row.edge_binding(name)) {
      kinds |= 2;
      key.push_back(edge->edge);
      key.push_back((std::uint64_t{edge->source} << 32) | edge->target);
    }
    if (const Value* value = row.projected_value(name)) {
      kinds |= 4;
      if (!add_value_key(*value, key)) return std::nullopt;
    }
    key.push_back(kinds);
  }
  return key;
}

struct Site {
  std::variant<Predicate::Exists, Expression::CountSubquery> copy;
  std::vector<std::string> names;
  bool usable = true;
  absl::flat_hash_map<BindingKey, Value, KeyHash> answers;
  // Where the condition reads the row beside the patterns' own names: the test of the patterns'
  // own part alone (own_part_test), which names less of the row and so is answered for fewer
  // bindings. A row where it fails has no match, counted or tested, without the subquery.
  std::shared_ptr<const Predicate> own_part;
  // What the evaluation derived from the subquery alone for this statement (remembered_derived).
  std::shared_ptr<const void> derived;
  // Per pattern, once its matches are first asked for: the names they depend on.
  std::vector<std::optional<std::vector<std::string>>> pattern_names;
  // The matches of one pattern per binding of those names (the pattern's position last).
  absl::flat_hash_map<BindingKey, std::shared_ptr<const std::vector<PatternMatch>>, KeyHash> matches;
  std::size_t matches_kept = 0;
};

// How `row` binds the names pattern `index` of `entry` reads, told from the other patterns'.
std::optional<BindingKey> matches_key(const Site& entry, std::size_t index, const ResultRow& row) {
  std::optional<BindingKey> key = binding_key(*entry.pattern_names[index], row);
  if (key) key->push_back(index);
  return key;
}

bool knows_pattern_names(const Site& entry, std::size_t index) {
  return index < entry.pattern_names.size() && entry.pattern_names[index].has_value();
}

template <class Node>
std::shared_ptr<const Predicate> own_part_of(const Node& site) {
  std::optional<Predicate> where;
  if (site.where_clause) where = **site.where_clause;
  std::optional<Predicate> test = own_part_test(site.patterns, where);
  if (!test) return nullptr;
  return std::make_shared<const Predicate>(std::move(*test));
}

// The remembered answers of one statement. The rows of a parallel projection ask from many
// threads at once, nearly always for an answer already kept: those share the lock, and only a
// subquery met for the first time or an answer to keep takes it alone.
class SubqueryMemo {
 public:
  template <class Node, class Result>
  Result answer(const CypherExecutor& exec, const Node& site, const ResultRow& row,
                FunctionRef<Result()> evaluate);

 private:
  // What a lookup found: the site's record (compared by address only, never read after the
  // lock is let go), its own part, how the row binds its names and the answer kept for them.
  struct Found {
    const Site* entry = nullptr;
    std::shared_ptr<const Predicate> own_part;
    std::optional<BindingKey> key;
    const Value* answer = nullptr;
  };

  // The record of `site` its stamp names, or null when this memo has not stamped it (met for
  // the first time, or stamped by another statement's memo since).
  template <class Node>
  Site* known_site(const Node& site) {
    const std::uint64_t stamp = site.memo_stamp.load();
    if ((stamp >> kStampIndexBits) != serial_) return nullptr;
    return stamped_[(stamp & kStampIndexMask) - 1].get();
  }

  // The record of `site` by its address, or null when it has none or one of another subquery
  // that had its address before.
  template <class Node>
  Site* site_at_address(const Node& site) {
    auto it = sites_.find(&site);
    if (it == sites_.end()) return nullptr;
    const auto* same = std::get_if<Node>(&it->second->copy);
    return same != nullptr && *same == site ? it->second.get() : nullptr;
  }

  // Writes into `site` where its record `entry` sits (under the lock held alone), while the
  // stamps have room.
  template <class Node>
  void stamp(const Node& site, const std::shared_ptr<Site>& entry) {
    auto [it, fresh] = stamp_index_.try_emplace(entry.get(), stamped_.size() + 1);
    if (fresh) {
      if (stamped_.size() >= kStampIndexMask) {
        stamp_index_.erase(it);
        return;
      }
      stamped_.push_back(entry);
    }
    site.memo_stamp.store((serial_ << kStampIndexBits) | it->second);
  }

  static Found look_up(Site& entry, const ResultRow& row) {
    Found found{&entry, entry.own_part, std::nullopt, nullptr};
    if (entry.usable) found.key = binding_key(entry.names, row);
    if (found.key) {
      auto it = entry.answers.find(*found.key);
      if (it != entry.answers.end()) found.answer = &it->second;
    }
    return found;
  }

  // The record of a subquery equal to `site` met at another address, or null. A rewritten
  // statement may hold several copies of one subquery (a count that weighs a row is read by each
  // aggregate it weighs): they share one record, so each binding is answered once for all.
  template <class Node>
  std::shared_ptr<Site> equal_site(const Node& site) const {
    for (const std::shared_ptr<Site>& known : distinct_) {
      const auto* same = std::get_if<Node>(&known->copy);
      if (same != nullptr && *same == site) return known;
    }
    return nullptr;
  }

  // The record of `site`, made when it has none (under the lock held alone).
  template <class Node>
  Site& site_entry(const Node& site);

 public:
  std::shared_ptr<const std::vector<PatternMatch>> matches(const Expression::CountSubquery& site, std::size_t index,
                                                           const ResultRow& row,
                                                           FunctionRef<std::vector<PatternMatch>()> match);

  template <class Node>
  std::shared_ptr<const void> derived(const Node& site, FunctionRef<std::shared_ptr<const void>()> make) {
    {
      std::shared_lock lock(mu_);
      if (Site* entry = known_site(site); entry != nullptr && entry->derived) return entry->derived;
    }
    std::shared_ptr<const void> made = make();
    std::unique_lock lock(mu_);
    Site& entry = site_entry(site);
    if (!entry.derived) entry.derived = std::move(made);
    return entry.derived;
  }

 private:
  // A stamp holds the memo's serial above the position of the record in stamped_ (plus one).
  static constexpr int kStampIndexBits = 20;
  static constexpr std::uint64_t kStampIndexMask = (std::uint64_t{1} << kStampIndexBits) - 1;
  static std::uint64_t next_serial() {
    static std::atomic<std::uint64_t> serials{0};
    return serials.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  const std::uint64_t serial_ = next_serial();
  std::shared_mutex mu_;
  std::unordered_map<const void*, std::shared_ptr<Site>> sites_;
  // The records stamps name, each once, and where each sits.
  std::vector<std::shared_ptr<Site>> stamped_;
  absl::flat_hash_map<const Site*, std::uint64_t> stamp_index_;
  // Every record once, in the order they were made.
  std::vector<std::shared_ptr<Site>> distinct_;
};

template <class Node>
Site& SubqueryMemo::site_entry(const Node& site) {
  if (Site* entry = known_site(site)) return *entry;
  // A subquery made for the statement lives as long as it; one built for a single call may
  // leave its address to another, so the remembered one must also be the same subquery. Once
  // found or made, the record is named by the subquery's stamp.
  if (site_at_address(site) != nullptr) {
    const std::shared_ptr<Site>& known = sites_.find(&site)->second;
    stamp(site, known);
    return *known;
  }
  std::shared_ptr<Site> made = equal_site(site);
  if (made == nullptr) {
    made = std::make_shared<Site>(Site{site, {}, !site_draws(site), {}, nullptr, nullptr});
    NameSet names;
    collect_pattern_variables(site.patterns, names);
    if (site.where_clause) collect_predicate_variables(**site.where_clause, names);
    made->names.assign(names.begin(), names.end());
    if (made->usable) made->own_part = own_part_of(site);
    if (distinct_.size() < kMaxSharedSites) distinct_.push_back(made);
  }
  Site& entry = *made;
  stamp(site, made);
  sites_[&site] = std::move(made);
  return entry;
}

std::shared_ptr<const std::vector<PatternMatch>> SubqueryMemo::matches(
    const Expression::CountSubquery& site, std::size_t index, const ResultRow& row,
    FunctionRef<std::vector<PatternMatch>()> match) {
  const Site* record = nullptr;
  std::optional<BindingKey> key;
  {
    std::shared_lock lock(mu_);
    if (Site* entry = known_site(site)) {
      if (!entry->usable) return nullptr;
      if (knows_pattern_names(*entry, index)) {
        record = entry;
        key = matches_key(*entry, index, row);
        if (!key) return nullptr;
        if (auto it = entry->matches.find(*key); it != entry->matches.end()) return it->second;
      }
    }
  }
  if (record == nullptr) {
    std::unique_lock lock(mu_);
    Site& entry = site_entry(site);
    if (!entry.usable || index >= site.patterns.size()) return nullptr;
    if (!knows_pattern_names(entry, index)) {
      NameSet names;
      collect_pattern_variables({site.patterns[index]}, names);
      collect_pattern_map_reads(site.patterns[index].elements, names);
      if (entry.pattern_names.size() <= index) entry.pattern_names.resize(index + 1);
      entry.pattern_names[index].emplace(names.begin(), names.end());
    }
    record = &entry;
    key = matches_key(entry, index, row);
    if (!key) return nullptr;
    if (auto it = entry.matches.find(*key); it != entry.matches.end()) return it->second;
  }
  // Matched without a lock held; a failure leaves nothing behind.
  auto made = std::make_shared<const std::vector<PatternMatch>>(match());
  std::unique_lock lock(mu_);
  auto it = sites_.find(&site);
  if (it != sites_.end() && it->second.get() == record && it->second->matches.size() < kMaxAnswersPerSite &&
      it->second->matches_kept + made->size() <= kMaxMatchesPerSite) {
    if (it->second->matches.emplace(std::move(*key), made).second) it->second->matches_kept += made->size();
  }
  return made;
}

template <class Node, class Result>
Result SubqueryMemo::answer(const CypherExecutor& exec, const Node& site, const ResultRow& row,
                            FunctionRef<Result()> evaluate) {
  const auto kept = [](const Value& v) -> Result {
    if constexpr (std::is_same_v<Result, bool>) {
      return v.as_bool();
    } else {
      return v;
    }
  };
  Found found;
  bool known = false;
  {
    std::shared_lock lock(mu_);
    if (Site* entry = known_site(site)) {
      known = true;
      found = look_up(*entry, row);
      if (found.answer != nullptr) return kept(*found.answer);
    }
  }
  if (!known) {
    std::unique_lock lock(mu_);
    found = look_up(site_entry(site), row);
    if (found.answer != nullptr) return kept(*found.answer);
  }
  // The own part is a subquery of its own, remembered as every other; it lives while in use
  // even where another subquery takes this one's place meanwhile.
  Result result{};
  if (found.own_part &&
      !evaluate_exists_predicate(exec, *found.own_part->as<Predicate::Exists>(), row)) {
    if constexpr (std::is_same_v<Result, bool>) {
      result = false;
    } else {
      result = Value::int64(0);
    }
  } else {
    result = evaluate();
  }
  if (!found.key) return result;
  std::unique_lock lock(mu_);
  auto it = sites_.find(&site);
  if (it == sites_.end() || it->second.get() != found.entry ||
      it->second->answers.size() >= kMaxAnswersPerSite) {
    return result;
  }
  if constexpr (std::is_same_v<Result, bool>) {
    it->second->answers.emplace(std::move(*found.key), Value::boolean(result));
  } else {
    it->second->answers.emplace(std::move(*found.key), result);
  }
  return result;
}

// The memo of the statement `exec` runs for. Every executor of a statement shares its work
// budget, which lives exactly as long as the statement: the memo is kept beside it, per graph,
// and one whose budget has gone is dropped. So while `exec` holds its budget the memo stays, and
// it is handed out without touching its count of owners, which every thread of a parallel
// projection would otherwise fight over for each row. Only a read-only statement sees one graph
// throughout, and a statement under a work budget must count the work of every row: neither has
// a memo.
SubqueryMemo* statement_memo(const CypherExecutor& exec) {
  if (exec.identity() != nullptr || !exec.budget || exec.budget->max_work_units) return nullptr;
  // The memo this thread found last: a subquery is asked once per row, and the rows of one
  // statement mostly come on one thread. The weak reference keeps the budget's control block,
  // so a budget met again is the very same one, never a new one at a reused address.
  struct Last {
    std::weak_ptr<WorkBudget> budget;
    const DirGraph* graph = nullptr;
    SubqueryMemo* memo = nullptr;
  };
  thread_local Last last;
  const auto same_owner = [](const std::weak_ptr<WorkBudget>& a,
                             const std::shared_ptr<WorkBudget>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
  };
  if (last.memo != nullptr && last.graph == &exec.graph() && same_owner(last.budget, exec.budget)) {
    return last.memo;
  }
  struct Entry {
    std::weak_ptr<WorkBudget> budget;
    std::unique_ptr<SubqueryMemo> memo;
  };
  using Owner = std::pair<const WorkBudget*, const DirGraph*>;
  // A fork must find the table whole and its lock free: the child's statements look it up too.
  // Never destroyed, as the table: a child's first use then registers nothing to run at exit.
  static auto* mu = new ForkSafeMutex<fork_safety::Rank::Cache>();
  static auto* table = new std::map<Owner, Entry>();
  SubqueryMemo* found = nullptr;
  {
    std::lock_guard lock(*mu);
    const Owner owner{exec.budget.get(), &exec.graph()};
    auto it = table->find(owner);
    if (it != table->end() && same_owner(it->second.budget, exec.budget)) {
      found = it->second.memo.get();
    } else {
      std::erase_if(*table, [](const auto& e) { return e.second.budget.expired(); });
      Entry& entry = (*table)[owner];
      entry = Entry{exec.budget, std::make_unique<SubqueryMemo>()};
      found = entry.memo.get();
    }
  }
  last = Last{exec.budget, &exec.graph(), found};
  return found;
}

}  // namespace

bool remembered_exists(const CypherExecutor& exec, const Predicate::Exists& site,
                       const ResultRow& row, FunctionRef<bool()> evaluate) {
  SubqueryMemo* memo = statement_memo(exec);
  return memo == nullptr ? evaluate() : memo->answer<Predicate::Exists, bool>(exec, site, row, evaluate);
}

Value remembered_count(const CypherExecutor& exec, const Expression::CountSubquery& site,
                       const ResultRow& row, FunctionRef<Value()> evaluate) {
  SubqueryMemo* memo = statement_memo(exec);
  if (memo == nullptr) return evaluate();
  SameRowAnswers* same_row = SameRowAnswers::current();
  if (same_row != nullptr) {
    if (const Value* kept = same_row->find(memo, site, row)) return *kept;
  }
  Value answer = memo->answer<Expression::CountSubquery, Value>(exec, site, row, evaluate);
  if (same_row != nullptr) same_row->keep(memo, site, row, answer);
  return answer;
}

namespace {

thread_local SameRowAnswers* innermost_same_row = nullptr;

void collect_steady_counts_in(const Expression& e, std::vector<const Expression::CountSubquery*>& out);

void collect_steady_counts_in_predicate(const Predicate& p, std::vector<const Expression::CountSubquery*>& out) {
  for_each_predicate_child(
      p, [&](const Expression& c) { collect_steady_counts_in(c, out); },
      [&](const Predicate& c) { collect_steady_counts_in_predicate(c, out); }, [](const std::vector<Pattern>&) {});
}

void collect_steady_counts_in(const Expression& e, std::vector<const Expression::CountSubquery*>& out) {
  if (const auto* count = e.as<Expression::CountSubquery>()) {
    // What it contains is evaluated inside the subquery, for its own rows.
    if (!site_draws(*count) && std::find(out.begin(), out.end(), count) == out.end()) out.push_back(count);
    return;
  }
  for_each_expression_child(
      e, [&](const Expression& c) { collect_steady_counts_in(c, out); },
      [&](const Predicate& c) { collect_steady_counts_in_predicate(c, out); }, [](const std::vector<Pattern>&) {});
}

}  // namespace

void collect_steady_counts(const Expression& e, std::vector<const Expression::CountSubquery*>& out) {
  collect_steady_counts_in(e, out);
}

SameRowSites SameRowSites::of(std::vector<const Expression::CountSubquery*> sites) {
  SameRowSites out;
  bool shared = false;
  for (std::size_t i = 0; i < sites.size(); ++i) {
    std::optional<std::size_t> same;
    for (std::size_t j = 0; j < i && !same; ++j) {
      if (*sites[j] == *sites[i]) same = out.group[j];
    }
    shared = shared || same.has_value();
    out.group.push_back(same ? *same : out.groups++);
  }
  if (!shared) return {};
  out.sites = std::move(sites);
  return out;
}

SameRowAnswers::SameRowAnswers(const SameRowSites& sites, std::span<const ResultRow* const> rows)
    : sites_(sites), rows_(rows), answers_(sites.groups), outer_(innermost_same_row) {
  innermost_same_row = this;
}

SameRowAnswers::~SameRowAnswers() { innermost_same_row = outer_; }

SameRowAnswers* SameRowAnswers::current() noexcept { return innermost_same_row; }

std::optional<std::size_t> SameRowAnswers::site_of(const Expression::CountSubquery& site) const {
  for (std::size_t i = 0; i < sites_.sites.size(); ++i) {
    if (sites_.sites[i] == &site) return sites_.group[i];
  }
  return std::nullopt;
}

std::optional<std::size_t> SameRowAnswers::position_of(const ResultRow& row) {
  // The rows are read in order, once per aggregate: the row is mostly the one found last, the
  // next one, or the first again.
  for (const std::size_t at : {cursor_, cursor_ + 1, std::size_t{0}}) {
    if (at < rows_.size() && rows_[at] == &row) {
      cursor_ = at;
      return at;
    }
  }
  return std::nullopt;
}

const Value* SameRowAnswers::find(const void* memo, const Expression::CountSubquery& site, const ResultRow& row) {
  if (memo_ != memo) return nullptr;
  const std::optional<std::size_t> s = site_of(site);
  if (!s || answers_[*s].empty()) return nullptr;
  const std::optional<std::size_t> at = position_of(row);
  if (!at || !answers_[*s][*at]) return nullptr;
  return &*answers_[*s][*at];
}

void SameRowAnswers::keep(const void* memo, const Expression::CountSubquery& site, const ResultRow& row,
                          const Value& answer) {
  // Answers for another statement's memo (a scope left open by a caller) are not mixed in.
  if (memo_ == nullptr) memo_ = memo;
  if (memo_ != memo) return;
  const std::optional<std::size_t> s = site_of(site);
  if (!s) return;
  const std::optional<std::size_t> at = position_of(row);
  if (!at) return;
  if (answers_[*s].empty()) answers_[*s].resize(rows_.size());
  answers_[*s][*at] = answer;
}

std::shared_ptr<const std::vector<PatternMatch>> remembered_matches(
    const CypherExecutor& exec, const Expression::CountSubquery& site, std::size_t index, const ResultRow& row,
    FunctionRef<std::vector<PatternMatch>()> match) {
  SubqueryMemo* memo = statement_memo(exec);
  return memo == nullptr ? nullptr : memo->matches(site, index, row, match);
}

bool statement_keeps_memo(const CypherExecutor& exec) { return statement_memo(exec) != nullptr; }

std::shared_ptr<const void> remembered_derived(const CypherExecutor& exec, const Expression::CountSubquery& site,
                                               FunctionRef<std::shared_ptr<const void>()> make) {
  SubqueryMemo* memo = statement_memo(exec);
  return memo == nullptr ? make() : memo->derived(site, make);
}

}  // namespace tovlex::cypher
