// The string set (filters/string_set.hpp) and the two string filters built
// on it, against std::unordered_set and plain loops: membership by exact
// bytes, duplicates, empty and embedded-NUL strings, origins.
#include <cstdint>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "check.hpp"
#include "filters/string_filters.hpp"
#include "filters/string_set.hpp"

namespace {

using varnelo::StringList;
using varnelo::StringSet;

// Strings go in without an origin, so sets and queries built here can only match on their bytes.
StringList list_of(const std::vector<std::string>& v) {
  StringList out;
  for (const std::string& s : v) out.push_back(s);
  return out;
}

// Each string is copied out through its view, which carries a length, so embedded NULs survive and
// results can be compared with ==. Order and duplicates are kept too.
std::vector<std::string> strings_of(const StringList& l) {
  std::vector<std::string> out;
  for (std::string_view s : l) out.emplace_back(s);
  return out;
}

// Gene-like names from a small alphabet, so that many repeat; some empty,
// some with a NUL byte, some long.
std::vector<std::string> random_names(std::size_t n, std::uint32_t seed) {
  // The standard fixes the mt19937 sequence, so a given seed yields the same names on every run
  // and platform.
  std::mt19937 rng(seed);
  const char* stems[] = {"TGF", "VEG", "IL", "CXC", "CCL", "MY", "GAP", "CD", "NOTCH", ""};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string s = stems[rng() % 10];
    s += std::to_string(rng() % 500);
    // The three rare cases are independent and always draw, so each name uses five numbers. A name
    // that gets both the NUL and the long tail has the NUL in its middle, as in "IL42", NUL, then
    // 40 x's; the clear comes last and overrides both.
    if (rng() % 17 == 0) s.push_back('\0');
    if (rng() % 29 == 0) s.append(40, 'x');
    if (rng() % 31 == 0) s.clear();
    out.push_back(s);
  }
  return out;
}

// Probes every query and stores each answer at its query's index. Slots start as false, so a query
// that probe failed to report would read as absent.
std::vector<bool> members(const StringSet& set, const StringList& queries) {
  std::vector<bool> out(queries.size(), false);
  set.probe(queries, [](std::size_t) { return true; },
            [&](std::size_t i, bool member) { out[i] = member; });
  return out;
}

}  // namespace

TEST("string set: membership equals std::unordered_set's, sizes from 0 to 20000") {
  // Size 0 builds the empty set, where every query must be absent. At 20000, names drawn from 5000
  // stem and number combinations repeat heavily.
  for (std::size_t n : {0u, 1u, 2u, 15u, 16u, 17u, 1000u, 20000u}) {
    const std::vector<std::string> indexed = random_names(n, 7 + static_cast<std::uint32_t>(n));
    // The seed differs from the indexed one, so the queries mix names that are present with names
    // that are not.
    const std::vector<std::string> queries = random_names(3000, 99 + static_cast<std::uint32_t>(n));
    const std::unordered_set<std::string> truth(indexed.begin(), indexed.end());
    const StringSet set(list_of(indexed));
    CHECK(set.empty() == truth.empty());
    const std::vector<bool> got = members(set, list_of(queries));
    bool same = true;
    // Mismatches are folded into one flag, giving one check per size instead of 3000; the note
    // tells which size failed.
    for (std::size_t i = 0; i < queries.size(); ++i) same = same && got[i] == (truth.count(queries[i]) > 0);
    CHECK_NOTE(same, "n = " + std::to_string(n));
    // Every indexed string is found, duplicates included.
    const std::vector<bool> self = members(StringSet(list_of(indexed)), list_of(indexed));
    bool all = true;
    for (bool b : self) all = all && b;
    CHECK_NOTE(all, "n = " + std::to_string(n));
  }
}

TEST("string set: bytes decide, not C-string length or case") {
  // The explicit length 3 is needed: built from the literal alone, the string would stop at the
  // NUL and become "A", which is expected to be absent below.
  const std::vector<std::string> indexed = {std::string("A\0B", 3), "", "abc", "ABC "};
  const StringSet set(list_of(indexed));
  const std::vector<std::string> queries = {std::string("A\0B", 3), "A", std::string("A\0C", 3),
                                            "", "ABC", "abc", "ABC ", "abc\n"};
  const std::vector<bool> expected = {true, false, false, true, false, true, true, false};
  CHECK(members(set, list_of(queries)) == expected);
}

TEST("string set: probe asks only for the wanted queries, in ascending order") {
  const StringSet set(list_of({"a", "b", "c"}));
  const StringList queries = list_of({"a", "x", "b", "y", "c"});
  std::vector<std::size_t> asked;
  std::vector<bool> found;
  set.probe(queries, [](std::size_t i) { return i % 2 == 0; },
            [&](std::size_t i, bool member) {
              asked.push_back(i);
              found.push_back(member);
            });
  // The extra parentheses keep the commas inside the braces from splitting the macro argument.
  CHECK((asked == std::vector<std::size_t>{0, 2, 4}));
  CHECK((found == std::vector<bool>{true, true, true}));
}

TEST("string set: a shared origin finds the string; other origins compare bytes") {
  // The two texts differ so that the pointers do as well; a compiler may merge equal literals into
  // one address.
  static const char* const origin_a = "origin a";
  static const char* const origin_b = "origin b";
  StringList indexed;
  indexed.push_back("GENE1", origin_a);
  indexed.push_back("GENE2", origin_b);
  const StringSet set(std::move(indexed));
  StringList queries;
  queries.push_back("GENE1", origin_a);  // same origin
  queries.push_back("GENE2", origin_a);  // same bytes as an entry, other origin
  queries.push_back("GENE3", origin_b);  // an entry's origin does not make a match
  queries.push_back("GENE2");            // no origin
  CHECK((members(set, queries) == std::vector<bool>{true, true, false, true}));
}

TEST("string filters: subset and pair matching equal plain loops") {
  const std::vector<std::string> expr = random_names(5000, 1);
  const std::vector<std::string> db = random_names(3000, 2);
  const std::unordered_set<std::string> db_set(db.begin(), db.end());
  std::vector<std::string> expected;
  // Walking expr rather than db fixes the expected result: the order of expr, with its repeats
  // kept, while repeats in db add nothing.
  for (const std::string& g : expr) {
    if (db_set.count(g) > 0) expected.push_back(g);
  }
  CHECK(strings_of(varnelo::tovi_subset_genes(list_of(expr), list_of(db))) == expected);

  const std::vector<std::string> over = random_names(800, 3);
  const std::vector<std::string> lig = random_names(4000, 4);
  const std::vector<std::string> rec = random_names(4000, 5);
  std::vector<std::string> names;
  // The index suffix gives repeated ligand and receptor pairs different names, so keeping the
  // wrong row shows up. With "IL4", "CD7" and i = 12 the name is "IL4_CD712".
  for (std::size_t i = 0; i < lig.size(); ++i) names.push_back(lig[i] + "_" + rec[i] + std::to_string(i));
  const std::unordered_set<std::string> over_set(over.begin(), over.end());
  std::vector<std::string> pairs;
  for (std::size_t i = 0; i < lig.size(); ++i) {
    // One matching side is enough, and a row matching on both is still listed once. Empty names
    // count like any other, so an empty entry in over selects rows with an empty side.
    if (over_set.count(lig[i]) > 0 || over_set.count(rec[i]) > 0) pairs.push_back(names[i]);
  }
  auto matched = varnelo::tovi_match_lr_pairs(list_of(over), list_of(lig), list_of(rec), list_of(names));
  CHECK(std::holds_alternative<StringList>(matched));
  if (auto* got = std::get_if<StringList>(&matched)) CHECK(strings_of(*got) == pairs);

  // One receptor against 4000 ligands and names: unequal lengths must come back as the error
  // alternative, not as a partial list.
  auto mismatch = varnelo::tovi_match_lr_pairs(list_of(over), list_of(lig), list_of({"a"}), list_of(names));
  CHECK(std::holds_alternative<varnelo::RoutineError>(mismatch));
}
